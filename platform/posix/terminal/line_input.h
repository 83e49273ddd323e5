// Standard input read by lines, where a key wait reads it from a terminal
// that is not the run's screen.
//
// Without a controlling terminal (setsid, su -c) standard input may still
// be the user's terminal, in its line mode: what is typed comes a line at a
// time, once Enter is pressed. A key wait then takes one line, Enter
// included: `y` Enter answers one miss, not two, and `abc` Enter one, not
// four. At the end of the run whatever was typed there and not read is
// dropped, so that nothing of it reaches the shell that reads that terminal
// next. Standard input from a file, a pipe or a terminal in another mode
// (no line editing) keeps one byte per key wait.
#ifndef DATWATCH_PLATFORM_POSIX_TERMINAL_LINE_INPUT_H_
#define DATWATCH_PLATFORM_POSIX_TERMINAL_LINE_INPUT_H_

#include <unistd.h>

#include <array>
#include <cstdint>

#include "platform/pc/forwarding_files.h"

namespace datwatch {

class LineInput final : public ForwardingFiles {
 public:
  // files: where every call goes, standard input's reads too. fd: the
  // descriptor behind handle 0, to look at its terminal.
  explicit LineInput(DosFiles& files, int fd = STDIN_FILENO)
      : ForwardingFiles(files), fd_(fd) {}

  // Of standard input in line mode: one line, of which the first `count`
  // bytes are the answer and the rest is dropped; 0 bytes at its end.
  DosError Read(uint16_t handle, uint8_t* buffer, uint16_t count,
                uint16_t& read) override;

  // The end of the run: drops what was typed on standard input in line mode
  // and not read.
  void DropUnread();

 private:
  // Whether fd is a terminal in line mode (ICANON) that is not the
  // process's controlling terminal.
  bool LineMode();

  int fd_;
  bool not_a_terminal_ = false;
  // One line of a terminal: the line discipline keeps at most 4095 bytes
  // and the line end.
  std::array<uint8_t, 4096> line_{};
};

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_POSIX_TERMINAL_LINE_INPUT_H_
