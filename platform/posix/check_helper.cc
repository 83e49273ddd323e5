/*
 * Runs DOS file calls in a forked helper process and bounds how long the run waits for each
 * answer. A call by name or on a held file becomes a Request message, which Exchange sends over a
 * socket pair. In the helper, ServeAll hands it to Serve, which makes the real file call and sends
 * back a Reply that Exchange turns into an Answer. Start, Drop and the generation number track
 * which helper is behind the socket, so a handle is used only with the helper that gave it.
 * RunningBudget measures the time-out.
 */
#include "platform/posix/check_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace datwatch {
namespace {

// The helper's descriptor of its socket.
constexpr int kHelperSocket = 3;

enum Operation : uint8_t {
  kCheck = 'C',
  kOpen = 'O',
  kCreateNew = 'N',
  kRead = 'R',
  kWrite = 'W',
  kSeek = 'S',
  kClose = 'X',
};

// Both sides copy this struct raw with memcpy, which works because the helper is a fork of the
// same program and has the same layout. The fields add up to 16 bytes without padding, so the name
// or data starts at byte 16.
struct Request {
  uint8_t operation;
  uint8_t mode;    // Check, Open
  uint8_t origin;  // Seek
  uint8_t unused;
  uint16_t handle;  // the calls on a held file
  uint16_t count;   // Read; CreateNew: the attributes
  int32_t offset;   // Seek
  uint32_t waits;   // how often the run has waited for the user so far
};  // followed by the name, or the bytes to write

struct Reply {
  uint16_t code;
  uint16_t extended;
  uint32_t value;
};  // followed by the bytes read

// The longest name a request carries: the longest list entry and the file
// name appended to it, with room to spare; the most a request writes.
constexpr size_t kLongestName = 40000;
// A message carries either a name or data, so the sum is more than either needs. The receive
// buffer must hold a whole message, since recv on a packet socket drops whatever does not fit.
constexpr size_t kLongestRequest = sizeof(Request) + 65535 + kLongestName;

// The socket keeps message boundaries, so one send is one whole message and a remainder is never
// sent separately. MSG_NOSIGNAL turns a closed peer into a false return instead of a SIGPIPE that
// would end the process.
bool SendAll(int socket, const std::string& message) {
  for (;;) {
    const ssize_t n = ::send(socket, message.data(), message.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(message.size());
  }
}

std::string Message(const void* header, size_t size, const char* payload, size_t length) {
  std::string message(static_cast<const char*>(header), size);
  message.append(payload, length);
  return message;
}

// The helper's start: default signal actions but for the terminal's stops,
// nothing blocked, and of all
// the descriptors it inherited only its socket, as descriptor 3, with its
// standard streams on /dev/null.
void BecomeHelper(int socket) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    // The system lets nobody change the action of these two signals.
    if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
    ::sigaction(signal_number, &default_action, nullptr);
  }
  // The terminal's stops are the run's: a helper stopped with it would not
  // go on when only the run is continued (kill -CONT of its process id).
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (const int signal_number : {SIGTSTP, SIGTTIN, SIGTTOU}) {
    ::sigaction(signal_number, &ignore, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The socket moves to 3 before 0 to 2 are replaced, because it may itself be one of those when
  // the run started with a standard stream closed. With 3 taken, the open below cannot land on it
  // either.
  if (socket != kHelperSocket) {
    if (::dup2(socket, kHelperSocket) < 0) ::_exit(1);
  } else {
    ::fcntl(kHelperSocket, F_SETFD, 0);
  }
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) ::_exit(1);
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
  // This also closes the helper's copy of the run's end of the pair. If that copy stayed open,
  // recv would never report that the run had closed its end, and the helper would not end.
  if (::close_range(kHelperSocket + 1, ~0U, 0) != 0) {
    const long limit = ::sysconf(_SC_OPEN_MAX);
    for (long fd = kHelperSocket + 1; fd < (limit > 0 ? limit : 1024); ++fd) {
      ::close(static_cast<int>(fd));
    }
  }
}

// Carries out one request on the helper's files.
std::string Serve(HelperService& files, const Request& request, const ByteString& payload) {
  Reply reply{};
  ByteString data;
  DosError code = DosError::kNone;
  switch (request.operation) {
    case kCheck: {
      uint16_t handle = 0;
      code = files.Open(payload, request.mode, handle);
      // A failed open leaves nothing to close, and its code is the answer; otherwise the code of
      // the close is.
      if (code == DosError::kNone) code = files.Close(handle);
      break;
    }
    case kOpen: {
      uint16_t handle = 0;
      code = files.Open(payload, request.mode, handle);
      reply.value = handle;
      break;
    }
    case kCreateNew: {
      uint16_t handle = 0;
      code = files.CreateNew(payload, request.count, handle);
      reply.value = handle;
      break;
    }
    case kRead: {
      data.resize(request.count);
      uint16_t read = 0;
      code = files.Read(request.handle, reinterpret_cast<uint8_t*>(data.data()), request.count,
                        read);
      // The buffer was sized for the full request; it is cut to what was read, so a reply at the
      // end of the file carries no data, and neither does a failed read.
      data.resize(code == DosError::kNone ? read : 0);
      break;
    }
    case kWrite: {
      uint16_t written = 0;
      code = files.Write(request.handle, reinterpret_cast<const uint8_t*>(payload.data()),
                         static_cast<uint16_t>(payload.size()), written);
      reply.value = written;
      break;
    }
    case kSeek: {
      uint32_t position = 0;
      code = files.Seek(request.handle, static_cast<SeekOrigin>(request.origin),
                        request.offset, position);
      reply.value = position;
      break;
    }
    case kClose:
      code = files.Close(request.handle);
      break;
    default:
      code = DosError::kInvalidFunction;
      break;
  }
  // The extended code is fetched in the same round trip, before another request can change which
  // call failed last.
  reply.code = static_cast<uint16_t>(code);
  reply.extended =
      static_cast<uint16_t>(code == DosError::kNone ? DosError::kNone : files.ExtendedError());
  return Message(&reply, sizeof reply, data.data(), data.size());
}

// The helper's loop: one reply per request, until the socket is closed or
// a reply finds nobody.
[[noreturn]] void ServeAll(CheckHelper::ServiceFactory factory) {
  // The factory runs after BecomeHelper has closed the inherited descriptors, so whatever it opens
  // stays open.
  const std::unique_ptr<HelperService> files = factory();
  std::vector<char> buffer(kLongestRequest);
  uint32_t waits = 0;
  for (;;) {
    const ssize_t n = ::recv(kHelperSocket, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 means the run closed its end. _exit leaves without running the exit handlers
    // or flushing the stdio buffers copied from the run by the fork.
    if (n < static_cast<ssize_t>(sizeof(Request))) ::_exit(0);
    Request request;
    std::memcpy(&request, buffer.data(), sizeof request);
    const ByteString payload(buffer.data() + sizeof request,
                             static_cast<size_t>(n) - sizeof request);
    // Only a difference matters, not its size: three waits between two calls give one NewWait. A
    // helper forked when the run's count is already 3 starts at 0 and so gets one NewWait before
    // its first request.
    if (request.waits != waits) {
      waits = request.waits;
      files->NewWait();
    }
    if (!SendAll(kHelperSocket, Serve(*files, request, payload))) ::_exit(0);
  }
}

}  // namespace

RunningBudget::RunningBudget(std::chrono::milliseconds total)
    : total_(total), last_(Clock::now()) {}

std::chrono::milliseconds RunningBudget::Left() {
  const Clock::time_point now = Clock::now();
  // A gap far longer than any wait asked for is time in which the process
  // did not run: it counts as one slice.
  const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_);
  // At most 400 ms is added per call. With a total of 1000 ms, a gap of 200 ms and then one of 5 s
  // count as 600 ms, which leaves 400 ms.
  counted_ += std::min(gap, 2 * kSlice);
  last_ = now;
  return counted_ >= total_ ? std::chrono::milliseconds(0) : total_ - counted_;
}

