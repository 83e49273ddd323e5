/*
 * Carries single packets over the socket between run and helper and measures how long to wait for
 * one. A caller sends, waits with Await against a budget, and then receives into a buffer that can
 * be used again. Where works beside the socket, through shared memory.
 */
#include "platform/posix/share/protocol.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace datwatch {

RunningBudget::RunningBudget(std::chrono::milliseconds total)
    : total_(total), last_(Clock::now()) {}

std::chrono::milliseconds RunningBudget::Left() {
  const Clock::time_point now = Clock::now();
  // A gap far longer than any wait asked for is time in which the process
  // did not run: it counts as two slices at most.
  const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_);
  // With 1000 ms in total and a stop of a minute, 400 ms are counted, 600 ms are left, and the
  // next wait is 200 ms.
  counted_ += std::min(gap, 2 * kSlice);
  last_ = now;
  return counted_ >= total_ ? std::chrono::milliseconds(0) : total_ - counted_;
}

int RunningBudget::NextWaitMs() { return static_cast<int>(std::min(Left(), kSlice).count()); }

bool Send(const PosixSystemCalls& sys, int socket, const std::string& packet) {
  iovec part{const_cast<char*>(packet.data()), packet.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  for (;;) {
    // Without MSG_NOSIGNAL, sending to a peer that has gone would raise SIGPIPE, which by default
    // ends the process; so it is only an error.
    const ssize_t n = sys.sendmsg(socket, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(packet.size());
  }
}

Awaited Await(const PosixSystemCalls& sys, int socket, RunningBudget& budget) {
  for (;;) {
    pollfd ready{socket, POLLIN, 0};
    const int wait = budget.NextWaitMs();
    const int n = sys.poll(&ready, 1, wait);
    // Ready can also mean the peer's end, which the receive that follows then reports by failing.
    if (n > 0) return (ready.revents & POLLIN) != 0 ? Awaited::kReady : Awaited::kGone;
    if (n < 0 && errno != EINTR) return Awaited::kGone;
    // Only a poll with no wait left ends the loop; an empty slice before that goes round again.
    if (n == 0 && wait == 0) break;
  }
  // Time is up; an answer that came meanwhile is taken all the same.
  pollfd ready{socket, POLLIN, 0};
  if (sys.poll(&ready, 1, 0) > 0) {
    return (ready.revents & POLLIN) != 0 ? Awaited::kReady : Awaited::kGone;
  }
  return Awaited::kTimedOut;
}

bool ReceiveAny(const PosixSystemCalls& sys, int socket, std::vector<char>& packet) {
  packet.resize(kLongestPacket);
  iovec part{packet.data(), packet.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  ssize_t n;
  do {
    n = sys.recvmsg(socket, &message, 0);
  } while (n < 0 && errno == EINTR);
  // 0 bytes is the peer's end, since a packet has at least its header. A truncated packet has lost
  // its rest and is refused whole.
  if (n <= 0 || (message.msg_flags & MSG_TRUNC) != 0) {
    packet.clear();
    return false;
  }
  packet.resize(static_cast<size_t>(n));
  return true;
}

bool Receive(const PosixSystemCalls& sys, int socket, Kind expected, std::vector<char>& packet) {
  if (!ReceiveAny(sys, socket, packet)) return false;
  // Kind is the first member of both headers, so the first byte tells which one it is; the size
  // check then lets the caller read that header in full.
  const auto kind = static_cast<Kind>(packet[0]);
  return kind == expected &&
         packet.size() >= (kind == Kind::kReply ? sizeof(Reply) : sizeof(Request));
}

void Where::Tell(const std::string& text) {
  __atomic_store_n(&length, 0, __ATOMIC_RELEASE);
  const size_t n = std::min(text.size(), sizeof server);
  std::memcpy(server, text.data(), n);
  // Pairs with the acquire load in Read: who sees this length also sees the bytes copied before
  // it. A longer name is cut to the array.
  __atomic_store_n(&length, static_cast<uint32_t>(n), __ATOMIC_RELEASE);
}

std::string Where::Read() const {
  const uint32_t n = __atomic_load_n(&length, __ATOMIC_ACQUIRE);
  return std::string(server, std::min<size_t>(n, sizeof server));
}

}  // namespace datwatch
