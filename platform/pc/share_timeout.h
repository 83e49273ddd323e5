// The time-out of an operation on a network share, as the user sets it.
//
// Every back end gives an open on a share (a network or FUSE file system on
// POSIX, a server path or a remote drive on Windows) this long to answer:
// 10 seconds, or DATWATCH_TIMEOUT (whole seconds, 1 to 3600). A value that
// cannot be used is refused before the run begins, with the same message
// and the same exit status on every host.
#ifndef DATWATCH_PLATFORM_PC_SHARE_TIMEOUT_H_
#define DATWATCH_PLATFORM_PC_SHARE_TIMEOUT_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace datwatch {

inline constexpr std::chrono::seconds kDefaultCheckTimeout{10};
inline constexpr int64_t kLongestCheckTimeout = 3600;

// Exit status of a refused setting (as of a refused command line).
inline constexpr int kSettingRefusedStatus = 2;

// The time-out that the value of DATWATCH_TIMEOUT asks for (nullptr: not
// set, the default); nullopt, with *error saying why, for any other text
// than a whole number of seconds from 1 to 3600.
std::optional<std::chrono::seconds> CheckTimeoutFrom(const char* value, std::string* error);

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_PC_SHARE_TIMEOUT_H_
