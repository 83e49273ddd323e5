/*
 * Implements the clock on the standard steady clock, which never runs backwards, so deadlines
 * computed from Now() hold.
 */
#include "platform/pc/steady_timer.h"

#include <chrono>
#include <thread>

namespace datwatch {

PcTimer::Duration SteadyTimer::Now() {
  return std::chrono::duration_cast<Duration>(
      std::chrono::steady_clock::now().time_since_epoch());
}

void SteadyTimer::Wait(Duration duration) {
  if (duration > Duration::zero()) std::this_thread::sleep_for(duration);
}

PcClock& HostTimer() {
  // Built on the first call, once even with several threads.
  static SteadyTimer timer;
  return timer;
}

}  // namespace datwatch
