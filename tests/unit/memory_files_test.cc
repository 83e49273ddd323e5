/*
 * Runs DOS-style file calls against a file system held in memory and checks both the returned
 * codes and the bytes left behind. A test first plants files, limits or forced errors, then drives
 * Open, CreateNew, Read, Write, Seek and Close through 16-bit handles. FileBytes looks at a file's
 * content by name without a handle, so it can check a write while the file is still open.
 * ExtendedError gives the code behind the latest failure, which can be more exact than the one the
 * call returned.
 */
#include "platform/testing/memory_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace datwatch {
namespace {

using E = DosError;

// Access and sharing mode share one mode value, so they are ORed together. The call log test
// expects this same value back in its kOpen entry.
constexpr uint8_t kReadShared = open_mode::kRead | open_mode::kDenyNone;

// googletest builds a new fixture object for each TEST_F, so files, handles, limits and the call
// log start fresh. The tests that expect handle 5 or an exact log depend on that.
class MemoryFilesTest : public ::testing::Test {
 protected:
  // Reads the whole file through a fresh handle.
  std::string ReadAll(const ByteString& name) {
    uint16_t handle = 0;
    EXPECT_EQ(files_.Open(name, kReadShared, handle), E::kNone) << name;
    std::string bytes;
    // Smaller than some files read here, so ReadAll also crosses read boundaries: the nine bytes
    // of "old bytes" would come as 7, 2 and then 0.
    uint8_t buffer[7];
    uint16_t got = 0;
    // Only a count of zero ends the loop. A short count does not mean the end of the file, because
    // SetReadLimit can cut any read short.
    do {
      EXPECT_EQ(files_.Read(handle, buffer, sizeof buffer, got), E::kNone);
      bytes.append(reinterpret_cast<const char*>(buffer), got);
    } while (got > 0);
    EXPECT_EQ(files_.Close(handle), E::kNone);
    return bytes;
  }

  // Checks that the call succeeds but leaves the count to the caller, since a full disk shows up
  // as a short count with kNone. The length is cast to 16 bits, so the text must stay below 65536
  // bytes.
  uint16_t WriteText(uint16_t handle, const std::string& text) {
    uint16_t written = 0;
    EXPECT_EQ(files_.Write(handle, reinterpret_cast<const uint8_t*>(text.data()),
                           static_cast<uint16_t>(text.size()), written),
              E::kNone);
    return written;
  }

