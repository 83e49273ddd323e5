/*
 * Carries out file calls in a forked helper process, so that one that hangs costs the run a
 * bounded wait. The run's side packs a request, sends it over a packet socket and awaits the reply
 * within a time budget; the helper's loop unpacks it, performs it through a guarded PosixFiles and
 * answers. A shared memory page names the server the helper is working on, which can still be read
 * when no reply comes. A helper that times out or ends is dropped, and the next call by name
 * starts another. Open handles carry the number of the helper that gave them and are refused once
 * it is replaced.
 */
#include "platform/posix/share/helper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/pc/forwarding_files.h"
#include "platform/posix/share/guard.h"

namespace datwatch {
namespace {

// The helper's descriptor of its socket.
constexpr int kHelperSocket = 3;

// The real service: a PosixFiles walking through a StepGuard.
class PosixService : public FilesForwarder<HelperService> {
 public:
  // The base receives a reference to files_ before that member is built, so its constructor may
  // keep the reference but must not call through it.
  PosixService()
      : FilesForwarder<HelperService>(files_),
        guard_(PosixSystemCalls::Host(),
               [this](int id, const std::string& server) {
                 // The sink is looked up at the time of the notice, so the one from the latest
                 // NewCall is used; before the first call it is empty and the notice is dropped.
                 if (notices_) notices_(id, server);
               }),
        files_(Options(&guard_)) {}
  // Readings outlive a single call (keep_readings) and are let go here, when the run's count of
  // waits has changed.
  void NewWait() override { files_.ForgetReadings(); }
  void NewCall(const std::set<std::string>& dead, const NoticeSink& notices) override {
    guard_.NewCall(dead);
    notices_ = notices;
    stopped_ = false;
  }
  // The answer is latched: once EHOSTDOWN was taken, later questions in the same call still say
  // true without taking another refusal. NewCall clears it.
  bool StoppedAtDeadServer() override {
    stopped_ = stopped_ || files_.TakeRefusal() == EHOSTDOWN;
    return stopped_;
  }
  // Only names the mount. The verdict on its server is not passed on, so a call on an open file
  // goes ahead even on a server counted dead.
  void NoticeHandle(uint16_t handle) override { guard_.EnterHandle(files_.DescriptorOf(handle)); }

