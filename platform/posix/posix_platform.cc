#include "platform/posix/posix_platform.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/memory_guard.h"
#include "platform/pc/cp437.h"
#include "platform/posix/terminal/fatal_line.h"
#include "platform/posix/terminal/keyboard.h"
#include "platform/posix/terminal/presenter.h"
#include "platform/posix/terminal/tty.h"

namespace datwatch {

namespace {

// Tells standard error why nothing is drawn:
// "datwatch: <cause><separator> the checks run without the screen".
void NoticeWithoutScreen(const std::string& cause, char separator = ';') {
  const std::string notice = "datwatch: " + cause + separator +
                             " the checks run without the screen\n";
  [[maybe_unused]] const ssize_t ignored =
      ::write(STDERR_FILENO, notice.data(), notice.size());
}

// Writes a line of the run's own on standard error where a user reads it, a
// terminal; nothing under cron or with standard error redirected, and
// nothing for an empty line.
void TellTheTerminal(std::string_view line) {
  if (line.empty() || isatty(STDERR_FILENO) != 1) return;
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

// What the line after a fatal report may need when the run's memory has run
// out: a working directory of the longest path and the words around it.
constexpr size_t kSpareMemory = 16 * 1024;

ShareFilesOptions FilesOptions(std::chrono::milliseconds check_timeout) {
  ShareFilesOptions options;
  options.timeout = check_timeout;
  return options;
}

}  // namespace

PosixPlatform::PosixPlatform(const FrameFacts& frame,
                             std::chrono::milliseconds check_timeout, DriveMap drives)
    : EmulatedPc(input_, HostTimer()),
      frame_(frame),
      check_timeout_(check_timeout),
      spare_memory_(new char[kSpareMemory]),
      files_(FilesOptions(check_timeout)),
      drive_files_(files_, std::move(drives)),
      input_(drive_files_) {
  // A report written to a pipe whose reader has gone fails as a write; it
  // does not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  tty_ = TtySession::Open();
  if (tty_ == nullptr) {
    // No controlling terminal (setsid, su -c): a user who sees standard
    // error is told why nothing is drawn and why a miss waits for a line
    // of standard input.
    if (errno == ENXIO && isatty(STDERR_FILENO) == 1) {
      NoticeWithoutScreen("no controlling terminal", ':');
    }
    return;
  }
  auto presenter = std::make_unique<TerminalPresenter>();
  TerminalPresenter::Options options;
  // The terminal's encoding is what the locale's name says, whether or not
  // the C library has that locale installed.
  options.utf8 = EnvironmentLocaleIsUtf8();
  options.leave_row = frame_.row_below_boxes;
  std::string error;
  if (!presenter->Setup(tty_->fd(), options, &error)) {
    // A terminal that terminfo does not know: the screen stays in memory,
    // and the user is told why nothing is drawn. Standard output then counts
    // as a plain device (DeviceInformation), so a fatal report reaches the
    // terminal as text instead of a screen nobody sees.
    tty_.reset();
    NoticeWithoutScreen(error);
    return;
  }
  // Started behind another job (datwatch &), the run waits here until it is
  // brought to the front. A terminal that goes away meanwhile, or whose mode
  // cannot be set, leaves the run without the screen.
  tty_->set_restore_sequence_source(presenter.get());
  if (!tty_->Enter()) {
    tty_->set_restore_sequence_source(nullptr);
    tty_.reset();
    return;
  }
  // The size once in front: the window may have changed while the run
  // waited behind, when no SIGWINCH reaches it.
  int rows = TerminalPresenter::kRows;
  int cols = TerminalPresenter::kCols;
  if (tty_->WindowSize(rows, cols)) presenter->SetSize(rows, cols);
  presenter_ = std::move(presenter);
  keyboard_ = std::make_unique<TerminalKeyboard>(tty_->fd(), options.utf8,
                                                 TtySession::RepaintWakeFd());
  // A hang-up seen at a key wait, before its SIGHUP: with SIGHUP at its
  // default the run ends there, as the signal ends it.
  keyboard_->set_input_end_hook([tty = tty_.get()] { tty->InputEnded(); });
  set_presenter(this);
  set_keyboard(keyboard_.get());
  StartWatchdog();
}

PosixPlatform::~PosixPlatform() {
  StopWatchdog();
  if (!ended_) {
    EmulatedPc::Present();
    if (tty_) tty_->Restore();
    input_.DropUnread();
  }
}

// Told only while the terminal shows the screen (set_presenter): at every
// key poll and key wait, and at every read of standard input. (Without a
// screen the waits are reads of standard input, which the files see.)
void PosixPlatform::Present() {
  // A wait for the user: what was read of directories may change meanwhile.
  files_.NewWait();
  if (presenter_ == nullptr) return;
  // Continued behind another job (bg), the run waits here, at a key wait or
  // its end, until it is in front again (stopped, as any job that needs the
  // terminal); until then it checks on without drawing. In front, the look
  // that the drawing makes is the only one, and none is made right after a
  // key was read from the terminal (only the front can read it).
  const bool read_in_front = keyboard_ != nullptr && keyboard_->TakeReadInFront();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (PresentLocked(Updater::kMainThread, read_in_front)) return;
  }
  tty_->AwaitForeground();
  std::lock_guard<std::mutex> lock(mutex_);
  PresentLocked();
}

bool PosixPlatform::PresentLocked(Updater updater, bool read_in_front) {
  last_flush_ = Clock::now();
  // Behind another job the terminal is not the run's: the picture waits in
  // the video window until the run is in front again. In front again
  // without a SIGCONT (a shell's fg of a job that runs), the main thread
  // takes the terminal first: its mode, and a repaint. The watchdog draws
  // only on a terminal in the run's hands: it takes nothing, so that it
  // cannot take the terminal back between a suspend's restore and the stop.
  if (updater == Updater::kWatchdog) {
    if (!tty_->InHand()) return false;
  } else if (!(read_in_front && tty_->TakenOver()) && !tty_->TakeWhenInFront()) {
    return false;
  }
  if (tty_->TakeRepaintRequest()) {
    int rows = presenter_->rows();
    int cols = presenter_->cols();
    if (tty_->WindowSize(rows, cols)) presenter_->SetSize(rows, cols);
    presenter_->Invalidate();
  }
  presenter_->Flush(video());
  return true;
}

// The watchdog. Signals stay with the main thread: the thread is made with
// every signal blocked, and the handlers of the tty session run where they
// always ran.
void PosixPlatform::StartWatchdog() {
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    watchdog_ = std::thread([this] { WatchdogLoop(); });
  } catch (const std::system_error&) {
    // No thread: every open flushes first, as without coalescing.
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void PosixPlatform::StopWatchdog() {
  if (!watchdog_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    watchdog_stopping_ = true;
  }
  wake_.notify_one();
  watchdog_.join();
}

// Sleeps untimed while no open is under watch. An open that begins while it
// sleeps untimed wakes it; one that begins while it waits for an earlier
// one's delay does not, and is looked at when that delay ends. With no open
// under way then, it sleeps untimed again at once: nothing is left to
// watch, and the next open wakes it.
void PosixPlatform::WatchdogLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!watchdog_stopping_) {
    if (in_open_ && flushed_generation_ != open_generation_) {
      const Clock::time_point due = open_began_ + kStallDelay;
      if (Clock::now() >= due) {
        PresentLocked(Updater::kWatchdog);
        flushed_generation_ = open_generation_;
      } else {
        wake_.wait_until(lock, due);
      }
      continue;
    }
    watchdog_idle_ = true;
    wake_.wait(lock);
    watchdog_idle_ = false;
  }
}