  MemoryFiles files_;
};

TEST_F(MemoryFilesTest, NamesIgnoreCaseAndSeparatorKind) {
  files_.AddFile("Node1\\PcBoard.Dat", "abc");
  EXPECT_EQ(ReadAll("NODE1\\PCBOARD.DAT"), "abc");
  EXPECT_EQ(ReadAll("node1/pcboard.dat"), "abc");
  EXPECT_EQ(ReadAll("node1//pcboard.dat"), "abc");
  EXPECT_EQ(files_.FileBytes("NODE1/pcboard.DAT"), "abc");
}

// The path is a ByteString with an explicit length where needed, because two cases carry a NUL
// byte inside the name.
struct OpenCase {
  const char* name;
  ByteString path;
  E expected;
};

class MemoryFilesOpenErrorTest : public ::testing::TestWithParam<OpenCase> {};

TEST_P(MemoryFilesOpenErrorTest, OpenFailsWithCode) {
  MemoryFiles files;
  // These entries give the cases a directory holding a file, a plain file in the root and an empty
  // directory. DIR is never added by itself: adding a file below it is enough to make it exist.
  files.AddFile("DIR\\PCBOARD.DAT", "x");
  files.AddFile("A", "a");
  files.AddDirectory("EMPTY");
  uint16_t handle = 99;
  const E result = files.Open(GetParam().path, kReadShared, handle);
  EXPECT_EQ(result, GetParam().expected);
  // In these cases the returned and the extended code agree; a file held by another program is
  // where they differ.
  EXPECT_EQ(files.ExtendedError(), GetParam().expected);
  EXPECT_EQ(files.OpenFileCount(), 0u);
}

// The code tells which part of the path failed: a missing last component is kFileNotFound, a bad
// earlier one is kPathNotFound, and a directory opened as a file is kAccessDenied. The NUL cases
// prove that names are compared at full length: cut at the NUL, "A\0B" would become the existing
// file A and open.
INSTANTIATE_TEST_SUITE_P(
    Names, MemoryFilesOpenErrorTest,
    ::testing::Values(
        OpenCase{"MissingFile", "DIR\\NOPE.DAT", E::kFileNotFound},
        OpenCase{"MissingFileInEmptyDirectory", "EMPTY\\PCBOARD.DAT",
                 E::kFileNotFound},
        OpenCase{"MissingDirectory", "NODIR\\PCBOARD.DAT", E::kPathNotFound},
        OpenCase{"FileUsedAsDirectory", "A\\PCBOARD.DAT", E::kPathNotFound},
        OpenCase{"DirectoryAsFile", "DIR", E::kAccessDenied},
        OpenCase{"DirectoryWithSeparator", "dir\\", E::kAccessDenied},
        OpenCase{"Root", "\\", E::kAccessDenied},
        OpenCase{"Empty", "", E::kFileNotFound},
        OpenCase{"NulInLastComponent", ByteString("A\0B", 3),
                 E::kFileNotFound},
        OpenCase{"NulInDirectory", ByteString("DIR\0X\\PCBOARD.DAT", 17),
                 E::kPathNotFound}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(MemoryFilesTest, ReadOnlyFileRefusesWriting) {
  files_.AddFile("LOG", "old");
  files_.SetReadOnly("log");
  uint16_t handle = 0;
  // The refusal comes at open time for both modes that can write, while the read at the end of the
  // test still succeeds.
  EXPECT_EQ(files_.Open("LOG", open_mode::kReadWrite, handle), E::kAccessDenied);
  EXPECT_EQ(files_.Open("LOG", open_mode::kWrite, handle), E::kAccessDenied);
  EXPECT_EQ(files_.ExtendedError(), E::kAccessDenied);
  EXPECT_EQ(files_.FileBytes("LOG"), "old");
  EXPECT_EQ(ReadAll("LOG"), "old");
}

TEST_F(MemoryFilesTest, FileHeldElsewhereIsSharingViolation) {
  files_.AddFile("LOG", "");
  files_.SetHeldByOtherProgram("LOG");
  uint16_t handle = 0;
  // Open returns the same code as for a read-only file; only ExtendedError shows that the file is
  // held. Reading with kDenyNone is refused in the same way.
  EXPECT_EQ(files_.Open("LOG", open_mode::kReadWrite, handle), E::kAccessDenied);
  EXPECT_EQ(files_.ExtendedError(), E::kSharingViolation);
  EXPECT_EQ(files_.Open("LOG", kReadShared, handle), E::kAccessDenied);
  EXPECT_EQ(files_.ExtendedError(), E::kSharingViolation);
  files_.SetHeldByOtherProgram("LOG", false);
  EXPECT_EQ(files_.Open("LOG", open_mode::kReadWrite, handle), E::kNone);
}

TEST_F(MemoryFilesTest, ForcedErrorHitsEveryOpenOfTheName) {
  files_.AddFile("A:\\X\\PCBOARD.DAT", "x");
  files_.SetOpenError("a:/x/pcboard.dat", E::kNotReady);
  // Nothing was added under B:, yet the forced code comes back instead of a not-found one. The
  // third argument sets an extended code that differs from the returned one.
  files_.SetOpenError("B:\\PCBOARD.DAT", E::kAccessDenied, E::kLockViolation);
  uint16_t handle = 0;
  EXPECT_EQ(files_.Open("A:\\X\\PCBOARD.DAT", kReadShared, handle),
            E::kNotReady);
  EXPECT_EQ(files_.ExtendedError(), E::kNotReady);
  // The file exists, so without the forced error this would be kFileExists.
  EXPECT_EQ(files_.CreateNew("A:\\X\\PCBOARD.DAT", 0, handle), E::kNotReady);
  EXPECT_EQ(files_.Open("B:\\PCBOARD.DAT", kReadShared, handle),
            E::kAccessDenied);
  EXPECT_EQ(files_.ExtendedError(), E::kLockViolation);
  EXPECT_EQ(files_.FileBytes("A:\\X\\PCBOARD.DAT"), "x");
  // Setting kNone removes the forced error, and the file opens normally again.
  files_.SetOpenError("A:\\X\\PCBOARD.DAT", E::kNone);
  EXPECT_EQ(files_.Open("A:\\X\\PCBOARD.DAT", kReadShared, handle), E::kNone);
}

TEST_F(MemoryFilesTest, CreateNewNeverTruncates) {
  files_.AddFile("LOG", "old bytes");
  uint16_t handle = 0;
  EXPECT_EQ(files_.CreateNew("log", 0, handle), E::kFileExists);
  EXPECT_EQ(files_.ExtendedError(), E::kFileExists);
  EXPECT_EQ(files_.FileBytes("LOG"), "old bytes");

  // An assertion, because the writes below need a valid handle.
  ASSERT_EQ(files_.CreateNew("OTHER", 0, handle), E::kNone);
  EXPECT_EQ(files_.FileBytes("other"), "");
  EXPECT_EQ(WriteText(handle, "new"), 3);
  EXPECT_EQ(files_.Close(handle), E::kNone);
  EXPECT_EQ(files_.FileBytes("OTHER"), "new");
  EXPECT_EQ(files_.CreateNew("NODIR\\LOG", 0, handle), E::kPathNotFound);
}

TEST_F(MemoryFilesTest, WritesOverwriteExtendAndFillGaps) {
  files_.AddFile("F", "abcdef");
  uint16_t handle = 0;
  ASSERT_EQ(files_.Open("F", open_mode::kReadWrite, handle), E::kNone);
  uint32_t position = 0;
  // Position 2 puts "XY" over "cd"; the bytes after them stay.
  ASSERT_EQ(files_.Seek(handle, SeekOrigin::kStart, 2, position), E::kNone);
  EXPECT_EQ(WriteText(handle, "XY"), 2);
  EXPECT_EQ(files_.FileBytes("F"), "abXYef");  // not truncated

  // The end is 6, so -1 gives 5: "123" replaces the "f" and adds two bytes, making 8.
  ASSERT_EQ(files_.Seek(handle, SeekOrigin::kEnd, -1, position), E::kNone);
  EXPECT_EQ(position, 5u);
  EXPECT_EQ(WriteText(handle, "123"), 3);
  EXPECT_EQ(files_.FileBytes("F"), "abXYe123");

  ASSERT_EQ(files_.Seek(handle, SeekOrigin::kCurrent, 2, position), E::kNone);
  EXPECT_EQ(position, 10u);
  EXPECT_EQ(files_.FileBytes("F")->size(), 8u);  // a seek alone adds nothing
  // Writing at 10 in a file of 8 bytes fills offsets 8 and 9 with zeros, so the size becomes 11.
  EXPECT_EQ(WriteText(handle, "Z"), 1);
  EXPECT_EQ(files_.FileBytes("F"), ByteString("abXYe123\0\0Z", 11));

  // 11 - 12 would land before the start, so the seek is refused. The seek by 0 that follows reads
  // the position back and shows it has not moved.
  EXPECT_EQ(files_.Seek(handle, SeekOrigin::kCurrent, -12, position),
            E::kInvalidFunction);
  ASSERT_EQ(files_.Seek(handle, SeekOrigin::kCurrent, 0, position), E::kNone);
  EXPECT_EQ(position, 11u);
}

TEST_F(MemoryFilesTest, ReadLimitGivesFilesInPieces) {
  files_.AddFile("F", "abcdefghij");
  files_.SetReadLimit(3);
  uint16_t handle = 0;
  ASSERT_EQ(files_.Open("F", kReadShared, handle), E::kNone);
  uint8_t buffer[8];
  uint16_t got = 0;
  // Eight bytes are asked for and the limit gives three. The next read asks for two, below the
  // limit, and continues at "de".
  ASSERT_EQ(files_.Read(handle, buffer, sizeof buffer, got), E::kNone);
  EXPECT_EQ(got, 3);
  ASSERT_EQ(files_.Read(handle, buffer, 2, got), E::kNone);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got), "de");
  EXPECT_EQ(files_.Close(handle), E::kNone);
  EXPECT_EQ(ReadAll("F"), "abcdefghij") << "the pieces make the whole file";
}

TEST_F(MemoryFilesTest, HandlesKeepTheirAccess) {
  files_.AddFile("F", "data");
  uint16_t reader = 0;
  uint16_t writer = 0;
  ASSERT_EQ(files_.Open("F", kReadShared, reader), E::kNone);
  ASSERT_EQ(files_.Open("F", open_mode::kWrite, writer), E::kNone);
  uint8_t byte = 'x';
  uint16_t count = 0;
  EXPECT_EQ(files_.Write(reader, &byte, 1, count), E::kAccessDenied);
  EXPECT_EQ(files_.Read(writer, &byte, 1, count), E::kAccessDenied);
  // 42 was never handed out by an Open here, which is a different error from using an open handle
  // for the wrong access.
  EXPECT_EQ(files_.Read(42, &byte, 1, count), E::kInvalidHandle);
  EXPECT_EQ(files_.ExtendedError(), E::kInvalidHandle);
  EXPECT_EQ(files_.Open("F", 0x03, reader), E::kInvalidAccess);
  EXPECT_EQ(files_.FileBytes("F"), "data");
}

TEST_F(MemoryFilesTest, FullDiskGivesShortWrites) {
  files_.AddFile("OTHER", "12345");
  files_.AddFile("LOG", "ab");
  // The capacity covers all files together: 5 + 2 = 7 bytes are used, leaving 3.
  files_.SetDiskCapacity(10);
  uint16_t handle = 0;
  ASSERT_EQ(files_.Open("LOG", open_mode::kReadWrite, handle), E::kNone);
  uint32_t position = 0;
  ASSERT_EQ(files_.Seek(handle, SeekOrigin::kStart, 1, position), E::kNone);
  EXPECT_EQ(WriteText(handle, "XYZ"), 3);  // one byte overwritten, two added
  EXPECT_EQ(files_.FileBytes("LOG"), "aXYZ");
  // A full disk is not an error code: WriteText still expects kNone, and only the count shows what
  // was lost.
  EXPECT_EQ(WriteText(handle, "uvw"), 1);  // 9 used, 1 left
  EXPECT_EQ(WriteText(handle, "more"), 0);
  EXPECT_EQ(files_.FileBytes("LOG"), "aXYZu");
  EXPECT_EQ(files_.UsedBytes(), 10u);
  // Overwriting needs no room.
  ASSERT_EQ(files_.Seek(handle, SeekOrigin::kStart, 0, position), E::kNone);
  EXPECT_EQ(WriteText(handle, "AB"), 2);
  EXPECT_EQ(files_.FileBytes("LOG"), "ABYZu");
}

TEST_F(MemoryFilesTest, GapCountsAgainstCapacity) {
  files_.SetDiskCapacity(4);
  uint16_t handle = 0;
  ASSERT_EQ(files_.CreateNew("F", 0, handle), E::kNone);
  uint32_t position = 0;
  ASSERT_EQ(files_.Seek(handle, SeekOrigin::kStart, 3, position), E::kNone);
  // The gap of three zeros takes three of the four bytes, leaving room for "x" alone.
  EXPECT_EQ(WriteText(handle, "xyz"), 1);
  EXPECT_EQ(files_.FileBytes("F"), ByteString("\0\0\0x", 4));
  ASSERT_EQ(files_.Seek(handle, SeekOrigin::kStart, 9, position), E::kNone);
  // When the gap itself does not fit, nothing is written and the file is not padded either, so its
  // size stays 4.
  EXPECT_EQ(WriteText(handle, "q"), 0);
  EXPECT_EQ(files_.FileBytes("F")->size(), 4u);
}

TEST_F(MemoryFilesTest, FullDirectoryRefusesNewNamesOnly) {
  files_.AddFile("OLD", "x");
  files_.SetDirectoryFull();
  uint16_t handle = 0;
  EXPECT_EQ(files_.CreateNew("NEW", 0, handle), E::kCannotMake);
  EXPECT_EQ(files_.ExtendedError(), E::kCannotMake);
  EXPECT_FALSE(files_.FileBytes("NEW").has_value());
  EXPECT_EQ(files_.Open("OLD", open_mode::kReadWrite, handle), E::kNone);
}

TEST_F(MemoryFilesTest, HandleLimitAndOpenCounts) {
  files_.AddFile("F", "");
  files_.SetHandleLimit(7);  // handles 5 and 6
  uint16_t first = 0;
  uint16_t second = 0;
  uint16_t third = 0;
  ASSERT_EQ(files_.Open("F", kReadShared, first), E::kNone);
  ASSERT_EQ(files_.Open("F", kReadShared, second), E::kNone);
  EXPECT_EQ(first, 5);
  EXPECT_EQ(second, 6);
  EXPECT_EQ(files_.Open("F", kReadShared, third), E::kTooManyOpenFiles);
  EXPECT_TRUE(files_.IsOpen("f"));
  EXPECT_EQ(files_.OpenFileCount(), 2u);
  EXPECT_EQ(files_.Close(first), E::kNone);
  // A closed handle is invalid at once, so closing it twice fails instead of touching the other
  // open handle.
  EXPECT_EQ(files_.Close(first), E::kInvalidHandle);
  ASSERT_EQ(files_.Open("F", kReadShared, third), E::kNone);
  EXPECT_EQ(third, 5);  // the lowest free handle again
  EXPECT_EQ(files_.Close(second), E::kNone);
  EXPECT_EQ(files_.Close(third), E::kNone);
  EXPECT_EQ(files_.OpenFileCount(), 0u);
  // This is the peak, not the current count, so it stays 2 after everything is closed.
  EXPECT_EQ(files_.MaxOpenFiles(), 2u);
  EXPECT_FALSE(files_.IsOpen("F"));
}

TEST_F(MemoryFilesTest, StandardStreams) {
  EXPECT_EQ(files_.DeviceInformation(kStdIn),
            device_info::kCharacterDevice | device_info::kConsoleInput);
  EXPECT_EQ(files_.DeviceInformation(kStdOut),
            device_info::kCharacterDevice | device_info::kConsoleOutput);

  // Redirected streams report no device bits at all, as the zeros below show.
  files_.SetStdInRedirected("ab");
  files_.SetStdOutRedirected();
  EXPECT_EQ(files_.DeviceInformation(kStdIn), 0);
  EXPECT_EQ(files_.DeviceInformation(kStdOut), 0);
  uint8_t buffer[4] = {};
  uint16_t count = 0;
  EXPECT_EQ(files_.Read(kStdIn, buffer, 1, count), E::kNone);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(buffer[0], 'a');
  EXPECT_EQ(files_.PendingStdIn(), 1u);
  EXPECT_EQ(files_.Read(kStdIn, buffer, 4, count), E::kNone);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(buffer[0], 'b');
  // The end of redirected input is a successful read of zero bytes, as with a file.
  EXPECT_EQ(files_.Read(kStdIn, buffer, 4, count), E::kNone);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(WriteText(kStdOut, "out"), 3);
  EXPECT_EQ(files_.StdOutBytes(), "out");

  // Input can also come from a character device that is not the console: the device bit is set
  // without the console bit.
  files_.SetStdInRedirected("", /*character_device=*/true);
  EXPECT_EQ(files_.DeviceInformation(kStdIn), device_info::kCharacterDevice);
}

TEST_F(MemoryFilesTest, CallLogKeepsOrderAndResults) {
  files_.AddFile("F", "xy");
  uint16_t handle = 0;
  uint8_t buffer[8];
  uint16_t count = 0;
  // Results are not checked here, because the log compared below records them.
  files_.Open("MISSING", open_mode::kReadWrite, handle);
  ASSERT_EQ(files_.Open("f", kReadShared, handle), E::kNone);
  files_.Read(handle, buffer, 8, count);
  files_.Close(handle);
  // Reports the failure of the first Open even though three calls have succeeded since. The query
  // is logged too, as the last entry.
  files_.ExtendedError();

  // Each entry holds the operation, the name as the caller spelled it ("f", not "F"), the handle,
  // the result and two numbers. For Open the first number is the mode; for Read they are the bytes
  // asked for and the bytes delivered, 8 and 2.
  const std::vector<FileCall> expected = {
      {FileCall::Op::kOpen, "MISSING", 0, E::kFileNotFound, 0x02, 0},
      {FileCall::Op::kOpen, "f", 5, E::kNone, kReadShared, 0},
      {FileCall::Op::kRead, "", 5, E::kNone, 8, 2},
      {FileCall::Op::kClose, "", 5, E::kNone, 0, 0},
      {FileCall::Op::kExtendedError, "", 0, E::kFileNotFound, 0, 0},
  };
  EXPECT_EQ(files_.calls(), expected);
  EXPECT_EQ(files_.CallsOf(FileCall::Op::kOpen).size(), 2u);
  files_.ClearCalls();
  EXPECT_TRUE(files_.calls().empty());
}

}  // namespace
}  // namespace datwatch
