// The machine's timer on the host's own clock: the standard library's
// steady clock, and a sleep of the calling thread for a wait. Shared by the
// back ends that run on a real host.
#ifndef DATWATCH_PLATFORM_PC_STEADY_TIMER_H_
#define DATWATCH_PLATFORM_PC_STEADY_TIMER_H_

#include "platform/pc/pc_clock.h"

namespace datwatch {

class SteadyTimer : public PcClock {
 public:
  Duration Now() override;
  void Wait(Duration duration) override;
};

// One timer for the whole process, for the pieces of a back end that are
// not given one.
PcClock& HostTimer();

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_PC_STEADY_TIMER_H_
