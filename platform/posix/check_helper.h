// File calls that run in a helper process, so that a call that a file
// server never answers can be left.
//
// A call on a dead file server can wait in the kernel for minutes or for
// ever, and nothing gets the process out of it: signals wait until the
// server answers, SIGKILL too, and a process does not end while one of its
// threads waits there. So such calls run in a helper process, which serves
// DOS file calls (a DosFiles that the factory makes in it) over a socket,
// one round trip per call: opens by name, and the reads, writes, seeks and
// closes of the files it holds open for the program. A check (Check) is the
// open, the inspection of what it opened and the close, in one round trip.
//
// Every call has the time-out, counted only while this process runs: time
// in which the program was stopped (Ctrl-Z, SIGSTOP) does not count, and an
// answer that is there when the time is up is taken. When no answer comes in
// time the helper is abandoned: it is left waiting in its call, with the
// files it holds, and ends by itself as soon as the call returns and it
// finds nobody to answer. Whoever asked may keep the abandoned helper's
// socket (TakeAbandoned) to learn when that call has returned. A helper that
// ends without answering (killed, crashed) is replaced, and a call by name
// is tried once more in the new one; the files that the gone helper held
// are lost (kHelperGone).
//
// The helper is forked on first use, through an intermediate process that
// ends at once, so it is no child of the program: nothing ever waits for
// it, not even the end of the program. When it cannot be forked (process
// limit), the call tries again until its time-out has run out. At its start
// the helper closes everything it inherited (its standard streams become
// /dev/null), so it keeps nothing of the terminal, the log or any other file,
// and it takes the default action for every signal, so that Ctrl-C, SIGTERM
// or a hang-up end it as soon as its call lets it end, but for the
// terminal's stops (Ctrl-Z), which it ignores: it goes on serving the run,
// which takes the answer when it goes on.
#ifndef DATWATCH_PLATFORM_POSIX_CHECK_HELPER_H_
#define DATWATCH_PLATFORM_POSIX_CHECK_HELPER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/pc/share_timeout.h"
#include "platform/platform.h"

namespace datwatch {

// A time budget that counts only the time in which the process runs. Waits
// against it are cut into slices of at most kSlice; a slice that took much
// longer than asked (the process was stopped meanwhile) counts as kSlice.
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

// The files a helper serves, and what it is told of the run's waits.
class HelperService : public DosFiles {
 public:
  // The run has waited for the user since the call before.
  virtual void NewWait() {}
};

class CheckHelper {
 public:
  // Makes the files the helper serves, in the helper process.
  using ServiceFactory = std::unique_ptr<HelperService> (*)();

  enum class Outcome : uint8_t {
    kAnswered,     // the helper answered (code, extended, value, data)
    kTimedOut,     // no answer within the time-out: the helper is abandoned
    kHelperGone,   // the helper that holds the handle ended, or failed
    kUnavailable,  // no helper could be started within the time-out
  };

  struct Answer {
    Outcome outcome = Outcome::kUnavailable;
    DosError code = DosError::kNone;
    DosError extended = DosError::kNone;
    uint32_t value = 0;  // the handle, bytes written, or the position
    ByteString data;     // the bytes read
  };

  // A file the helper holds open: its handle there, and which helper.
  struct RemoteHandle {
    uint64_t helper = 0;
    uint16_t handle = 0;
  };

  CheckHelper(std::chrono::milliseconds timeout, ServiceFactory factory);
  // Lets the helper go: it ends when it finds the socket closed.
  ~CheckHelper();
  CheckHelper(const CheckHelper&) = delete;
  CheckHelper& operator=(const CheckHelper&) = delete;

  // Calls by name. `extra` lengthens the time-out for a call that may wait
  // by itself (the bounded wait for another program's lock).
  // Open, inspect and close: code is what the open gave, or the close.
  Answer Check(const ByteString& name, uint8_t mode);
  // Open, held in the helper: on success *handle says where.
  Answer Open(const ByteString& name, uint8_t mode, std::chrono::milliseconds extra,
              RemoteHandle* handle);
  Answer CreateNew(const ByteString& name, uint16_t attributes,
                   std::chrono::milliseconds extra, RemoteHandle* handle);
  // Calls on a file that the helper holds.
  Answer Read(const RemoteHandle& handle, uint16_t count);
  Answer Write(const RemoteHandle& handle, const uint8_t* buffer, uint16_t count);
  Answer Seek(const RemoteHandle& handle, SeekOrigin origin, int32_t offset);
  Answer Close(const RemoteHandle& handle);

  // The run waits for the user: the helper is told with its next call.
  void NewWait() { ++waits_; }

  // Starts a helper now unless one runs; one attempt.
  bool TryStart();
  bool running() const { return socket_ >= 0; }
  // How many helpers were abandoned so far (timed out or gone).
  uint64_t abandoned() const { return abandoned_; }
  // The socket of the helper abandoned by the last time-out, now the
  // caller's to close (readable, or hung up, once that helper's call has
  // returned); -1 when it was taken or closed already.
  int TakeAbandoned();

 private:
  bool Start();
  void Drop(bool timed_out);
  // One round trip; `by_name` calls are tried once more in a fresh helper
  // when the helper is found gone.
  Answer Exchange(std::string request, bool by_name, std::chrono::milliseconds extra,
                  uint64_t helper);

  std::chrono::milliseconds timeout_;
  ServiceFactory factory_;
  int socket_ = -1;
  // Where every answer is received: a header and the largest payload.
  std::vector<char> reply_;
  uint64_t generation_ = 0;  // of the helper behind socket_
  uint64_t abandoned_ = 0;
  int abandoned_socket_ = -1;
  uint32_t waits_ = 0;
};

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_POSIX_CHECK_HELPER_H_