 private:
  // Static because it runs while files_ is still being built. The options hold a pointer to the
  // guard, not a copy.
  static PosixFilesOptions Options(OpenGuard* guard) {
    PosixFilesOptions options;
    options.keep_readings = true;
    options.walk_first = true;
    options.guard = guard;
    return options;
  }
  // Must stay declared before files_: members are built in this order and destroyed in reverse, so
  // the guard exists for as long as the files that point to it.
  StepGuard guard_;
  PosixFiles files_;
  NoticeSink notices_;
  bool stopped_ = false;
};

// The helper's start: default signal actions but for the terminal's stops,
// nothing blocked, and of all the descriptors it inherited only its
// socket, as descriptor 3, with its standard streams on /dev/null.
void BecomeHelper(int socket) {
  // A fork without exec keeps the run's signal handlers, which would act here on a copy of the
  // run's state.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    // The kernel lets nobody change the action of these two.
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
  // The signal mask is inherited across fork too, so signals the run had blocked would stay
  // blocked here.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The socket moves first, before the steps below overwrite 0 to 2 and close everything from 4
  // up. With the socket at 7, 3 becomes its copy and 7 is closed later. dup2 onto the same number
  // would change nothing, so there the close-on-exec flag is cleared by hand.
  if (socket != kHelperSocket) {
    if (::dup2(socket, kHelperSocket) < 0) ::_exit(1);
  } else {
    ::fcntl(kHelperSocket, F_SETFD, 0);
  }
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) ::_exit(1);
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
  // This also closes the run's end of the socket pair. Were it left open, the helper would hold
  // its own peer and never see the run go away. Where close_range fails, the numbers are closed
  // one by one up to the limit, or to 1024 if none is known.
  if (::close_range(kHelperSocket + 1, ~0U, 0) != 0) {
    const long limit = ::sysconf(_SC_OPEN_MAX);
    for (long fd = kHelperSocket + 1; fd < (limit > 0 ? limit : 1024); ++fd) {
      ::close(static_cast<int>(fd));
    }
  }
}

// Carries out one request on the helper's files; the reply's packet.
std::string Serve(HelperService& files, const Request& request, const ByteString& payload) {
  Reply reply{};
  reply.kind = Kind::kReply;
  // A failure of a call that closed its file: answered as it is.
  const auto failed = [&reply](DosError code, DosError extended) {
    // Returns at once, past the dead server check at the end, with an extended error that was read
    // before the file was closed.
    reply.code = static_cast<uint16_t>(code);
    reply.extended = static_cast<uint16_t>(extended);
    return Packet(reply);
  };
  ByteString data;
  DosError code = DosError::kNone;
  const bool on_handle = request.kind == Kind::kRead || request.kind == Kind::kWrite ||
                         request.kind == Kind::kSeek || request.kind == Kind::kClose ||
                         request.kind == Kind::kWriteAndClose;
  // Told before the operation starts, so that if it hangs the shared page already names the
  // server.
  if (on_handle) files.NoticeHandle(request.handle);
  switch (request.kind) {
    case Kind::kOpen:
    case Kind::kOpenWithTail: {
      uint16_t handle = 0;
      code = files.Open(payload, request.mode, handle);
      reply.value = handle;
      // A plain open ends here, and so does a failed one; the rest reads the tail.
      if (code != DosError::kNone || request.kind != Kind::kOpenWithTail) break;
      uint32_t size = 0;
      code = files.Seek(handle, SeekOrigin::kEnd, 0, size);
      // Seeking to the end gave the size. With a count of 4096, a file of 70000 bytes is read from
      // 65904 on, and one of 100 bytes from its start. The count is 16 bits wide, so the smaller
      // of the two fits the cast.
      const uint16_t scan = static_cast<uint16_t>(std::min<uint32_t>(size, request.count));
      uint32_t at = 0;
      if (code == DosError::kNone && scan > 0) {
        code = files.Seek(handle, SeekOrigin::kEnd, -static_cast<int32_t>(scan), at);
      }
      data.resize(scan);
      uint16_t held = 0;
      // A read may give fewer bytes than asked, so it is repeated until the tail is whole.
      while (code == DosError::kNone && held < scan) {
        uint16_t read = 0;
        code = files.Read(handle, reinterpret_cast<uint8_t*>(data.data()) + held,
                          static_cast<uint16_t>(scan - held), read);
        // Nothing read means the end came sooner than the size promised; without this the loop
        // would not finish.
        if (read == 0) break;
        held = static_cast<uint16_t>(held + read);
      }
      data.resize(held);
      reply.size = size;
      // A failure after the open must not leave a file open whose handle the caller will not take.
      // The extended error is fetched first, so that Close cannot replace it.
      if (code != DosError::kNone) {
        const DosError extended = files.ExtendedError();
        files.Close(handle);
        return failed(code, extended);
      }
      break;
    }
    case Kind::kCreateNew: {
      uint16_t handle = 0;
      code = files.CreateNew(payload, request.count, handle);
      reply.value = handle;
      break;
    }
    case Kind::kRead: {
      data.resize(request.count);
      uint16_t read = 0;
      code = files.Read(request.handle, reinterpret_cast<uint8_t*>(data.data()), request.count,
                        read);
      // A failed read sends no data, whatever the buffer holds.
      data.resize(code == DosError::kNone ? read : 0);
      break;
    }
    case Kind::kWrite: {
      uint16_t written = 0;
      code = files.Write(request.handle, reinterpret_cast<const uint8_t*>(payload.data()),
                         static_cast<uint16_t>(payload.size()), written);
      reply.value = written;
      break;
    }
    case Kind::kSeek: {
      uint32_t position = 0;
      code = files.Seek(request.handle, static_cast<SeekOrigin>(request.origin),
                        static_cast<int32_t>(request.offset), position);
      reply.value = position;
      break;
    }
    case Kind::kWriteAndClose: {
      uint32_t position = 0;
      // The offset counts from the end of the file, so -10 on a file of 100 bytes writes from 90,
      // and 0 appends.
      code = files.Seek(request.handle, SeekOrigin::kEnd, static_cast<int32_t>(request.offset),
                        position);
      uint16_t written = 0;
      // Without payload Write is not called at all; the request is then a seek and a close.
      if (code == DosError::kNone && !payload.empty()) {
        code = files.Write(request.handle, reinterpret_cast<const uint8_t*>(payload.data()),
                           static_cast<uint16_t>(payload.size()), written);
      }
      reply.value = written;
      // The file is closed whether or not the write succeeded. The earlier error wins; the result
      // of Close is reported only when all before it went well.
      const DosError extended = code == DosError::kNone ? DosError::kNone : files.ExtendedError();
      const DosError close = files.Close(request.handle);
      if (code != DosError::kNone) return failed(code, extended);
      code = close;
      break;
    }
    case Kind::kClose:
      code = files.Close(request.handle);
      break;
    default:
      code = DosError::kInvalidFunction;
      break;
  }
  // Asked after the operation, since a refusal arises while it runs. It overrides whatever code
  // the operation gave, and the extended error then becomes kNotReady as well.
  if (files.StoppedAtDeadServer()) code = DosError::kNotReady;
  reply.code = static_cast<uint16_t>(code);
  reply.extended = static_cast<uint16_t>(
      code == DosError::kNone ? DosError::kNone
                              : (code == DosError::kNotReady ? code : files.ExtendedError()));
  return Packet(reply, data.data(), data.size());
}

// Splits at newlines; empty entries are dropped and a last one without a newline counts, so
// "a\n\nb" gives a and b. The text is not terminated, hence the length.
std::set<std::string> DeadFrom(const char* text, size_t length) {
  std::set<std::string> dead;
  std::string current;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == '\n') {
      if (!current.empty()) dead.insert(current);
      current.clear();
    } else {
      current += text[i];
    }
  }
  if (!current.empty()) dead.insert(current);
  return dead;
}

