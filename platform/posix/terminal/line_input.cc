#include "platform/posix/terminal/line_input.h"

#include <errno.h>
#include <termios.h>

#include <algorithm>

namespace datwatch {

bool LineInput::LineMode() {
  // A descriptor that is no terminal never becomes one: asked once.
  if (not_a_terminal_) return false;
  termios mode{};
  if (tcgetattr(fd_, &mode) != 0) {
    not_a_terminal_ = errno == ENOTTY;
    return false;
  }
  if ((mode.c_lflag & ICANON) == 0) return false;
  // The controlling terminal is the run's screen, whose keys come through
  // the keyboard; tcgetsid() answers only for it.
  const pid_t session = tcgetsid(fd_);
  return session == -1 || session != getsid(0);
}

DosError LineInput::Read(uint16_t handle, uint8_t* buffer, uint16_t count,
                         uint16_t& read) {
  if (handle != kStdIn || count == 0 || !LineMode()) {
    return ForwardingFiles::Read(handle, buffer, count, read);
  }
  read = 0;
  bool first = true;
  for (;;) {
    // In line mode a read gives at most one line.
    uint16_t got = 0;
    const DosError error = ForwardingFiles::Read(
        kStdIn, line_.data(), static_cast<uint16_t>(line_.size()), got);
    if (error != DosError::kNone) return first ? error : DosError::kNone;
    if (first) {
      read = std::min(count, got);
      std::copy_n(line_.begin(), read, buffer);
      first = false;
    }
    // A line shorter than the buffer, or one that ends in the buffer's last
    // byte, is all there; a longer one is read to its end.
    if (got < line_.size() || line_[got - 1] == '\n') return DosError::kNone;
  }
}

void LineInput::DropUnread() {
  if (LineMode()) tcflush(fd_, TCIFLUSH);
}

}  // namespace datwatch
