// The Win32 error table: every row, the DOS codes passed through, and what
// the user reads when the failure hits the list file or the error log.
#include "platform/windows/win32_errors.h"

#include <windows.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/failure.h"

namespace datwatch {
namespace {

using Op = FileOp;
constexpr std::optional<FileOp> kAny = kAnyOperation;
using E = DosError;

// ERROR_DISK_QUOTA_EXCEEDED, which the MinGW headers do not name.
constexpr uint32_t kDiskQuota = 1295;

struct Row {
  std::optional<Op> operation;
  uint32_t error;
  const char* name;
  E code;
  E extended;
  // What the user reads: for opens (and rows of every kind) when the list
  // file's open fails, for the rest when the failure hits the error log;
  // "" for a row that is no failure.
  const char* message;
};

const std::vector<Row>& ExpectedRows() {
  static const std::vector<Row> rows = {
      {Op::kOpen, ERROR_INVALID_NAME, "INVALID_NAME", E::kFileNotFound, E::kFileNotFound, "File not found"},
      {Op::kCreate, ERROR_INVALID_NAME, "INVALID_NAME", E::kPathNotFound, E::kPathNotFound, "Path not found"},
      {Op::kCreate, ERROR_DISK_FULL, "DISK_FULL", E::kCannotMake, E::kCannotMake, "Too many files"},
      {Op::kCreate, ERROR_HANDLE_DISK_FULL, "HANDLE_DISK_FULL", E::kCannotMake, E::kCannotMake, "Too many files"},
      {Op::kCreate, kDiskQuota, "DISK_QUOTA_EXCEEDED", E::kCannotMake, E::kCannotMake, "Too many files"},
      {Op::kRead, ERROR_HANDLE_EOF, "HANDLE_EOF", E::kNone, E::kNone, ""},
      {Op::kRead, ERROR_BROKEN_PIPE, "BROKEN_PIPE", E::kNone, E::kNone, ""},
      {Op::kWrite, ERROR_DISK_FULL, "DISK_FULL", E::kNone, E::kNone, ""},
      {Op::kWrite, ERROR_HANDLE_DISK_FULL, "HANDLE_DISK_FULL", E::kNone, E::kNone, ""},
      {Op::kWrite, kDiskQuota, "DISK_QUOTA_EXCEEDED", E::kNone, E::kNone, ""},
      {Op::kWrite, ERROR_FILE_TOO_LARGE, "FILE_TOO_LARGE", E::kNone, E::kNone, ""},
      {Op::kWrite, ERROR_BROKEN_PIPE, "BROKEN_PIPE", E::kWriteFault, E::kWriteFault, "Device fault"},
      {Op::kWrite, ERROR_NO_DATA, "NO_DATA", E::kWriteFault, E::kWriteFault, "Device fault"},
      {Op::kWrite, ERROR_IO_DEVICE, "IO_DEVICE", E::kWriteFault, E::kWriteFault, "Device fault"},
      {Op::kRead, ERROR_IO_DEVICE, "IO_DEVICE", E::kReadFault, E::kReadFault, "Device I/O error"},
      {Op::kClose, ERROR_DISK_FULL, "DISK_FULL", E::kHandleDiskFull, E::kHandleDiskFull, "Disk full"},
      {Op::kClose, kDiskQuota, "DISK_QUOTA_EXCEEDED", E::kHandleDiskFull, E::kHandleDiskFull, "Disk full"},
      {Op::kSeek, ERROR_NEGATIVE_SEEK, "NEGATIVE_SEEK", E::kInvalidFunction, E::kInvalidFunction, "Path/File access error"},
      {Op::kSeek, ERROR_SEEK_ON_DEVICE, "SEEK_ON_DEVICE", E::kNone, E::kNone, ""},
      {Op::kLock, ERROR_LOCK_VIOLATION, "LOCK_VIOLATION", E::kAccessDenied, E::kSharingViolation, "Permission denied"},
      {Op::kLock, ERROR_NOT_SUPPORTED, "NOT_SUPPORTED", E::kNone, E::kNone, ""},
      {Op::kLock, ERROR_INVALID_FUNCTION, "INVALID_FUNCTION", E::kNone, E::kNone, ""},
      {kAny, ERROR_SHARING_VIOLATION, "SHARING_VIOLATION", E::kAccessDenied, E::kSharingViolation, "Permission denied"},
      {kAny, ERROR_OUTOFMEMORY, "OUTOFMEMORY", E::kInsufficientMemory, E::kInsufficientMemory, "Out of string space"},
      {kAny, ERROR_NO_SYSTEM_RESOURCES, "NO_SYSTEM_RESOURCES", E::kInsufficientMemory, E::kInsufficientMemory, "Out of string space"},
      {kAny, ERROR_BAD_PATHNAME, "BAD_PATHNAME", E::kPathNotFound, E::kPathNotFound, "Path not found"},
      {kAny, ERROR_FILENAME_EXCED_RANGE, "FILENAME_EXCED_RANGE", E::kPathNotFound, E::kPathNotFound, "Path not found"},
      {kAny, ERROR_DIRECTORY, "DIRECTORY", E::kPathNotFound, E::kPathNotFound, "Path not found"},
      {kAny, ERROR_CANT_RESOLVE_FILENAME, "CANT_RESOLVE_FILENAME", E::kPathNotFound, E::kPathNotFound, "Path not found"},
      {kAny, ERROR_BAD_NETPATH, "BAD_NETPATH", E::kPathNotFound, E::kPathNotFound, "Path not found"},
      {kAny, ERROR_BAD_NET_NAME, "BAD_NET_NAME", E::kPathNotFound, E::kPathNotFound, "Path not found"},
      {kAny, ERROR_ALREADY_EXISTS, "ALREADY_EXISTS", E::kFileExists, E::kFileExists, "File not found"},
      {kAny, ERROR_NETWORK_ACCESS_DENIED, "NETWORK_ACCESS_DENIED", E::kAccessDenied, E::kAccessDenied, "Path/File access error"},
      {kAny, ERROR_INVALID_PASSWORD, "INVALID_PASSWORD", E::kAccessDenied, E::kAccessDenied, "Path/File access error"},
      {kAny, ERROR_NOT_AUTHENTICATED, "NOT_AUTHENTICATED", E::kAccessDenied, E::kAccessDenied, "Path/File access error"},
      {kAny, ERROR_LOGON_FAILURE, "LOGON_FAILURE", E::kAccessDenied, E::kAccessDenied, "Path/File access error"},
      {kAny, ERROR_CANT_ACCESS_FILE, "CANT_ACCESS_FILE", E::kAccessDenied, E::kAccessDenied, "Path/File access error"},
      {kAny, ERROR_REM_NOT_LIST, "REM_NOT_LIST", E::kNotReady, E::kNotReady, "Disk not ready"},
      {kAny, ERROR_NETWORK_BUSY, "NETWORK_BUSY", E::kNotReady, E::kNotReady, "Disk not ready"},
      {kAny, ERROR_DEV_NOT_EXIST, "DEV_NOT_EXIST", E::kNotReady, E::kNotReady, "Disk not ready"},
      {kAny, ERROR_BAD_NET_RESP, "BAD_NET_RESP", E::kNotReady, E::kNotReady, "Disk not ready"},
      {kAny, ERROR_UNEXP_NET_ERR, "UNEXP_NET_ERR", E::kNotReady, E::kNotReady, "Disk not ready"},
      {kAny, ERROR_NETNAME_DELETED, "NETNAME_DELETED", E::kNotReady, E::kNotReady, "Disk not ready"},
      {kAny, ERROR_SEM_TIMEOUT, "SEM_TIMEOUT", E::kNotReady, E::kNotReady, "Disk not ready"},
      {kAny, ERROR_NO_NET_OR_BAD_PATH, "NO_NET_OR_BAD_PATH", E::kNotReady, E::kNotReady, "Disk not ready"},
      {kAny, ERROR_NO_NETWORK, "NO_NETWORK", E::kNotReady, E::kNotReady, "Disk not ready"},
      {kAny, ERROR_NETWORK_UNREACHABLE, "NETWORK_UNREACHABLE", E::kNotReady, E::kNotReady, "Disk not ready"},
      {kAny, ERROR_HOST_UNREACHABLE, "HOST_UNREACHABLE", E::kNotReady, E::kNotReady, "Disk not ready"},
      {kAny, ERROR_TIMEOUT, "TIMEOUT", E::kNotReady, E::kNotReady, "Disk not ready"},
      {Op::kSeek, ERROR_INVALID_PARAMETER, "INVALID_PARAMETER", E::kInvalidFunction, E::kInvalidFunction, "Path/File access error"},
      {kAny, ERROR_INVALID_PARAMETER, "INVALID_PARAMETER", E::kInvalidData, E::kInvalidData, "File not found"},
      {kAny, ERROR_DELETE_PENDING, "DELETE_PENDING", E::kAccessDenied, E::kAccessDenied, "Path/File access error"},
      {kAny, ERROR_UNRECOGNIZED_VOLUME, "UNRECOGNIZED_VOLUME", E::kUnknownMedia, E::kUnknownMedia, "Disk-media error"},
  };
  return rows;
}

const Op kConcreteOps[] = {Op::kOpen, Op::kCreate, Op::kRead, Op::kWrite,
                           Op::kSeek, Op::kClose,  Op::kLock};

bool HasSpecificRow(Op operation, uint32_t error) {
  for (const Win32ErrorRow& row : Win32ErrorTable()) {
    if (row.operation == operation && row.error == error) return true;
  }
  return false;
}

std::string Name(std::optional<Op> operation) {
  return operation ? FileOpName(*operation) : "every operation";
}

std::string Message(std::optional<Op> operation, const DosFailure& failure) {
  if (failure.code == E::kNone) return "";
  const FailureCode code =
      (operation == Op::kOpen || operation == kAny)
          ? ListOpenFailure(failure.code, failure.extended)
      : operation == Op::kRead ? ListReadFailure(failure.code, failure.extended)
                               : LogFailure(failure.code, failure.extended);
  return std::string(FailureMessage(code));
}

TEST(Win32ErrorsTest, EveryRowGivesItsFailureAndItsMessage) {
  for (const Row& expected : ExpectedRows()) {
    SCOPED_TRACE(Name(expected.operation) + " " + expected.name);
    const DosFailure want{expected.code, expected.extended};
    if (expected.operation != kAny) {
      const DosFailure got = MapWin32Error(*expected.operation, expected.error);
      EXPECT_EQ(got, want);
      EXPECT_EQ(Message(expected.operation, got), expected.message);
      continue;
    }
    // A row of every kind answers for each kind without a row of its own.
    for (Op operation : kConcreteOps) {
      if (HasSpecificRow(operation, expected.error)) continue;
      SCOPED_TRACE(FileOpName(operation));
      EXPECT_EQ(MapWin32Error(operation, expected.error), want);
    }
    EXPECT_EQ(Message(kAny, MapWin32Error(Op::kOpen, expected.error)),
              expected.message);
  }
}

TEST(Win32ErrorsTest, TableHoldsExactlyTheExpectedRows) {
  std::set<std::pair<std::optional<Op>, uint32_t>> expected_keys;
  for (const Row& expected : ExpectedRows()) {
    expected_keys.insert({expected.operation, expected.error});
  }
  std::set<std::pair<std::optional<Op>, uint32_t>> table_keys;
  for (const Win32ErrorRow& row : Win32ErrorTable()) {
    SCOPED_TRACE(Name(row.operation) + " " + std::to_string(row.error));
    EXPECT_TRUE(table_keys.insert({row.operation, row.error}).second)
        << "two rows for the same operation and code";
  }
  EXPECT_EQ(table_keys, expected_keys);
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
