// The DOS file services on real Win32 calls (run under Wine here): the
// failures that the system produces and the codes they become, names
// (case, separators, the OEM code page), devices and pipes as standard
// handles, and two processes sharing the error log.
#include "platform/windows/windows_files.h"

#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/pc/cp437.h"

namespace datwatch {
namespace {

using E = DosError;

std::wstring Widen(const std::string& ascii) {
  return std::wstring(ascii.begin(), ascii.end());
}

// A fresh directory under the temporary directory, made the current
// directory for the test and removed after it.
class WindowsFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    wchar_t previous[MAX_PATH];
    ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, previous), 0u);
    previous_ = previous;
    dir_ = std::wstring(temp) + L"dw-files-" + std::to_wstring(GetCurrentProcessId()) +
           L"-" + std::to_wstring(GetTickCount64());
    ASSERT_TRUE(CreateDirectoryW(dir_.c_str(), nullptr));
    ASSERT_TRUE(SetCurrentDirectoryW(dir_.c_str()));
  }
  void TearDown() override {
    SetCurrentDirectoryW(previous_.c_str());
    RemoveTree(dir_);
  }
  static void RemoveTree(const std::wstring& path) {
    WIN32_FIND_DATAW entry;
    const HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring full = path + L"\\" + name;
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          RemoveTree(full);
        } else {
          SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
          DeleteFileW(full.c_str());
        }
      } while (FindNextFileW(find, &entry));
      FindClose(find);
    }
    RemoveDirectoryW(path.c_str());
  }
  static void MakeFile(const std::wstring& name, const std::string& content) {
    const HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, content.data(), static_cast<DWORD>(content.size()),
                          &written, nullptr));
    CloseHandle(file);
  }
  static std::string FileContent(const std::wstring& name) {
    const HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "<missing>";
    std::string content;
    char buffer[512];
    DWORD n = 0;
    while (ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0) content.append(buffer, n);
    CloseHandle(file);
    return content;
  }

  std::wstring previous_;
  std::wstring dir_;
};

