// The version resource of datwatch.exe (what Explorer's Details tab and
// VersionInfo show) says the version that the program itself reports with
// --version, with the product's name and description.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// datwatch.exe at the top of the build tree, three levels above this test.
std::wstring ProgramPath() {
  wchar_t self[MAX_PATH];
  if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return L"";
  std::wstring program = self;
  // Each pass cuts the last path component, the first one being the test's own file name:
  // C:\b\tests\windows\t.exe becomes C:\b\tests\windows, then C:\b\tests, then C:\b.
  for (int up = 0; up < 3; ++up) program.resize(program.find_last_of(L"\\/"));
  return program + L"\\datwatch.exe";
}

// What the program writes to standard output for --version.
std::string VersionAnswer(const std::wstring& program) {
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherited, 0)) return "";
  // CreatePipe made both ends inheritable; the child is to get only the write end.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  // Error output shares the pipe, so it shows up in the answer that a failed assertion prints.
  startup.hStdError = write_end;
  // The quotes keep a path with spaces as one argument. The string is not const because
  // CreateProcessW may write to its command line buffer.
  std::wstring command = L"\"" + program + L"\" --version";
  PROCESS_INFORMATION process{};
  const bool started = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                                      nullptr, nullptr, &startup, &process) != 0;
  // This copy must go before the loop below: while a write end is open, ReadFile waits for more
  // instead of reporting the end of the pipe.
  CloseHandle(write_end);
  std::string out;
  if (started) {
    char buffer[256];
    DWORD n = 0;
    while (ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) && n > 0) out.append(buffer, n);
    // Waiting comes after reading to the end, since a child that fills the pipe blocks until
    // somebody reads.
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CloseHandle(read_end);
  return out;
}

std::wstring Text(const std::vector<char>& info, const wchar_t* name) {
  void* value = nullptr;
  UINT length = 0;
  const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  // A missing or empty value gives "", which then fails the caller's comparison. The value found
  // lies inside info, so it is copied out.
  if (!VerQueryValueW(info.data(), key.c_str(), &value, &length) || length == 0) return L"";
  return std::wstring(static_cast<const wchar_t*>(value));
}

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

TEST(VersionResourceTest, SaysTheVersionTheProgramReports) {
  const std::wstring program = ProgramPath();
  const std::string answer = VersionAnswer(program);
  const std::string prefix = "datwatch ";
  // An empty answer, from a pipe or process that could not be made, stops the test here.
  ASSERT_EQ(answer.rfind(prefix, 0), 0u) << answer;
  ASSERT_GE(answer.size(), prefix.size() + 2);
  // "datwatch 1.2.3\r\n" has 16 characters: less 9 for the prefix and 2 for the line end, 5
  // remain, "1.2.3". The size check above keeps this subtraction from wrapping.
  const std::string version = answer.substr(prefix.size(), answer.size() - prefix.size() - 2);
  EXPECT_EQ(answer.substr(answer.size() - 2), "\r\n");

  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(program.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version resource: " << GetLastError();
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(program.c_str(), 0, size, info.data()));

  EXPECT_EQ(Narrow(Text(info, L"FileVersion")), version);
  EXPECT_EQ(Narrow(Text(info, L"ProductVersion")), version);
  EXPECT_EQ(Narrow(Text(info, L"ProductName")), "DatWatch");
  EXPECT_EQ(Narrow(Text(info, L"FileDescription")), DATWATCH_DESCRIPTION);
  EXPECT_EQ(Narrow(Text(info, L"OriginalFilename")), "datwatch.exe");

  // The numbers: major.minor.patch.0, in both fixed fields.
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  const std::string numbers = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(HIWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(numbers, version);
  EXPECT_EQ(LOWORD(fixed->dwFileVersionLS), 0u);
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

}  // namespace
