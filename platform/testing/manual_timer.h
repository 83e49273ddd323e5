// A timer for tests: its time moves only when something waits on it (or the
// test moves it), so every wait returns at once and a test can tell what
// was waited for.
#ifndef DATWATCH_PLATFORM_TESTING_MANUAL_TIMER_H_
#define DATWATCH_PLATFORM_TESTING_MANUAL_TIMER_H_

#include <vector>

#include "platform/pc/pc_clock.h"

namespace datwatch {

class ManualTimer : public PcClock {
 public:
  Duration Now() override { return now_; }
  // Moves the time on by duration (when it is positive) and notes the wait.
  void Wait(Duration duration) override {
    if (duration > Duration::zero()) now_ += duration;
    waits_.push_back(duration);
  }

  // Moves the time on without a wait.
  void Advance(Duration duration) { now_ += duration; }
  // Every wait asked for, in order.
  const std::vector<Duration>& waits() const { return waits_; }

 private:
  Duration now_{};
  std::vector<Duration> waits_;
};

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_TESTING_MANUAL_TIMER_H_