// Each failure that the system produces here, through the call that meets
// it: the code the call returns and the extended error after it.
TEST_F(WindowsFilesTest, SystemFailuresBecomeTheirDosCodes) {
  struct Case {
    const char* what;
    std::function<E(WindowsFiles&)> call;
    E code;
    E extended;
  };
  MakeFile(L"present.txt", "data");
  ASSERT_TRUE(CreateDirectoryW(L"PCBOARD.DAT", nullptr));
  // Held by another open that shares nothing.
  const HANDLE exclusive = CreateFileW(L"held.txt", GENERIC_READ | GENERIC_WRITE, 0,
                                       nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
  auto open = [](const std::string& name, uint8_t mode) {
    return [name, mode](WindowsFiles& files) {
      uint16_t handle = 0;
      return files.Open(name, mode, handle);
    };
  };
  const uint8_t kDenyNoneRead = open_mode::kRead | open_mode::kDenyNone;
  const std::vector<Case> cases = {
      {"missing file", open("missing.txt", kDenyNoneRead), E::kFileNotFound, E::kFileNotFound},
      {"missing directory", open("nodir\\PCBOARD.DAT", kDenyNoneRead), E::kPathNotFound,
       E::kPathNotFound},
      {"directory as a file", open("PCBOARD.DAT", kDenyNoneRead), E::kAccessDenied,
       E::kAccessDenied},
      {"file that another open shares with nobody", open("held.txt", kDenyNoneRead),
       E::kAccessDenied, E::kSharingViolation},
      {"invalid name on open", open("a<b", kDenyNoneRead), E::kFileNotFound, E::kFileNotFound},
      {"NUL inside a name", open(std::string("present.txt\0x", 13), kDenyNoneRead),
       E::kFileNotFound, E::kFileNotFound},
      {"invalid name on create",
       [](WindowsFiles& files) {
         uint16_t handle = 0;
         return files.CreateNew("a|b", 0, handle);
       },
       E::kPathNotFound, E::kPathNotFound},
      {"create of a taken name",
       [](WindowsFiles& files) {
         uint16_t handle = 0;
         return files.CreateNew("PRESENT.TXT", 0, handle);
       },
       E::kFileExists, E::kFileExists},
      {"seek before the start",
       [](WindowsFiles& files) {
         uint16_t handle = 0;
         EXPECT_EQ(files.Open("present.txt", open_mode::kRead | open_mode::kDenyNone, handle),
                   E::kNone);
         uint32_t position = 0;
         return files.Seek(handle, SeekOrigin::kStart, -5, position);
       },
       E::kInvalidFunction, E::kInvalidFunction},
      {"read of a file opened for writing only",
       [](WindowsFiles& files) {
         uint16_t handle = 0;
         EXPECT_EQ(files.Open("present.txt", open_mode::kWrite | open_mode::kDenyNone, handle),
                   E::kNone);
         uint8_t byte = 0;
         uint16_t read = 0;
         return files.Read(handle, &byte, 1, read);
       },
       E::kAccessDenied, E::kAccessDenied},
      {"closed handle",
       [](WindowsFiles& files) {
         uint16_t handle = 0;
         EXPECT_EQ(files.Open("present.txt", open_mode::kRead | open_mode::kDenyNone, handle),
                   E::kNone);
         EXPECT_EQ(files.Close(handle), E::kNone);
         return files.Close(handle);
       },
       E::kInvalidHandle, E::kInvalidHandle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WindowsFiles files;
    EXPECT_EQ(c.call(files), c.code);
    EXPECT_EQ(files.ExtendedError(), c.extended);
  }
  CloseHandle(exclusive);
}

// Names match as the file system matches them, whatever the case and with
// either separator.
TEST_F(WindowsFilesTest, NamesMatchInAnyCaseWithEitherSeparator) {
  ASSERT_TRUE(CreateDirectoryW(L"Node2", nullptr));
  MakeFile(L"Node2\\pcboard.dat", "");
  WindowsFiles files;
  for (const char* name : {"Node2\\pcboard.dat", "NODE2\\PCBOARD.DAT", "node2/PCBOARD.DAT",
                           "NoDe2//pcBoard.Dat", ".\\NODE2\\..\\node2\\PCBOARD.DAT"}) {
    SCOPED_TRACE(name);
    uint16_t handle = 0;
    ASSERT_EQ(files.Open(name, open_mode::kRead | open_mode::kDenyNone, handle), E::kNone);
    EXPECT_EQ(files.Close(handle), E::kNone);
  }
  EXPECT_EQ(files.OpenFileCount(), 0u);
}

// Bytes 80h-FFh of a name are the OEM code page's characters: a file made
// under a name of every such byte carries their glyphs, and opens again
// under the same bytes.
TEST_F(WindowsFilesTest, HighBytesOfANameAreTheOemCodePage) {
  if (GetOEMCP() != 437) GTEST_SKIP() << "OEM code page " << GetOEMCP();
  for (int first = 0x80; first <= 0xFF; first += 32) {
    std::string name;
    std::wstring glyphs;
    for (int code = first; code < first + 32; ++code) {
      name += static_cast<char>(code);
      glyphs += static_cast<wchar_t>(Cp437ToUnicode(static_cast<uint8_t>(code)));
    }
    name += ".LOG";
    glyphs += L".LOG";
    SCOPED_TRACE(first);
    WindowsFiles files;
    uint16_t handle = 0;
    ASSERT_EQ(files.CreateNew(name, 0, handle), E::kNone);
    const std::string line = "line\r\n";
    uint16_t written = 0;
    ASSERT_EQ(files.Write(handle, reinterpret_cast<const uint8_t*>(line.data()),
                          static_cast<uint16_t>(line.size()), written),
              E::kNone);
    ASSERT_EQ(files.Close(handle), E::kNone);
    EXPECT_EQ(FileContent(glyphs), line);
    ASSERT_EQ(files.Open(name, open_mode::kRead | open_mode::kDenyNone, handle), E::kNone);
    EXPECT_EQ(files.Close(handle), E::kNone);
  }
}

// A list without the UTF-8 mark is UTF-8 where the OEM code page is: only
// 65001 says so; every single-byte or other code page keeps the PC code
// page's reading. The system's own answer follows its OEM code page.
TEST_F(WindowsFilesTest, TextIsUtf8OnlyOnCodePage65001) {
  EXPECT_EQ(WindowsFiles::TextEncodingOfCodePage(65001), NameEncoding::kUtf8);
  for (const unsigned code_page : {437u, 850u, 866u, 932u, 1252u, 65000u}) {
    EXPECT_EQ(WindowsFiles::TextEncodingOfCodePage(code_page), NameEncoding::kCodePage)
        << code_page;
  }
  WindowsFiles files;
  EXPECT_EQ(files.SystemTextEncoding(), WindowsFiles::TextEncodingOfCodePage(GetOEMCP()));
}

// Standard handles that are a pipe or the NUL device: the end of a pipe is
// the end of the data, a pipe without reader is a write fault, neither has
// a file pointer, and NUL is a character device but not the console.
TEST_F(WindowsFilesTest, PipesAndDevicesAsStandardHandles) {
  const HANDLE saved_in = GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE saved_out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE in_read = nullptr;
  HANDLE in_write = nullptr;
  HANDLE out_read = nullptr;
  HANDLE out_write = nullptr;
  ASSERT_TRUE(CreatePipe(&in_read, &in_write, nullptr, 0));
  ASSERT_TRUE(CreatePipe(&out_read, &out_write, nullptr, 0));
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(in_write, "k", 1, &n, nullptr));
  CloseHandle(in_write);  // one byte, then the end
  CloseHandle(out_read);  // nobody reads
  SetStdHandle(STD_INPUT_HANDLE, in_read);
  SetStdHandle(STD_OUTPUT_HANDLE, out_write);
  {
    WindowsFiles files;
    uint8_t buffer[4] = {};
    uint16_t read = 0;
    EXPECT_EQ(files.Read(kStdIn, buffer, 4, read), E::kNone);
    EXPECT_EQ(read, 1);
    EXPECT_EQ(buffer[0], 'k');
    EXPECT_EQ(files.Read(kStdIn, buffer, 4, read), E::kNone);
    EXPECT_EQ(read, 0);
    uint32_t position = 7;
    EXPECT_EQ(files.Seek(kStdIn, SeekOrigin::kEnd, 0, position), E::kNone);
    EXPECT_EQ(position, 0u);
    uint16_t written = 0;
    EXPECT_EQ(files.Write(kStdOut, buffer, 1, written), E::kWriteFault);
    EXPECT_EQ(files.ExtendedError(), E::kWriteFault);
    EXPECT_EQ(files.DeviceInformation(kStdIn), 0);
  }
  const HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                 nullptr);
  ASSERT_NE(nul, INVALID_HANDLE_VALUE);
  SetStdHandle(STD_INPUT_HANDLE, nul);
  SetStdHandle(STD_OUTPUT_HANDLE, nul);
  {
    WindowsFiles files;
    EXPECT_EQ(files.DeviceInformation(kStdIn), device_info::kCharacterDevice);
    EXPECT_EQ(files.DeviceInformation(kStdOut), device_info::kCharacterDevice);
  }
  SetStdHandle(STD_INPUT_HANDLE, saved_in);
  SetStdHandle(STD_OUTPUT_HANDLE, saved_out);
  CloseHandle(in_read);
  CloseHandle(out_write);
  CloseHandle(nul);
}