// An open can take long (a slow or hung network directory), so the terminal
// shows which path is being opened: flushed first, or by the watchdog when
// the open stalls.
DosError PosixPlatform::Opening(const OpenCall& open_file) {
  FlushConsoleOutput();
  if (presenter_ == nullptr) return open_file();
  bool wake_watchdog = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = Clock::now();
    if (!watchdog_.joinable() || now - last_flush_ >= kFrameInterval) {
      PresentLocked();
    } else {
      in_open_ = true;
      ++open_generation_;
      open_began_ = now;
      wake_watchdog = watchdog_idle_;
    }
  }
  // Woken after the unlock, so that it does not wait at once for the lock.
  if (wake_watchdog) wake_.notify_one();
  // Without the lock: the watchdog may flush while the open runs. The open
  // is left however it ends (a failed allocation throws), before the video
  // window is written again.
  struct LeaveOpen {
    PosixPlatform& platform;
    ~LeaveOpen() {
      std::lock_guard<std::mutex> lock(platform.mutex_);
      platform.in_open_ = false;
    }
  } leave{*this};
  return open_file();
}

// Dos.

void PosixPlatform::EndProcess(uint8_t exit_code) {
  StopWatchdog();
  EmulatedPc::Present();
  if (tty_) tty_->Restore();
  input_.DropUnread();
  ended_ = true;
  ReportSummaryWithoutScreen(exit_code);
  // Why the run ended with the report, then the drive letters that stood
  // for nothing: both below the frame, once the terminal is put back.
  TellTheTerminal(fatal_line_);
  TellTheTerminal(UnmappedDrivesNotice(drive_files_.unmapped_misses()));
}

