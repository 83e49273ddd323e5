// The in-memory test machine: a PC whose video window, BIOS cursor and
// keyboard live in memory, whose files are a DosFiles given by the test, and
// which records what is asked of it.
//
// Video. The adapter is chosen at construction. The equipment list reports
// bits 4-5 = 11b for kMonochrome and 10b (80 x 25 colour) otherwise; the EGA
// information service changes BL only for kColourEga; the CRT controller
// base port is 3B4h for kMonochrome and 3D4h otherwise. Cell stores reach
// the window only when they address the adapter's own segment (B000h mono,
// B800h colour); a store to any other segment is recorded, counted in
// stray_stores() and dropped.
//
// The CRT status register (base + 6) answers bit 0 from a cycling pattern,
// by default 0, 1, 0, 1, ... so that a retrace-synchronised write sees the
// display drawn and then a retrace and terminates. Other ports read FFh.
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

#include "platform/platform.h"
#include "platform/pc/video_memory.h"

namespace datwatch {

// Thrown when the program waits for a key that the test did not provide.
class KeyboardStarved : public std::exception {
 public:
  explicit KeyboardStarved(const char* where) : where_(where) {}
  const char* what() const noexcept override { return where_; }

 private:
  const char* where_;
};

// One recorded request to the machine. Only the fields that belong to the
// kind are set; the others stay 0.
struct MachineEvent {
  enum class Kind {
    kEquipmentList,       // value = the word returned
    kScreenWidth,         // value = the width returned
    kCrtBasePort,         // value = the port returned
    kEgaInformation,      // value = BL passed, result = BL returned
    kReadPort,            // port, result = the byte read
    kDisableInterrupts,
    kEnableInterrupts,
    kStoreCell,           // segment, offset, cell, count = 1
    kStoreCells,          // segment, offset, cell, count
    kReadCursor,          // page, row, col, value = shape
    kSetCursorPosition,   // page, row, col
    kSetCursorShape,      // value = shape
    kScrollUp,            // count = lines, cell = attribute, row/col = top/
                          // left, value = bottom << 8 | right
    kFlushAndWaitKey,
  };

  Kind kind;
  uint16_t port = 0;
  uint16_t segment = 0;
  uint16_t offset = 0;
  uint16_t cell = 0;
  uint16_t count = 0;
  uint8_t page = 0;
  uint8_t row = 0;
  uint8_t col = 0;
  uint16_t value = 0;
  uint16_t result = 0;

  bool operator==(const MachineEvent&) const = default;
};

const char* KindName(MachineEvent::Kind kind);
std::ostream& operator<<(std::ostream& out, const MachineEvent& event);
std::ostream& operator<<(std::ostream& out, MachineEvent::Kind kind);

class MemoryPlatform : public Platform {
 public:
  enum class Adapter { kMonochrome, kColourEga, kColourCga };

  static constexpr uint16_t kMonoSegment = 0xB000;
  static constexpr uint16_t kColourSegment = 0xB800;
  static constexpr uint16_t kMonoCrtBase = 0x3B4;
  static constexpr uint16_t kColourCrtBase = 0x3D4;
  // Equipment list: two floppy drives and an initial video mode of 80 x 25
  // colour (bits 4-5 = 10b) or monochrome (11b).
  static constexpr uint16_t kColourEquipment = 0x0061;
  static constexpr uint16_t kMonoEquipment = 0x0071;
  // What the EGA information service leaves in BL on an EGA-class adapter
  // (the memory size: 256 KiB).
  static constexpr uint8_t kEgaMemoryAnswer = 0x03;

  explicit MemoryPlatform(DosFiles& files,
                          Adapter adapter = Adapter::kColourEga,
                          uint16_t screen_width = 80);

  MemoryPlatform(const MemoryPlatform&) = delete;
  MemoryPlatform& operator=(const MemoryPlatform&) = delete;

  // --- Test side ------------------------------------------------------------
  VideoMemory& video() { return video_; }
  const VideoMemory& video() const { return video_; }
  Adapter adapter() const { return adapter_; }
  uint16_t segment() const;
  uint16_t status_port() const;