// A file beyond 4 GiB (sparse): the pointer goes beyond what 32 bits count,
// the position there is FFFFFFFFh, and reads and writes work at the real
// offset; below 4 GiB positions are exact.
TEST_F(WindowsFilesTest, PositionsBeyond32BitsAreFFFFFFFF) {
  const HANDLE file = CreateFileW(L"big.err", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const LONGLONG size = (1LL << 32) + 10;
  LARGE_INTEGER at{};
  at.QuadPart = size;
  ASSERT_TRUE(SetFilePointerEx(file, at, nullptr, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(file));
  at.QuadPart = size - 4;
  ASSERT_TRUE(SetFilePointerEx(file, at, nullptr, FILE_BEGIN));
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(file, "tail", 4, &n, nullptr));
  CloseHandle(file);

  WindowsFiles files;
  uint16_t handle = 0;
  ASSERT_EQ(files.Open("big.err", open_mode::kReadWrite, handle), E::kNone);
  uint32_t position = 0;
  EXPECT_EQ(files.Seek(handle, SeekOrigin::kStart, 100, position), E::kNone);
  EXPECT_EQ(position, 100u);
  EXPECT_EQ(files.Seek(handle, SeekOrigin::kEnd, 0, position), E::kNone);
  EXPECT_EQ(position, 0xFFFFFFFFu);
  EXPECT_EQ(files.Seek(handle, SeekOrigin::kCurrent, -4, position), E::kNone);
  EXPECT_EQ(position, 0xFFFFFFFFu);
  uint8_t tail[8] = {};
  uint16_t read = 0;
  EXPECT_EQ(files.Read(handle, tail, sizeof tail, read), E::kNone);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(tail), read), "tail");
  EXPECT_EQ(files.Seek(handle, SeekOrigin::kEnd, -2, position), E::kNone);
  uint16_t written = 0;
  EXPECT_EQ(files.Write(handle, reinterpret_cast<const uint8_t*>("LINE"), 4, written), E::kNone);
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(files.Close(handle), E::kNone);

  const HANDLE check = CreateFileW(L"big.err", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(check, INVALID_HANDLE_VALUE);
  LARGE_INTEGER grown{};
  EXPECT_TRUE(GetFileSizeEx(check, &grown));
  EXPECT_EQ(grown.QuadPart, size + 2);
  at.QuadPart = size - 4;
  ASSERT_TRUE(SetFilePointerEx(check, at, nullptr, FILE_BEGIN));
  char back[8] = {};
  ASSERT_TRUE(ReadFile(check, back, sizeof back, &n, nullptr));
  EXPECT_EQ(std::string(back, n), "taLINE");
  CloseHandle(check);
}

