/*
 * Builds the line's text from a FatalCause and returns it; writing it out is left to the caller.
 * FatalLine makes the file name printable and chooses the wording by the kind of cause. For a
 * failed call, a full disk or lack of memory, Win32ErrorOfCause picks the code that SystemMessage
 * puts into words.
 */
#include "platform/windows/fatal_line.h"

#include <windows.h>

namespace datwatch {

namespace {

std::wstring Shown(std::wstring_view name) {
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring out;
  for (const wchar_t c : name) {
    // A line feed in a name becomes the four characters \x0a, so the name cannot break the line in
    // two.
    if (c < 0x20 || c == 0x7F) {
      out += L"\\x";
      out += kDigits[(c >> 4) & 0xF];
      out += kDigits[c & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

// Widens each char by its value, with no code page, which is right for ASCII only.
std::wstring Widened(std::string_view ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// The system's message for a Win32 error, without its line end.
std::wstring SystemMessage(uint32_t error) {
  wchar_t buffer[512];
  // No arguments are passed, so inserts such as %1 must be left as they stand.
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, error, 0, buffer, 512, nullptr);
  while (length > 0 && (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n' ||
                        buffer[length - 1] == L' ')) {
    --length;
  }
  // Length 0 means that the call failed or the message was blank; the error's number is told
  // instead.
  if (length == 0) return L"Windows error " + std::to_wstring(error);
  return std::wstring(buffer, length);
}

}  // namespace

uint32_t Win32ErrorOfCause(const FatalCause& cause) {
  switch (cause.kind) {
    case FatalCause::Kind::kDiskFull:
      return ERROR_DISK_FULL;
    case FatalCause::Kind::kOutOfMemory:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      break;
  }
  return static_cast<uint32_t>(cause.FailedError());
}

std::wstring FatalLine(const FatalCause& cause, std::wstring_view directory) {
  using Kind = FatalCause::Kind;
  const std::wstring file = Shown(Widened(cause.file));
  // An empty name stands for standard input, which gets no directory added below.
  std::wstring subject = cause.file.empty() ? L"standard input" : file;
  if (!cause.file.empty() && !directory.empty()) subject += L" in " + Shown(directory);
  std::wstring text;
  switch (cause.kind) {
    case Kind::kCall:
    case Kind::kDiskFull:
      text = subject + L": " + SystemMessage(Win32ErrorOfCause(cause));
      break;
    case Kind::kOutOfMemory:
      text = file + L": " + SystemMessage(Win32ErrorOfCause(cause));
      break;
    case Kind::kEmpty:
      text = file + L" is empty";
      break;
    case Kind::kTooManyLines:
      text = file + L" has more than " + std::to_wstring(cause.limit) + L" lines";
      break;
    case Kind::kLineTooLong:
      text = L"line " + std::to_wstring(cause.line) + L" of " + file + L" is longer than " +
             std::to_wstring(cause.limit) + L" bytes";
      break;
    case Kind::kEntryTooLong:
      text = L"line " + std::to_wstring(cause.line) + L" of " + file + L" is too long to log: " +
             std::to_wstring(cause.limit) + L" bytes at most";
      break;
  }
  return L"datwatch: " + text + L"\r\n";
}

}  // namespace datwatch
