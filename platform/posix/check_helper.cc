#include "platform/posix/check_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace datwatch {
namespace {

using Clock = std::chrono::steady_clock;

// The helper's descriptor of its socket.
constexpr int kHelperSocket = 3;

enum Operation : uint8_t { kCheck = 'C', kHand = 'H' };

struct Request {
  uint8_t operation;
  uint8_t mode;
};  // followed by the name

struct Reply {
  uint16_t code;
  uint16_t extended;
  uint16_t regular;
};  // with the descriptor as SCM_RIGHTS, for a handed-over file

// The longest name a request carries: the longest list entry and the file
// name appended to it, with room to spare.
constexpr size_t kLongestName = 40000;

bool SendReply(int socket, const Reply& reply, int fd) {
  iovec io{const_cast<Reply*>(&reply), sizeof reply};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }
  for (;;) {
    const ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(sizeof reply);
  }
}

// The helper's start: default signal actions, nothing blocked, and of all
// the descriptors it inherited only its socket, as descriptor 3, with its
// standard streams on /dev/null.
void BecomeHelper(int socket) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
    ::sigaction(signal_number, &default_action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (socket != kHelperSocket) {
    if (::dup2(socket, kHelperSocket) < 0) ::_exit(1);
  } else {
    ::fcntl(kHelperSocket, F_SETFD, 0);
  }
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) ::_exit(1);
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
  if (::close_range(kHelperSocket + 1, ~0U, 0) != 0) {
    const long limit = ::sysconf(_SC_OPEN_MAX);
    for (long fd = kHelperSocket + 1; fd < (limit > 0 ? limit : 1024); ++fd) {
      ::close(static_cast<int>(fd));
    }
  }
}

// The helper's loop: one reply per request, until the socket is closed or
// a reply finds nobody.
[[noreturn]] void Serve(CheckHelper::ServiceFactory factory) {
  const std::unique_ptr<CheckService> service = factory();
  std::vector<char> buffer(sizeof(Request) + kLongestName);
  for (;;) {
    const ssize_t n = ::recv(kHelperSocket, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < static_cast<ssize_t>(sizeof(Request))) ::_exit(0);
    Request request;
    std::memcpy(&request, buffer.data(), sizeof request);
    const ByteString name(buffer.data() + sizeof request, static_cast<size_t>(n) - sizeof request);
    Reply reply{};
    int fd = -1;
    uint16_t handle = 0;
    DosError code = service->Open(name, request.mode, handle);
    DosError extended = code == DosError::kNone ? DosError::kNone : service->ExtendedError();
    if (code == DosError::kNone) {
      bool regular = false;
      if (request.operation == kHand) {
        fd = service->Descriptor(handle, &regular);
        reply.regular = regular ? 1 : 0;
      } else {
        code = service->Close(handle);
        extended = code == DosError::kNone ? DosError::kNone : service->ExtendedError();
      }
    }
    reply.code = static_cast<uint16_t>(code);
    reply.extended = static_cast<uint16_t>(extended);
    const bool sent = SendReply(kHelperSocket, reply, fd);
    // Handed over or not, this process's descriptor of it goes.
    if (fd >= 0) service->Close(handle);
    if (!sent) ::_exit(0);
  }
}

}  // namespace

CheckHelper::CheckHelper(std::chrono::milliseconds timeout, ServiceFactory factory)
    : timeout_(timeout), factory_(factory) {}

CheckHelper::~CheckHelper() {
  if (socket_ >= 0) ::close(socket_);
}

bool CheckHelper::Start() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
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
      Serve(factory_);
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
  return true;
}

void CheckHelper::Abandon() {
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
  ++abandoned_;
}

CheckHelper::Answer CheckHelper::Exchange(uint8_t operation, uint8_t mode,
                                          const ByteString& name) {
  Answer answer;
  if (name.size() > kLongestName) {
    answer.outcome = Outcome::kAnswered;
    answer.code = answer.extended = DosError::kPathNotFound;
    return answer;
  }
  if (socket_ < 0 && !Start()) return answer;  // kUnavailable
  std::string message(sizeof(Request), '\0');
  const Request request{operation, mode};
  std::memcpy(message.data(), &request, sizeof request);
  message += name;
  ssize_t sent;
  do {
    sent = ::send(socket_, message.data(), message.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(message.size())) {
    Abandon();
    answer.outcome = Outcome::kHelperGone;
    return answer;
  }

  const Clock::time_point deadline = Clock::now() + timeout_;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      Abandon();
      answer.outcome = Outcome::kTimedOut;
      return answer;
    }
    pollfd ready{socket_, POLLIN, 0};
    const int n = ::poll(&ready, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) break;
    if (n < 0) {
      Abandon();
      answer.outcome = Outcome::kHelperGone;
      return answer;
    }
  }

  Reply reply{};
  iovec io{&reply, sizeof reply};
  msghdr received{};
  received.msg_iov = &io;
  received.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  received.msg_control = control;
  received.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(socket_, &received, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  for (cmsghdr* header = CMSG_FIRSTHDR(&received); header != nullptr;
       header = CMSG_NXTHDR(&received, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
      std::memcpy(&answer.fd, CMSG_DATA(header), sizeof answer.fd);
    }
  }
  if (n != static_cast<ssize_t>(sizeof reply)) {
    if (answer.fd >= 0) ::close(answer.fd);
    answer.fd = -1;
    Abandon();
    answer.outcome = Outcome::kHelperGone;
    return answer;
  }
  answer.outcome = Outcome::kAnswered;
  answer.code = static_cast<DosError>(reply.code);
  answer.extended = static_cast<DosError>(reply.extended);
  answer.regular = reply.regular != 0;
  return answer;
}

CheckHelper::Answer CheckHelper::Check(const ByteString& name, uint8_t mode) {
  return Exchange(kCheck, mode, name);
}

CheckHelper::Answer CheckHelper::OpenAndHand(const ByteString& name, uint8_t mode) {
  return Exchange(kHand, mode, name);
}

}  // namespace datwatch
