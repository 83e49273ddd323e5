/*
 * Reads the time-out setting as plain decimal digits, with range and form checked together at the
 * end.
 */
#include "platform/pc/share_timeout.h"

namespace datwatch {

std::optional<std::chrono::seconds> CheckTimeoutFrom(const char* value, std::string* error) {
  if (value == nullptr) return kDefaultCheckTimeout;
  const std::string text = value;
  int64_t seconds = 0;
  bool digits = !text.empty();
  for (const char c : text) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    // Past the longest, the rest only makes it longer.
    if (seconds <= kLongestCheckTimeout) seconds = seconds * 10 + (c - '0');
  }
  if (!digits || seconds < 1 || seconds > kLongestCheckTimeout) {
    if (error != nullptr) {
      *error = "DATWATCH_TIMEOUT must be a whole number of seconds from 1 to " +
               std::to_string(kLongestCheckTimeout) + ", not \"" + text + "\"";
    }
    return std::nullopt;
  }
  return std::chrono::seconds(seconds);
}

}  // namespace datwatch
