#include "platform/windows/windows_platform.h"

#include <windows.h>

#include <atomic>

#include "platform/windows/console_keyboard.h"
#include "platform/windows/console_screen.h"

namespace datwatch {

namespace {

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

namespace {

WindowsFiles::Options FilesOptions(std::chrono::milliseconds share_timeout) {
  WindowsFiles::Options options;
  options.share_timeout = share_timeout;
  return options;
}

}  // namespace

WindowsPlatform::WindowsPlatform(std::chrono::milliseconds share_timeout)
    : EmulatedPc(files_, HostTimer()), files_(FilesOptions(share_timeout)) {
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
  FlushConsoleOutput();
  std::lock_guard<std::mutex> lock(mutex_);
  if (screen_ == nullptr || restored_) return;
  if (keyboard_ != nullptr && keyboard_->TakeWindowChange()) {
    screen_->WindowChanged();
  }
  screen_->Flush(video());
}

void WindowsPlatform::RestoreLocked() {
  if (restored_) return;
  restored_ = true;
  if (screen_ != nullptr) screen_->Restore();
  if (keyboard_ != nullptr) keyboard_->Restore();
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
  return EmulatedPc::Open(name, mode, handle);
}

DosError WindowsPlatform::Create(const ByteString& name, uint16_t attributes,
                                 uint16_t& handle) {
  Present();
  return EmulatedPc::Create(name, attributes, handle);
}

DosError WindowsPlatform::CreateNew(const ByteString& name,
                                    uint16_t attributes, uint16_t& handle) {
  Present();
  return EmulatedPc::CreateNew(name, attributes, handle);
}

DosError WindowsPlatform::Read(uint16_t handle, uint8_t* buffer,
                               uint16_t count, uint16_t& read) {
  if (handle == kStdIn) Present();
  return EmulatedPc::Read(handle, buffer, count, read);
}

uint16_t WindowsPlatform::DeviceInformation(uint16_t handle) {
  uint16_t word = EmulatedPc::DeviceInformation(handle);
  // Console output is the screen; without one, standard output is only a
  // character device.
  if (screen_ == nullptr) word &= static_cast<uint16_t>(~device_info::kConsoleOutput);
  return word;
}

// Dos.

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
