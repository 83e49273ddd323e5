// From a host error to the message the user reads: the errno table of the
// POSIX files and the program's failure rules, taken together.
#include "app/failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/posix/files/errno_map.h"

namespace datwatch {
namespace {

using Op = FileOp;

// One row ties a host call and its errno to the text expected for each of the two files. The
// operation is part of the key because one errno can mean different things: EIO reads as "Device
// I/O error" on a read but as "Device fault" on a write or close.
struct Case {
  Op operation;
  int error;
  // Used in the trace only. It is kept as text because the number cannot always be turned back
  // into one name: on Linux EAGAIN and EWOULDBLOCK are the same value.
  const char* errno_name;
  // The message when the failure hits the list file (open or read) and when
  // it hits the error log; "" where that operation is not made on that file.
  const char* list_message;
  // Unlike list_message this is compared for every row, so it must not be left empty.
  const char* log_message;
};

// The two messages of a row may differ, since each file has its own rules: EMFILE at an open gives
// "File not found" for the list and "Path/File access error" for the log. A new row is picked up
// by the loop without any other change.
constexpr Case kCases[] = {
    {Op::kOpen, ENOENT, "ENOENT", "File not found", "Path/File access error"},
    {Op::kOpen, ENOTDIR, "ENOTDIR", "Path not found", "Path not found"},
    {Op::kOpen, ENAMETOOLONG, "ENAMETOOLONG", "Path not found",
     "Path not found"},
    {Op::kOpen, ELOOP, "ELOOP", "Path not found", "Path not found"},
    {Op::kOpen, EACCES, "EACCES", "Path/File access error",
     "Path/File access error"},
    {Op::kOpen, EPERM, "EPERM", "Path/File access error",
     "Path/File access error"},
    {Op::kOpen, EISDIR, "EISDIR", "Path/File access error",
     "Path/File access error"},
    {Op::kOpen, EAGAIN, "EAGAIN", "Permission denied", "Permission denied"},
    {Op::kLock, EWOULDBLOCK, "EWOULDBLOCK", "", "Permission denied"},
    {Op::kOpen, EROFS, "EROFS", "Permission denied", "Permission denied"},
    {Op::kOpen, EMFILE, "EMFILE", "File not found", "Path/File access error"},
    {Op::kOpen, ENFILE, "ENFILE", "File not found", "Path/File access error"},
    {Op::kOpen, ENXIO, "ENXIO", "Device unavailable", "Device unavailable"},
    {Op::kOpen, ENODEV, "ENODEV", "Device unavailable", "Device unavailable"},
    {Op::kOpen, ENOMEDIUM, "ENOMEDIUM", "Disk not ready", "Disk not ready"},
    {Op::kOpen, ESTALE, "ESTALE", "Disk not ready", "Disk not ready"},
    {Op::kOpen, ETIMEDOUT, "ETIMEDOUT", "Disk not ready", "Disk not ready"},
    {Op::kOpen, EMEDIUMTYPE, "EMEDIUMTYPE", "Disk-media error",
     "Disk-media error"},
    {Op::kOpen, ETXTBSY, "ETXTBSY", "File not found",
     "Path/File access error"},
    {Op::kOpen, ENOMEM, "ENOMEM", "Out of string space",
     "Out of string space"},
    {Op::kOpen, EIO, "EIO", "Device I/O error", "Device I/O error"},
    {Op::kCreateNew, ENOSPC, "ENOSPC", "", "Too many files"},
    {Op::kCreateNew, EDQUOT, "EDQUOT", "", "Too many files"},
    {Op::kCreateNew, ENOENT, "ENOENT", "", "Path not found"},
    {Op::kRead, EIO, "EIO", "Device I/O error", "Device I/O error"},
    {Op::kRead, EAGAIN, "EAGAIN", "Permission denied", "Path/File access error"},
    {Op::kRead, EACCES, "EACCES", "Path/File access error",
     "Path/File access error"},
    {Op::kWrite, EIO, "EIO", "", "Device fault"},
    {Op::kWrite, EPIPE, "EPIPE", "", "Device fault"},
    {Op::kClose, EIO, "EIO", "", "Device fault"},
    {Op::kClose, ENOSPC, "ENOSPC", "", "Disk full"},
    {Op::kSeek, EOVERFLOW, "EOVERFLOW", "", "Device I/O error"},
};

// Each row runs through both stages, errno to DOS error and DOS error to failure code, so a wrong
// message can come from either one.
TEST(HostFailure, EveryHostErrorReachesItsMessage) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(FileOpName(c.operation)) + " " +
                 c.errno_name);
    const DosFailure dos = MapErrno(c.operation, c.error);
    // kNone would mean that nothing failed, and the message checks below would have no error to
    // work on. The assertion ends the whole test, so later rows are not run.
    ASSERT_NE(dos.code, DosError::kNone);
    if (*c.list_message != '\0') {
      // The list has separate rules for reading and for opening. Everything but kRead takes the
      // open rules, which fits the table as long as only kOpen and kRead rows carry a list
      // message.
      const FailureCode code = c.operation == Op::kRead
                                   ? ListReadFailure(dos.code, dos.extended)
                                   : ListOpenFailure(dos.code, dos.extended);
      EXPECT_EQ(FailureMessage(code), c.list_message);
    }
    // The log has one rule set for all its operations, so no choice by operation is needed here.
    EXPECT_EQ(FailureMessage(LogFailure(dos.code, dos.extended)),
              c.log_message);
  }
}

// A full disk is not an error of the write: the write is short, and the
// program reports "Disk full" for that.
TEST(HostFailure, FullDiskIsAShortWrite) {
  // The same errno is an error elsewhere: ENOSPC at a close is expected as "Disk full" in the
  // table above.
  for (int error : {ENOSPC, EDQUOT, EFBIG}) {
    EXPECT_EQ(MapErrno(Op::kWrite, error).code, DosError::kNone) << error;
  }
}

TEST(HostFailure, EveryCodeHasItsOwnMessage) {
  // Paired by position with messages below: index 4 is kFileNotFound and "File not found". Add or
  // move entries in both arrays together.
  const FailureCode codes[] = {
      FailureCode::kIllegalFunctionCall, FailureCode::kSubscriptOutOfRange,
      FailureCode::kOutOfStringSpace,    FailureCode::kDeviceFault,
      FailureCode::kFileNotFound,        FailureCode::kDeviceIoError,
      FailureCode::kDiskFull,            FailureCode::kInputPastEndOfFile,
      FailureCode::kTooManyFiles,        FailureCode::kDeviceUnavailable,
      FailureCode::kPermissionDenied,    FailureCode::kDiskNotReady,
      FailureCode::kDiskMediaError,      FailureCode::kAdvancedFeatureUnavailable,
      FailureCode::kPathFileAccessError, FailureCode::kPathNotFound,
  };
  const char* messages[] = {
      "Illegal function call", "Subscript out of range",
      "Out of string space",   "Device fault",
      "File not found",        "Device I/O error",
      "Disk full",             "Input past end of file",
      "Too many files",        "Device unavailable",
      "Permission denied",     "Disk not ready",
      "Disk-media error",      "Advanced feature unavailable",
      "Path/File access error", "Path not found",
  };
  // The bound comes from codes alone, so messages must have at least as many entries.
  for (size_t i = 0; i < std::size(codes); ++i) {
    EXPECT_EQ(FailureMessage(codes[i]), messages[i]);
  }
}

}  // namespace
}  // namespace datwatch
