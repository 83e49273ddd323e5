/*
 * Turns bytes read from the terminal into keys by polling, reading and feeding KeyParser. Both
 * KeyAvailable() overloads and TakeKey() go through Wait(), the one loop that decides when to
 * block, end a pending ESC or give up. Once closed_ is set it stays set, and keys already parsed
 * are still handed out.
 */
#include "platform/posix/terminal/keyboard.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace datwatch {
namespace {

int MillisecondsBetween(std::chrono::steady_clock::time_point from,
                        std::chrono::steady_clock::time_point to) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return static_cast<int>(std::clamp<long long>(ms, -1000000, 1000000));
}

}  // namespace

void TerminalKeyboard::ReadBytes() {
  char buffer[256];
  const ssize_t n = read(fd_, buffer, sizeof buffer);
  if (n > 0) {
    parser_.Feed(std::string_view(buffer, static_cast<size_t>(n)));
    last_byte_ = Clock::now();
    read_in_front_ = true;
  } else if (n == 0 ||
             (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
    closed_ = true;
  }
}

bool TerminalKeyboard::KeyAvailable(int wait_ms) { return Wait(wait_ms, true); }

bool TerminalKeyboard::KeyAvailable(bool wait) {
  const bool available = KeyAvailable(wait ? -1 : 0);
  if (closed_ && input_end_hook_) input_end_hook_();
  return available;
}

bool TerminalKeyboard::Wait(int wait_ms, bool wake) {
  const Clock::time_point start = Clock::now();
  bool polled = false;
  for (;;) {
    if (parser_.HasKey()) return true;
    const Clock::time_point now = Clock::now();
    int escape_left = -1;
    if (parser_.Pending()) {
      escape_left = kEscapeTimeoutMs - MillisecondsBetween(last_byte_, now);
      // Ended input can't complete a sequence, so it is resolved at once; the loop then looks for
      // the key this may have made.
      if (escape_left <= 0 || closed_) {
        parser_.Timeout();
        continue;
      }
    }
    if (closed_) return false;

    int timeout = -1;
    // The nearer deadline wins: with wait_ms 200 and an ESC read 20 ms ago, poll() gets 30.
    if (wait_ms >= 0) timeout = std::max(0, wait_ms - MillisecondsBetween(start, now));
    if (escape_left >= 0) {
      timeout = timeout < 0 ? escape_left : std::min(timeout, escape_left);
    }
    // A wait of 0 still polls once before giving up.
    if (timeout == 0 && polled) return false;

    pollfd waiting[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const nfds_t count = wake && wake_fd_ >= 0 ? 2 : 1;
    const int ready = poll(waiting, count, timeout);
    polled = true;
    if (ready < 0) {
      if (errno == EINTR) return parser_.HasKey();
      closed_ = true;
      continue;
    }
    if (ready == 0) continue;
    // Reading comes before the hang-up check, so bytes sent just before a hang-up aren't lost.
    if ((waiting[0].revents & POLLIN) != 0) {
      ReadBytes();
    } else if ((waiting[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      closed_ = true;
    }
    if (count == 2 && waiting[1].revents != 0) return parser_.HasKey();
  }
}

uint16_t TerminalKeyboard::TakeKey() {
  // A signal also makes Wait() return false; only ended input stops this loop.
  while (!Wait(-1, false)) {
    if (closed_) return 0;
  }
  return parser_.TakeKey();
}

void TerminalKeyboard::FlushTypeAhead() {
  tcflush(fd_, TCIFLUSH);
  // Without this, the start of a half-read sequence would swallow the next key typed.
  parser_.Clear();
}

}  // namespace datwatch
