/*
 * Sends each DOS file call either to this process's files or to the helper process, and maps the
 * run's handles to the side that holds the file. The constructor settles the routing once. A call
 * by name passes through ByName, which fills a slot on success; a call on a handle passes through
 * OnHandle, which finds that slot, opens a checked file if need be and has FromAnswer turn the
 * reply into a DOS error. A time-out adds to dead_, which is consulted before a name is sent to
 * the helper. last_error_ and last_error_local_ tell ExtendedError which side to ask.
 */
#include "platform/posix/share_files.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "platform/pc/forwarding_files.h"

namespace datwatch {
namespace {

// What the helper serves: a PosixFiles that keeps what it reads of
// directories until the run waits for the user.
class PosixService : public FilesForwarder<HelperService> {
 public:
  // The base is built before files_, so its constructor gets a reference to an object that does
  // not exist yet: it may keep the reference but must not call through it.
  PosixService() : FilesForwarder<HelperService>(files_), files_(Options()) {}
  void NewWait() override { files_.ForgetReadings(); }

 private:
  static PosixFilesOptions Options() {
    PosixFilesOptions options;
    options.keep_readings = true;
    return options;
  }
  PosixFiles files_;
};

std::unique_ptr<HelperService> MakePosixFiles() { return std::make_unique<PosixService>(); }

// Whether an open in this mode takes a lock (and may wait for another
// program's).
bool Locks(uint8_t mode) { return (mode & open_mode::kSharingMask) != open_mode::kDenyNone; }

}  // namespace

ShareFiles::ShareFiles(PosixFiles& local, const Options& options)
    : local_(local),
      options_(options),
      helper_(options.timeout, options.service != nullptr ? options.service : MakePosixFiles),
      slots_(options.max_handles) {
  if (options_.route == Options::Route::kNever) return;
  mounts_ = options_.mounts != nullptr ? *options_.mounts : MountTable::ReadOwn();
  // The table is kept under kAlways too, since ShareOfName needs it to tell local names from those
  // on a share.
  routed_ = options_.route == Options::Route::kAlways || mounts_.AnyRemote();
  if (!routed_) return;
  if (options_.working_directory != nullptr) {
    working_directory_ = options_.working_directory;
  } else {
    // The kernel's own record of it: asks no file system.
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) working_directory_ = cwd;
  }
}

ShareFiles::~ShareFiles() {
  // Only local slots hold something open in this process; remote files are held by the helper and
  // checked ones by nobody.
  slots_.ForEachFile([this](uint16_t, const Slot& slot) {
    if (slot.kind == Slot::Kind::kLocal) local_.Close(slot.local);
  });
  for (const DeadShare& dead : dead_) ::close(dead.socket);
}

void ShareFiles::NewWait() {
  local_.ForgetReadings();
  helper_.NewWait();
}

std::vector<std::string> ShareFiles::DeadShares() {
  Revive();
  std::vector<std::string> shares;
  for (const DeadShare& dead : dead_) shares.push_back(dead.share);
  return shares;
}

void ShareFiles::Revive() {
  for (auto it = dead_.begin(); it != dead_.end();) {
    pollfd socket{it->socket, POLLIN, 0};
    // The zero time-out makes this a look, not a wait. A positive result also covers a hang-up or
    // error on the socket, so a helper that died revives its share just as one that answered does.
    if (::poll(&socket, 1, 0) > 0) {
      // Its call has returned: the helper ends when it finds this closed.
      ::close(it->socket);
      it = dead_.erase(it);
    } else {
      ++it;
    }
  }
}

std::string ShareFiles::ShareOfName(const ByteString& name) const {
  return mounts_.ShareOf(name, working_directory_);
}

bool ShareFiles::OnDeadShare(const ByteString& name) {
  // With no dead share, the usual case, a call by name costs neither a poll nor a search of the
  // mount table. The second test of dead_ saves the search when Revive has just emptied it.
  if (dead_.empty()) return false;
  Revive();
  if (dead_.empty()) return false;
  const std::string share = ShareOfName(name);
  return !share.empty() && IsDead(share);
}

bool ShareFiles::IsDead(const std::string& share) const {
  return std::any_of(dead_.begin(), dead_.end(),
                     [&](const DeadShare& dead) { return dead.share == share; });
}

// Takes over the abandoned helper's socket and either stores it in dead_ or closes it, so it
// cannot leak. A share gets at most one entry, and a name that leads onto no share gets none,
// since there would be nothing to refuse later.
void ShareFiles::Bury(const ByteString& name) {
  const int socket = helper_.TakeAbandoned();
  if (socket < 0) return;
  const std::string share = ShareOfName(name);
  if (share.empty() || IsDead(share)) {
    ::close(socket);
    return;
  }
  dead_.push_back(DeadShare{share, socket});
}

DosError ShareFiles::Fail(DosError code, DosError extended) {
  last_error_ = extended;
  last_error_local_ = false;
  return code;
}

