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

WindowsPlatform::WindowsPlatform(const FrameFacts& frame)
    : EmulatedPc(files_, HostTimer()) {
  console_out_ = OpenConsole(L"CONOUT$");
  console_in_ = OpenConsole(L"CONIN$");
  if (console_out_ != nullptr) {
    auto screen =
        std::make_unique<ConsoleScreen>(console_out_, frame.row_below_boxes);
    if (screen->ok()) screen_ = std::move(screen);
  }
  if (console_in_ != nullptr) {
    keyboard_ = std::make_unique<ConsoleKeyboard>(console_in_);
  }
  if (screen_ != nullptr) set_presenter(this);
  set_keyboard(keyboard_.get());
  active_platform.store(this);
  SetConsoleCtrlHandler(&WindowsPlatform::OnControl, TRUE);
}

WindowsPlatform::~WindowsPlatform() {
  EmulatedPc::Present();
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

// Told only while the console shows the screen (set_presenter).
void WindowsPlatform::Present() {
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

// Dos.

void WindowsPlatform::EndProcess(uint8_t) {
  EmulatedPc::Present();
  std::lock_guard<std::mutex> lock(mutex_);
  RestoreLocked();
}

}  // namespace datwatch
