// The timer of a back end with a clock: the seam's wait, and a count of
// time that only goes forward, for the waits that a back end bounds itself
// (a lock held by another program).
#ifndef DATWATCH_PLATFORM_PC_PC_CLOCK_H_
#define DATWATCH_PLATFORM_PC_PC_CLOCK_H_

#include <algorithm>
#include <chrono>

#include "platform/platform.h"

namespace datwatch {

class PcClock : public PcTimer {
 public:
  // Time since a fixed moment of the machine's own.
  virtual Duration Now() = 0;
};

// Makes attempts until one is not refused as busy, pausing `retry` (or
// what is left) between two, for at most `limit` in all. attempt() answers
// true for "busy, try again". Returns true when the last attempt was still
// busy as time ran out.
template <typename Attempt>
bool RetryWhileBusy(PcClock& clock, std::chrono::milliseconds limit,
                    std::chrono::milliseconds retry, Attempt attempt) {
  using Duration = PcClock::Duration;
  const Duration deadline = clock.Now() + limit;
  for (;;) {
    if (!attempt()) return false;
    const Duration now = clock.Now();
    if (now >= deadline) return true;
    clock.Wait(std::min<Duration>(std::chrono::duration_cast<Duration>(retry),
                                  deadline - now));
  }
}

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_PC_PC_CLOCK_H_