// A null slot means that the call has no slot in the table yet, as in ByName, which then buries
// the name itself. With a slot, every outcome but kAnswered marks it kLost, because its file went
// with the helper. A success leaves the last error as it was.
DosError ShareFiles::FromAnswer(const CheckHelper::Answer& answer, Slot* slot) {
  switch (answer.outcome) {
    case CheckHelper::Outcome::kAnswered:
      if (answer.code != DosError::kNone) return Fail(answer.code, answer.extended);
      return DosError::kNone;
    case CheckHelper::Outcome::kTimedOut:
      if (slot != nullptr) {
        Bury(slot->name);
        slot->kind = Slot::Kind::kLost;
      }
      return Fail(DosError::kNotReady);
    case CheckHelper::Outcome::kHelperGone:
    case CheckHelper::Outcome::kUnavailable:
      if (slot != nullptr) slot->kind = Slot::Kind::kLost;
      return Fail(DosError::kNotReady);
  }
  return Fail(DosError::kNotReady);
}

template <typename LocalCall, typename RemoteCall>
DosError ShareFiles::ByName(const ByteString& name, LocalCall local_call,
                            RemoteCall remote_call, uint16_t& handle) {
  if (OnDeadShare(name)) return Fail(DosError::kNotReady);
  // Looked up before anything is opened, so that a full table fails with nothing to undo on either
  // side.
  const std::optional<uint16_t> free_handle = slots_.FreeHandle();
  if (!free_handle) return Fail(DosError::kTooManyOpenFiles);
  Slot slot;
  slot.name = name;
  // The order matters: the share is looked up only when no helper starts. If the name may be on a
  // share, the call still goes to the helper and fails there instead of blocking this process.
  if (!helper_.TryStart() && ShareOfName(name).empty()) {
    // No helper, and the name is proven local: here.
    uint16_t local = 0;
    const DosError error = local_call(local);
    if (error != DosError::kNone) {
      last_error_local_ = true;
      return error;
    }
    slot.kind = Slot::Kind::kLocal;
    slot.local = local;
  } else {
    const CheckHelper::Answer answer = remote_call(slot);
    if (answer.outcome == CheckHelper::Outcome::kTimedOut) Bury(name);
    if (const DosError error = FromAnswer(answer, nullptr); error != DosError::kNone) {
      return error;
    }
  }
  // Reached only on success; after a failure the table and the caller's handle are unchanged.
  slots_.Fill(*free_handle, std::move(slot));
  handle = *free_handle;
  return DosError::kNone;
}

DosError ShareFiles::Open(const ByteString& name, uint8_t mode, uint16_t& handle) {
  if (!routed_) return local_.Open(name, mode, handle);
  const bool check = (mode & open_mode::kAccessMask) == open_mode::kRead;
  return ByName(
      name, [&](uint16_t& local) { return local_.Open(name, mode, local); },
      [&](Slot& slot) {
        slot.mode = mode;
        if (check) {
          slot.kind = Slot::Kind::kChecked;
          return helper_.Check(name, mode);
        }
        slot.kind = Slot::Kind::kRemote;
        return helper_.Open(name, mode,
                            Locks(mode) ? options_.lock_wait : std::chrono::milliseconds(0),
                            &slot.remote);
      },
      handle);
}

DosError ShareFiles::CreateNew(const ByteString& name, uint16_t attributes, uint16_t& handle) {
  if (!routed_) return local_.CreateNew(name, attributes, handle);
  return ByName(
      name, [&](uint16_t& local) { return local_.CreateNew(name, attributes, local); },
      [&](Slot& slot) {
        slot.kind = Slot::Kind::kRemote;
        return helper_.CreateNew(name, attributes, options_.lock_wait, &slot.remote);
      },
      handle);
}

// Makes the slot ready for a call in the helper: a lost one fails, a checked one is opened by its
// stored name and mode and becomes remote, any other passes unchanged.
DosError ShareFiles::Hold(Slot& slot) {
  if (slot.kind == Slot::Kind::kLost) return Fail(DosError::kNotReady);
  if (slot.kind != Slot::Kind::kChecked) return DosError::kNone;
  if (OnDeadShare(slot.name)) {
    slot.kind = Slot::Kind::kLost;
    return Fail(DosError::kNotReady);
  }
  CheckHelper::RemoteHandle remote;
  const CheckHelper::Answer answer =
      helper_.Open(slot.name, slot.mode,
                   Locks(slot.mode) ? options_.lock_wait : std::chrono::milliseconds(0), &remote);
  // FromAnswer leaves the kind at kChecked when the helper answered with an error such as a
  // missing file. The slot is then made lost, so the first call reports the real error and later
  // ones kNotReady, without another open.
  if (const DosError error = FromAnswer(answer, &slot); error != DosError::kNone) {
    // Gone since it was found.
    if (slot.kind == Slot::Kind::kChecked) slot.kind = Slot::Kind::kLost;
    return error;
  }
  slot.kind = Slot::Kind::kRemote;
  slot.remote = remote;
  return DosError::kNone;
}