// The log's lock: a second open of it (in this process) waits for the
// bounded time and is refused as a sharing conflict; a deny-none open is
// not kept out.
TEST_F(WindowsFilesTest, LockedLogRefusesASecondLockingOpen) {
  MakeFile(L"DATWATCH.ERR", "");
  WindowsFiles::Options options;
  options.lock_wait = std::chrono::milliseconds(200);
  WindowsFiles files(options);
  uint16_t first = 0;
  ASSERT_EQ(files.Open("DATWATCH.ERR", open_mode::kReadWrite, first), E::kNone);
  uint16_t second = 0;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(files.Open("datwatch.err", open_mode::kReadWrite, second), E::kAccessDenied);
  EXPECT_EQ(files.ExtendedError(), E::kSharingViolation);
  EXPECT_GE(std::chrono::steady_clock::now() - began, options.lock_wait);
  uint16_t reader = 0;
  EXPECT_EQ(files.Open("DATWATCH.ERR", open_mode::kRead | open_mode::kDenyNone, reader), E::kNone);
  EXPECT_EQ(files.Close(reader), E::kNone);
  EXPECT_EQ(files.Close(first), E::kNone);
  // Released with the close.
  ASSERT_EQ(files.Open("DATWATCH.ERR", open_mode::kReadWrite, second), E::kNone);
  EXPECT_EQ(files.Close(second), E::kNone);
}

// Another process holds the log: started with the helper, which takes the
// lock, holds it for a while, appends its line and closes.
class SharedLogTest : public WindowsFilesTest {
 protected:
  // How the helper holds the log.
  enum class Hold { kLocked, kExclusive };

