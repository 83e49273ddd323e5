// Paths as CreateFileW is given them (run under Wine here): full paths made
// as Windows makes them, the extended-length form from MAX_PATH characters
// on, a file at a path far beyond MAX_PATH opened through the DOS file
// services, and the program's long-path manifest.
#include "platform/windows/long_path.h"

#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/windows/windows_files.h"

namespace datwatch {
namespace {

// A drive path of exactly length characters: C:\ and components of up to
// 100 characters.
std::wstring DrivePathOf(size_t length) {
  std::wstring path = L"C:\\";
  while (path.size() < length) {
    const size_t room = length - path.size();
    // Strictly more than 101, so that after 100 letters and a backslash at least one character is
    // left for the last name and the path does not end in a separator. For 259 the size goes 3,
    // 104, 205, and then 54 letters f complete it.
    if (room > 101) {
      path.append(100, L'd').append(L"\\");
    } else {
      path.append(room, L'f');
    }
  }
  return path;
}

std::wstring CurrentDirectory() {
  wchar_t buffer[MAX_PATH];
  // On success the returned count leaves out the terminating null, so it is the string's length.
  const DWORD length = GetCurrentDirectoryW(MAX_PATH, buffer);
  return std::wstring(buffer, length);
}

TEST(LongPathTest, FullPathsAndTheExtendedLengthForm) {
  // A current directory of a known path for the relative names.
  ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\windows"));
  const std::wstring cwd = CurrentDirectory();
  ASSERT_EQ(cwd.size(), 10u);
  const std::wstring unc_tail(300, L'u');
  struct Case {
    const char* what;
    std::wstring name;
    std::wstring path;
  };
  const Case cases[] = {
      {"drive path", L"C:\\data\\node1\\PCBOARD.DAT", L"C:\\data\\node1\\PCBOARD.DAT"},
      {"relative", L"NODE1\\PCBOARD.DAT", cwd + L"\\NODE1\\PCBOARD.DAT"},
      {"root of the drive", L"\\NODE1\\PCBOARD.DAT", L"C:\\NODE1\\PCBOARD.DAT"},
      {"forward slashes", L"C:/data/node1/PCBOARD.DAT", L"C:\\data\\node1\\PCBOARD.DAT"},
      {"both separators", L"NODE1/sub\\PCBOARD.DAT", cwd + L"\\NODE1\\sub\\PCBOARD.DAT"},
      {"dot and dot-dot", L"C:\\data\\.\\x\\..\\node1\\PCBOARD.DAT",
       L"C:\\data\\node1\\PCBOARD.DAT"},
      {"dot-dot above the current directory", L"..\\PCBOARD.DAT", L"C:\\PCBOARD.DAT"},
      {"trailing dots and spaces", L"C:\\data\\PCBOARD.DAT. .", L"C:\\data\\PCBOARD.DAT"},
      {"server path", L"\\\\server\\share\\node1\\PCBOARD.DAT",
       L"\\\\server\\share\\node1\\PCBOARD.DAT"},
      {"server path, forward slashes", L"//server/share/PCBOARD.DAT",
       L"\\\\server\\share\\PCBOARD.DAT"},
      {"long server path", L"\\\\server\\share\\" + unc_tail,
       L"\\\\?\\UNC\\server\\share\\" + unc_tail},
      {"259 characters", DrivePathOf(259), DrivePathOf(259)},
      {"260 characters", DrivePathOf(260), L"\\\\?\\" + DrivePathOf(260)},
      {"261 characters", DrivePathOf(261), L"\\\\?\\" + DrivePathOf(261)},
      {"1000 characters", DrivePathOf(1000), L"\\\\?\\" + DrivePathOf(1000)},
      {"1000 characters with forward slashes and dot-dot",
       L"C:/x/../" + DrivePathOf(1000).substr(3), L"\\\\?\\" + DrivePathOf(1000)},
      {"already extended", L"\\\\?\\C:\\a/b", L"\\\\?\\C:\\a/b"},
      {"device", L"\\\\.\\NUL", L"\\\\.\\NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::wstring path;
    ASSERT_TRUE(Win32Path(c.name, path));
    EXPECT_EQ(path, c.path);
  }
  std::wstring path;
  // An empty name is refused, not taken as the current directory.
  EXPECT_FALSE(Win32Path(L"", path));
}

// A file 600 characters deep, listed relative to the current directory and
// as a full path with forward slashes: opened and read through the DOS file
// services.
TEST(LongPathTest, AFileFarBeyondMaxPathOpens) {
  wchar_t temp[MAX_PATH];
  ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
  // GetTempPathW returns a path ending in a backslash, so the name follows directly. The process
  // id keeps test processes running at the same time apart.
  const std::wstring base = std::wstring(temp) + L"dw-long-" +
                            std::to_wstring(GetCurrentProcessId());
  ASSERT_TRUE(CreateDirectoryW(base.c_str(), nullptr));
  ASSERT_TRUE(SetCurrentDirectoryW(base.c_str()));
  std::string relative;
  // The prefix lets the test's own calls go past MAX_PATH, without relying on the conversion under
  // test.
  std::wstring full = L"\\\\?\\" + base;
  // Six names of 99 characters, each with a separator, make 600; the file name brings the relative
  // path to 611.
  for (int i = 0; i < 6; ++i) {
    const std::string component(99, static_cast<char>('a' + i));
    relative += component + "\\";
    full += L"\\" + std::wstring(component.begin(), component.end());
    ASSERT_TRUE(CreateDirectoryW(full.c_str(), nullptr)) << GetLastError();
  }
  relative += "PCBOARD.DAT";
  const HANDLE file = CreateFileW((full + L"\\PCBOARD.DAT").c_str(), GENERIC_WRITE, 0, nullptr,
                                  CREATE_NEW, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(file, "node", 4, &n, nullptr));
  // The file was opened with no sharing, so it must be closed before the services below can open
  // it.
  CloseHandle(file);

  // Built from base, not from full, so it carries no prefix and the file services have to deal
  // with the length themselves.
  std::string absolute(base.begin(), base.end());
  absolute += "\\" + relative;
  for (char& c : absolute) {
    if (c == '\\') c = '/';
  }
  ASSERT_GT(relative.size(), 600u);
  // The relative name resolves only while base is the current directory, so the directory is
  // changed back after this loop.
  for (const std::string& name : {relative, absolute}) {
    SCOPED_TRACE(name.substr(0, 40));
    WindowsFiles files;
    uint16_t handle = 0;
    ASSERT_EQ(files.Open(name, open_mode::kRead | open_mode::kDenyNone, handle), DosError::kNone);
    // Larger than the four bytes in the file, so the returned count shows that the read stopped at
    // the end of the file.
    uint8_t bytes[8] = {};
    uint16_t read = 0;
    EXPECT_EQ(files.Read(handle, bytes, sizeof bytes, read), DosError::kNone);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), read), "node");
    EXPECT_EQ(files.Close(handle), DosError::kNone);
  }
  // Windows does not remove a directory that is a process's current one, so the test leaves base
  // first.
  SetCurrentDirectoryW(temp);
  // Only empty directories can be removed, so this goes from the deepest up. The first of the
  // seven passes deletes the file and the sixth component, the next five the other components, and
  // the last one base.
  for (int i = 6; i >= 0; --i) {
    if (i == 6) DeleteFileW((full + L"\\PCBOARD.DAT").c_str());
    RemoveDirectoryW(full.c_str());
    full.resize(full.find_last_of(L'\\'));
  }
}

// The program declares itself long-path aware in its manifest, the
// resource that the loader reads.
TEST(LongPathTest, TheProgramsManifestIsLongPathAware) {
  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  std::wstring program = self;
  // The first cut drops the test's file name and the next two drop two directories, so the program
  // is expected two levels above the directory of the test.
  for (int up = 0; up < 3; ++up) program.resize(program.find_last_of(L"\\/"));
  program += L"\\datwatch.exe";
  // Loaded as data, the program is mapped for its resources and none of its code runs.
  const HMODULE module = LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr) << GetLastError();
  // Resource type 24 is RT_MANIFEST, and ID 1 is the one an executable's own manifest uses.
  const HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(resource, nullptr);
  const HGLOBAL loaded = LoadResource(module, resource);
  ASSERT_NE(loaded, nullptr);
  // Resource data has no terminating null, so the length must come from SizeofResource. The string
  // is a copy and does not depend on the module staying loaded.
  const std::string manifest(static_cast<const char*>(LockResource(loaded)),
                             SizeofResource(module, resource));
  EXPECT_NE(manifest.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/"
                          "WindowsSettings\">true</longPathAware>"),
            std::string::npos)
      << manifest;
  FreeLibrary(module);
}

}  // namespace
}  // namespace datwatch