template <typename LocalCall, typename RemoteCall>
DosError ShareFiles::OnHandle(uint16_t handle, bool writes, LocalCall local_call,
                              RemoteCall remote_call) {
  // Set before the call, whatever its result, so that ExtendedError asks local_ about it.
  if (!routed_ || handle < kFirstFileHandle) {
    last_error_local_ = true;
    return local_call(handle);
  }
  Slot* slot = slots_.Find(handle);
  if (slot == nullptr) return Fail(DosError::kInvalidHandle);
  if (slot->kind == Slot::Kind::kLocal) {
    last_error_local_ = true;
    return local_call(slot->local);
  }
  // A file found for reading is refused as a file opened for reading.
  if (writes && slot->kind == Slot::Kind::kChecked) return Fail(DosError::kAccessDenied);
  if (const DosError error = Hold(*slot); error != DosError::kNone) return error;
  const CheckHelper::Answer answer = remote_call(slot->remote);
  return FromAnswer(answer, slot);
}

DosError ShareFiles::Read(uint16_t handle, uint8_t* buffer, uint16_t count, uint16_t& read) {
  // A read of standard input is a wait for the user.
  if (handle == kStdIn) NewWait();
  read = 0;
  return OnHandle(
      handle, false, [&](uint16_t local) { return local_.Read(local, buffer, count, read); },
      [&](const CheckHelper::RemoteHandle& remote) {
        CheckHelper::Answer answer = helper_.Read(remote, count);
        // Bounded by count so that a longer answer cannot overrun the caller's buffer: 600 bytes
        // for a count of 512 copies 512. It also makes the narrowing to 16 bits lossless.
        const size_t n = std::min<size_t>(answer.data.size(), count);
        std::copy_n(answer.data.begin(), n, buffer);
        read = static_cast<uint16_t>(n);
        return answer;
      });
}

DosError ShareFiles::Write(uint16_t handle, const uint8_t* buffer, uint16_t count,
                           uint16_t& written) {
  written = 0;
  return OnHandle(
      handle, true, [&](uint16_t local) { return local_.Write(local, buffer, count, written); },
      [&](const CheckHelper::RemoteHandle& remote) {
        CheckHelper::Answer answer = helper_.Write(remote, buffer, count);
        // The minimum is taken in 32 bits, before narrowing: a value of 65546 with a count of 512
        // gives 512, where narrowing first would give 10.
        written = static_cast<uint16_t>(std::min<uint32_t>(answer.value, count));
        return answer;
      });
}

DosError ShareFiles::Seek(uint16_t handle, SeekOrigin origin, int32_t offset,
                          uint32_t& position) {
  position = 0;
  return OnHandle(
      handle, false,
      [&](uint16_t local) { return local_.Seek(local, origin, offset, position); },
      [&](const CheckHelper::RemoteHandle& remote) {
        CheckHelper::Answer answer = helper_.Seek(remote, origin, offset);
        position = answer.value;
        return answer;
      });
}

DosError ShareFiles::Close(uint16_t handle) {
  if (!routed_ || handle < kFirstFileHandle) {
    last_error_local_ = true;
    return local_.Close(handle);
  }
  Slot* slot = slots_.Find(handle);
  if (slot == nullptr) return Fail(DosError::kInvalidHandle);
  // The slot is moved out and freed first, so the handle is free again even when the close fails
  // or times out. The copy keeps the name, which FromAnswer needs to bury the share after a
  // time-out.
  Slot closing = std::move(*slot);
  slots_.Free(handle);
  switch (closing.kind) {
    case Slot::Kind::kLocal:
      last_error_local_ = true;
      return local_.Close(closing.local);
    case Slot::Kind::kRemote: {
      const CheckHelper::Answer answer = helper_.Close(closing.remote);
      return FromAnswer(answer, &closing);
    }
    case Slot::Kind::kChecked:  // nothing is held open
    case Slot::Kind::kLost:     // what was held stays with its helper
      break;
  }
  return DosError::kNone;
}

DosError ShareFiles::ExtendedError() {
  return last_error_local_ || !routed_ ? local_.ExtendedError() : last_error_;
}

uint16_t ShareFiles::DeviceInformation(uint16_t handle) {
  if (!routed_ || handle < kFirstFileHandle) {
    last_error_local_ = true;
    return local_.DeviceInformation(handle);
  }
  Slot* slot = slots_.Find(handle);
  // The result has no room for an error code, so a bad handle gives 0 and leaves kInvalidHandle
  // for ExtendedError.
  if (slot == nullptr) {
    Fail(DosError::kInvalidHandle);
    return 0;
  }
  if (slot->kind == Slot::Kind::kLocal) return local_.DeviceInformation(slot->local);
  return 0;  // a file by name: a disk file
}

}  // namespace datwatch
