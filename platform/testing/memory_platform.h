// The in-memory test machine: the emulated PC (its video window, BIOS
// cursor and adapter, emulated_pc.h) with a keyboard that the test fills,
// files that the test gives, a timer whose waits return at once, and a record
// of what is asked of it (video_recording.h).
//
// Video. As the emulated PC's, with two looks a test needs: the status
// register answers a pattern the test sets, and the machine counts the
// stores to a segment other than the adapter's (dropped, as on the emulated
// PC) and knows whether interrupts are disabled (MemoryPc).
//
// Screen. The video window is the screen: it is always shown, and
// bringing it up to date does nothing (standard output counts as the console
// when the files say so).
//
// Keyboard. Keys are queued by the test. A wait that would never end on an
// empty queue throws KeyboardStarved instead, so that a test sees where the
// program waits rather than hanging.
//
// End of the process. EndProcess records the exit code and returns; every
// Platform call after it is counted in calls_after_end().
#ifndef DATWATCH_PLATFORM_TESTING_MEMORY_PLATFORM_H_
#define DATWATCH_PLATFORM_TESTING_MEMORY_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/pc/emulated_pc.h"
#include "platform/platform.h"
#include "platform/testing/manual_timer.h"
#include "platform/testing/video_recording.h"

namespace datwatch {

// Thrown when the program waits for a key that the test did not provide.
class KeyboardStarved : public std::exception {
 public:
  explicit KeyboardStarved(const char* where) : where_(where) {}
  const char* what() const noexcept override { return where_; }

 private:
  const char* where_;
};

// The emulated PC with what a test looks at in its video calls.
class MemoryPc : public EmulatedPc {
 public:
  // Bit 0 of the status register, one entry per read, cycling; an empty
  // pattern reads as 0. The other bits read as 0. Until a pattern is set,
  // the register answers as the emulated PC's does.
  void SetStatusPattern(std::vector<uint8_t> pattern);
  // Stores that addressed a segment other than the adapter's.
  size_t stray_stores() const { return stray_stores_; }
  // Whether interrupts are currently disabled (CLI without STI yet).
  bool interrupts_disabled() const { return interrupts_disabled_; }

  uint8_t ReadPort(uint16_t port) override;
  void DisableInterrupts() override;
  void EnableInterrupts() override;
  // Inline, against the segment noted at the start: every cell of the
  // screen library passes here.
  void StoreCell(uint16_t seg, uint16_t offset, uint16_t cell) override {
    if (seg != segment_) ++stray_stores_;
    EmulatedPc::StoreCell(seg, offset, cell);
  }
  void StoreCells(uint16_t seg, uint16_t offset, uint16_t cell,
                  uint16_t count) override {
    if (seg != segment_) ++stray_stores_;
    EmulatedPc::StoreCells(seg, offset, cell, count);
  }

 protected:
  MemoryPc(DosFiles& files, PcTimer& timer, Adapter adapter,
           uint16_t screen_width)
      : EmulatedPc(files, timer, adapter, screen_width),
        segment_(segment()) {}

 private:
  const uint16_t segment_;  // the adapter's, as segment() gives it
  std::vector<uint8_t> status_pattern_;  // empty until set
  size_t status_reads_ = 0;
  size_t stray_stores_ = 0;
  bool interrupts_disabled_ = false;
};

class MemoryPlatform : public VideoRecording<MemoryPc> {
 public:
  explicit MemoryPlatform(DosFiles& files,
                          Adapter adapter = Adapter::kColourEga,
                          uint16_t screen_width = kScreenColumns);

  MemoryPlatform(const MemoryPlatform&) = delete;
  MemoryPlatform& operator=(const MemoryPlatform&) = delete;

  // --- Test side ------------------------------------------------------------
  // The machine's timer: its waits, and its time to move on by hand.
  ManualTimer& timer() { return timer_; }
  // The glyphs of a host's screen (CodeOfCharacter); code page 437 without.
  using EmulatedPc::set_glyphs;

  // Recording of machine events; on from the start.
  void set_recording(bool on);
  const std::vector<MachineEvent>& events() const { return events_; }
  void ClearEvents() { events_.clear(); }
  size_t CountEvents(MachineEvent::Kind kind) const;
  // The events without those of the given kinds.
  std::vector<MachineEvent> EventsWithout(
      std::initializer_list<MachineEvent::Kind> kinds) const;

  // Keys for INT 16h, scan code high, character low.
  void PushKey(uint16_t key) { keys_.push_back(key); }
  size_t PendingKeys() const { return keys_.size(); }
  // The next count calls of KeyAvailable answer false (an idle poll) before
  // the queue is looked at.
  void SetEmptyPolls(int count) { empty_polls_ = count; }
  // Keys that reach FlushAndWaitKey after its flush.
  void PushKeyAfterFlush(uint16_t key) { keys_after_flush_.push_back(key); }
  size_t PendingKeysAfterFlush() const { return keys_after_flush_.size(); }
  int flush_count() const { return flush_count_; }
  // Number of polls that answered "a key is there" or "none".
  int key_polls() const { return key_polls_; }

  // Console output that went to a redirected standard output.
  const std::string& RedirectedOutput() const { return redirected_output_; }

  std::optional<uint8_t> exit_code() const { return exit_code_; }
  // The causes told by TellFatalCause, in order.
  const std::vector<FatalCause>& fatal_causes() const { return fatal_causes_; }
  int calls_after_end() const { return calls_after_end_; }

  // --- PcKeyboard: an empty queue throws KeyboardStarved ----------------------
  bool KeyAvailable() override;
  uint16_t TakeKey() override;

  // --- Dos ----------------------------------------------------------------
  // On the console (files' device information of handle 1 has
  // kConsoleOutput) the character goes through the teletype onto the video;
  // otherwise it is appended to RedirectedOutput().
  void ConsoleOutput(uint8_t character) override;
  // Empties the key queue, then takes a key of the after-flush queue and
  // gives its character; an empty after-flush queue throws KeyboardStarved.
  uint8_t FlushAndWaitKey() override;
  void EndProcess(uint8_t exit_code) override;
  // Recorded in fatal_causes().
  void TellFatalCause(const FatalCause& cause) override;

  // --- PcTimer: its waits go to timer() ------------------------------------
  void Wait(Duration duration) override;

 protected:
  // Every file call passes here on its way to the files.
  DosFiles& files() override;
  // Every video call while recording, or after the end (to be counted).
  void Recorded(const MachineEvent& event) override;

 private:
  // Counts a call made after EndProcess.
  void Enter();
  void Record(const MachineEvent& event);

  // The video window, shown as it is.
  struct VideoScreen final : HostPresenter {
    void Present() override {}
  };

  ManualTimer timer_;
  VideoScreen screen_;

  bool recording_ = true;
  std::vector<MachineEvent> events_;

  std::deque<uint16_t> keys_;
  std::deque<uint16_t> keys_after_flush_;
  int empty_polls_ = 0;
  int flush_count_ = 0;
  int key_polls_ = 0;

  std::string redirected_output_;
  std::optional<uint8_t> exit_code_;
  std::vector<FatalCause> fatal_causes_;
  int calls_after_end_ = 0;
};

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_TESTING_MEMORY_PLATFORM_H_