// Returns 0 only when the budget is spent, which Exchange relies on to end its loops.
int RunningBudget::NextWaitMs() {
  return static_cast<int>(std::min(Left(), kSlice).count());
}

CheckHelper::CheckHelper(std::chrono::milliseconds timeout, ServiceFactory factory)
    : timeout_(timeout), factory_(factory) {}

// An idle helper sees the close as the end of its requests; one still inside a call finds out when
// its reply cannot be sent.
CheckHelper::~CheckHelper() {
  if (socket_ >= 0) ::close(socket_);
  if (abandoned_socket_ >= 0) ::close(abandoned_socket_);
}

bool CheckHelper::TryStart() { return socket_ >= 0 || Start(); }

bool CheckHelper::Start() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
  // The middle process ends at once and is reaped below, so the helper is left to the system and
  // never becomes a zombie of the run. The exit status of the middle process reports whether the
  // second fork worked.
  const pid_t middle = ::fork();
  if (middle < 0) {
    ::close(pair[0]);
    ::close(pair[1]);
    return false;
  }
  if (middle == 0) {
    const pid_t helper = ::fork();
    if (helper == 0) {
      BecomeHelper(pair[1]);
      ServeAll(factory_);
    }
    ::_exit(helper < 0 ? 1 : 0);
  }
  ::close(pair[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ::close(pair[0]);
    return false;
  }
  socket_ = pair[0];
  // The first helper gets number 1, so a default RemoteHandle, with helper 0, matches none.
  ++generation_;
  return true;
}

