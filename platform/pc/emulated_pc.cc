/*
 * Emulates a PC's video services, keyboard and DOS console on top of a host's keyboard, presenter,
 * files and timer. Video calls act on the adapter's settings or on one shared video memory, then
 * report themselves if observation is on. Key polls, opens and reads of standard input pass
 * through Present first, so that held output and the screen are current before the program may
 * stall. Console characters go either to the teletype or into a fixed buffer, a choice made at the
 * first character and kept.
 */
#include "platform/pc/emulated_pc.h"

#include <utility>

#include "platform/pc/code_page_437.h"

namespace datwatch {

namespace {

using Kind = MachineEvent::Kind;

constexpr uint8_t kUnknownPort = 0xFF;

}  // namespace

const char* KindName(MachineEvent::Kind kind) {
  // There is no default case, so a compiler can warn when a new kind lacks a name; the ? below is
  // reached only by a value outside the enumeration.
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
  // std::hex and std::dec stay set on a stream, so without saving and restoring the flags the
  // caller's later numbers could print in hex. The uint8_t fields are widened to int below because
  // a stream would print them as characters.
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

EmulatedPc::EmulatedPc(DosFiles& files, PcTimer& timer, Adapter adapter,
                       uint16_t screen_width)
    : FilesForwarder<Platform>(files),
      timer_(timer),
      adapter_(adapter),
      screen_width_(screen_width) {}

void EmulatedPc::Observe(const MachineEvent&) {}

void EmulatedPc::Present() {
  // Held text is written even when there is no presenter, so redirected output is also passed on
  // before a wait.
  FlushConsoleOutput();
  if (presenter_ != nullptr) presenter_->Present();
}

// An override takes over both the update of the screen and the open itself: the file is opened
// only when open_file is called, and the error returned here is what the caller of Open or
// CreateNew gets.
DosError EmulatedPc::Opening(const OpenCall& open_file) {
  Present();
  return open_file();
}

// PcKeyboard.

bool EmulatedPc::KeyAvailable() {
  Present();
  if (keyboard_ == nullptr || keyboard_->input_closed()) return true;
  // The input may end during the wait, so it is asked about again after a false answer; otherwise
  // TakeKey would keep polling for a key that cannot come.
  return keyboard_->KeyAvailable(true) || keyboard_->input_closed();
}

uint16_t EmulatedPc::TakeKey() {
  // The body is empty because the waiting happens inside KeyAvailable, which asks the host
  // keyboard to block.
  while (!KeyAvailable()) {
  }
  // The loop also ends when there is no keyboard or the input has closed; the host keyboard must
  // not be asked for a key then.
  if (keyboard_ == nullptr || keyboard_->input_closed()) return 0;
  return keyboard_->TakeKey();
}

// DosFiles: an open can take long (a slow or hung network directory), so the
// screen shows which path is being opened (Opening).

DosError EmulatedPc::Open(const ByteString& name, uint8_t mode,
                          uint16_t& handle) {
  // The qualified name calls the forwarder rather than this override again. OpenCall holds only a
  // pointer to this local lambda, so an Opening override may run it but must not keep it after
  // returning.
  auto open = [&] { return FilesForwarder<Platform>::Open(name, mode, handle); };
  return Opening(OpenCall(open));
}

DosError EmulatedPc::CreateNew(const ByteString& name, uint16_t attributes,
                               uint16_t& handle) {
  auto open = [&] {
    return FilesForwarder<Platform>::CreateNew(name, attributes, handle);
  };
  return Opening(OpenCall(open));
}

DosError EmulatedPc::Read(uint16_t handle, uint8_t* buffer, uint16_t count,
                          uint16_t& read) {
  if (handle != kStdIn) {
    return FilesForwarder<Platform>::Read(handle, buffer, count, read);
  }
  Present();
  const DosError error =
      FilesForwarder<Platform>::Read(handle, buffer, count, read);
  // A read of 0 bytes marks the end only if it succeeded and bytes were asked for, since a count
  // of 0 reads nothing at any time. Once set, the flag stays set.
  if (error == DosError::kNone && count > 0 && read == 0) stdin_ended_ = true;
  return error;
}

uint16_t EmulatedPc::DeviceInformation(uint16_t handle) {
  uint16_t word = FilesForwarder<Platform>::DeviceInformation(handle);
  // Console output is the screen; without one, standard output is only a
  // character device.
  if (presenter_ == nullptr) {
    // The bit is cleared whatever the handle. ConsoleOutput relies on this to take the buffered
    // path when no screen is shown.
    word &= static_cast<uint16_t>(~device_info::kConsoleOutput);
  }
  return word;
}

// Dos.

uint8_t EmulatedPc::FlushAndWaitKey() {
  Present();
  if (keyboard_ == nullptr) return 0;
  // Dropping the type-ahead after the screen update means that a key typed before the prompt was
  // visible cannot answer it.
  keyboard_->FlushTypeAhead();
  return static_cast<uint8_t>(TakeKey() & 0xFF);
}

void EmulatedPc::ConsoleOutput(uint8_t character) {
  // The answer is kept for good, so a presenter set or removed after the first character no longer
  // changes where output goes. A back end with a screen has to set its presenter before that.
  if (!stdout_is_console_) {
    stdout_is_console_ =
        (DeviceInformation(kStdOut) & device_info::kConsoleOutput) != 0;
  }
  if (*stdout_is_console_) {
    video_.Teletype(character);
    return;
  }
  // Emptying a full store first keeps the index in range: the 257th character causes a write of
  // the 256 held and then lands at index 0.
  if (console_held_count_ == console_held_.size()) FlushConsoleOutput();
  console_held_[console_held_count_++] = character;
}

void EmulatedPc::FlushConsoleOutput() {
  if (console_held_count_ == 0) return;
  uint16_t written = 0;
  files().Write(kStdOut, console_held_.data(), console_held_count_, written);
  // The count returns to 0 whatever Write answered, because ConsoleOutput stores its next
  // character right after a flush and needs the room.
  console_held_count_ = 0;
}

uint16_t EmulatedPc::segment() const {
  return adapter_ == Adapter::kMonochrome ? kMonoSegment : kColourSegment;
}

uint16_t EmulatedPc::crt_base() const {
  return adapter_ == Adapter::kMonochrome ? kMonoCrtBase : kColourCrtBase;
}

uint16_t EmulatedPc::status_port() const {
  // Gives 3BAh for the monochrome adapter and 3DAh for the colour ones.
  return static_cast<uint16_t>(crt_base() + kCrtStatusOffset);
}

void EmulatedPc::SetStatusPattern(std::vector<uint8_t> pattern) {
  // ReadPort divides by the size of the pattern, so it must not be empty.
  if (pattern.empty()) pattern.push_back(0);
  status_pattern_ = std::move(pattern);
  status_reads_ = 0;
}

uint16_t EmulatedPc::EquipmentList() {
  const uint16_t word = adapter_ == Adapter::kMonochrome ? kMonoEquipment
                                                         : kColourEquipment;
  if (observed_) {
    // Designated initialisers have to follow the order of the fields in MachineEvent; those left
    // out keep their default of 0.
    Observe({.kind = Kind::kEquipmentList, .value = word});
  }
  return word;
}

uint16_t EmulatedPc::ScreenWidth() {
  if (observed_) {
    Observe({.kind = Kind::kScreenWidth, .value = screen_width_});
  }
  return screen_width_;
}

uint16_t EmulatedPc::CrtBasePort() {
  const uint16_t base = crt_base();
  if (observed_) {
    Observe({.kind = Kind::kCrtBasePort, .value = base});
  }
  return base;
}

uint8_t EmulatedPc::EgaInformation(uint8_t bl) {
  // BL coming back unchanged is how a program recognises that no EGA is present, so the answer
  // starts as the query itself.
  uint8_t answer = bl;
  if (adapter_ == Adapter::kColourEga && bl == kEgaInformationQuery) {
    answer = kEgaMemoryAnswer;
  }
  if (observed_) {
    Observe({.kind = Kind::kEgaInformation, .value = bl, .result = answer});
  }
  return answer;
}

uint8_t EmulatedPc::ReadPort(uint16_t port) {
  uint8_t byte = kUnknownPort;
  if (port == status_port()) {
    // With a pattern of three entries the fourth status read, at count 3, takes entry 0 again.
    // Only reads of the status port advance the count, and the mask keeps the other bits 0
    // whatever the pattern holds.
    byte = static_cast<uint8_t>(
        status_pattern_[status_reads_ % status_pattern_.size()] &
        kStatusRetrace);
    ++status_reads_;
  }
  if (observed_) {
    Observe({.kind = Kind::kReadPort, .port = port, .result = byte});
  }
  return byte;
}

void EmulatedPc::DisableInterrupts() {
  interrupts_disabled_ = true;
  if (observed_) {
    Observe({.kind = Kind::kDisableInterrupts});
  }
}

void EmulatedPc::EnableInterrupts() {
  interrupts_disabled_ = false;
  if (observed_) {
    Observe({.kind = Kind::kEnableInterrupts});
  }
}

void EmulatedPc::StoreCell(uint16_t seg, uint16_t offset, uint16_t cell) {
  if (seg == segment()) {
    video_.Store(offset, cell);
  } else {
    ++stray_stores_;
  }
  // A stray store is reported as well, with the segment it asked for.
  if (observed_) {
    Observe({.kind = Kind::kStoreCell,
             .segment = seg,
             .offset = offset,
             .cell = cell,
             .count = 1});
  }
}

void EmulatedPc::StoreCells(uint16_t seg, uint16_t offset, uint16_t cell,
                            uint16_t count) {
  if (seg == segment()) {
    video_.StoreRun(offset, cell, count);
  } else {
    // A run counts as one stray store, however many cells it has.
    ++stray_stores_;
  }
  if (observed_) {
    Observe({.kind = Kind::kStoreCells,
             .segment = seg,
             .offset = offset,
             .cell = cell,
             .count = count});
  }
}

void EmulatedPc::ReadCursor(uint8_t page, uint8_t& row, uint8_t& col,
                            uint16_t& shape) {
  // This has to come before the event, which records the row, column and shape it fills in.
  video_.ReadCursor(page, row, col, shape);
  if (observed_) {
    Observe({.kind = Kind::kReadCursor,
             .page = page,
             .row = row,
             .col = col,
             .value = shape});
  }
}

void EmulatedPc::SetCursorPosition(uint8_t page, uint8_t row, uint8_t col) {
  video_.SetCursorPosition(page, row, col);
  if (observed_) {
    Observe({.kind = Kind::kSetCursorPosition,
             .page = page,
             .row = row,
             .col = col});
  }
}

void EmulatedPc::SetCursorShape(uint16_t shape) {
  video_.SetCursorShape(shape);
  if (observed_) {
    Observe({.kind = Kind::kSetCursorShape, .value = shape});
  }
}

void EmulatedPc::ScrollUp(uint8_t lines, uint8_t attribute, uint8_t top,
                          uint8_t left, uint8_t bottom, uint8_t right) {
  video_.ScrollUp(lines, attribute, top, left, bottom, right);
  if (observed_) {
    // Two edges share the value field: a window ending at row 24, column 79 gives 184Fh. The shift
    // yields an int, and braces refuse to narrow that without the cast.
    Observe({.kind = Kind::kScrollUp,
             .cell = attribute,
             .count = lines,
             .row = top,
             .col = left,
             .value = static_cast<uint16_t>(bottom << 8 | right)});
  }
}

int16_t EmulatedPc::CodeOfCharacter(char32_t character) {
  // The host's answer is final: a -1 from its glyphs is returned as it is and not tried again with
  // code page 437.
  if (glyphs_ != nullptr) return glyphs_->CodeShowing(character);
  return static_cast<int16_t>(UnicodeToCp437(character));
}

}  // namespace datwatch
