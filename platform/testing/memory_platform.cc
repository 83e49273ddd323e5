#include "platform/testing/memory_platform.h"

#include "platform/testing/allocation_faults.h"

#include <algorithm>
#include <utility>

namespace datwatch {

namespace {

using Kind = MachineEvent::Kind;

constexpr uint16_t kStatusOffset = 6;
constexpr uint8_t kEgaQuery = 0x10;
constexpr uint8_t kUnknownPort = 0xFF;

}  // namespace

const char* KindName(MachineEvent::Kind kind) {
  switch (kind) {
    case Kind::kEquipmentList: return "EquipmentList";
    case Kind::kScreenWidth: return "ScreenWidth";
    case Kind::kCrtBasePort: return "CrtBasePort";
    case Kind::kEgaInformation: return "EgaInformation";
    case Kind::kReadPort: return "ReadPort";
    case Kind::kDisableInterrupts: return "CLI";
    case Kind::kEnableInterrupts: return "STI";
    case Kind::kStoreCell: return "StoreCell";
    case Kind::kStoreCells: return "StoreCells";
    case Kind::kReadCursor: return "ReadCursor";
    case Kind::kSetCursorPosition: return "SetCursorPosition";
    case Kind::kSetCursorShape: return "SetCursorShape";
    case Kind::kScrollUp: return "ScrollUp";
    case Kind::kFlushAndWaitKey: return "FlushAndWaitKey";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& out, MachineEvent::Kind kind) {
  return out << KindName(kind);
}

std::ostream& operator<<(std::ostream& out, const MachineEvent& event) {
  const auto flags = out.flags();
  out << KindName(event.kind) << std::hex << "{port=" << event.port
      << " seg=" << event.segment << " off=" << event.offset
      << " cell=" << event.cell << " count=" << std::dec << event.count
      << " page=" << int{event.page} << " row=" << int{event.row}
      << " col=" << int{event.col} << std::hex << " value=" << event.value
      << " result=" << event.result << "}";
  out.flags(flags);
  return out;
}

MemoryPlatform::MemoryPlatform(DosFiles& files, Adapter adapter,
                               uint16_t screen_width)
    : files_(files), adapter_(adapter), screen_width_(screen_width) {}

uint16_t MemoryPlatform::segment() const {
  return adapter_ == Adapter::kMonochrome ? kMonoSegment : kColourSegment;
}

uint16_t MemoryPlatform::status_port() const {
  const uint16_t base =
      adapter_ == Adapter::kMonochrome ? kMonoCrtBase : kColourCrtBase;
  return static_cast<uint16_t>(base + kStatusOffset);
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

void MemoryPlatform::SetStatusPattern(std::vector<uint8_t> pattern) {
  if (pattern.empty()) pattern.push_back(0);
  status_pattern_ = std::move(pattern);
  status_reads_ = 0;
}

void MemoryPlatform::Enter() {
  if (exit_code_.has_value()) ++calls_after_end_;
}

void MemoryPlatform::Record(const MachineEvent& event) {
  SuspendAllocationFaults suspend;
  if (recording_) events_.push_back(event);
}

// --- PcVideo ---------------------------------------------------------------

uint16_t MemoryPlatform::EquipmentList() {
  Enter();
  const uint16_t word = adapter_ == Adapter::kMonochrome ? kMonoEquipment
                                                         : kColourEquipment;
  Record({.kind = Kind::kEquipmentList, .value = word});
  return word;
}

uint16_t MemoryPlatform::ScreenWidth() {
  Enter();
  Record({.kind = Kind::kScreenWidth, .value = screen_width_});
  return screen_width_;
}

uint16_t MemoryPlatform::CrtBasePort() {
  Enter();
  const uint16_t base =
      adapter_ == Adapter::kMonochrome ? kMonoCrtBase : kColourCrtBase;
  Record({.kind = Kind::kCrtBasePort, .value = base});
  return base;
}

uint8_t MemoryPlatform::EgaInformation(uint8_t bl) {
  Enter();
  uint8_t answer = bl;
  if (adapter_ == Adapter::kColourEga && bl == kEgaQuery) {
    answer = kEgaMemoryAnswer;
  }
  Record({.kind = Kind::kEgaInformation, .value = bl, .result = answer});
  return answer;
}

uint8_t MemoryPlatform::ReadPort(uint16_t port) {
  Enter();
  uint8_t byte = kUnknownPort;
  if (port == status_port()) {
    byte = static_cast<uint8_t>(
        status_pattern_[status_reads_ % status_pattern_.size()] & 0x01);
    ++status_reads_;
  }
  Record({.kind = Kind::kReadPort, .port = port, .result = byte});
  return byte;
}

void MemoryPlatform::DisableInterrupts() {
  Enter();
  interrupts_disabled_ = true;
  Record({.kind = Kind::kDisableInterrupts});
}

void MemoryPlatform::EnableInterrupts() {
  Enter();
  interrupts_disabled_ = false;
  Record({.kind = Kind::kEnableInterrupts});
}

void MemoryPlatform::StoreCell(uint16_t seg, uint16_t offset, uint16_t cell) {
  Enter();
  Record({.kind = Kind::kStoreCell,
          .segment = seg,
          .offset = offset,
          .cell = cell,
          .count = 1});
  if (seg != segment()) {
    ++stray_stores_;
    return;
  }
  video_.Store(offset, cell);
}

void MemoryPlatform::StoreCells(uint16_t seg, uint16_t offset, uint16_t cell,
                                uint16_t count) {
  Enter();
  Record({.kind = Kind::kStoreCells,
          .segment = seg,
          .offset = offset,
          .cell = cell,
          .count = count});
  if (seg != segment()) {
    ++stray_stores_;
    return;
  }
  video_.StoreRun(offset, cell, count);
}

void MemoryPlatform::ReadCursor(uint8_t page, uint8_t& row, uint8_t& col,
                                uint16_t& shape) {
  Enter();
  video_.ReadCursor(page, row, col, shape);
  Record({.kind = Kind::kReadCursor,
          .page = page,
          .row = row,
          .col = col,
          .value = shape});
}

void MemoryPlatform::SetCursorPosition(uint8_t page, uint8_t row,
                                       uint8_t col) {
  Enter();
  Record({.kind = Kind::kSetCursorPosition,
          .page = page,
          .row = row,
          .col = col});
  video_.SetCursorPosition(page, row, col);
}

void MemoryPlatform::SetCursorShape(uint16_t shape) {
  Enter();
  Record({.kind = Kind::kSetCursorShape, .value = shape});
  video_.SetCursorShape(shape);
}

void MemoryPlatform::ScrollUp(uint8_t lines, uint8_t attribute, uint8_t top,
                              uint8_t left, uint8_t bottom, uint8_t right) {
  Enter();
  Record({.kind = Kind::kScrollUp,
          .cell = attribute,
          .count = lines,
          .row = top,
          .col = left,
          .value = static_cast<uint16_t>(bottom << 8 | right)});
  video_.ScrollUp(lines, attribute, top, left, bottom, right);
}

// --- PcKeyboard --------------------------------------------------------------

bool MemoryPlatform::KeyAvailable() {
  Enter();
  ++key_polls_;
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

// --- DosFiles ----------------------------------------------------------------

DosError MemoryPlatform::Open(const ByteString& name, uint8_t mode,
                              uint16_t& handle) {
  Enter();
  return files_.Open(name, mode, handle);
}

DosError MemoryPlatform::Create(const ByteString& name, uint16_t attributes,
                                uint16_t& handle) {
  Enter();
  return files_.Create(name, attributes, handle);
}

DosError MemoryPlatform::CreateNew(const ByteString& name,
                                   uint16_t attributes, uint16_t& handle) {
  Enter();
  return files_.CreateNew(name, attributes, handle);
}

DosError MemoryPlatform::Read(uint16_t handle, uint8_t* buffer,
                              uint16_t count, uint16_t& read) {
  Enter();
  return files_.Read(handle, buffer, count, read);
}

DosError MemoryPlatform::Write(uint16_t handle, const uint8_t* buffer,
                               uint16_t count, uint16_t& written) {
  Enter();
  return files_.Write(handle, buffer, count, written);
}

DosError MemoryPlatform::Seek(uint16_t handle, SeekOrigin origin,
                              int32_t offset, uint32_t& position) {
  Enter();
  return files_.Seek(handle, origin, offset, position);
}

DosError MemoryPlatform::Close(uint16_t handle) {
  Enter();
  return files_.Close(handle);
}

DosError MemoryPlatform::ExtendedError() {
  Enter();
  return files_.ExtendedError();
}

uint16_t MemoryPlatform::DeviceInformation(uint16_t handle) {
  Enter();
  return files_.DeviceInformation(handle);
}

// --- Dos -------------------------------------------------------------------

void MemoryPlatform::ConsoleOutput(uint8_t character) {
  SuspendAllocationFaults suspend;
  Enter();
  if ((files_.DeviceInformation(kStdOut) & device_info::kConsoleOutput) != 0) {
    video_.Teletype(character);
  } else {
    redirected_output_.push_back(static_cast<char>(character));
  }
}

uint8_t MemoryPlatform::FlushAndWaitKey() {
  Enter();
  keys_.clear();
  ++flush_count_;
  Record({.kind = Kind::kFlushAndWaitKey});
  if (keys_after_flush_.empty()) {
    throw KeyboardStarved("FlushAndWaitKey with no key after the flush");
  }
  const uint16_t key = keys_after_flush_.front();
  keys_after_flush_.pop_front();
  return static_cast<uint8_t>(key & 0xFF);
}

void MemoryPlatform::EndProcess(uint8_t exit_code) {
  Enter();
  if (!exit_code_.has_value()) exit_code_ = exit_code;
}

}  // namespace datwatch
