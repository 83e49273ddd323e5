/*
 * Emulates the PC's video, keyboard, file and console calls over one video window, a set of
 * forwarded files and an optional host keyboard, presenter and glyph table. Present() is the hub:
 * key polls, opens and reads of standard input run it before they can block. Key waits are built
 * on the poll, which blocks in the host keyboard rather than spinning. Console characters take one
 * of two routes, onto the window or into a small store that Present() empties, and the first
 * character settles which.
 */
#include "platform/pc/emulated_pc.h"

#include "platform/pc/code_page_437.h"

namespace datwatch {

namespace {

constexpr uint8_t kUnknownPort = 0xFF;

}  // namespace

EmulatedPc::EmulatedPc(DosFiles& files, PcTimer& timer, Adapter adapter,
                       uint16_t screen_width)
    : FilesForwarder<Platform>(files),
      timer_(timer),
      adapter_(adapter),
      screen_width_(screen_width) {}

void EmulatedPc::Present() {
  FlushConsoleOutput();
  if (presenter_ != nullptr) presenter_->Present();
}

// An override must run open_file itself and return its result, since nothing else performs the
// open or sets the caller's handle.
DosError EmulatedPc::Opening(const OpenCall& open_file) {
  Present();
  return open_file();
}

// PcKeyboard.

bool EmulatedPc::KeyAvailable() {
  Present();
  if (keyboard_ == nullptr || keyboard_->input_closed()) return true;
  // The input may close during the blocking poll, so it is asked again; otherwise the loop in
  // TakeKey() would need another turn to notice.
  return keyboard_->KeyAvailable(true) || keyboard_->input_closed();
}

uint16_t EmulatedPc::TakeKey() {
  while (!KeyAvailable()) {
  }
  // KeyAvailable() also answers true when no key can come, so that case is sorted out before the
  // keyboard is asked for one.
  if (keyboard_ == nullptr || keyboard_->input_closed()) return 0;
  return keyboard_->TakeKey();
}

// DosFiles: an open can take long (a slow or hung network directory), so the
// screen shows which path is being opened (Opening).

DosError EmulatedPc::Open(const ByteString& name, uint8_t mode,
                          uint16_t& handle) {
  // OpenCall keeps only the address of this lambda, so it has to be a named local that lives until
  // Opening() returns. The qualified call reaches the forwarded open; an unqualified one would
  // come back here without end.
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
  // A read of count 0 also gives no bytes, but says nothing about the end. Once set, the flag
  // stays set.
  if (error == DosError::kNone && count > 0 && read == 0) stdin_ended_ = true;
  return error;
}

uint16_t EmulatedPc::DeviceInformation(uint16_t handle) {
  uint16_t word = FilesForwarder<Platform>::DeviceInformation(handle);
  // Console output is the screen; without one, standard output is only a
  // character device.
  if (presenter_ == nullptr) {
    word &= static_cast<uint16_t>(~device_info::kConsoleOutput);
  }
  return word;
}

// Dos.

uint8_t EmulatedPc::FlushAndWaitKey() {
  Present();
  if (keyboard_ == nullptr) return 0;
  keyboard_->FlushTypeAhead();
  // The low byte is the character: a key of 1E61h gives 61h.
  return static_cast<uint8_t>(TakeKey() & 0xFF);
}

void EmulatedPc::ConsoleOutput(uint8_t character) {
  // This tests whether the answer is known yet, not what it is. A presenter set after the first
  // character no longer changes the route.
  if (!stdout_is_console_) {
    stdout_is_console_ =
        (DeviceInformation(kStdOut) & device_info::kConsoleOutput) != 0;
  }
  if (*stdout_is_console_) {
    video_.Teletype(character);
    return;
  }
  // Emptying the full store first keeps the index within 0 to 255: the 257th character writes out
  // the first 256 and lands at index 0.
  if (console_held_count_ == console_held_.size()) FlushConsoleOutput();
  console_held_[console_held_count_++] = character;
}

void EmulatedPc::FlushConsoleOutput() {
  // Present() comes through here at every key poll, so an empty store must cost no write.
  if (console_held_count_ == 0) return;
  uint16_t written = 0;
  files().Write(kStdOut, console_held_.data(), console_held_count_, written);
  console_held_count_ = 0;
}

uint16_t EmulatedPc::segment() const {
  return adapter_ == Adapter::kMonochrome ? kMonoSegment : kColourSegment;
}

uint16_t EmulatedPc::crt_base() const {
  return adapter_ == Adapter::kMonochrome ? kMonoCrtBase : kColourCrtBase;
}

uint16_t EmulatedPc::status_port() const {
  return static_cast<uint16_t>(crt_base() + kCrtStatusOffset);
}

uint16_t EmulatedPc::EquipmentList() {
  return adapter_ == Adapter::kMonochrome ? kMonoEquipment : kColourEquipment;
}

uint16_t EmulatedPc::ScreenWidth() { return screen_width_; }

uint16_t EmulatedPc::CrtBasePort() { return crt_base(); }

uint8_t EmulatedPc::EgaInformation(uint8_t bl) {
  uint8_t answer = bl;
  if (adapter_ == Adapter::kColourEga && bl == kEgaInformationQuery) {
    answer = kEgaMemoryAnswer;
  }
  return answer;
}

uint8_t EmulatedPc::ReadPort(uint16_t port) {
  if (port != status_port()) return kUnknownPort;
  const uint8_t byte = status_retrace_ ? kStatusRetrace : 0;
  // Only reads of the status port flip the bit, so reads of other ports between them do not
  // disturb the alternation.
  status_retrace_ = !status_retrace_;
  return byte;
}

void EmulatedPc::DisableInterrupts() {}

void EmulatedPc::EnableInterrupts() {}

void EmulatedPc::StoreCell(uint16_t seg, uint16_t offset, uint16_t cell) {
  if (seg == segment()) video_.Store(offset, cell);
}

void EmulatedPc::StoreCells(uint16_t seg, uint16_t offset, uint16_t cell,
                            uint16_t count) {
  if (seg == segment()) video_.StoreRun(offset, cell, count);
}

void EmulatedPc::ReadCursor(uint8_t page, uint8_t& row, uint8_t& col,
                            uint16_t& shape) {
  video_.ReadCursor(page, row, col, shape);
}

void EmulatedPc::SetCursorPosition(uint8_t page, uint8_t row, uint8_t col) {
  video_.SetCursorPosition(page, row, col);
}

void EmulatedPc::SetCursorShape(uint16_t shape) {
  video_.SetCursorShape(shape);
}

void EmulatedPc::ScrollUp(uint8_t lines, uint8_t attribute, uint8_t top,
                          uint8_t left, uint8_t bottom, uint8_t right) {
  video_.ScrollUp(lines, attribute, top, left, bottom, right);
}

int16_t EmulatedPc::CodeOfCharacter(char32_t character) {
  // A glyph table replaces the code page entirely: its -1 is passed on, with no second try in code
  // page 437.
  if (glyphs_ != nullptr) return glyphs_->CodeShowing(character);
  return static_cast<int16_t>(UnicodeToCp437(character));
}

}  // namespace datwatch
