// Opens that run in a helper process, so that an open that a file server
// never answers can be left.
//
// An open on a dead file server can wait in the kernel for minutes or for
// ever, and nothing gets the process out of it: signals wait until the
// server answers, SIGKILL too, and a process does not end while one of its
// threads waits there. So such opens run in a helper process, which answers
// over a socket: a check (Check) is the open, the inspection of what it
// opened and the close, all in the helper (PosixFiles::Open and Close
// there), in one round trip; a file that is to be read is opened there and
// handed over (OpenAndHand). When an answer does not come within the
// time-out the helper is abandoned: the socket is closed, and the helper
// ends by itself as soon as its call returns and it finds nobody to answer.
// The next request starts a fresh helper. Between requests the helper holds
// no file open.
//
// The helper is forked on first use, through an intermediate process that
// ends at once, so it is no child of the program: nothing ever waits for
// it, not even the end of the program. At its start it closes everything it
// inherited (its standard streams become /dev/null), so it keeps nothing of
// the terminal, the log or any other file, and it takes the default action
// for every signal, so that Ctrl-C, SIGTERM or a hang-up end it as soon as
// its call lets it end. It runs only the calls of the CheckService that the
// factory makes in it.
#ifndef DATWATCH_PLATFORM_POSIX_CHECK_HELPER_H_
#define DATWATCH_PLATFORM_POSIX_CHECK_HELPER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/pc/share_timeout.h"
#include "platform/platform.h"

namespace datwatch {

// The file operations the helper carries out, in its own process.
class CheckService {
 public:
  virtual ~CheckService() = default;
  virtual DosError Open(const ByteString& name, uint8_t mode, uint16_t& handle) = 0;
  virtual DosError Close(uint16_t handle) = 0;
  virtual DosError ExtendedError() = 0;
  // The descriptor behind an open handle, and whether it is a regular
  // file; -1 when there is none.
  virtual int Descriptor(uint16_t handle, bool* regular) = 0;
};

class CheckHelper {
 public:
  // Makes the service, in the helper process.
  using ServiceFactory = std::unique_ptr<CheckService> (*)();

  enum class Outcome : uint8_t {
    kAnswered,     // the helper answered (code, extended, handle, fd)
    kTimedOut,     // no answer within the time-out: the helper is abandoned
    kHelperGone,   // the helper ended or failed: it is abandoned
    kUnavailable,  // no helper could be started (no process, no socket)
  };

  struct Answer {
    Outcome outcome = Outcome::kUnavailable;
    DosError code = DosError::kNone;
    DosError extended = DosError::kNone;
    int fd = -1;           // OpenAndHand: the descriptor, now this process's
    bool regular = false;  // OpenAndHand: it is a regular file
  };

  CheckHelper(std::chrono::milliseconds timeout, ServiceFactory factory);
  // Lets the helper go: it ends when it finds the socket closed.
  ~CheckHelper();
  CheckHelper(const CheckHelper&) = delete;
  CheckHelper& operator=(const CheckHelper&) = delete;

  // Opens the file, inspects and closes it in the helper: code (with the
  // extended error) is what the open gave, or the close when the open
  // succeeded.
  Answer Check(const ByteString& name, uint8_t mode);
  // Opens the file in the helper and hands it over to this process (fd).
  Answer OpenAndHand(const ByteString& name, uint8_t mode);

  // How many helpers were abandoned so far.
  uint64_t abandoned() const { return abandoned_; }

 private:
  bool Start();
  void Abandon();
  Answer Exchange(uint8_t operation, uint8_t mode, const ByteString& name);

  std::chrono::milliseconds timeout_;
  ServiceFactory factory_;
  int socket_ = -1;
  uint64_t abandoned_ = 0;
};

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_POSIX_CHECK_HELPER_H_