// The helper's loop: one reply per request (none for a close that asks
// none), until the socket is closed or a reply finds nobody.
[[noreturn]] void ServeAll(ShareHelper::ServiceFactory factory, Where* where) {
  const PosixSystemCalls& sys = PosixSystemCalls::Host();
  const std::unique_ptr<HelperService> files = factory();
  std::vector<char> packet;
  uint32_t waits = 0;
  const HelperService::NoticeSink notices = [where](int, const std::string& server) {
    where->Tell(server);
  };
  for (;;) {
    // Anything but a request is the run's end.
    if (!ReceiveAny(sys, kHelperSocket, packet) || packet.size() < sizeof(Request)) ::_exit(0);
    Request request;
    std::memcpy(&request, packet.data(), sizeof request);
    // The subtraction cannot wrap, as the packet was found to hold at least a Request. Past this
    // check, the payload and the rest both lie within the packet.
    if (request.name_length > packet.size() - sizeof request) ::_exit(0);
    const char* tail = packet.data() + sizeof request;
    const ByteString payload(tail, request.name_length);
    const size_t rest = packet.size() - sizeof request - request.name_length;
    // The count is compared for change, not order: requests of the same wait share readings, and
    // the first of another wait drops them.
    if (request.waits != waits) {
      waits = request.waits;
      files->NewWait();
    }
    // The dead servers are whatever follows the payload, and replace those of the previous call.
    // Requests on a handle carry none, so their set is empty.
    files->NewCall(DeadFrom(tail + request.name_length, rest), notices);
    const std::string reply = Serve(*files, request, payload);
    // Nobody waits for this one; a reply would be taken for the answer to the next request.
    if ((request.flags & kNoReply) != 0) continue;
    if (!Send(sys, kHelperSocket, reply)) ::_exit(0);
  }
}

