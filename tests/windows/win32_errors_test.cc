// The Win32 error table: what the user reads when a failure hits the list
// file or the error log, which row wins, and the DOS codes passed through.
#include "platform/windows/win32_errors.h"

#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "app/failure.h"

namespace datwatch {
namespace {

using Op = FileOp;
using E = DosError;

// ERROR_DISK_QUOTA_EXCEEDED, which the MinGW headers do not name.
constexpr uint32_t kDiskQuota = 1295;

// A Win32 error and what the user reads: for an open or a read when it hits
// the list file, for the rest when it hits the error log; "" for an error
// that is no failure.
struct MessageCase {
  Op operation;
  uint32_t error;
  const char* name;
  const char* message;
};

constexpr MessageCase kMessageCases[] = {
    {Op::kOpen, ERROR_INVALID_NAME, "INVALID_NAME", "File not found"},
    {Op::kOpen, ERROR_SHARING_VIOLATION, "SHARING_VIOLATION", "Permission denied"},
    {Op::kOpen, ERROR_BAD_NETPATH, "BAD_NETPATH", "Path not found"},
    {Op::kOpen, ERROR_NETWORK_ACCESS_DENIED, "NETWORK_ACCESS_DENIED", "Path/File access error"},
    {Op::kOpen, ERROR_SEM_TIMEOUT, "SEM_TIMEOUT", "Disk not ready"},
    {Op::kOpen, ERROR_UNRECOGNIZED_VOLUME, "UNRECOGNIZED_VOLUME", "Disk-media error"},
    {Op::kOpen, ERROR_OUTOFMEMORY, "OUTOFMEMORY", "Out of string space"},
    {Op::kCreateNew, kDiskQuota, "DISK_QUOTA_EXCEEDED", "Too many files"},
    {Op::kRead, ERROR_IO_DEVICE, "IO_DEVICE", "Device I/O error"},
    {Op::kRead, ERROR_HANDLE_EOF, "HANDLE_EOF", ""},
    {Op::kRead, ERROR_BROKEN_PIPE, "BROKEN_PIPE", ""},
    {Op::kWrite, ERROR_NO_DATA, "NO_DATA", "Device fault"},
    {Op::kWrite, ERROR_DISK_FULL, "DISK_FULL", ""},
    {Op::kClose, ERROR_DISK_FULL, "DISK_FULL", "Disk full"},
    {Op::kSeek, ERROR_NEGATIVE_SEEK, "NEGATIVE_SEEK", "Path/File access error"},
    {Op::kSeek, ERROR_SEEK_ON_DEVICE, "SEEK_ON_DEVICE", ""},
    {Op::kLock, ERROR_LOCK_VIOLATION, "LOCK_VIOLATION", "Permission denied"},
    {Op::kLock, ERROR_NOT_SUPPORTED, "NOT_SUPPORTED", ""},
};

std::string Message(Op operation, const DosFailure& failure) {
  if (failure.code == E::kNone) return "";
  const FailureCode code =
      operation == Op::kOpen   ? ListOpenFailure(failure.code, failure.extended)
      : operation == Op::kRead ? ListReadFailure(failure.code, failure.extended)
                               : LogFailure(failure.code, failure.extended);
  return std::string(FailureMessage(code));
}

TEST(Win32ErrorsTest, HostErrorsReachTheirMessages) {
  for (const MessageCase& c : kMessageCases) {
    SCOPED_TRACE(std::string(FileOpName(c.operation)) + " " + c.name);
    EXPECT_EQ(Message(c.operation, MapWin32Error(c.operation, c.error)), c.message);
  }
}

// The row for the operation wins over the row of every operation.
TEST(Win32ErrorsTest, RowOfTheOperationWins) {
  EXPECT_EQ(MapWin32Error(Op::kWrite, ERROR_DISK_FULL).code, E::kNone);
  EXPECT_EQ(MapWin32Error(Op::kClose, ERROR_DISK_FULL).code, E::kHandleDiskFull);
  EXPECT_EQ(MapWin32Error(Op::kLock, ERROR_LOCK_VIOLATION),
            (DosFailure{E::kAccessDenied, E::kSharingViolation}));
  EXPECT_EQ(MapWin32Error(Op::kRead, ERROR_LOCK_VIOLATION).code, E::kLockViolation);
}

// What the user reads when a file whose deletion is under way, or a call
// that the system refuses as an invalid parameter, meets the list or the
// log: what DOS would say (a refused access; invalid function or data),
// never the device failure of an unknown code.
TEST(Win32ErrorsTest, DeletePendingAndInvalidParameterReadAsDosWouldSayThem) {
  struct Case {
    Op operation;
    uint32_t error;
    const char* list_message;  // the list's open or read
    const char* log_message;   // the log's open, seek or write
  };
  const Case cases[] = {
      {Op::kOpen, ERROR_DELETE_PENDING, "Path/File access error", "Path/File access error"},
      {Op::kOpen, ERROR_INVALID_PARAMETER, "File not found", "Path/File access error"},
      {Op::kRead, ERROR_INVALID_PARAMETER, "Path/File access error", "Path/File access error"},
      {Op::kSeek, ERROR_INVALID_PARAMETER, "Path/File access error", "Path/File access error"},
      {Op::kWrite, ERROR_DELETE_PENDING, "Path/File access error", "Path/File access error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(FileOpName(c.operation)) + " " + std::to_string(c.error));
    const DosFailure failure = MapWin32Error(c.operation, c.error);
    const FailureCode list = c.operation == Op::kOpen
                                 ? ListOpenFailure(failure.code, failure.extended)
                                 : ListReadFailure(failure.code, failure.extended);
    EXPECT_EQ(FailureMessage(list), c.list_message);
    EXPECT_EQ(FailureMessage(LogFailure(failure.code, failure.extended)), c.log_message);
  }
}

// Codes up to 52h without a row are the DOS codes; beyond, a code without a
// row is a general failure.
TEST(Win32ErrorsTest, DosCodesPassThroughAndOthersAreGeneralFailures) {
  struct Case {
    uint32_t error;
    E code;
  };
  const Case cases[] = {
      {ERROR_FILE_NOT_FOUND, E::kFileNotFound},
      {ERROR_PATH_NOT_FOUND, E::kPathNotFound},
      {ERROR_TOO_MANY_OPEN_FILES, E::kTooManyOpenFiles},
      {ERROR_ACCESS_DENIED, E::kAccessDenied},
      {ERROR_INVALID_HANDLE, E::kInvalidHandle},
      {ERROR_NOT_ENOUGH_MEMORY, E::kInsufficientMemory},
      {ERROR_WRITE_PROTECT, E::kWriteProtect},
      {ERROR_NOT_READY, E::kNotReady},
      {ERROR_CRC, E::kCrcError},
      {ERROR_NOT_DOS_DISK, E::kUnknownMedia},
      {ERROR_WRITE_FAULT, E::kWriteFault},
      {ERROR_READ_FAULT, E::kReadFault},
      {ERROR_GEN_FAILURE, E::kGeneralFailure},
      {ERROR_LOCK_VIOLATION, E::kLockViolation},
      {ERROR_FILE_EXISTS, E::kFileExists},
      {ERROR_CANNOT_MAKE, E::kCannotMake},
      {0x53, E::kGeneralFailure},  // the first code beyond DOS's
      {ERROR_OPERATION_ABORTED, E::kGeneralFailure},
      {0, E::kGeneralFailure},
  };
  for (const Case& c : cases) {
    for (Op operation : {Op::kOpen, Op::kRead, Op::kClose}) {
      SCOPED_TRACE(std::string(FileOpName(operation)) + " " + std::to_string(c.error));
      EXPECT_EQ(MapWin32Error(operation, c.error), (DosFailure{c.code, c.code}));
    }
  }
}

}  // namespace
}  // namespace datwatch
