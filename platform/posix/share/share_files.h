// The DOS file calls of the run, kept off every share.
//
// Every call by name first runs here, in this process, through the local
// guard (guard.h): the kernel opens the name only while its resolution
// stays on a local mount, from a descriptor of that mount. Whatever the
// guard refuses (the name leads onto a share, or onto a mount that cannot
// be told local, or openat2 is missing) runs in the helper process
// (helper.h) with the time-out, and so does every later call on a file so
// opened. Nothing is decided by looking at a path here: a share mounted
// after the start, an automount, an overlay over a share are refused by the
// kernel like any other. A local check costs what it costs with no share
// mounted anywhere.
//
// In the helper: a check (an open for reading, then its close) is one
// round trip; the close is sent without waiting for its reply. An open for
// reading and writing (the log) brings the file's size and its last bytes
// with it; the seeks and reads of that tail are answered here, the writes
// are kept here, and the close sends them with their place in one request,
// written there with one write call: a helper killed in between leaves the
// whole line or none of it, and the append costs two round trips.
//
// What a call that does not answer costs. It fails with kNotReady (the
// report's "Disk not ready"; a check is a miss); the helper is abandoned in
// its call, with the files it holds (which then fail with kNotReady too).
// The server that the helper last named (the mount it was entering or
// working on) is counted dead while the abandoned helper still waits
// (dead_servers.h); every later call is sent with the dead servers, and a
// helper never enters a mount of one: such a call fails with kNotReady at
// once, with no new wait. Any other mount, a healthy share that holds the
// dead one included, is used as before. As soon as the abandoned helper's
// call returns, the server is used again.
//
// A helper that ends without answering is replaced and a call by name is
// tried once more. When no helper can be started (no process left), a
// call that the guard refused waits for one for its time-out, then fails
// with kNotReady.
//
// Handles 0 and 1 (standard input and output) are always this process's.
//
// What is read of a directory to find a name in another case is kept, here
// and in the helper, until the run next waits for the user (NewWait).
#ifndef DATWATCH_PLATFORM_POSIX_SHARE_SHARE_FILES_H_
#define DATWATCH_PLATFORM_POSIX_SHARE_SHARE_FILES_H_

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "platform/pc/handle_table.h"
#include "platform/pc/share_timeout.h"
#include "platform/platform.h"
#include "platform/posix/files/posix_files.h"
#include "platform/posix/share/dead_servers.h"
#include "platform/posix/share/guard.h"
#include "platform/posix/share/helper.h"
#include "platform/posix/share/state.h"

namespace datwatch {

struct ShareFilesOptions {
  // kGuarded: here through the guard, in the helper what it refuses;
  // kAlways: every call by name in the helper.
  enum class Route : uint8_t { kGuarded, kAlways };
  Route route = Route::kGuarded;
  // The time-out of a call in the helper, and how long a FIFO list waits
  // for its writer.
  std::chrono::milliseconds timeout = kDefaultCheckTimeout;
  // Added to the time-out of an open that takes a lock: the bounded wait
  // for another program's lock (PosixFilesOptions::lock_wait).
  std::chrono::milliseconds lock_wait = kDefaultLockWait;
  // The files the helper serves; nullptr: MakePosixService.
  ShareHelper::ServiceFactory service = nullptr;
  // The guard's (tests give a mountinfo of their own, or none).
  LocalGuard::Options guard;
  const PosixSystemCalls* system_calls = &PosixSystemCalls::Host();
  uint16_t max_handles = kDefaultHandleLimit;
};

class ShareFiles : public DosFiles {
 public:
  using Options = ShareFilesOptions;

  explicit ShareFiles(const Options& options);
  ~ShareFiles() override;
  ShareFiles(const ShareFiles&) = delete;
  ShareFiles& operator=(const ShareFiles&) = delete;

  // The run waits for the user: what was read of directories (for names in
  // another case) is read anew from here on, here and in the helper.
  void NewWait();
  // The servers counted dead now (their abandoned helpers still wait).
  std::set<std::string> DeadServers();

  DosError Open(const ByteString& name, uint8_t mode, uint16_t& handle) override;
  DosError CreateNew(const ByteString& name, uint16_t attributes, uint16_t& handle) override;
  DosError Read(uint16_t handle, uint8_t* buffer, uint16_t count, uint16_t& read) override;
  DosError Write(uint16_t handle, const uint8_t* buffer, uint16_t count,
                 uint16_t& written) override;
  DosError Seek(uint16_t handle, SeekOrigin origin, int32_t offset,
                uint32_t& position) override;
  DosError Close(uint16_t handle) override;
  DosError ExtendedError() override;
  uint16_t DeviceInformation(uint16_t handle) override;
  // Names are bytes here and in the helper, opened as given either way.
  void SetNameEncoding(NameEncoding encoding) override { local_.SetNameEncoding(encoding); }

 private:
  // The end of a file opened for reading and writing in the helper (the
  // log), and the writes kept for its close. Places are counted from the
  // end of the file as it was opened (0 and below).
  struct Tail {
    uint32_t size = 0;  // as the helper's seek gave it
    ByteString bytes;   // the last bytes.size() bytes of the file
    int64_t pointer = 0;
    int64_t write_at = 0;
    ByteString pending;
    // Where the file ends once the kept writes are made.
    int64_t End() const {
      return pending.empty() ? 0
                             : std::max<int64_t>(0, write_at + static_cast<int64_t>(pending.size()));
    }
  };

  struct Slot {
    HandleState state = HandleState::kFree;
    uint16_t local = 0;
    ShareHelper::RemoteHandle remote{};
    bool writable = false;
    Tail tail;
  };

  // The one place a slot's state changes.
  static void Move(Slot& slot, HandleEvent event) { slot.state = Next(slot.state, event); }

  template <typename LocalCall, typename RemoteCall>
  DosError ByName(LocalCall local_call, RemoteCall remote_call, uint16_t& handle);
  // The outcome of a call in the helper; `slot` is lost when the helper is.
  DosError FromAnswer(const ShareHelper::Answer& answer, Slot* slot);
  // A kLog slot's kept writes sent as plain calls; it is kHeld after.
  DosError Spill(Slot& slot);
  DosError Fail(DosError code, DosError extended);
  DosError Fail(DosError code) { return Fail(code, code); }
  DosError Local(DosError code);

  Options options_;
  const PosixSystemCalls& sys_;
  LocalGuard guard_;
  PosixFiles local_;
  ShareHelper helper_;
  datwatch::DeadServers dead_;
  HandleTable<Slot> slots_;
  DosError last_error_ = DosError::kNone;
  bool last_error_local_ = false;
};

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_POSIX_SHARE_SHARE_FILES_H_
