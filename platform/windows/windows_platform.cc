#include "platform/windows/windows_platform.h"

#include <windows.h>

#include <atomic>

#include "platform/windows/console_keyboard.h"
#include "platform/windows/console_screen.h"

namespace datwatch {

namespace {

// Equipment list with bits 4-5 = 10b: 80 x 25 colour.
constexpr uint16_t kEquipmentColour80 = 0x0020;
constexpr uint16_t kColumns = 80;
constexpr uint16_t kColourCrtPort = 0x3D4;
constexpr uint8_t kEgaQuery = 0x10;
// EGA information: BL comes back as the memory size (0 = 64 KiB).
constexpr uint8_t kEgaAnswer = 0x00;
// Status register: display enable and vertical retrace both set, so a
// synchronised write would never wait long.
constexpr uint8_t kStatusRetrace = 0x09;

// The platform that the control handler restores.
std::atomic<WindowsPlatform*> active_platform{nullptr};

HANDLE OpenConsole(const wchar_t* name) {
  const HANDLE handle =
      CreateFileW(name, GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                  0, nullptr);
  return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

}  // namespace

WindowsPlatform::WindowsPlatform() {
  console_out_ = OpenConsole(L"CONOUT$");
  console_in_ = OpenConsole(L"CONIN$");
  if (console_out_ != nullptr) {
    auto screen = std::make_unique<ConsoleScreen>(console_out_);
    if (screen->ok()) screen_ = std::move(screen);
  }
  if (console_in_ != nullptr) {
    keyboard_ = std::make_unique<ConsoleKeyboard>(console_in_);
  }
  active_platform.store(this);
  SetConsoleCtrlHandler(&WindowsPlatform::OnControl, TRUE);
}

WindowsPlatform::~WindowsPlatform() {
  Present();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    RestoreLocked();
  }
  SetConsoleCtrlHandler(&WindowsPlatform::OnControl, FALSE);
  active_platform.store(nullptr);
  keyboard_.reset();
  screen_.reset();
  if (console_in_ != nullptr) CloseHandle(console_in_);
  if (console_out_ != nullptr) CloseHandle(console_out_);
}

int __stdcall WindowsPlatform::OnControl(unsigned long type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  WindowsPlatform* platform = active_platform.load();
  if (platform != nullptr) {
    // Held to the end: the main thread draws nothing more.
    platform->mutex_.lock();
    platform->RestoreLocked();
  }
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

uint64_t WindowsPlatform::ScreenConsoleCalls() const {
  return screen_ == nullptr ? 0 : screen_->console_calls();
}

void WindowsPlatform::Present() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (screen_ == nullptr || restored_) return;
  if (keyboard_ != nullptr && keyboard_->TakeWindowChange()) {
    screen_->WindowChanged();
  }
  screen_->Flush(video_);
}

void WindowsPlatform::RestoreLocked() {
  if (restored_) return;
  restored_ = true;
  if (screen_ != nullptr) screen_->Restore();
  if (keyboard_ != nullptr) keyboard_->Restore();
}

// PcVideo.

uint16_t WindowsPlatform::EquipmentList() { return kEquipmentColour80; }
uint16_t WindowsPlatform::ScreenWidth() { return kColumns; }
uint16_t WindowsPlatform::CrtBasePort() { return kColourCrtPort; }

uint8_t WindowsPlatform::EgaInformation(uint8_t bl) {
  return bl == kEgaQuery ? kEgaAnswer : bl;
}

uint8_t WindowsPlatform::ReadPort(uint16_t) { return kStatusRetrace; }
void WindowsPlatform::DisableInterrupts() {}
void WindowsPlatform::EnableInterrupts() {}

void WindowsPlatform::StoreCell(uint16_t, uint16_t offset, uint16_t cell) {
  video_.Store(offset, cell);
}

void WindowsPlatform::StoreCells(uint16_t, uint16_t offset, uint16_t cell,
                                 uint16_t count) {
  video_.StoreRun(offset, cell, count);
}

void WindowsPlatform::ReadCursor(uint8_t page, uint8_t& row, uint8_t& col,
                                 uint16_t& shape) {
  video_.ReadCursor(page, row, col, shape);
}

void WindowsPlatform::SetCursorPosition(uint8_t page, uint8_t row,
                                        uint8_t col) {
  video_.SetCursorPosition(page, row, col);
}

void WindowsPlatform::SetCursorShape(uint16_t shape) {
  video_.SetCursorShape(shape);
}

void WindowsPlatform::ScrollUp(uint8_t lines, uint8_t attribute, uint8_t top,
                               uint8_t left, uint8_t bottom, uint8_t right) {
  video_.ScrollUp(lines, attribute, top, left, bottom, right);
}

// PcKeyboard.

// Without a keyboard, or once the console's input has failed, a key is
// always "there" and reads as 0, so that no wait can last for ever.
bool WindowsPlatform::KeyAvailable() {
  Present();
  if (keyboard_ == nullptr || keyboard_->input_closed()) return true;
  return keyboard_->KeyAvailable(true) || keyboard_->input_closed();
}

uint16_t WindowsPlatform::TakeKey() {
  while (!KeyAvailable()) {
  }
  if (keyboard_ == nullptr) return 0;
  return keyboard_->TakeKey();
}

// DosFiles: an open can take long (a slow network directory), so the
// console shows which path is being opened first.

DosError WindowsPlatform::Open(const ByteString& name, uint8_t mode,
                               uint16_t& handle) {
  Present();
  return files_.Open(name, mode, handle);
}

DosError WindowsPlatform::Create(const ByteString& name, uint16_t attributes,
                                 uint16_t& handle) {
  Present();
  return files_.Create(name, attributes, handle);
}

DosError WindowsPlatform::CreateNew(const ByteString& name,
                                    uint16_t attributes, uint16_t& handle) {
  Present();
  return files_.CreateNew(name, attributes, handle);
}

DosError WindowsPlatform::Read(uint16_t handle, uint8_t* buffer,
                               uint16_t count, uint16_t& read) {
  if (handle == kStdIn) Present();
  return files_.Read(handle, buffer, count, read);
}

DosError WindowsPlatform::Write(uint16_t handle, const uint8_t* buffer,
                                uint16_t count, uint16_t& written) {
  return files_.Write(handle, buffer, count, written);
}

DosError WindowsPlatform::Seek(uint16_t handle, SeekOrigin origin,
                               int32_t offset, uint32_t& position) {
  return files_.Seek(handle, origin, offset, position);
}

DosError WindowsPlatform::Close(uint16_t handle) { return files_.Close(handle); }

DosError WindowsPlatform::ExtendedError() { return files_.ExtendedError(); }

uint16_t WindowsPlatform::DeviceInformation(uint16_t handle) {
  uint16_t word = files_.DeviceInformation(handle);
  // Console output is the screen; without one, standard output is only a
  // character device.
  if (screen_ == nullptr) word &= static_cast<uint16_t>(~device_info::kConsoleOutput);
  return word;
}

// Dos.

void WindowsPlatform::ConsoleOutput(uint8_t character) {
  if (!stdout_is_console_) {
    stdout_is_console_ =
        (DeviceInformation(kStdOut) & device_info::kConsoleOutput) != 0;
  }
  if (*stdout_is_console_) {
    video_.Teletype(character);
    return;
  }
  uint16_t written = 0;
  files_.Write(kStdOut, &character, 1, written);
}

uint8_t WindowsPlatform::FlushAndWaitKey() {
  Present();
  if (keyboard_ == nullptr) return 0;
  keyboard_->FlushTypeAhead();
  return static_cast<uint8_t>(TakeKey() & 0xFF);
}

void WindowsPlatform::EndProcess(uint8_t) {
  Present();
  std::lock_guard<std::mutex> lock(mutex_);
  RestoreLocked();
}

}  // namespace datwatch