// After a time-out the socket is kept for TakeAbandoned, and an older one not yet taken is closed,
// so at most one is held. In both cases the next call by name starts a new helper.
void CheckHelper::Drop(bool timed_out) {
  if (timed_out) {
    if (abandoned_socket_ >= 0) ::close(abandoned_socket_);
    abandoned_socket_ = socket_;
  } else if (socket_ >= 0) {
    ::close(socket_);
  }
  socket_ = -1;
  ++abandoned_;
}

int CheckHelper::TakeAbandoned() {
  const int socket = abandoned_socket_;
  abandoned_socket_ = -1;
  return socket;
}

CheckHelper::Answer CheckHelper::Exchange(std::string request, bool by_name,
                                          std::chrono::milliseconds extra, uint64_t helper) {
  Answer answer;
  // One budget covers starting the helper, waiting for the answer and the second try; a retry gets
  // no fresh time.
  RunningBudget budget(timeout_ + extra);
  int tries = by_name ? 2 : 1;
  for (;;) {
    // A call on a held file never starts a helper, since a new one would not have the file open.
    if (!by_name && (socket_ < 0 || helper != generation_)) {
      answer.outcome = Outcome::kHelperGone;
      return answer;
    }
    // No helper: tried again until the time is up.
    while (socket_ < 0 && !Start()) {
      const int wait = std::min(budget.NextWaitMs(), 20);
      if (wait <= 0) return answer;  // kUnavailable
      ::poll(nullptr, 0, wait);
    }
    // Every request tells how often the run has waited so far.
    std::memcpy(request.data() + offsetof(Request, waits), &waits_, sizeof waits_);
    bool gone = !SendAll(socket_, request);
    if (!gone) {
      bool ready = false;
      for (;;) {
        pollfd socket{socket_, POLLIN, 0};
        const int wait = budget.NextWaitMs();
        const int n = ::poll(&socket, 1, wait);
        if (n > 0) {
          ready = true;
          break;
        }
        if (n < 0 && errno != EINTR) break;
        // A poll that ran out is final only if it was asked to wait 0 ms. A budget of 500 ms thus
        // gives waits of about 200, 200, 100 and 0; an interrupted poll simply goes round again.
        if (n == 0 && wait == 0) break;
      }
      if (!ready) {
        // Time is up; an answer that came meanwhile is taken all the same.
        pollfd socket{socket_, POLLIN, 0};
        if (::poll(&socket, 1, 0) <= 0) {
          Drop(true);
          answer.outcome = Outcome::kTimedOut;
          return answer;
        }
      }
      reply_.resize(sizeof(Reply) + 65536);
      ssize_t n;
      do {
        n = ::recv(socket_, reply_.data(), reply_.size(), 0);
      } while (n < 0 && errno == EINTR);
      // A hang-up also makes poll report the socket ready, so a helper that died shows here as 0
      // or an error, not as a time-out.
      if (n >= static_cast<ssize_t>(sizeof(Reply))) {
        Reply header;
        std::memcpy(&header, reply_.data(), sizeof header);
        answer.outcome = Outcome::kAnswered;
        answer.code = static_cast<DosError>(header.code);
        answer.extended = static_cast<DosError>(header.extended);
        answer.value = header.value;
        answer.data.assign(reply_.data() + sizeof header, static_cast<size_t>(n) - sizeof header);
        return answer;
      }
      gone = true;
    }
    // Ended without answering: replaced, and a call by name is tried again.
    Drop(false);
    // A call by name starts with 2 tries, so the first loss goes round to start a new helper and
    // the second gives kHelperGone. A call on a held file has 1 and ends here at once.
    if (--tries == 0) {
      answer.outcome = Outcome::kHelperGone;
      return answer;
    }
  }
}

