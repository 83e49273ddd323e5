// The controlling terminal of the process and its input mode.
//
// While a session is entered, the terminal does not echo and delivers every
// byte at once (no line editing); Ctrl-C and the other signal keys still
// raise their signals. The session puts the terminal back:
//  - SIGINT, SIGTERM, SIGHUP, SIGQUIT: the saved mode and the restore bytes
//    (attributes reset, cursor shown) go to the terminal, then the signal is
//    raised again with its default action, so the process ends as it would
//    have ended;
//  - SIGTSTP (Ctrl-Z): the same, then the process stops; when it continues
//    the input mode is set again and a repaint is requested;
//  - SIGCONT: the input mode is set again and a repaint is requested;
//  - SIGWINCH: a repaint is requested (WindowSize() tells the new size).
// A signal the process was started with ignored stays ignored. Only one
// session can be entered at a time.
#ifndef DATWATCH_PLATFORM_TERMINAL_TTY_H_
#define DATWATCH_PLATFORM_TERMINAL_TTY_H_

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

  // Saves the terminal's mode, sets the input mode (ECHO, ICANON, IEXTEN
  // and CR-to-NL translation off, VMIN 1, VTIME 0, so a read after poll()
  // returns what came) and takes the signals. Type-ahead is kept. Returns
  // false when the mode cannot be read or set, or another session is
  // entered.
  bool Enter();
  bool entered() const { return entered_; }

  // Where the restore bytes come from (the presenter's RestoreSequence());
  // null: none are written. The presenter must outlive the session or be
  // unset first.
  void set_restore_sequence_source(const TerminalPresenter* presenter);

  // The normal end: gives the signals back, writes the restore bytes and
  // sets the saved mode again. Does nothing when not entered.
  void Restore();

  // True once after a window size change or a continue after a stop: the
  // owner should set the new size, invalidate the presenter and flush.
  static bool TakeRepaintRequest();

  // The terminal's size (TIOCGWINSZ); false when it is unknown.
  bool WindowSize(int& rows, int& cols) const;

 private:
  explicit TtySession(int fd) : fd_(fd) {}

  int fd_;
  bool entered_ = false;
};

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_TERMINAL_TTY_H_
