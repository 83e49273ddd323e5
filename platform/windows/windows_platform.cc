#include "platform/windows/windows_platform.h"

#include <windows.h>

#include "platform/memory_guard.h"
#include "platform/windows/console_keyboard.h"
#include "platform/windows/console_screen.h"
#include "platform/windows/fatal_line.h"
#include "platform/windows/pc_glyphs.h"

namespace datwatch {

namespace {

// The control handler's state. It outlives every platform: a handler can
// run on its own thread while the platform ends, so the lock is an SRWLOCK
// (statically made, never destroyed) and the platform pointer is cleared
// under it before the platform destroys anything.
SRWLOCK control_lock = SRWLOCK_INIT;
WindowsPlatform* control_platform = nullptr;  // guarded by control_lock

class ControlLock {
 public:
  ControlLock() { AcquireSRWLockExclusive(&control_lock); }
  ~ControlLock() { ReleaseSRWLockExclusive(&control_lock); }
  ControlLock(const ControlLock&) = delete;
  ControlLock& operator=(const ControlLock&) = delete;
};

HANDLE OpenConsole(const wchar_t* name) {
  const HANDLE handle =
      CreateFileW(name, GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                  0, nullptr);
  return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

WindowsFiles::Options FilesOptions(std::chrono::milliseconds share_timeout) {
  WindowsFiles::Options options;
  options.share_timeout = share_timeout;
  return options;
}

}  // namespace

WindowsPlatform::WindowsPlatform(const FrameFacts& frame,
                                 std::chrono::milliseconds share_timeout)
    : EmulatedPc(files_, HostTimer()), files_(FilesOptions(share_timeout)) {
  // The handler first: from the first change of the console's modes on, a
  // Ctrl-C puts them back. It waits for the lock until the console is set
  // up.
  ControlLock lock;
  control_platform = this;
  SetConsoleCtrlHandler(&WindowsPlatform::OnControl, TRUE);
  glyphs_ = PcGlyphs::ForOemCodePage();
  set_glyphs(&glyphs_);
  console_out_ = OpenConsole(L"CONOUT$");
  console_in_ = OpenConsole(L"CONIN$");
  if (console_out_ != nullptr) {
    auto screen =
        std::make_unique<ConsoleScreen>(console_out_, frame.row_below_boxes, glyphs_);
    if (screen->ok()) screen_ = std::move(screen);
  }
  if (console_in_ != nullptr) {
    keyboard_ = std::make_unique<ConsoleKeyboard>(console_in_, glyphs_);
  }
  if (screen_ != nullptr) set_presenter(this);
  set_keyboard(keyboard_.get());
}

WindowsPlatform::~WindowsPlatform() {
  EmulatedPc::Present();
  {
    ControlLock lock;
    RestoreLocked();
    // From here on a handler finds no platform.
    control_platform = nullptr;
  }
  SetConsoleCtrlHandler(&WindowsPlatform::OnControl, FALSE);
  keyboard_.reset();
  screen_.reset();
  if (console_in_ != nullptr) CloseHandle(console_in_);
  if (console_out_ != nullptr) CloseHandle(console_out_);
}

bool WindowsPlatform::RestoreForControl() {
  ControlLock lock;
  if (control_platform == nullptr) return false;
  control_platform->RestoreLocked();
  return true;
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
  RestoreForControl();
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

uint64_t WindowsPlatform::ScreenConsoleCalls() const {
  return screen_ == nullptr ? 0 : screen_->console_calls();
}

// Told only while the console shows the screen (set_presenter).
void WindowsPlatform::Present() {
  ControlLock lock;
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
  ControlLock lock;
  RestoreLocked();
  // Only where a person reads it: a console, not a file or a pipe.
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (!fatal_line_.empty() && error != nullptr && error != INVALID_HANDLE_VALUE &&
      GetConsoleMode(error, &mode)) {
    DWORD written = 0;
    WriteConsoleW(error, fatal_line_.data(), static_cast<DWORD>(fatal_line_.size()), &written,
                  nullptr);
  }
}

// Memory that has run out leaves the run without the line.
void WindowsPlatform::TellFatalCause(const FatalCause& cause) {
  OutOfMemoryIn([&] {
    wchar_t directory[MAX_PATH * 4];
    const DWORD length = GetCurrentDirectoryW(MAX_PATH * 4, directory);
    const std::wstring_view where =
        length > 0 && length < MAX_PATH * 4 ? std::wstring_view(directory, length)
                                            : std::wstring_view();
    fatal_line_ = FatalLine(cause, where);
  });
}

}  // namespace datwatch
