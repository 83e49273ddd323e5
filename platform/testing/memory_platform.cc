/*
 * Plays the machine for a test: status port reads come from a set pattern, keys from queues the
 * test fills, and the calls made are logged. Platform calls first pass through Enter(), which
 * counts them once an exit code is stored. Video calls arrive through Recorded(), which also
 * appends them to the event list while recording is on. Bookkeeping that may allocate runs under
 * SuspendAllocationFaults, so an armed fault hits the program's allocations and not the test's.
 */
#include "platform/testing/memory_platform.h"

#include "platform/testing/allocation_faults.h"

#include <algorithm>
#include <utility>

namespace datwatch {

using Kind = MachineEvent::Kind;

// --- MemoryPc ----------------------------------------------------------------

void MemoryPc::SetStatusPattern(std::vector<uint8_t> pattern) {
  // ReadPort takes an empty vector to mean that no pattern was set, so an empty pattern is stored
  // as a single 0.
  if (pattern.empty()) pattern.push_back(0);
  status_pattern_ = std::move(pattern);
  status_reads_ = 0;
}

uint8_t MemoryPc::ReadPort(uint16_t port) {
  if (port != status_port() || status_pattern_.empty()) {
    return EmulatedPc::ReadPort(port);
  }
  // The index wraps: pattern {0, 1} gives 0, 1, 0, 1 and so on.
  const uint8_t bit = status_pattern_[status_reads_ % status_pattern_.size()];
  ++status_reads_;
  return static_cast<uint8_t>(bit & kStatusRetrace);
}

void MemoryPc::DisableInterrupts() {
  interrupts_disabled_ = true;
  EmulatedPc::DisableInterrupts();
}

void MemoryPc::EnableInterrupts() {
  interrupts_disabled_ = false;
  EmulatedPc::EnableInterrupts();
}

// --- MemoryPlatform ----------------------------------------------------------

MemoryPlatform::MemoryPlatform(DosFiles& files, Adapter adapter,
                               uint16_t screen_width)
    : VideoRecording(files, timer_, adapter, screen_width) {
  // The base got timer_ before that member was constructed, so base constructors may keep the
  // reference but not use it. screen_ exists by now.
  set_presenter(&screen_);
  set_recorded(recording_);
}

// The video calls are told to Recorded() only where they are recorded or
// counted.
void MemoryPlatform::set_recording(bool on) {
  recording_ = on;
  // After the end, calls must still reach Recorded() to be counted, even with recording off.
  set_recorded(recording_ || exit_code_.has_value());
}

size_t MemoryPlatform::CountEvents(MachineEvent::Kind kind) const {
  return static_cast<size_t>(
      std::count_if(events_.begin(), events_.end(),
                    [kind](const MachineEvent& e) { return e.kind == kind; }));
}

std::vector<MachineEvent> MemoryPlatform::EventsWithout(
    std::initializer_list<MachineEvent::Kind> kinds) const {
  std::vector<MachineEvent> kept;
  for (const MachineEvent& event : events_) {
    if (std::find(kinds.begin(), kinds.end(), event.kind) == kinds.end()) {
      kept.push_back(event);
    }
  }
  return kept;
}

void MemoryPlatform::Enter() {
  if (exit_code_.has_value()) ++calls_after_end_;
}

void MemoryPlatform::Record(const MachineEvent& event) {
  if (!recording_) return;
  SuspendAllocationFaults suspend;
  events_.push_back(event);
}

DosFiles& MemoryPlatform::files() {
  Enter();
  return EmulatedPc::files();
}

void MemoryPlatform::Recorded(const MachineEvent& event) {
  Enter();
  Record(event);
}

// --- PcKeyboard --------------------------------------------------------------

bool MemoryPlatform::KeyAvailable() {
  Enter();
  ++key_polls_;
  // Idle polls are used up before the queue is looked at: with SetEmptyPolls(2) and one key
  // queued, the answers are false, false, true.
  if (empty_polls_ > 0) {
    --empty_polls_;
    return false;
  }
  if (keys_.empty()) {
    throw KeyboardStarved("KeyAvailable polled with no key left");
  }
  return true;
}

uint16_t MemoryPlatform::TakeKey() {
  Enter();
  if (keys_.empty()) throw KeyboardStarved("TakeKey with no key left");
  const uint16_t key = keys_.front();
  keys_.pop_front();
  return key;
}

// --- Dos -------------------------------------------------------------------

void MemoryPlatform::ConsoleOutput(uint8_t character) {
  SuspendAllocationFaults suspend;
  Enter();
  // The qualified call bypasses the files() override, whose Enter() would count this lookup as a
  // second call.
  const uint16_t info = EmulatedPc::files().DeviceInformation(kStdOut);
  if ((info & device_info::kConsoleOutput) != 0) {
    video().Teletype(character);
  } else {
    redirected_output_.push_back(static_cast<char>(character));
  }
}

uint8_t MemoryPlatform::FlushAndWaitKey() {
  Enter();
  // Type-ahead is dropped here, so a key meant to answer this wait must come from
  // PushKeyAfterFlush.
  keys_.clear();
  ++flush_count_;
  Record({.kind = Kind::kFlushAndWaitKey});
  if (keys_after_flush_.empty()) {
    throw KeyboardStarved("FlushAndWaitKey with no key after the flush");
  }
  const uint16_t key = keys_after_flush_.front();
  keys_after_flush_.pop_front();
  // Only the character is returned: 0x1C0D gives 0x0D, and a key with character 0 gives 0.
  return static_cast<uint8_t>(key & 0xFF);
}

void MemoryPlatform::EndProcess(uint8_t exit_code) {
  Enter();
  // The first exit code stays. Enter() ran before it was set, so only a repeated EndProcess counts
  // as a call after the end.
  if (!exit_code_.has_value()) exit_code_ = exit_code;
  set_recorded(true);
}

void MemoryPlatform::TellFatalCause(const FatalCause& cause) {
  Enter();
  SuspendAllocationFaults suspend;
  fatal_causes_.push_back(cause);
}

// --- PcTimer -----------------------------------------------------------------

void MemoryPlatform::Wait(Duration duration) {
  SuspendAllocationFaults suspend;
  Enter();
  EmulatedPc::Wait(duration);
}

}  // namespace datwatch
