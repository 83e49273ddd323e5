// The PC and DOS services realised on a POSIX system: the POSIX back end
// assembled on the emulated PC.
//
// The emulated PC (emulated_pc.h: a colour adapter of the EGA class, 80
// columns, CRT at 3D4h) keeps the video window in memory; it is shown, page
// 0 rows 1-25, on the controlling terminal through terminfo; nothing of the
// screen passes through standard output. Files are POSIX files
// (PosixFiles), every call that may reach a share sent to a helper process
// (ShareFiles); the BIOS keyboard reads keys from the controlling terminal;
// the timer is the process's one timer on the host's clock (HostTimer).
// Standard input that is a terminal in line mode but not the screen gives a
// line per key wait, and what is left of it is dropped at the end
// (LineInput).
// Without a controlling terminal the program runs all the same and its
// screen lives only in memory; a standard error that is a terminal is told
// so ("no controlling terminal: the checks run without the screen"). A
// hang-up seen at a key wait ends the run by SIGHUP when that signal is at
// its default (TtySession::InputEnded(), through the keyboard's hook).
//
// The terminal shows every change before anything that can take time or
// wait. Before every read of standard input, every key poll and at the end
// of the process it is brought up to date at once (emulated_pc.h; this class
// is its presenter, TerminalKeyboard its keyboard). Before an open of a file
// it is brought up to date at once when the last flush is kFrameInterval or
// more ago; otherwise the open runs under a watchdog thread that brings the
// terminal up to date when the open is still running after kStallDelay. A
// run of quick opens thus costs one terminal write per frame interval, and
// a slow or hung open still shows its path within about kStallDelay.
//
// Console output that does not reach the screen (standard output redirected,
// or no screen at all) is held, and written to standard output in one piece
// before every read of standard input, every key poll, every open of a file
// and at the end of the process: a report costs one write.
//
// A run that draws no screen, yet has a terminal on standard error, ends by
// writing its summary line, taken from the video window where the frame
// (FrameFacts) puts it, there.
//
// A run that ends with the fatal report, and has a terminal on standard
// error, ends by writing there, once the terminal is put back, the line that
// says why (fatal_line.h): on the row below the frame, where the cursor is
// left.
#ifndef DATWATCH_PLATFORM_POSIX_POSIX_PLATFORM_H_
#define DATWATCH_PLATFORM_POSIX_POSIX_PLATFORM_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/pc/emulated_pc.h"
#include "platform/pc/steady_timer.h"
#include "platform/platform.h"
#include "platform/posix/files/drive_letters.h"
#include "platform/posix/terminal/line_input.h"
#include "platform/posix/files/posix_files.h"
#include "platform/posix/share/share_files.h"

namespace datwatch {

class TerminalPresenter;
class TerminalKeyboard;
class TtySession;

class PosixPlatform : public EmulatedPc, private HostPresenter {
 public:
  // frame: where the program's frame leaves the summary and the cursor.
  // check_timeout: how long a file call on a share may take (see
  // ShareFiles). drives: the directories that drive letters stand for
  // (drive_letters.h).
  explicit PosixPlatform(const FrameFacts& frame,
                         std::chrono::milliseconds check_timeout = kDefaultCheckTimeout,
                         DriveMap drives = {});
  ~PosixPlatform() override;

  PosixPlatform(const PosixPlatform&) = delete;
  PosixPlatform& operator=(const PosixPlatform&) = delete;

  // An open that begins this long after the last flush flushes first.
  static constexpr std::chrono::milliseconds kFrameInterval{15};
  // An open that began sooner runs unflushed; when it is still running
  // after this long, the watchdog flushes.
  static constexpr std::chrono::milliseconds kStallDelay{20};

  // Dos.
  void EndProcess(uint8_t exit_code) override;
  void TellFatalCause(const FatalCause& cause) override;

 private:
  using Clock = std::chrono::steady_clock;

  // HostPresenter: brings the terminal up to date with the video window (the
  // whole, with standard output first, is EmulatedPc::Present()).
  void Present() override;
  // Who brings the terminal up to date.
  enum class Updater { kMainThread, kWatchdog };
  // The same; the caller holds mutex_. False when the terminal is not the
  // run's to draw on (behind another job, or gone): nothing was drawn.
  // read_in_front: a key was just read from the terminal, so no look at
  // the front is needed while the terminal is still in the run's hands.
  bool PresentLocked(Updater updater = Updater::kMainThread, bool read_in_front = false);
  // Runs every open after a flush, or under the watchdog when the last flush
  // is recent.
  DosError Opening(const OpenCall& open_file) override;
  // At the end of a run without a screen: the summary line on standard
  // error, when that is a terminal and the run reached its summary.
  void ReportSummaryWithoutScreen(uint8_t exit_code);
  void StartWatchdog();
  // Stops and joins the watchdog; does nothing when none runs.
  void StopWatchdog();
  void WatchdogLoop();

  FrameFacts frame_;
  std::chrono::milliseconds check_timeout_;
  // Why the run ends with the fatal report, as written at its end.
  std::string fatal_line_;
  // Memory held from the start and given back to make that line with, when
  // the run's own has run out.
  std::unique_ptr<char[]> spare_memory_;
  // Made after the EmulatedPc base that they serve (emulated_pc.h): the
  // run's files, which keep every share off this process
  // (share/share_files.h), with the drive letters of a DOS list before them
  // (drive_letters.h).
  ShareFiles files_;
  DriveLetterFiles drive_files_;
  // Standard input by lines when it is a terminal in line mode that is not
  // the screen (line_input.h).
  LineInput input_;
  std::unique_ptr<TtySession> tty_;
  std::unique_ptr<TerminalPresenter> presenter_;
  std::unique_ptr<TerminalKeyboard> keyboard_;
  bool ended_ = false;

  // Guards presenter_ (and the tty's repaint handling) and the open state
  // below. The main thread takes it for every flush and to enter and leave
  // an open; the watchdog flushes, with it held, only while the main thread
  // is inside an open, which touches no video memory.
  std::mutex mutex_;
  std::condition_variable wake_;  // tells the watchdog of a change
  Clock::time_point last_flush_{};
  bool in_open_ = false;
  uint64_t open_generation_ = 0;  // raised at each watched open
  Clock::time_point open_began_{};
  uint64_t flushed_generation_ = 0;  // the watched open the watchdog flushed
  bool watchdog_idle_ = false;       // waits for the next open, untimed
  bool watchdog_stopping_ = false;
  std::thread watchdog_;  // only with a terminal presenter
};

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_POSIX_POSIX_PLATFORM_H_