// The line is made now, while the files know whether a share failed to
// answer; memory that has run out leaves the run without it.
void PosixPlatform::TellFatalCause(const FatalCause& cause) {
  spare_memory_.reset();
  OutOfMemoryIn([&] {
    std::array<char, 4096> directory{};
    FatalLineContext context;
    if (::getcwd(directory.data(), directory.size()) != nullptr) {
      context.directory = directory.data();
    }
    // A call that a share did not answer in time fails as "not ready" and
    // leaves its share counted dead.
    if (cause.kind == FatalCause::Kind::kCall &&
        cause.FailedError() == DosError::kNotReady &&
        !files_.DeadServers().empty()) {
      context.share_timeout =
          std::chrono::duration_cast<std::chrono::seconds>(check_timeout_);
    }
    fatal_line_ = FatalLine(cause, context);
  });
}

// The summary is the run's last text on the frame's summary row
// (FrameFacts), shown at the normal end
// (exit code 0) after every entry was checked. A fatal report (exit code 1)
// and a run that ended because standard input ran out at a key wait have
// none: that row then holds the miss prompt, which is not repeated. Without a
// terminal on standard error (cron) nothing is written.
void PosixPlatform::ReportSummaryWithoutScreen(uint8_t exit_code) {
  if (presenter_ != nullptr || exit_code != 0 || stdin_ended()) return;
  if (isatty(STDERR_FILENO) != 1) return;
  const int row = frame_.summary_row;
  if (row < 0 || row >= kScreenRows) return;
  int first = std::max(frame_.summary_first_column, 0);
  int last = std::min(frame_.summary_last_column, kScreenColumns - 1);
  auto blank = [&](int col) {
    const auto code = static_cast<uint8_t>(video().Page0Cell(row, col));
    return code == ' ' || code == 0;
  };
  while (first <= last && blank(first)) ++first;
  while (last >= first && blank(last)) --last;
  if (first > last) return;
  const Cp437Renderer renderer = EnvironmentLocaleIsUtf8()
                                     ? Cp437Renderer()
                                     : Cp437Renderer::SevenBit({}, false);
  // At most 4 bytes a cell, and the line feed; nothing allocated.
  std::array<char, kScreenColumns * 4 + 1> line{};
  size_t length = 0;
  for (int col = first; col <= last; ++col) {
    const Glyph& glyph =
        renderer[static_cast<uint8_t>(video().Page0Cell(row, col))];
    for (uint8_t i = 0; i < glyph.length; ++i) line[length++] = glyph.bytes[i];
  }
  line[length++] = '\n';
  [[maybe_unused]] const ssize_t ignored =
      ::write(STDERR_FILENO, line.data(), length);
}

}  // namespace datwatch
