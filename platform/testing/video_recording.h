// A record of the video calls a machine answers: one MachineEvent per call,
// made once the call is done and with what it answered.
//
// VideoRecording<Pc> is the machine Pc (an EmulatedPc or a back end built on
// it) with every video call passed on to Pc and then, while recorded (from
// the start, unless set_recorded turns it off), told to Recorded(); while
// not, nothing of the record is made. The test machine records with it, and
// so does a benchmark tool that records a run of a real back end.
#ifndef DATWATCH_PLATFORM_TESTING_VIDEO_RECORDING_H_
#define DATWATCH_PLATFORM_TESTING_VIDEO_RECORDING_H_

#include <cstdint>
#include <ostream>

namespace datwatch {

// One request to the machine, as a record. Only the fields that belong to
// the kind are set; the others stay 0. VideoRecording makes the video
// requests; kFlushAndWaitKey is there for a machine that records its key
// waits too.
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

template <typename Pc>
class VideoRecording : public Pc {
 public:
  using Pc::Pc;

  // PcVideo: Pc's answer, recorded.
  uint16_t EquipmentList() override {
    const uint16_t word = Pc::EquipmentList();
    if (recorded_) Recorded({.kind = Kind::kEquipmentList, .value = word});
    return word;
  }
  uint16_t ScreenWidth() override {
    const uint16_t width = Pc::ScreenWidth();
    if (recorded_) Recorded({.kind = Kind::kScreenWidth, .value = width});
    return width;
  }
  uint16_t CrtBasePort() override {
    const uint16_t base = Pc::CrtBasePort();
    if (recorded_) Recorded({.kind = Kind::kCrtBasePort, .value = base});
    return base;
  }
  uint8_t EgaInformation(uint8_t bl) override {
    const uint8_t answer = Pc::EgaInformation(bl);
    if (recorded_) {
      Recorded({.kind = Kind::kEgaInformation, .value = bl, .result = answer});
    }
    return answer;
  }
  uint8_t ReadPort(uint16_t port) override {
    const uint8_t byte = Pc::ReadPort(port);
    if (recorded_) {
      Recorded({.kind = Kind::kReadPort, .port = port, .result = byte});
    }
    return byte;
  }
  void DisableInterrupts() override {
    Pc::DisableInterrupts();
    if (recorded_) Recorded({.kind = Kind::kDisableInterrupts});
  }
  void EnableInterrupts() override {
    Pc::EnableInterrupts();
    if (recorded_) Recorded({.kind = Kind::kEnableInterrupts});
  }
  void StoreCell(uint16_t segment, uint16_t offset, uint16_t cell) override {
    Pc::StoreCell(segment, offset, cell);
    if (recorded_) {
      Recorded({.kind = Kind::kStoreCell,
                .segment = segment,
                .offset = offset,
                .cell = cell,
                .count = 1});
    }
  }
  void StoreCells(uint16_t segment, uint16_t offset, uint16_t cell,
                  uint16_t count) override {
    Pc::StoreCells(segment, offset, cell, count);
    if (recorded_) {
      Recorded({.kind = Kind::kStoreCells,
                .segment = segment,
                .offset = offset,
                .cell = cell,
                .count = count});
    }
  }
  void ReadCursor(uint8_t page, uint8_t& row, uint8_t& col,
                  uint16_t& shape) override {
    Pc::ReadCursor(page, row, col, shape);
    if (recorded_) {
      Recorded({.kind = Kind::kReadCursor,
                .page = page,
                .row = row,
                .col = col,
                .value = shape});
    }
  }
  void SetCursorPosition(uint8_t page, uint8_t row, uint8_t col) override {
    Pc::SetCursorPosition(page, row, col);
    if (recorded_) {
      Recorded({.kind = Kind::kSetCursorPosition,
                .page = page,
                .row = row,
                .col = col});
    }
  }
  void SetCursorShape(uint16_t shape) override {
    Pc::SetCursorShape(shape);
    if (recorded_) Recorded({.kind = Kind::kSetCursorShape, .value = shape});
  }
  void ScrollUp(uint8_t lines, uint8_t attribute, uint8_t top, uint8_t left,
                uint8_t bottom, uint8_t right) override {
    Pc::ScrollUp(lines, attribute, top, left, bottom, right);
    if (recorded_) {
      Recorded({.kind = Kind::kScrollUp,
                .cell = attribute,
                .count = lines,
                .row = top,
                .col = left,
                .value = static_cast<uint16_t>(bottom << 8 | right)});
    }
  }

 protected:
  using Kind = MachineEvent::Kind;

  // Whether every video call is told to Recorded().
  void set_recorded(bool on) { recorded_ = on; }
  // Told of every video call when it is done, while recorded.
  virtual void Recorded(const MachineEvent& event) = 0;

 private:
  bool recorded_ = true;
};

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_TESTING_VIDEO_RECORDING_H_
