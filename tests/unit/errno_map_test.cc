// How the errno table is looked up: the row for the operation before the
// row of every kind, and a general failure without a row. What each errno
// means to the user is checked through the messages, in failure_test.cc.
#include "platform/posix/files/errno_map.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "platform/testing/memory_files.h"  // operator<< for DosError

namespace datwatch {

std::ostream& operator<<(std::ostream& out, const DosFailure& failure) {
  return out << "{" << failure.code << ", " << failure.extended << "}";
}

namespace {

using Op = FileOp;
using E = DosError;

// The operations that the back end looks errors up for.
const Op kConcreteOps[] = {Op::kOpen,  Op::kCreateNew, Op::kRead,
                           Op::kWrite, Op::kSeek,   Op::kClose,
                           Op::kLock,  Op::kDeviceInformation};

std::string Describe(std::optional<Op> operation, int error) {
  return std::string(operation ? FileOpName(*operation) : "any") + " " +
         std::strerror(error);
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

// Errors after which the program goes on as if the call had done nothing
// special: a seek on a pipe, no lock on a file system without locks.
TEST(ErrnoMapTest, ErrorsThatAreNoFailure) {
  const std::pair<Op, int> cases[] = {
      {Op::kSeek, ESPIPE}, {Op::kLock, ENOLCK}, {Op::kLock, EOPNOTSUPP}};
  for (const auto& [operation, error] : cases) {
    SCOPED_TRACE(Describe(operation, error));
    EXPECT_EQ(MapErrno(operation, error), (DosFailure{E::kNone, E::kNone}));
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
