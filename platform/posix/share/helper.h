// File calls that run in a helper process, so that a call that a file
// server never answers can be left.
//
// A call on a dead file server can wait in the kernel for minutes or for
// ever, and nothing gets the process out of it: signals wait until the
// server answers, SIGKILL too, and a process does not end while one of its
// threads waits there. So such calls run in a helper process, which serves
// DOS file calls (a HelperService that the factory makes in it) over a
// socket (protocol.h), one round trip per call: opens by name, and the
// reads, writes, seeks and closes of the files it holds open for the run.
// The helper walks every name one step at a time and names each mount's
// server before it works on it (StepGuard), in a page it shares with the
// run (protocol.h), so that a call that does not answer tells which server
// is dead.
//
// Every call has the time-out, counted only while this process runs: time
// in which the run was stopped (Ctrl-Z, SIGSTOP) does not count, and an
// answer that is there when the time is up is taken. When no answer comes in
// time the helper is abandoned: it is left waiting in its call, with the
// files it holds, and ends by itself as soon as the call returns and it
// finds nobody to answer. Its socket goes to whoever asked (TakeAbandoned),
// to learn when that call has returned. A helper that ends without
// answering (killed, crashed) is replaced, and a call by name is tried once
// more in the new one; the files that the gone helper held are lost.
//
// The helper is forked on first use, through an intermediate process that
// ends at once, so it is no child of the run: nothing ever waits for it,
// not even the end of the run. When it cannot be forked (process limit),
// the call tries again until its time-out has run out. At its start the
// helper closes everything it inherited (its standard streams become
// /dev/null), so it keeps nothing of the terminal, the log or any other
// file, and it takes the default action for every signal, so that Ctrl-C,
// SIGTERM or a hang-up end it as soon as its call lets it end, but for the
// terminal's stops (Ctrl-Z), which it ignores: it goes on serving the run,
// which takes the answer when it goes on.
//
// Its system calls (fork, socketpair, poll, sendmsg, recvmsg) go through
// the files' table (PosixSystemCalls), so that a test can fail any of them.
#ifndef DATWATCH_PLATFORM_POSIX_SHARE_HELPER_H_
#define DATWATCH_PLATFORM_POSIX_SHARE_HELPER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/files/posix_files.h"
#include "platform/posix/share/protocol.h"
#include "platform/posix/share/state.h"

namespace datwatch {

// The files a helper serves, and what it is told of the run.
class HelperService : public DosFiles {
 public:
  // Where the service names the mounts it is about to work on.
  using NoticeSink = std::function<void(int mount_id, const std::string& server)>;
  // The run has waited for the user since the call before.
  virtual void NewWait() {}
  // A new call: these servers are never entered; `notices` hears the
  // mounts named meanwhile.
  virtual void NewCall(const std::set<std::string>& /*dead*/, const NoticeSink& /*notices*/) {}
  // Whether the last call stopped before the mount of a dead server.
  virtual bool StoppedAtDeadServer() { return false; }
  // The descriptor of a handle (-1 for none), to name its mount.
  virtual void NoticeHandle(uint16_t /*handle*/) {}
};

// The helper's real service: a PosixFiles that walks every name a step at a
// time through a StepGuard, and keeps its directory readings until the run
// waits for the user.
std::unique_ptr<HelperService> MakePosixService();

class ShareHelper {
 public:
  // Makes the files the helper serves, in the helper process.
  using ServiceFactory = std::unique_ptr<HelperService> (*)();

  struct Answer {
    CallState state = CallState::kGone;  // kAnswered, kTimedOut or kGone
    DosError code = DosError::kNone;
    DosError extended = DosError::kNone;
    uint64_t value = 0;  // the handle, bytes written, or the position
    uint64_t size = 0;   // kOpenWithTail: the file's size (32 bits at most)
    ByteString data;     // the bytes read
    // The server the helper last named (kTimedOut: the dead one; "" none).
    std::string server;
    bool succeeded() const { return state == CallState::kAnswered && code == DosError::kNone; }
  };

  // A file the helper holds open: its handle there, and which helper.
  struct RemoteHandle {
    uint64_t helper = 0;
    uint16_t handle = 0;
  };

  ShareHelper(std::chrono::milliseconds timeout, ServiceFactory factory,
              const PosixSystemCalls& sys = PosixSystemCalls::Host());
  // Lets the helper go: it ends when it finds the socket closed.
  ~ShareHelper();
  ShareHelper(const ShareHelper&) = delete;
  ShareHelper& operator=(const ShareHelper&) = delete;

  // Calls by name; `extra` lengthens the time-out for a call that may wait
  // by itself (the bounded wait for another program's lock). `dead`: the
  // servers the helper must not enter.
  Answer Open(const ByteString& name, uint8_t mode, std::chrono::milliseconds extra,
              const std::set<std::string>& dead, RemoteHandle* handle);
  Answer CreateNew(const ByteString& name, uint16_t attributes, std::chrono::milliseconds extra,
                   const std::set<std::string>& dead, RemoteHandle* handle);
  // Open for reading and writing with the size and up to `tail` bytes of
  // the end.
  Answer OpenWithTail(const ByteString& name, uint8_t mode, uint16_t tail,
                      std::chrono::milliseconds extra, const std::set<std::string>& dead,
                      RemoteHandle* handle);
  // Calls on a file that the helper holds.
  Answer Read(const RemoteHandle& handle, uint16_t count);
  Answer Write(const RemoteHandle& handle, const uint8_t* buffer, uint16_t count);
  Answer Seek(const RemoteHandle& handle, SeekOrigin origin, int32_t offset);
  Answer Close(const RemoteHandle& handle);
  // Close with no reply waited for: the helper closes it before its next
  // call.
  void CloseUnanswered(const RemoteHandle& handle);
  // Seek `back` bytes before the end (0 or less), write in one write, close.
  Answer WriteAndClose(const RemoteHandle& handle, int64_t back, const ByteString& bytes);

  // The run waits for the user: the helper is told with its next call.
  void NewWait() { ++waits_; }

  // The socket of the helper abandoned by the last time-out, now the
  // caller's to close; -1 when it was taken already.
  int TakeAbandoned();

 private:
  bool Start();
  void Drop(bool timed_out);
  Answer Exchange(Request request, const std::string& tail, bool by_name,
                  std::chrono::milliseconds extra, uint64_t helper);
  Answer ByName(Kind kind, const ByteString& name, uint8_t mode, uint16_t count,
                std::chrono::milliseconds extra, const std::set<std::string>& dead,
                RemoteHandle* handle);

  std::chrono::milliseconds timeout_;
  ServiceFactory factory_;
  const PosixSystemCalls& sys_;
  int socket_ = -1;
  std::vector<char> packet_;  // where every answer is received
  uint64_t generation_ = 0;   // of the helper behind socket_
  int abandoned_socket_ = -1;
  uint32_t waits_ = 0;
  Where* where_ = nullptr;  // where the helper behind socket_ names its server
};

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_POSIX_SHARE_HELPER_H_