namespace {

std::string RequestFor(const Request& request, const char* payload = nullptr, size_t length = 0) {
  return Message(&request, sizeof request, payload, length);
}

// Answers as DOS would for a bad path, without a round trip. A name of exactly 40000 bytes is
// still sent.
CheckHelper::Answer NameTooLong() {
  CheckHelper::Answer answer;
  answer.outcome = CheckHelper::Outcome::kAnswered;
  answer.code = answer.extended = DosError::kPathNotFound;
  return answer;
}

}  // namespace

CheckHelper::Answer CheckHelper::Check(const ByteString& name, uint8_t mode) {
  if (name.size() > kLongestName) return NameTooLong();
  const Request request{kCheck, mode, 0, 0, 0, 0, 0, 0};
  return Exchange(RequestFor(request, name.data(), name.size()), true,
                  std::chrono::milliseconds(0), 0);
}

CheckHelper::Answer CheckHelper::Open(const ByteString& name, uint8_t mode,
                                      std::chrono::milliseconds extra, RemoteHandle* handle) {
  if (name.size() > kLongestName) return NameTooLong();
  const Request request{kOpen, mode, 0, 0, 0, 0, 0, 0};
  Answer answer = Exchange(RequestFor(request, name.data(), name.size()), true, extra, 0);
  // The generation is read after the exchange, which may have replaced the helper. On failure
  // *handle stays as it was.
  if (answer.outcome == Outcome::kAnswered && answer.code == DosError::kNone) {
    *handle = RemoteHandle{generation_, static_cast<uint16_t>(answer.value)};
  }
  return answer;
}

CheckHelper::Answer CheckHelper::CreateNew(const ByteString& name, uint16_t attributes,
                                           std::chrono::milliseconds extra,
                                           RemoteHandle* handle) {
  if (name.size() > kLongestName) return NameTooLong();
  // The attributes travel in the count field, where Serve picks them up for this operation.
  const Request request{kCreateNew, 0, 0, 0, 0, attributes, 0, 0};
  Answer answer = Exchange(RequestFor(request, name.data(), name.size()), true, extra, 0);
  if (answer.outcome == Outcome::kAnswered && answer.code == DosError::kNone) {
    *handle = RemoteHandle{generation_, static_cast<uint16_t>(answer.value)};
  }
  return answer;
}

CheckHelper::Answer CheckHelper::Read(const RemoteHandle& handle, uint16_t count) {
  const Request request{kRead, 0, 0, 0, handle.handle, count, 0, 0};
  return Exchange(RequestFor(request), false, std::chrono::milliseconds(0), handle.helper);
}

CheckHelper::Answer CheckHelper::Write(const RemoteHandle& handle, const uint8_t* buffer,
                                       uint16_t count) {
  // Serve takes the length from the payload, not from count; both are the same here.
  const Request request{kWrite, 0, 0, 0, handle.handle, count, 0, 0};
  return Exchange(RequestFor(request, reinterpret_cast<const char*>(buffer), count), false,
                  std::chrono::milliseconds(0), handle.helper);
}

CheckHelper::Answer CheckHelper::Seek(const RemoteHandle& handle, SeekOrigin origin,
                                      int32_t offset) {
  const Request request{kSeek, 0, static_cast<uint8_t>(origin), 0, handle.handle, 0, offset, 0};
  return Exchange(RequestFor(request), false, std::chrono::milliseconds(0), handle.helper);
}

// If the helper that held the file is gone, nothing is sent and the outcome is kHelperGone.
CheckHelper::Answer CheckHelper::Close(const RemoteHandle& handle) {
  const Request request{kClose, 0, 0, 0, handle.handle, 0, 0, 0};
  return Exchange(RequestFor(request), false, std::chrono::milliseconds(0), handle.helper);
}

}  // namespace datwatch
