#include "platform/posix/errno_map.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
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

using Op = FileOperation;
using E = DosError;

struct Expected {
  Op operation;
  int error;
  E code;
  E extended;
};

// What each translation must give, written out independently of the table
// so that a changed or added row shows up here.
const std::vector<Expected>& ExpectedRows() {
  static const std::vector<Expected> rows = {
      {Op::kOpen, ENOENT, E::kFileNotFound, E::kFileNotFound},
      {Op::kCreate, ENOENT, E::kPathNotFound, E::kPathNotFound},
      {Op::kOpen, EINVAL, E::kFileNotFound, E::kFileNotFound},
      {Op::kCreate, EINVAL, E::kPathNotFound, E::kPathNotFound},
      {Op::kCreate, ENOSPC, E::kCannotMake, E::kCannotMake},
      {Op::kCreate, EDQUOT, E::kCannotMake, E::kCannotMake},
      {Op::kOpen, EAGAIN, E::kAccessDenied, E::kSharingViolation},
      {Op::kCreate, EAGAIN, E::kAccessDenied, E::kSharingViolation},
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
      {Op::kAny, ENOENT, E::kFileNotFound, E::kFileNotFound},
      {Op::kAny, ENOTDIR, E::kPathNotFound, E::kPathNotFound},
      {Op::kAny, ENAMETOOLONG, E::kPathNotFound, E::kPathNotFound},
      {Op::kAny, ELOOP, E::kPathNotFound, E::kPathNotFound},
      {Op::kAny, EACCES, E::kAccessDenied, E::kAccessDenied},
      {Op::kAny, EPERM, E::kAccessDenied, E::kAccessDenied},
      {Op::kAny, EISDIR, E::kAccessDenied, E::kAccessDenied},
      {Op::kAny, EROFS, E::kWriteProtect, E::kWriteProtect},
      {Op::kAny, EMFILE, E::kTooManyOpenFiles, E::kTooManyOpenFiles},
      {Op::kAny, ENFILE, E::kTooManyOpenFiles, E::kTooManyOpenFiles},
      {Op::kAny, ENXIO, E::kUnknownUnit, E::kUnknownUnit},
      {Op::kAny, ENODEV, E::kUnknownUnit, E::kUnknownUnit},
#ifdef ENOMEDIUM
      {Op::kAny, ENOMEDIUM, E::kNotReady, E::kNotReady},
#endif
      {Op::kAny, ESTALE, E::kNotReady, E::kNotReady},
      {Op::kAny, ENOTCONN, E::kNotReady, E::kNotReady},
      {Op::kAny, ETIMEDOUT, E::kNotReady, E::kNotReady},
#ifdef EHOSTDOWN
      {Op::kAny, EHOSTDOWN, E::kNotReady, E::kNotReady},
#endif
#ifdef EMEDIUMTYPE
      {Op::kAny, EMEDIUMTYPE, E::kUnknownMedia, E::kUnknownMedia},
#endif
      {Op::kAny, ETXTBSY, E::kSharingViolation, E::kSharingViolation},
      {Op::kAny, ENOMEM, E::kInsufficientMemory, E::kInsufficientMemory},
      {Op::kAny, EBADF, E::kInvalidHandle, E::kInvalidHandle},
      {Op::kAny, EEXIST, E::kFileExists, E::kFileExists},
      {Op::kAny, EIO, E::kGeneralFailure, E::kGeneralFailure},
  };
  return rows;
}

const Op kConcreteOps[] = {Op::kOpen,  Op::kCreate, Op::kRead,
                           Op::kWrite, Op::kSeek,   Op::kClose,
                           Op::kLock,  Op::kFstat};

std::string Describe(Op operation, int error) {
  return std::string(FileOperationName(operation)) + " " +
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
    if (expected.operation != Op::kAny) {
      EXPECT_EQ(MapErrno(expected.operation, expected.error), want);
      continue;
    }
    // A row of every kind answers for each kind without a row of its own.
    for (Op operation : kConcreteOps) {
      if (HasSpecificRow(operation, expected.error)) continue;
      SCOPED_TRACE(FileOperationName(operation));
      EXPECT_EQ(MapErrno(operation, expected.error), want);
    }
  }
}

TEST(ErrnoMapTest, TableHoldsExactlyTheExpectedRows) {
  std::set<std::pair<Op, int>> expected_keys;
  for (const Expected& expected : ExpectedRows()) {
    expected_keys.insert({expected.operation, expected.error});
  }
  std::set<std::pair<Op, int>> table_keys;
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
  EXPECT_EQ(MapErrno(Op::kCreate, ENOENT).code, E::kPathNotFound);
  EXPECT_EQ(MapErrno(Op::kRead, ENOENT).code, E::kFileNotFound);
  EXPECT_EQ(MapErrno(Op::kRead, EIO).code, E::kReadFault);
  EXPECT_EQ(MapErrno(Op::kWrite, EIO).code, E::kWriteFault);
  EXPECT_EQ(MapErrno(Op::kOpen, EIO).code, E::kGeneralFailure);
  EXPECT_EQ(MapErrno(Op::kFstat, EIO).code, E::kGeneralFailure);
  EXPECT_EQ(MapErrno(Op::kWrite, ENOSPC).code, E::kNone);
  EXPECT_EQ(MapErrno(Op::kOpen, ENOSPC).code, E::kGeneralFailure);
}

}  // namespace
}  // namespace datwatch
