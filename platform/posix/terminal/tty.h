// The controlling terminal of the process and its input mode.
//
// While a session is entered, the terminal does not echo, delivers every
// byte at once (no line editing) and has no flow control (Ctrl-S and Ctrl-Q
// are keys); Ctrl-C and the other signal keys still raise their signals.
// The session puts the terminal back:
//  - every signal whose default action ends the process (SIGINT, SIGTERM,
//    SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, the real-time signals, and the
//    faults SIGSEGV, SIGABRT ... alike): the saved mode and the restore
//    bytes (attributes reset, cursor shown) go to the terminal, then the
//    signal is raised again with its default action, so the process ends as
//    it would have ended (with a core dump where that is the default);
//  - SIGTSTP (Ctrl-Z): the same, then the process stops; when it continues
//    in front the input mode is set again and a repaint is requested;
//    while it is stopped, the signals that end it take their default
//    action and are not blocked, so that one sent meanwhile ends it as soon
//    as it is continued, and a watcher process continues it when one waits
//    (a stopped process takes no other signal until it is continued, and
//    not every shell's kill continues it);
//  - SIGCONT: in front, the input mode is set again and a repaint is
//    requested; the same when the process finds itself in front again
//    without a SIGCONT (TakeWhenInFront());
//  - SIGWINCH: a repaint is requested (WindowSize() tells the new size).
// A hang-up seen at a key wait before its SIGHUP ends the process as that
// signal does (InputEnded()).
// Only a process in the terminal's foreground process group touches the
// terminal: behind another job (suspended, continued with bg, started with
// &) nothing is written and no mode is set, so a signal then ends the
// process at once (its modes were put back when it was suspended). Enter()
// and AwaitForeground() wait until the process is in front, as any job that
// needs the terminal, under a watcher as after Ctrl-Z, which also says once
// on standard error, after about a second, that the run waits for the
// foreground (not on the terminal itself when that holds the output of jobs
// behind, TOSTOP).
// A signal that is not at its default action when the session is entered
// (ignored at start, or caught by something that came first) is left as it
// is. Only one session can be entered at a time.
#ifndef DATWATCH_PLATFORM_POSIX_TERMINAL_TTY_H_
#define DATWATCH_PLATFORM_POSIX_TERMINAL_TTY_H_

#include <memory>

namespace datwatch {

class TerminalPresenter;

class TtySession {
 public:
  // Opens /dev/tty; nullptr when the process has no controlling terminal.
  static std::unique_ptr<TtySession> Open();

  ~TtySession();  // Restore(), then closes the terminal
  TtySession(const TtySession&) = delete;
  TtySession& operator=(const TtySession&) = delete;

  // The terminal, open for reading and writing.
  int fd() const { return fd_; }

  // Waits until the process is in the terminal's foreground process group
  // (behind, the system stops it with SIGTTOU until a shell brings it to
  // the front; a group no shell looks after gets no session), then saves the terminal's mode, sets the input mode (ECHO,
  // ICANON, IEXTEN, IXON and CR-to-NL translation off, VMIN 1, VTIME 0, so
  // a read after poll() returns what came) and takes the signals.
  // Type-ahead is kept. Returns false when the terminal is gone while it
  // waits, when the mode cannot be read or set, or another session is
  // entered.
  bool Enter();

  // Where the restore bytes come from (the presenter's RestoreSequence());
  // null: none are written. The presenter must outlive the session or be
  // unset first.
  void set_restore_sequence_source(const TerminalPresenter* presenter);

  // The normal end: gives the signals back, writes the restore bytes and
  // sets the saved mode again (in front, and when not done at a suspend
  // already). Does nothing when not entered.
  void Restore();

  // Whether the process is in the terminal's foreground process group, the
  // only one that may write to it; a cheap look (tcgetpgrp). In front
  // again without the terminal in its hands (a shell's fg sends no SIGCONT
  // to a job that runs, e.g. after Ctrl-Z and bg), an entered session sets
  // the input mode again and requests a repaint, before anything is drawn
  // or read. Called at every screen update and before every key wait.
  bool TakeWhenInFront();

  // Whether the process is in front with the terminal in its hands (its
  // input mode set, no restore since); takes nothing.
  bool InHand() const;
  // The same without the look at the front, for a caller that knows the
  // process is in front (it has just read from the terminal).
  bool TakenOver() const;

  // Behind another job, waits as Enter() does until the process is in
  // front; then, when entered, takes the terminal as TakeWhenInFront()
  // does. False when the terminal is gone or the process's group can never
  // be brought to the front (no shell looks after it).
  bool AwaitForeground();

  // The terminal's input has ended at a key wait. When the terminal has
  // hung up and SIGHUP was at its default action when the session was
  // entered, the process ends by SIGHUP at once, as the hang-up's signal
  // would end it, and nothing is written to the dead terminal. Otherwise
  // (SIGHUP ignored, as under nohup or `trap '' HUP`) it returns, and the
  // run goes on without keys.
  void InputEnded();

  // True once after a window size change or a continue after a stop: the
  // owner should set the new size, invalidate the presenter and flush.
  static bool TakeRepaintRequest();

  // Readable while a repaint request is waiting to be taken, so that a wait
  // in poll() ends for it (a signal that comes just before the wait begins
  // does not interrupt it); TakeRepaintRequest() empties it. -1 before the
  // first Enter() or when no pipe could be made.
  static int RepaintWakeFd();

  // The terminal's size (TIOCGWINSZ); false when it is unknown.
  bool WindowSize(int& rows, int& cols) const;

 private:
  explicit TtySession(int fd) : fd_(fd) {}

  int fd_;
  bool entered_ = false;
};

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_POSIX_TERMINAL_TTY_H_
