// The path that CreateFileW is given for a name as the list or the program
// writes it.
//
// The name is made a full path as Windows makes every path it is given
// (GetFullPathNameW): relative to the current directory or to the current
// directory of its drive, '/' read as '\', "." and ".." taken out, trailing
// dots and spaces of a component dropped. A full path of MAX_PATH (260)
// characters or more would be refused by the system's own limit: it is
// given the extended-length form, "\\?\C:\..." for a drive path and
// "\\?\UNC\server\share\..." for a server path, which the system takes up
// to 32767 characters without changing it further (that is why it must be
// full and clean first). Names that are already in a device or
// extended-length form ("\\.\", "\\?\") go through untouched. The program's
// manifest (datwatch.manifest) declares it long-path aware as well, for the
// calls that do not take the extended-length form.
#ifndef DATWATCH_PLATFORM_WINDOWS_LONG_PATH_H_
#define DATWATCH_PLATFORM_WINDOWS_LONG_PATH_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace datwatch {

// The length from which a full path takes the extended-length form.
inline constexpr size_t kLongPathLength = 260;
// The longest path that the extended-length form holds, in characters.
inline constexpr uint32_t kLongestPath = 32767;

// The extended-length form of a full path of kLongPathLength characters or
// more (a drive path or a server path); any other path unchanged.
std::wstring ExtendedLengthForm(const std::wstring& full);

// The full path of name in the form that CreateFileW takes at any length;
// false when the system cannot make it a full path (an empty name, a name
// beyond what a path may hold).
bool Win32Path(const std::wstring& name, std::wstring& path);

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_WINDOWS_LONG_PATH_H_
