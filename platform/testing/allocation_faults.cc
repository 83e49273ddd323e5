/*
 * Keeps a per-thread countdown that arming resets, AllocationShouldFail() advances and the getters
 * read back; guard objects raise a depth at which the query answers false without counting.
 */
#include "platform/testing/allocation_faults.h"

namespace datwatch {

namespace {

// Plain zero-initialised values: operator new may ask before any dynamic
// initialisation has run.
struct AllocationState {
  bool armed;
  bool persistent;
  uint64_t nth;
  uint64_t counted;
  uint64_t failed;
  int suspended;
};

thread_local constinit AllocationState state{};

}  // namespace

// Leaves the suspend depth alone, so arming inside a guard starts counting only once the guards
// are gone.
void ArmAllocationFault(uint64_t nth, bool persistent) {
  state.armed = true;
  state.persistent = persistent;
  state.nth = nth;
  state.counted = 0;
  state.failed = 0;
}

void DisarmAllocationFault() { state.armed = false; }

bool AllocationFaultArmed() { return state.armed; }

bool AllocationShouldFail() {
  if (!state.armed || state.suspended > 0) return false;
  ++state.counted;
  if (state.nth == 0) return false;
  // With nth 3, calls 1 and 2 pass, 3 fails, and 4 fails only when persistent.
  const bool fail = state.counted == state.nth ||
                    (state.persistent && state.counted > state.nth);
  if (fail) ++state.failed;
  return fail;
}

uint64_t CountedAllocations() { return state.counted; }

uint64_t FailedAllocations() { return state.failed; }

SuspendAllocationFaults::SuspendAllocationFaults() { ++state.suspended; }

SuspendAllocationFaults::~SuspendAllocationFaults() { --state.suspended; }

}  // namespace datwatch
