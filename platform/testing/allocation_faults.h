// Memory exhaustion on demand, for tests.
//
// A countdown over the allocations made through the global operator new and
// operator new[]. The replacement of those operators lives in the test
// executable that wants it; it asks AllocationShouldFail() before every
// allocation and throws std::bad_alloc when told to. This file only holds
// the countdown, so that linking it changes nothing by itself.
//
// While armed, every allocation that is not suspended is counted, 1-based;
// the allocation whose number is the armed one fails, and in persistent mode
// every counted allocation after it fails too. Arming with 0 counts without
// ever failing (to learn how many allocations a run makes).
//
// The test machine (MemoryFiles, MemoryPlatform, FaultyFiles) holds a
// SuspendAllocationFaults guard around its own bookkeeping, so that only the
// program's allocations are counted and failed.
//
// Single-threaded: the state is per thread.
#ifndef DATWATCH_PLATFORM_TESTING_ALLOCATION_FAULTS_H_
#define DATWATCH_PLATFORM_TESTING_ALLOCATION_FAULTS_H_

#include <cstdint>

namespace datwatch {

// Starts counting allocations from 0; allocation number nth fails (none when
// nth is 0), and with persistent every later one as well.
void ArmAllocationFault(uint64_t nth, bool persistent = false);
// Stops counting and failing; the counters keep their values.
void DisarmAllocationFault();
bool AllocationFaultArmed();

// Asked by the replacement operator new before each allocation: counts the
// allocation (when armed and not suspended) and tells whether it must fail.
// Never allocates.
bool AllocationShouldFail();

// Allocations counted since the last ArmAllocationFault.
uint64_t CountedAllocations();
// Allocations failed since the last ArmAllocationFault.
uint64_t FailedAllocations();
// Whether the armed allocation was reached.
inline bool AllocationFaultHit() { return FailedAllocations() > 0; }

// Keeps allocations from being counted or failed while it lives; nests.
class SuspendAllocationFaults {
 public:
  SuspendAllocationFaults();
  ~SuspendAllocationFaults();
  SuspendAllocationFaults(const SuspendAllocationFaults&) = delete;
  SuspendAllocationFaults& operator=(const SuspendAllocationFaults&) = delete;
};

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_TESTING_ALLOCATION_FAULTS_H_