  // Starts the helper on DATWATCH.ERR and waits until it holds it.
  void StartHolder(int hold_ms, const std::string& line, Hold hold = Hold::kLocked) {
    wchar_t self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    std::wstring helper = self;
    helper = helper.substr(0, helper.find_last_of(L"\\/") + 1) + L"lock_holder.exe";
    std::wstring command = L"\"" + helper + L"\" DATWATCH.ERR ready " +
                           std::to_wstring(hold_ms) + L" " + Widen(line) +
                           (hold == Hold::kExclusive ? L" exclusive" : L"");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    ASSERT_TRUE(CreateProcessW(helper.c_str(), command.data(), nullptr, nullptr, FALSE, 0,
                               nullptr, nullptr, &startup, &holder_))
        << GetLastError();
    CloseHandle(holder_.hThread);
    for (int i = 0; i < 1000 && GetFileAttributesW(L"ready") == INVALID_FILE_ATTRIBUTES; ++i) {
      Sleep(10);
    }
    ASSERT_NE(GetFileAttributesW(L"ready"), INVALID_FILE_ATTRIBUTES);
  }
  DWORD WaitHolder() {
    WaitForSingleObject(holder_.hProcess, 20000);
    DWORD code = 99;
    GetExitCodeProcess(holder_.hProcess, &code);
    CloseHandle(holder_.hProcess);
    return code;
  }
  void Append(WindowsFiles& files, uint16_t handle, const std::string& line) {
    uint32_t position = 0;
    ASSERT_EQ(files.Seek(handle, SeekOrigin::kEnd, 0, position), E::kNone);
    uint16_t written = 0;
    ASSERT_EQ(files.Write(handle, reinterpret_cast<const uint8_t*>(line.data()),
                          static_cast<uint16_t>(line.size()), written),
              E::kNone);
  }

  PROCESS_INFORMATION holder_{};
};

// Held by another run (its lock) or by another program that shares the file
// with nobody: the log's open waits for it, then writes after it.
TEST_F(SharedLogTest, OneWaitsForTheOtherAndThenWrites) {
  for (const Hold hold : {Hold::kLocked, Hold::kExclusive}) {
    SCOPED_TRACE(hold == Hold::kLocked ? "locked" : "exclusive");
    MakeFile(L"DATWATCH.ERR", "");
    DeleteFileW(L"ready");
    ASSERT_NO_FATAL_FAILURE(StartHolder(400, "first", hold));
    WindowsFiles files;  // the bounded wait of every run
    uint16_t handle = 0;
    ASSERT_EQ(files.Open("DATWATCH.ERR", open_mode::kReadWrite, handle), E::kNone);
    Append(files, handle, "second\r\n");
    EXPECT_EQ(files.Close(handle), E::kNone);
    EXPECT_EQ(WaitHolder(), 0u);
    EXPECT_EQ(FileContent(L"DATWATCH.ERR"), "first\r\nsecond\r\n");
  }
}

// Held for longer than the wait: refused as a sharing conflict, nothing
// left open.
TEST_F(SharedLogTest, OneGivesUpAfterTheBoundedWait) {
  for (const Hold hold : {Hold::kLocked, Hold::kExclusive}) {
    SCOPED_TRACE(hold == Hold::kLocked ? "locked" : "exclusive");
    MakeFile(L"DATWATCH.ERR", "");
    DeleteFileW(L"ready");
    WindowsFiles::Options options;
    options.lock_wait = std::chrono::milliseconds(300);
    ASSERT_NO_FATAL_FAILURE(StartHolder(3000, "holder", hold));
    WindowsFiles files(options);
    uint16_t handle = 0;
    EXPECT_EQ(files.Open("DATWATCH.ERR", open_mode::kReadWrite, handle), E::kAccessDenied);
    EXPECT_EQ(files.ExtendedError(), E::kSharingViolation);
    EXPECT_EQ(files.OpenFileCount(), 0u);
    EXPECT_EQ(WaitHolder(), 0u);
    EXPECT_EQ(FileContent(L"DATWATCH.ERR"), "holder\r\n");
  }
}

}  // namespace
}  // namespace datwatch
