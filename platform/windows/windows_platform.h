// The PC and DOS services realised on a Windows console: the Windows back
// end assembled on the emulated PC.
//
// The emulated PC (emulated_pc.h: a colour adapter of the EGA class, 80
// columns, CRT at 3D4h) keeps the video window in memory; page 0 is shown in
// the console's visible window (ConsoleScreen) through the console's own
// handle (CONOUT$), never through standard output. Files are Win32 files
// (WindowsFiles); the BIOS keyboard reads key events from the console
// (ConsoleKeyboard); the timer is the process's one timer on the host's
// clock (HostTimer). Without a console (a detached process) the program runs
// all the same and its screen lives only in memory.
//
// The console shows every change before anything that can take time or
// wait: before every open of a file, every read of standard input, every
// key wait (emulated_pc.h; this class is its presenter, ConsoleKeyboard its
// keyboard) and at the end of the process.
//
// Ctrl-C, Ctrl-Break and the closing of the console end the run from the
// control handler with the console restored (the cursor on the frame's row
// below the boxes, FrameFacts, and shown as before; the input mode as
// before), as a terminating signal does on POSIX; the process ends with
// STATUS_CONTROL_C_EXIT.
//
// A run that ends with the fatal report, with a console on standard error,
// ends by writing there, once the console is restored, the line that says
// why (fatal_line.h). The handler is registered before the input mode is
// changed, and what it needs lives as long as the process: a lock that is
// never destroyed and the platform it restores, which the destructor takes
// back under that lock before it destroys anything (a handler that comes
// later finds none).
#ifndef DATWATCH_PLATFORM_WINDOWS_WINDOWS_PLATFORM_H_
#define DATWATCH_PLATFORM_WINDOWS_WINDOWS_PLATFORM_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/pc/emulated_pc.h"
#include "platform/pc/share_timeout.h"
#include "platform/pc/steady_timer.h"
#include "platform/platform.h"
#include "platform/windows/pc_glyphs.h"
#include "platform/windows/windows_files.h"

namespace datwatch {

class ConsoleScreen;
class ConsoleKeyboard;

class WindowsPlatform : public EmulatedPc, private HostPresenter {
 public:
  // frame: where the program's frame leaves the cursor; share_timeout: how
  // long an open on a network path may take (WindowsFiles).
  WindowsPlatform(const FrameFacts& frame,
                  std::chrono::milliseconds share_timeout = kDefaultCheckTimeout);
  ~WindowsPlatform() override;

  WindowsPlatform(const WindowsPlatform&) = delete;
  WindowsPlatform& operator=(const WindowsPlatform&) = delete;
  // Console calls made for the screen so far.
  uint64_t ScreenConsoleCalls() const;

  // What the control handler does before it ends the process: restores the
  // console of the platform in use, after which that platform draws
  // nothing more. False when no platform is in use (none made yet, or its
  // destructor has begun).
  static bool RestoreForControl();

  // Dos.
  void EndProcess(uint8_t exit_code) override;
  void TellFatalCause(const FatalCause& cause) override;

 private:
  // HostPresenter: brings the console up to date with the video window (the
  // whole, with standard output first, is EmulatedPc::Present()).
  void Present() override;
  // Leaves the console for the user; the caller holds the control lock.
  void RestoreLocked();
  // The control handler's end of the run.
  static int __stdcall OnControl(unsigned long type);

  // Made after the EmulatedPc base that it serves (emulated_pc.h).
  WindowsFiles files_;
  void* console_out_ = nullptr;  // CONOUT$, or null
  void* console_in_ = nullptr;   // CONIN$, or null
  // The console's glyphs of the PC codes (the system's OEM code page), for
  // the screen, the keys and CodeOfCharacter.
  PcGlyphs glyphs_;
  std::unique_ptr<ConsoleScreen> screen_;
  std::unique_ptr<ConsoleKeyboard> keyboard_;

  // Once set (under the control lock, which every flush and the restore
  // hold against the control handler's thread) nothing is drawn.
  bool restored_ = false;
  // Why the run ends with the fatal report, as written at its end.
  std::wstring fatal_line_;
};

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_WINDOWS_WINDOWS_PLATFORM_H_