// The dead servers as a request carries them, as many as its room holds.
std::string DeadText(const std::set<std::string>& dead) {
  std::string text;
  for (const std::string& server : dead) {
    // A name that does not fit is passed over, not the end of the list: with 10 bytes left, one of
    // 12 letters is skipped but one of 9 and its newline still goes in. The helper does not refuse
    // a server left out here.
    if (text.size() + server.size() + 1 > kDeadServersRoom) continue;
    text += server + "\n";
  }
  return text;
}

}  // namespace

std::unique_ptr<HelperService> MakePosixService() { return std::make_unique<PosixService>(); }

ShareHelper::ShareHelper(std::chrono::milliseconds timeout, ServiceFactory factory,
                         const PosixSystemCalls& sys)
    : timeout_(timeout), factory_(factory), sys_(sys) {}

// Closing the socket is what ends the helper: its next receive fails and it exits. One stuck in a
// file call does so once that call returns. Unmapping the page here leaves the helper's own
// mapping intact.
ShareHelper::~ShareHelper() {
  if (where_ != nullptr) ::munmap(where_, sizeof(Where));
  if (socket_ >= 0) sys_.close(socket_);
  if (abandoned_socket_ >= 0) sys_.close(abandoned_socket_);
}

// Forks twice, so that the helper is no child of the run: the middle process exits at once and is
// reaped here, and the helper is left to the system to reap. On failure all that was taken is
// released and false returned.
bool ShareHelper::Start() {
  int pair[2];
  if (sys_.socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
  // The page where the helper names the server it works on.
  void* page = ::mmap(nullptr, sizeof(Where), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                      -1, 0);
  if (page == MAP_FAILED) {
    sys_.close(pair[0]);
    sys_.close(pair[1]);
    return false;
  }
  // Built before the fork, so both processes see the same page.
  auto* where = new (page) Where{};
  const pid_t middle = sys_.fork();
  if (middle < 0) {
    ::munmap(page, sizeof(Where));
    sys_.close(pair[0]);
    sys_.close(pair[1]);
    return false;
  }
  if (middle == 0) {
    // The middle process leaves by _exit, which neither runs the run's exit handlers nor flushes
    // its buffered output a second time. Its status tells whether the second fork worked.
    const pid_t helper = ::fork();
    if (helper == 0) {
      BecomeHelper(pair[1]);
      ServeAll(factory_, where);
    }
    ::_exit(helper < 0 ? 1 : 0);
  }
  // Were the run to keep this end, the helper's death would not show as a closed peer.
  sys_.close(pair[1]);
  int status = 0;
  while (sys_.waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ::munmap(page, sizeof(Where));
    sys_.close(pair[0]);
    return false;
  }
  socket_ = pair[0];
  where_ = where;
  // From here on, handles given by an earlier helper no longer match.
  ++generation_;
  return true;
}

// After a timeout the helper may still be at work, so its socket is set aside instead of closed,
// for TakeAbandoned to hand out. Only one is kept; an older one is closed. With socket_ at -1,
// calls on handles fail until a call by name starts a helper.
void ShareHelper::Drop(bool timed_out) {
  if (where_ != nullptr) ::munmap(where_, sizeof(Where));
  where_ = nullptr;
  if (timed_out) {
    if (abandoned_socket_ >= 0) sys_.close(abandoned_socket_);
    abandoned_socket_ = socket_;
  } else if (socket_ >= 0) {
    sys_.close(socket_);
  }
  socket_ = -1;
}

// The caller now owns the socket and must close it; -1 when there is none, as on a second call in
// a row.
int ShareHelper::TakeAbandoned() {
  const int socket = abandoned_socket_;
  abandoned_socket_ = -1;
  return socket;
}

ShareHelper::Answer ShareHelper::Exchange(Request request, const std::string& tail, bool by_name,
                                          std::chrono::milliseconds extra, uint64_t helper) {
  Answer answer;
  // One budget covers starting a helper, both tries and the waits between, so a second try does
  // not lengthen the call.
  RunningBudget budget(timeout_ + extra);
  // A call on a handle gets one try, since a new helper would not have the file open.
  int tries = by_name ? 2 : 1;
  for (;;) {
    CallState state = CallState::kIdle;
    if (!by_name && (socket_ < 0 || helper != generation_)) return answer;  // kGone
    // No helper: tried again until the time is up.
    while (socket_ < 0 && !Start()) {
      // Pauses at most 20 ms between attempts, less when the budget gives less. poll without
      // descriptors serves as a sleep, and a signal cutting it short merely brings the next
      // attempt forward.
      const int wait = std::min(budget.NextWaitMs(), 20);
      if (wait <= 0) return answer;  // kGone: none could be started
      sys_.poll(nullptr, 0, wait);
    }
    request.waits = waits_;
    state = Send(sys_, socket_, Packet(request, tail.data(), tail.size()))
                ? Next(state, CallEvent::kSent)
                : Next(state, CallEvent::kPeerGone);
    while (state == CallState::kAwaiting) {
      switch (Await(sys_, socket_, budget)) {
        case Awaited::kTimedOut:
          state = Next(state, CallEvent::kTimeUp);
          break;
        case Awaited::kGone:
          state = Next(state, CallEvent::kPeerGone);
          break;
        case Awaited::kReady: {
          // A packet that does not pass as a reply counts as the helper's end; its answers can no
          // longer be matched to requests.
          if (!Receive(sys_, socket_, Kind::kReply, packet_)) {
            state = Next(state, CallEvent::kPeerGone);
            break;
          }
          Reply reply;
          std::memcpy(&reply, packet_.data(), sizeof reply);
          answer.code = static_cast<DosError>(reply.code);
          answer.extended = static_cast<DosError>(reply.extended);
          answer.value = reply.value;
          answer.size = reply.size;
          answer.data.assign(packet_.data() + sizeof reply, packet_.size() - sizeof reply);
          state = Next(state, CallEvent::kReplied);
          break;
        }
      }
    }
    answer.state = state;
    // Read before Drop unmaps the page, and after the wait, so on a timeout it names the server
    // the helper last told of.
    if (where_ != nullptr) answer.server = where_->Read();
    if (state == CallState::kAnswered) return answer;
    if (state == CallState::kTimedOut) {
      Drop(true);
      return answer;
    }
    // Ended without answering: replaced, and a call by name is tried again.
    Drop(false);
    // A call by name goes round once more with a new helper (2 to 1), then gives up; one on a
    // handle gives up here the first time.
    if (--tries == 0) {
      answer.state = CallState::kGone;
      return answer;
    }
  }
}

ShareHelper::Answer ShareHelper::ByName(Kind kind, const ByteString& name, uint8_t mode,
                                        uint16_t count, std::chrono::milliseconds extra,
                                        const std::set<std::string>& dead,
                                        RemoteHandle* handle) {
  // Refused without asking the helper, but marked as answered, so the caller sees an ordinary path
  // error and not a lost helper.
  if (name.size() > kLongestName) {
    Answer answer;
    answer.state = CallState::kAnswered;
    answer.code = answer.extended = DosError::kPathNotFound;
    return answer;
  }
  Request request{};
  request.kind = kind;
  request.mode = mode;
  request.count = count;
  request.name_length = static_cast<uint32_t>(name.size());
  // Nothing separates the name from the dead servers; name_length alone marks where the name ends.
  Answer answer = Exchange(request, name + DeadText(dead), true, extra, 0);
  // The generation is read after the exchange, which may itself have started a new helper. On
  // failure the caller's handle is left as it was.
  if (answer.succeeded()) {
    *handle = RemoteHandle{generation_, static_cast<uint16_t>(answer.value)};
  }
  return answer;
}

ShareHelper::Answer ShareHelper::Open(const ByteString& name, uint8_t mode,
                                      std::chrono::milliseconds extra,
                                      const std::set<std::string>& dead, RemoteHandle* handle) {
  return ByName(Kind::kOpen, name, mode, 0, extra, dead, handle);
}

ShareHelper::Answer ShareHelper::CreateNew(const ByteString& name, uint16_t attributes,
                                           std::chrono::milliseconds extra,
                                           const std::set<std::string>& dead,
                                           RemoteHandle* handle) {
  // The count field carries the attributes here, and Serve hands it to CreateNew as such.
  return ByName(Kind::kCreateNew, name, 0, attributes, extra, dead, handle);
}

ShareHelper::Answer ShareHelper::OpenWithTail(const ByteString& name, uint8_t mode,
                                              uint16_t tail, std::chrono::milliseconds extra,
                                              const std::set<std::string>& dead,
                                              RemoteHandle* handle) {
  return ByName(Kind::kOpenWithTail, name, mode, tail, extra, dead, handle);
}

ShareHelper::Answer ShareHelper::Read(const RemoteHandle& handle, uint16_t count) {
  Request request{};
  request.kind = Kind::kRead;
  request.handle = handle.handle;
  request.count = count;
  return Exchange(request, "", false, std::chrono::milliseconds(0), handle.helper);
}

ShareHelper::Answer ShareHelper::Write(const RemoteHandle& handle, const uint8_t* buffer,
                                       uint16_t count) {
  Request request{};
  request.kind = Kind::kWrite;
  request.handle = handle.handle;
  // For a write, name_length gives the number of data bytes, so that the helper takes them as
  // payload and not as dead servers.
  request.name_length = count;
  return Exchange(request, std::string(reinterpret_cast<const char*>(buffer), count), false,
                  std::chrono::milliseconds(0), handle.helper);
}

ShareHelper::Answer ShareHelper::Seek(const RemoteHandle& handle, SeekOrigin origin,
                                      int32_t offset) {
  Request request{};
  request.kind = Kind::kSeek;
  request.handle = handle.handle;
  request.origin = static_cast<uint8_t>(origin);
  request.offset = offset;
  return Exchange(request, "", false, std::chrono::milliseconds(0), handle.helper);
}

ShareHelper::Answer ShareHelper::Close(const RemoteHandle& handle) {
  Request request{};
  request.kind = Kind::kClose;
  request.handle = handle.handle;
  return Exchange(request, "", false, std::chrono::milliseconds(0), handle.helper);
}

// Sends and returns without waiting. A handle of an earlier helper needs no request, and a failed
// send is left for the next exchange to discover.
void ShareHelper::CloseUnanswered(const RemoteHandle& handle) {
  if (socket_ < 0 || handle.helper != generation_) return;
  Request request{};
  request.kind = Kind::kClose;
  request.flags = kNoReply;
  request.handle = handle.handle;
  // Set by hand because this request does not pass through Exchange, which fills it in for the
  // others.
  request.waits = waits_;
  Send(sys_, socket_, Packet(request));
}

ShareHelper::Answer ShareHelper::WriteAndClose(const RemoteHandle& handle, int64_t back,
                                               const ByteString& bytes) {
  Request request{};
  request.kind = Kind::kWriteAndClose;
  request.handle = handle.handle;
  request.offset = back;
  request.name_length = static_cast<uint32_t>(bytes.size());
  return Exchange(request, bytes, false, std::chrono::milliseconds(0), handle.helper);
}

}  // namespace datwatch