  // Recording of machine events; on from the start.
  void set_recording(bool on) { recording_ = on; }
  const std::vector<MachineEvent>& events() const { return events_; }
  void ClearEvents() { events_.clear(); }
  size_t CountEvents(MachineEvent::Kind kind) const;
  // The events without those of the given kinds.
  std::vector<MachineEvent> EventsWithout(
      std::initializer_list<MachineEvent::Kind> kinds) const;

  // Bit 0 of the status register, one entry per read, cycling. Must not be
  // empty; the other bits read as 0.
  void SetStatusPattern(std::vector<uint8_t> pattern);
  // Stores that addressed a segment other than the adapter's.
  size_t stray_stores() const { return stray_stores_; }
  // Whether interrupts are currently disabled (CLI without STI yet).
  bool interrupts_disabled() const { return interrupts_disabled_; }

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
  int calls_after_end() const { return calls_after_end_; }

  // --- PcVideo ----------------------------------------------------------------
  uint16_t EquipmentList() override;
  uint16_t ScreenWidth() override;
  uint16_t CrtBasePort() override;
  uint8_t EgaInformation(uint8_t bl) override;
  uint8_t ReadPort(uint16_t port) override;
  void DisableInterrupts() override;
  void EnableInterrupts() override;
  void StoreCell(uint16_t segment, uint16_t offset, uint16_t cell) override;
  void StoreCells(uint16_t segment, uint16_t offset, uint16_t cell,
                  uint16_t count) override;
  void ReadCursor(uint8_t page, uint8_t& row, uint8_t& col,
                  uint16_t& shape) override;
  void SetCursorPosition(uint8_t page, uint8_t row, uint8_t col) override;
  void SetCursorShape(uint16_t shape) override;
  void ScrollUp(uint8_t lines, uint8_t attribute, uint8_t top, uint8_t left,
                uint8_t bottom, uint8_t right) override;

  // --- PcKeyboard: an empty queue throws KeyboardStarved ----------------------
  bool KeyAvailable() override;
  uint16_t TakeKey() override;

  // --- DosFiles: forwarded to the files given at construction -----------------
  DosError Open(const ByteString& name, uint8_t mode,
                uint16_t& handle) override;
  DosError Create(const ByteString& name, uint16_t attributes,
                  uint16_t& handle) override;
  DosError CreateNew(const ByteString& name, uint16_t attributes,
                     uint16_t& handle) override;
  DosError Read(uint16_t handle, uint8_t* buffer, uint16_t count,
                uint16_t& read) override;
  DosError Write(uint16_t handle, const uint8_t* buffer, uint16_t count,
                 uint16_t& written) override;
  DosError Seek(uint16_t handle, SeekOrigin origin, int32_t offset,
                uint32_t& position) override;
  DosError Close(uint16_t handle) override;
  DosError ExtendedError() override;
  uint16_t DeviceInformation(uint16_t handle) override;

  // --- Dos ----------------------------------------------------------------
  // On the console (files' device information of handle 1 has
  // kConsoleOutput) the character goes through the teletype onto the video;
  // otherwise it is appended to RedirectedOutput().
  void ConsoleOutput(uint8_t character) override;
  // Empties the key queue, then takes a key of the after-flush queue and
  // gives its character; an empty after-flush queue throws KeyboardStarved.
  uint8_t FlushAndWaitKey() override;
  void EndProcess(uint8_t exit_code) override;

 private:
  // Counts a call made after EndProcess.
  void Enter();
  void Record(const MachineEvent& event);

  DosFiles& files_;
  Adapter adapter_;
  uint16_t screen_width_;
  VideoMemory video_;

  bool recording_ = true;
  std::vector<MachineEvent> events_;
  std::vector<uint8_t> status_pattern_{0, 1};
  size_t status_reads_ = 0;
  size_t stray_stores_ = 0;
  bool interrupts_disabled_ = false;

  std::deque<uint16_t> keys_;
  std::deque<uint16_t> keys_after_flush_;
  int empty_polls_ = 0;
  int flush_count_ = 0;
  int key_polls_ = 0;

  std::string redirected_output_;
  std::optional<uint8_t> exit_code_;
  int calls_after_end_ = 0;
};

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_TESTING_MEMORY_PLATFORM_H_
