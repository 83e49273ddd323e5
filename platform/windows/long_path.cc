#include "platform/windows/long_path.h"

#include <windows.h>

namespace datwatch {
namespace {

bool StartsWith(const std::wstring& text, const wchar_t* prefix) {
  return text.rfind(prefix, 0) == 0;
}

bool IsDrivePath(const std::wstring& path) {
  return path.size() >= 3 && path[1] == L':' && path[2] == L'\\' &&
         ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
}

}  // namespace

std::wstring ExtendedLengthForm(const std::wstring& full) {
  if (full.size() < kLongPathLength) return full;
  if (StartsWith(full, L"\\\\?\\") || StartsWith(full, L"\\\\.\\")) return full;
  if (IsDrivePath(full)) return L"\\\\?\\" + full;
  if (StartsWith(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return full;
}

bool Win32Path(const std::wstring& name, std::wstring& path) {
  path.clear();
  if (name.empty()) return false;
  // Already a device or an extended-length name: the system takes it as it
  // is, and so do we.
  if (StartsWith(name, L"\\\\?\\") || StartsWith(name, L"\\\\.\\")) {
    path = name;
    return true;
  }
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFullPathNameW(name.c_str(), static_cast<DWORD>(full.size()),
                                          full.data(), nullptr);
    if (length == 0 || length > kLongestPath) return false;
    if (length < full.size()) {
      full.resize(length);
      break;
    }
    full.assign(length, L'\0');  // room for the path and its NUL
  }
  path = ExtendedLengthForm(full);
  return true;
}

}  // namespace datwatch
