// What the run and its helper say to each other over their socket (a
// SOCK_SEQPACKET pair: one message is one packet, never split or joined).
//
// The run sends a Request, with the name or the bytes to write after it and
// then the servers counted dead (one per line), which the helper never
// enters. The helper answers each request with exactly one Reply, with the
// bytes read after it. A Close sent with kNoReply gets no Reply.
//
// Where the helper works is not a message: before it works on another
// mount than the one it last named, it writes that mount's server into a
// page that it shares with the run (Where), which the run reads only when a
// call did not answer in time. Telling it costs no system call and no
// wake-up of the run.
//
// Three small calls carry every message: Send, Await (poll for the next
// packet within a RunningBudget) and Receive (the next packet, which must be
// of the expected kind).
#ifndef DATWATCH_PLATFORM_POSIX_SHARE_PROTOCOL_H_
#define DATWATCH_PLATFORM_POSIX_SHARE_PROTOCOL_H_

#include <limits.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/files/posix_files.h"

namespace datwatch {

// A time budget that counts only the time in which the process runs. Waits
// against it are cut into slices of at most kSlice; a slice that took much
// longer than asked (the process was stopped meanwhile) counts as at most
// two slices.
class RunningBudget {
 public:
  static constexpr std::chrono::milliseconds kSlice{200};
  explicit RunningBudget(std::chrono::milliseconds total);
  // What is left of it (0 when spent), after counting the time since the
  // last call.
  std::chrono::milliseconds Left();
  // How long the next wait may be: what is left, at most kSlice.
  int NextWaitMs();

 private:
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds total_;
  std::chrono::milliseconds counted_{0};
  Clock::time_point last_;
};

enum class Kind : uint8_t {
  // Run to helper.
  kOpen = 'O',       // by name, held: mode; value = the handle
  kCreateNew = 'N',  // by name, held: count = attributes; value = the handle
  kRead = 'R',       // count bytes from a held file
  kWrite = 'W',      // the bytes after the request
  kSeek = 'S',       // origin, offset; value = the position
  kClose = 'X',
  // Open for reading and writing (the log), held, with its size (value)
  // and up to `count` bytes at its end (the data).
  kOpenWithTail = 'T',
  // Seek from the end by `offset` (at most 0), write the bytes in one
  // write, close; value = bytes written.
  kWriteAndClose = 'A',
  // Helper to run.
  kReply = 'r',
};

inline constexpr uint8_t kNoReply = 1;  // Request::flags: a Close answered by none

struct Request {
  Kind kind;
  uint8_t mode;
  uint8_t origin;
  uint8_t flags;
  uint16_t handle;
  uint16_t count;
  int64_t offset;
  uint32_t waits;        // how often the run has waited for the user so far
  uint32_t name_length;  // then the name (or the bytes), then the dead
};

// The unused fields make the padding explicit, so that every byte sent is
// one that was set.
struct Reply {
  Kind kind;  // kReply
  uint8_t unused;
  uint16_t code;
  uint16_t extended;
  uint16_t unused2;
  uint64_t value;
  uint64_t size;  // kOpenWithTail
};  // then the bytes read

// The page the helper names its mount in (see above).
struct Where {
  uint32_t length;  // of the server, written last
  char server[4092];
  void Tell(const std::string& text);
  std::string Read() const;
};
static_assert(sizeof(Where) == 4096);

// The longest name a request carries: a name of the program's (no longer
// than kLongestText) after the directory of a drive letter
// (DriveLetterFiles), which the kernel takes only shorter than PATH_MAX,
// and the separator between them.
inline constexpr size_t kLongestName = size_t{kLongestText} + PATH_MAX;
// The room for the dead servers after a name: sixteen of the longest a
// helper can name (Where::server), a line each. Those that do not fit are
// not carried; the helper may then enter such a mount, and its call ends
// with the time-out like any other.
inline constexpr size_t kDeadServersRoom = 16 * (sizeof(Where::server) + 1);
// The longest packet: a request with the longest name and the dead it
// carries; it holds the most bytes a write or a read moves (16-bit counts).
inline constexpr size_t kLongestPacket =
    std::max(sizeof(Request), sizeof(Reply)) + kLongestName + kDeadServersRoom;
static_assert(kLongestPacket >= std::max(sizeof(Request), sizeof(Reply)) + UINT16_MAX);

// One packet; false when the peer is gone.
bool Send(const PosixSystemCalls& sys, int socket, const std::string& packet);

enum class Awaited : uint8_t { kReady, kTimedOut, kGone };
// Waits within the budget for a packet (or the peer's end). A packet that
// is there when the time is up is taken.
Awaited Await(const PosixSystemCalls& sys, int socket, RunningBudget& budget);

// The next packet into `packet`; false when the peer is gone (or sent more
// than a packet holds).
bool ReceiveAny(const PosixSystemCalls& sys, int socket, std::vector<char>& packet);
// The same, of the kind `expected`: false for anything else (out of turn).
bool Receive(const PosixSystemCalls& sys, int socket, Kind expected, std::vector<char>& packet);

// The packet of a header and what follows it.
template <typename Header>
std::string Packet(const Header& header, const char* tail = nullptr, size_t length = 0) {
  std::string packet(reinterpret_cast<const char*>(&header), sizeof header);
  if (length > 0) packet.append(tail, length);
  return packet;
}

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_POSIX_SHARE_PROTOCOL_H_
