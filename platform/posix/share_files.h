// The DOS file calls of the run, kept off every share: whenever a network
// or FUSE file system is mounted (by the mount table read at construction,
// MountTable), every call on a file by name, and every call on a file so
// opened, runs in the helper process (CheckHelper) with the time-out. With
// no share mounted every call goes straight to the files of this process
// and nothing of this runs.
//
// Why every call and not only those whose path names a share: a path
// reaches a share through symbolic links, "..", /proc/self/... links, bind
// mounts and local mounts inside a share, and the file that a link leads to
// can change between a look at the path and the open. Sending every call
// costs one round trip to the helper per call and nothing else.
//
// A check (an open for reading that is closed unread) is one round trip:
// the helper opens, inspects and closes the file, and the handle stands for
// a file that was found; the first read or seek opens it again there, to
// hold it.
//
// What a call that does not answer costs. It fails with kNotReady (the
// report's "Disk not ready"; a check is a miss); the helper is abandoned in
// its call, with the files it holds (which then fail with kNotReady too).
// The share of the call is found (MountTable::ShareOf, which asks no share
// anything) and counted as dead while its abandoned helper still waits:
// every later call that leads onto that share fails with kNotReady at once,
// with no new helper and no wait. As soon as the abandoned helper's call
// returns, the share is used again. So a dead share costs one time-out, and
// leaves one waiting process behind, however many calls the run has for it.
//
// A helper that ends without answering is replaced and a call by name is
// tried once more. When no helper can be started (no process left), a call
// on a path that MountTable::ShareOf proves local runs in this process; any
// other call waits for a helper for its time-out, then fails with kNotReady.
//
// Handles 0 and 1 (standard input and output) are always this process's.
//
// What is read of a directory to find a name in another case is kept, here
// and in the helper, until the run next waits for the user (NewWait): a
// list whose entries are spelt in another case reads each directory once
// between two key waits, not once for each entry.
#ifndef DATWATCH_PLATFORM_POSIX_SHARE_FILES_H_
#define DATWATCH_PLATFORM_POSIX_SHARE_FILES_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/pc/handle_table.h"
#include "platform/platform.h"
#include "platform/posix/check_helper.h"
#include "platform/posix/mount_table.h"
#include "platform/posix/posix_files.h"

namespace datwatch {

struct ShareFilesOptions {
  // When calls go through the helper: while the mount table lists a share,
  // always, or never.
  enum class Route : uint8_t { kWhileAShareIsMounted, kAlways, kNever };
  Route route = Route::kWhileAShareIsMounted;
  // The time-out of a call in the helper.
  std::chrono::milliseconds timeout = kDefaultCheckTimeout;
  // Added to the time-out of an open that takes a lock: the bounded wait
  // for another program's lock (PosixFilesOptions::lock_wait).
  std::chrono::milliseconds lock_wait = kDefaultLockWait;
  // The files the helper serves; nullptr: a PosixFiles.
  CheckHelper::ServiceFactory service = nullptr;
  // The mount table and working directory; read from the system when not
  // given.
  const MountTable* mounts = nullptr;
  const char* working_directory = nullptr;
  uint16_t max_handles = kDefaultHandleLimit;
};

class ShareFiles : public DosFiles {
 public:
  using Options = ShareFilesOptions;

  // `local` are this process's files; they must outlive this.
  ShareFiles(PosixFiles& local, const Options& options);
  ~ShareFiles() override;
  ShareFiles(const ShareFiles&) = delete;
  ShareFiles& operator=(const ShareFiles&) = delete;

  // Whether calls go through the helper.
  bool routed() const { return routed_; }
  // The run waits for the user: what was read of directories (for names in
  // another case) is read anew from here on, here and in the helper.
  void NewWait();
  // The shares counted dead now (their abandoned helpers still wait).
  std::vector<std::string> DeadShares();
  const CheckHelper& helper() const { return helper_; }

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
  struct Slot {
    enum class Kind : uint8_t {
      kLocal,    // a handle of `local`
      kChecked,  // found in the helper, nothing held open yet
      kRemote,   // held open in the helper
      kLost,     // its helper was abandoned: every call fails
    };
    Kind kind = Kind::kLocal;
    uint16_t local = 0;
    CheckHelper::RemoteHandle remote{};
    ByteString name;  // for the checked: how to open it; for all: its share
    uint8_t mode = 0;
  };

  struct DeadShare {
    std::string share;
    int socket;  // of its abandoned helper
  };

  // Forgets the shares whose abandoned helpers have answered.
  void Revive();
  // The share that `name` leads onto ("" for none).
  std::string ShareOfName(const ByteString& name) const;
  // Whether `name` leads onto a share counted dead.
  bool OnDeadShare(const ByteString& name);
  // Whether `share` is counted dead.
  bool IsDead(const std::string& share) const;
  // After a time-out of a call on `name`: its share is dead.
  void Bury(const ByteString& name);
  // A call by name; local_call when no helper can be started and the name
  // is proven local. Fills `slot` on success.
  template <typename LocalCall, typename RemoteCall>
  DosError ByName(const ByteString& name, LocalCall local_call, RemoteCall remote_call,
                  uint16_t& handle);
  // A call on a handle: here for this process's files, else in the helper
  // (a checked file opened there first; `writes`: refused for it).
  template <typename LocalCall, typename RemoteCall>
  DosError OnHandle(uint16_t handle, bool writes, LocalCall local_call, RemoteCall remote_call);
  // A remote slot of a checked file, opened again in the helper.
  DosError Hold(Slot& slot);
  DosError FromAnswer(const CheckHelper::Answer& answer, Slot* slot);
  DosError Fail(DosError code, DosError extended);
  DosError Fail(DosError code) { return Fail(code, code); }

  PosixFiles& local_;
  Options options_;
  MountTable mounts_;
  std::string working_directory_;
  bool routed_ = false;
  CheckHelper helper_;
  HandleTable<Slot> slots_;
  std::vector<DeadShare> dead_;
  DosError last_error_ = DosError::kNone;
  bool last_error_local_ = false;
};

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_POSIX_SHARE_FILES_H_
