#include "platform/posix/errno_map.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/testing/memory_files.h"  // operator<< for DosError

namespace datwatch {

std::ostream& operator<<(std::ostream& out, const DosFailure& failure) {
  return out << "{" << failure.code << ", " << failure.extended << "}";
}

namespace {

using Op = FileOp;
using E = DosError;

struct Expected {
  std::optional<Op> operation;
  int error;
  E code;
  E extended;
};

// What each translation must give, written out independently of the table
// so that a changed or added row shows up here.
const std::vector<Expected>& ExpectedRows() {
  static const std::vector<Expected> rows = {
      {Op::kOpen, ENOENT, E::kFileNotFound, E::kFileNotFound},
      {Op::kCreateNew, ENOENT, E::kPathNotFound, E::kPathNotFound},
      {Op::kOpen, EINVAL, E::kFileNotFound, E::kFileNotFound},
      {Op::kCreateNew, EINVAL, E::kPathNotFound, E::kPathNotFound},
      {Op::kCreateNew, ENOSPC, E::kCannotMake, E::kCannotMake},
      {Op::kCreateNew, EDQUOT, E::kCannotMake, E::kCannotMake},
      {Op::kOpen, EAGAIN, E::kAccessDenied, E::kSharingViolation},
      {Op::kCreateNew, EAGAIN, E::kAccessDenied, E::kSharingViolation},
      {Op::kOpen, EOVERFLOW, E::kAccessDenied, E::kAccessDenied},
      {Op::kRead, EAGAIN, E::kLockViolation, E::kLockViolation},
      {Op::kWrite, EAGAIN, E::kLockViolation, E::kLockViolation},
      {Op::kWrite, ENOSPC, E::kNone, E::kNone},
      {Op::kWrite, EDQUOT, E::kNone, E::kNone},
      {Op::kWrite, EFBIG, E::kNone, E::kNone},
      {Op::kWrite, EIO, E::kWriteFault, E::kWriteFault},
      {Op::kWrite, EPIPE, E::kWriteFault, E::kWriteFault},
      {Op::kRead, EIO, E::kReadFault, E::kReadFault},
      {Op::kClose, EIO, E::kWriteFault, E::kWriteFault},
      {Op::kClose, ENOSPC, E::kHandleDiskFull, E::kHandleDiskFull},
      {Op::kClose, EDQUOT, E::kHandleDiskFull, E::kHandleDiskFull},
      {Op::kSeek, EINVAL, E::kInvalidFunction, E::kInvalidFunction},
      {Op::kSeek, EOVERFLOW, E::kSeekError, E::kSeekError},
      {Op::kSeek, ESPIPE, E::kNone, E::kNone},
      {Op::kLock, EWOULDBLOCK, E::kAccessDenied, E::kSharingViolation},
      {Op::kLock, ENOLCK, E::kNone, E::kNone},
      {Op::kLock, EOPNOTSUPP, E::kNone, E::kNone},
      {kAnyOperation, ENOENT, E::kFileNotFound, E::kFileNotFound},
      {kAnyOperation, ENOTDIR, E::kPathNotFound, E::kPathNotFound},
      {kAnyOperation, ENAMETOOLONG, E::kPathNotFound, E::kPathNotFound},
      {kAnyOperation, ELOOP, E::kPathNotFound, E::kPathNotFound},
      {kAnyOperation, EACCES, E::kAccessDenied, E::kAccessDenied},
      {kAnyOperation, EPERM, E::kAccessDenied, E::kAccessDenied},
      {kAnyOperation, EISDIR, E::kAccessDenied, E::kAccessDenied},
      {kAnyOperation, EROFS, E::kWriteProtect, E::kWriteProtect},
      {kAnyOperation, EMFILE, E::kTooManyOpenFiles, E::kTooManyOpenFiles},
      {kAnyOperation, ENFILE, E::kTooManyOpenFiles, E::kTooManyOpenFiles},
      {kAnyOperation, ENXIO, E::kUnknownUnit, E::kUnknownUnit},
      {kAnyOperation, ENODEV, E::kUnknownUnit, E::kUnknownUnit},
#ifdef ENOMEDIUM
      {kAnyOperation, ENOMEDIUM, E::kNotReady, E::kNotReady},
#endif
      {kAnyOperation, ESTALE, E::kNotReady, E::kNotReady},
      {kAnyOperation, ENOTCONN, E::kNotReady, E::kNotReady},
      {kAnyOperation, ETIMEDOUT, E::kNotReady, E::kNotReady},
#ifdef EHOSTDOWN
      {kAnyOperation, EHOSTDOWN, E::kNotReady, E::kNotReady},
#endif
#ifdef EMEDIUMTYPE
      {kAnyOperation, EMEDIUMTYPE, E::kUnknownMedia, E::kUnknownMedia},
#endif
      {kAnyOperation, ETXTBSY, E::kSharingViolation, E::kSharingViolation},
      {kAnyOperation, ENOMEM, E::kInsufficientMemory, E::kInsufficientMemory},
      {kAnyOperation, EBADF, E::kInvalidHandle, E::kInvalidHandle},
      {kAnyOperation, EEXIST, E::kFileExists, E::kFileExists},
      {kAnyOperation, EIO, E::kGeneralFailure, E::kGeneralFailure},
  };
  return rows;
}

// The operations that the back end looks errors up for.
const Op kConcreteOps[] = {Op::kOpen,  Op::kCreateNew, Op::kRead,
                           Op::kWrite, Op::kSeek,   Op::kClose,
                           Op::kLock,  Op::kDeviceInformation};

std::string Describe(std::optional<Op> operation, int error) {
  return std::string(operation ? FileOpName(*operation) : "any") + " " +
         std::strerror(error);
}

bool HasSpecificRow(Op operation, int error) {
  for (const ErrnoRow& row : ErrnoTable()) {
    if (row.operation == operation && row.error == error) return true;
  }
  return false;
}

TEST(ErrnoMapTest, EveryRowGivesItsExpectedFailure) {
  for (const Expected& expected : ExpectedRows()) {
    SCOPED_TRACE(Describe(expected.operation, expected.error));
    const DosFailure want{expected.code, expected.extended};
    if (expected.operation != kAnyOperation) {
      EXPECT_EQ(MapErrno(*expected.operation, expected.error), want);
      continue;
    }
    // A row of every kind answers for each kind without a row of its own.
    for (Op operation : kConcreteOps) {
      if (HasSpecificRow(operation, expected.error)) continue;
      SCOPED_TRACE(FileOpName(operation));
      EXPECT_EQ(MapErrno(operation, expected.error), want);
    }
  }
}

TEST(ErrnoMapTest, TableHoldsExactlyTheExpectedRows) {
  std::set<std::pair<std::optional<Op>, int>> expected_keys;
  for (const Expected& expected : ExpectedRows()) {
    expected_keys.insert({expected.operation, expected.error});
  }
  std::set<std::pair<std::optional<Op>, int>> table_keys;
  for (const ErrnoRow& row : ErrnoTable()) {
    SCOPED_TRACE(Describe(row.operation, row.error));
    EXPECT_TRUE(table_keys.insert({row.operation, row.error}).second)
        << "two rows for the same operation and errno";
    EXPECT_EQ(expected_keys.count({row.operation, row.error}), 1u)
        << "row without an expectation";
  }
  EXPECT_EQ(table_keys, expected_keys);
}

TEST(ErrnoMapTest, ErrnoWithoutRowIsGeneralFailure) {
  for (int error : {EDOM, ECHILD, ESRCH, E2BIG, 0}) {
    for (Op operation : kConcreteOps) {
      SCOPED_TRACE(Describe(operation, error));
      EXPECT_EQ(MapErrno(operation, error),
                (DosFailure{E::kGeneralFailure, E::kGeneralFailure}));
    }
  }
}

TEST(ErrnoMapTest, SpecificRowWinsOverRowOfEveryKind) {
  EXPECT_EQ(MapErrno(Op::kCreateNew, ENOENT).code, E::kPathNotFound);
  EXPECT_EQ(MapErrno(Op::kRead, ENOENT).code, E::kFileNotFound);
  EXPECT_EQ(MapErrno(Op::kRead, EIO).code, E::kReadFault);
  EXPECT_EQ(MapErrno(Op::kWrite, EIO).code, E::kWriteFault);
  EXPECT_EQ(MapErrno(Op::kOpen, EIO).code, E::kGeneralFailure);
  EXPECT_EQ(MapErrno(Op::kDeviceInformation, EIO).code, E::kGeneralFailure);
  EXPECT_EQ(MapErrno(Op::kWrite, ENOSPC).code, E::kNone);
  EXPECT_EQ(MapErrno(Op::kOpen, ENOSPC).code, E::kGeneralFailure);
}

}  // namespace
}  // namespace datwatch
