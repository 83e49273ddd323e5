/*
 * Serves the program's file calls from two places: this process for names that stay on local
 * mounts, and the helper for the rest. An open tries the local files first, and only the guard's
 * refusal sends it to the helper; the slot's state then decides where later calls on the handle
 * go. A file opened there for reading and writing is treated as a log: its last bytes are kept
 * here, writes are gathered, and the close sends them in one round trip. A call that this cannot
 * serve first goes through Spill, which turns the log into a plainly held file. FromAnswer turns
 * the helper's answers into DOS errors.
 */
#include "platform/posix/share/share_files.h"

#include <unistd.h>

#include <algorithm>
#include <limits>

namespace datwatch {
namespace {

// Whether an open in this mode takes a lock (and may wait for another
// program's).
bool Locks(uint8_t mode) { return (mode & open_mode::kSharingMask) != open_mode::kDenyNone; }

// How much of a log's end comes with its open: what the append's rule reads.
constexpr uint16_t kTailBytes = 128;

PosixFilesOptions LocalOptions(const ShareFilesOptions& options, OpenGuard* guard) {
  PosixFilesOptions local;
  local.keep_readings = true;
  local.lock_wait = options.lock_wait;
  local.max_handles = options.max_handles;
  local.system_calls = options.system_calls;
  local.fifo_writer_wait = options.timeout;
  // The local files keep this pointer, so the guard must be made before them and outlive them.
  local.guard = guard;
  return local;
}

LocalGuard::Options GuardOptions(const ShareFilesOptions& options) {
  LocalGuard::Options guard = options.guard;
  // The guard must use the same table of system calls as the files, whatever its own options say,
  // so that a call failed in a test fails for both.
  guard.system_calls = options.system_calls;
  return guard;
}

}  // namespace

ShareFiles::ShareFiles(const Options& options)
    : options_(options),
      sys_(*options.system_calls),
      guard_(GuardOptions(options)),
      local_(LocalOptions(options, &guard_)),
      helper_(options.timeout, options.service != nullptr ? options.service : MakePosixService,
              *options.system_calls),
      dead_(*options.system_calls),
      slots_(options.max_handles) {}

ShareFiles::~ShareFiles() {
  // Only local files are closed one by one; those of the helper go with it when helper_ lets it
  // go.
  slots_.ForEachFile([this](uint16_t, const Slot& slot) {
    if (slot.state == HandleState::kLocal) local_.Close(slot.local);
  });
}

void ShareFiles::NewWait() {
  local_.ForgetReadings();
  helper_.NewWait();
}

std::set<std::string> ShareFiles::DeadServers() { return dead_.Dead(); }

// Keeps the extended error here and makes ExtendedError answer with it, rather than with what the
// local files last reported.
DosError ShareFiles::Fail(DosError code, DosError extended) {
  last_error_ = extended;
  last_error_local_ = false;
  return code;
}

// Passes the code through and leaves the extended error with the local files, which are asked for
// it only when the program wants it.
DosError ShareFiles::Local(DosError code) {
  last_error_local_ = true;
  return code;
}

DosError ShareFiles::FromAnswer(const ShareHelper::Answer& answer, Slot* slot) {
  switch (answer.state) {
    case CallState::kAnswered:
      // An error that the helper answered leaves the slot as it is: the file is still open there.
      if (answer.code != DosError::kNone) return Fail(answer.code, answer.extended);
      return DosError::kNone;
    case CallState::kTimedOut:
      // Later opens get this server in their set of dead ones. The abandoned socket changes owner
      // here and can be taken only once, so each answer must pass through this function just once.
      dead_.Bury(answer.server, helper_.TakeAbandoned());
      break;
    default:
      break;
  }
  // Only this slot is marked as lost; other handles are not touched here. Callers with no slot in
  // the table, opening or closing, pass null.
  if (slot != nullptr) Move(*slot, HandleEvent::kHelperLost);
  return Fail(DosError::kNotReady);
}

template <typename LocalCall, typename RemoteCall>
DosError ShareFiles::ByName(LocalCall local_call, RemoteCall remote_call, uint16_t& handle) {
  // Looked for before anything is opened, so that no file is left open without a number to give
  // it.
  const std::optional<uint16_t> free_handle = slots_.FreeHandle();
  if (!free_handle) return Fail(DosError::kTooManyOpenFiles);
  Slot slot;
  if (options_.route != Options::Route::kAlways) {
    // Clears a refusal left by an earlier call, so that the check after the open speaks of this
    // name alone.
    local_.TakeRefusal();
    uint16_t local = 0;
    const DosError error = local_call(local);
    if (local_.TakeRefusal() == 0) {
      // Without a refusal the local result is final, errors too: a file not found on a local mount
      // is not looked for again through the helper.
      if (error != DosError::kNone) return Local(error);
      slot.local = local;
      Move(slot, HandleEvent::kOpenedHere);
      slots_.Fill(*free_handle, std::move(slot));
      handle = *free_handle;
      return Local(DosError::kNone);
    }
    // The name leads off the local mounts: none of it counts here.
    if (error == DosError::kNone) local_.Close(local);
  }
  // The remote call fills in the slot and moves its state. The slot enters the table only after
  // success, so a failed open uses up no handle.
  const ShareHelper::Answer answer = remote_call(slot, dead_.Dead());
  if (const DosError error = FromAnswer(answer, nullptr); error != DosError::kNone) return error;
  slots_.Fill(*free_handle, std::move(slot));
  handle = *free_handle;
  return DosError::kNone;
}

DosError ShareFiles::Open(const ByteString& name, uint8_t mode, uint16_t& handle) {
  const uint8_t access = mode & open_mode::kAccessMask;
  // An open that takes a lock may rightly wait in the helper for another program, so that wait is
  // added to the time-out; otherwise a busy file would look like a dead server.
  const std::chrono::milliseconds extra =
      Locks(mode) ? options_.lock_wait : std::chrono::milliseconds(0);
  return ByName(
      [&](uint16_t& local) { return local_.Open(name, mode, local); },
      [&](Slot& slot, const std::set<std::string>& dead) {
        const ByteString there = NameForTheHelper(sys_, name);
        slot.writable = access != open_mode::kRead;
        // Reading and writing together is what marks a log; read-only and write-only files get a
        // plain open without the tail.
        const bool log = access == open_mode::kReadWrite;
        ShareHelper::Answer answer =
            log ? helper_.OpenWithTail(there, mode, kTailBytes, extra, dead, &slot.remote)
                : helper_.Open(there, mode, extra, dead, &slot.remote);
        if (!answer.succeeded()) return answer;
        if (log) {
          slot.tail.size = static_cast<uint32_t>(answer.size);
          slot.tail.bytes = answer.data;
        }
        Move(slot, log ? HandleEvent::kOpenedLogThere : HandleEvent::kOpenedThere);
        return answer;
      },
      handle);
}

DosError ShareFiles::CreateNew(const ByteString& name, uint16_t attributes, uint16_t& handle) {
  return ByName(
      [&](uint16_t& local) { return local_.CreateNew(name, attributes, local); },
      [&](Slot& slot, const std::set<std::string>& dead) {
        slot.writable = true;
        ShareHelper::Answer answer = helper_.CreateNew(NameForTheHelper(sys_, name), attributes,
                                                       options_.lock_wait, dead, &slot.remote);
        if (answer.succeeded()) Move(slot, HandleEvent::kOpenedThere);
        return answer;
      },
      handle);
}

// Sends the gathered bytes and puts the helper's file pointer where the program believes it to be,
// after which the slot is an ordinary held file. If a step fails the slot does not become held,
// and the caller's own call is not made.
DosError ShareFiles::Spill(Slot& slot) {
  Tail& tail = slot.tail;
  // Positions in the tail count from the file's end as it was at the open: 0 is that end, -128
  // lies 128 bytes before it. So write_at serves directly as an offset from the end, as long as
  // nothing has been written yet.
  if (!tail.pending.empty()) {
    ShareHelper::Answer answer = helper_.Seek(slot.remote, SeekOrigin::kEnd,
                                              static_cast<int32_t>(tail.write_at));
    if (const DosError error = FromAnswer(answer, &slot); error != DosError::kNone) return error;
    answer = helper_.Write(slot.remote, reinterpret_cast<const uint8_t*>(tail.pending.data()),
                           static_cast<uint16_t>(tail.pending.size()));
    if (const DosError error = FromAnswer(answer, &slot); error != DosError::kNone) return error;
  }
  // The helper's pointer where this one is.
  const ShareHelper::Answer answer = helper_.Seek(
      slot.remote, SeekOrigin::kEnd, static_cast<int32_t>(tail.pointer - tail.End()));
  // Cleared before the answer is looked at: the bytes are already written, and a second Spill must
  // not write them again.
  tail.pending.clear();
  if (const DosError error = FromAnswer(answer, &slot); error != DosError::kNone) return error;
  Move(slot, HandleEvent::kSpilled);
  return DosError::kNone;
}

DosError ShareFiles::Read(uint16_t handle, uint8_t* buffer, uint16_t count, uint16_t& read) {
  // A read of standard input is a wait for the user.
  if (handle == kStdIn) NewWait();
  read = 0;
  if (handle < kFirstFileHandle) return Local(local_.Read(handle, buffer, count, read));
  Slot* slot = slots_.Find(handle);
  if (slot == nullptr) return Fail(DosError::kInvalidHandle);
  switch (slot->state) {
    case HandleState::kLocal:
      return Local(local_.Read(slot->local, buffer, count, read));
    case HandleState::kLog: {
      Tail& tail = slot->tail;
      const auto first = -static_cast<int64_t>(tail.bytes.size());
      // The kept bytes serve only while nothing is pending, since they do not show what was
      // written since, and only from a position they cover.
      if (tail.pending.empty() && tail.pointer >= first && tail.pointer <= 0) {
        // With 128 bytes kept and the pointer at -30, from is 98; a read of 100 gets 30 bytes and
        // leaves the pointer at 0, where the next read gets none, as at any end of file.
        const auto from = static_cast<size_t>(tail.pointer - first);
        const size_t n = std::min<size_t>(count, tail.bytes.size() - from);
        std::copy_n(tail.bytes.begin() + static_cast<std::ptrdiff_t>(from), n, buffer);
        tail.pointer += static_cast<int64_t>(n);
        read = static_cast<uint16_t>(n);
        return DosError::kNone;
      }
      if (const DosError error = Spill(*slot); error != DosError::kNone) return error;
      [[fallthrough]];
    }
    case HandleState::kHeld: {
      const ShareHelper::Answer answer = helper_.Read(slot->remote, count);
      // Bounded by what was asked for, so that the copy cannot run past the program's buffer.
      const size_t n = std::min<size_t>(answer.data.size(), count);
      std::copy_n(answer.data.begin(), n, buffer);
      read = static_cast<uint16_t>(n);
      return FromAnswer(answer, slot);
    }
    default:
      return Fail(DosError::kNotReady);
  }
}

DosError ShareFiles::Write(uint16_t handle, const uint8_t* buffer, uint16_t count,
                           uint16_t& written) {
  written = 0;
  if (handle < kFirstFileHandle) return Local(local_.Write(handle, buffer, count, written));
  Slot* slot = slots_.Find(handle);
  if (slot == nullptr) return Fail(DosError::kInvalidHandle);
  switch (slot->state) {
    case HandleState::kLocal:
      return Local(local_.Write(slot->local, buffer, count, written));
    case HandleState::kLog: {
      Tail& tail = slot->tail;
      // The first gathered write fixes where the whole block will go.
      if (tail.pending.empty()) tail.write_at = tail.pointer;
      const bool follows =
          tail.pointer == tail.write_at + static_cast<int64_t>(tail.pending.size());
      // The block must be without gaps, because it goes out as one write, and must fit that
      // write's 16-bit count. After 40 bytes at 0 the next write has to start at 40.
      if (follows && tail.pending.size() + count <= std::numeric_limits<uint16_t>::max()) {
        tail.pending.append(reinterpret_cast<const char*>(buffer), count);
        tail.pointer += count;
        // Reported as written though nothing has been sent; a full disk can show only at the Close
        // or the Spill.
        written = count;
        return DosError::kNone;
      }
      if (const DosError error = Spill(*slot); error != DosError::kNone) return error;
      [[fallthrough]];
    }
    case HandleState::kHeld: {
      // Answered here without a round trip. A log that falls through always passes, as it was
      // opened for writing.
      if (!slot->writable) return Fail(DosError::kAccessDenied);
      const ShareHelper::Answer answer = helper_.Write(slot->remote, buffer, count);
      written = static_cast<uint16_t>(std::min<uint64_t>(answer.value, count));
      return FromAnswer(answer, slot);
    }
    default:
      return Fail(DosError::kNotReady);
  }
}

DosError ShareFiles::Seek(uint16_t handle, SeekOrigin origin, int32_t offset,
                          uint32_t& position) {
  position = 0;
  if (handle < kFirstFileHandle) return Local(local_.Seek(handle, origin, offset, position));
  Slot* slot = slots_.Find(handle);
  if (slot == nullptr) return Fail(DosError::kInvalidHandle);
  switch (slot->state) {
    case HandleState::kLocal:
      return Local(local_.Seek(slot->local, origin, offset, position));
    case HandleState::kLog: {
      Tail& tail = slot->tail;
      // The largest 32-bit value stands for a file at least that long, whose true size is not
      // known. An offset from its start cannot be turned into one from its end, so such a seek
      // goes to the helper.
      const bool whole = tail.size != std::numeric_limits<uint32_t>::max();
      int64_t to = 0;
      bool here = true;
      switch (origin) {
        case SeekOrigin::kEnd: to = tail.End() + offset; break;
        case SeekOrigin::kCurrent: to = tail.pointer + offset; break;
        case SeekOrigin::kStart:
          here = whole;
          // In a file of 1000 bytes, 900 from the start is -100 from the end.
          to = static_cast<int64_t>(offset) - tail.size;
          break;
        default: return Fail(DosError::kInvalidFunction);
      }
      // A target before the start of the file is not judged here: the log is spilled and the
      // helper answers. Otherwise the seek costs no round trip; -30 from the end of 1000 bytes
      // gives position 970.
      if (here && to + static_cast<int64_t>(tail.size) >= 0) {
        tail.pointer = to;
        const int64_t at = static_cast<int64_t>(tail.size) + to;
        position = whole ? static_cast<uint32_t>(std::min<int64_t>(
                               at, std::numeric_limits<uint32_t>::max()))
                         : std::numeric_limits<uint32_t>::max();
        return DosError::kNone;
      }
      if (const DosError error = Spill(*slot); error != DosError::kNone) return error;
      [[fallthrough]];
    }
    case HandleState::kHeld: {
      const ShareHelper::Answer answer = helper_.Seek(slot->remote, origin, offset);
      position = static_cast<uint32_t>(answer.value);
      return FromAnswer(answer, slot);
    }
    default:
      return Fail(DosError::kNotReady);
  }
}

DosError ShareFiles::Close(uint16_t handle) {
  if (handle < kFirstFileHandle) return Local(local_.Close(handle));
  Slot* slot = slots_.Find(handle);
  if (slot == nullptr) return Fail(DosError::kInvalidHandle);
  // The handle is free before anything is sent, so it is gone whatever the close reports, as the
  // program expects of a closed file.
  Slot closing = std::move(*slot);
  slots_.Free(handle);
  const HandleState was = closing.state;
  Move(closing, HandleEvent::kClosed);
  switch (was) {
    case HandleState::kLocal:
      return Local(local_.Close(closing.local));
    case HandleState::kHeld:
      if (!closing.writable) {
        // Nothing of a file read can fail its close: not waited for.
        helper_.CloseUnanswered(closing.remote);
        return DosError::kNone;
      }
      // A file server may report a failed write only at the close, so for a file that could be
      // written the answer is waited for.
      return FromAnswer(helper_.Close(closing.remote), nullptr);
    case HandleState::kLog: {
      const Tail& tail = closing.tail;
      // Seek, write and close travel as one request, so a log that was opened, read at its end and
      // appended to costs two round trips in all.
      const ShareHelper::Answer answer =
          helper_.WriteAndClose(closing.remote, tail.write_at, tail.pending);
      if (const DosError error = FromAnswer(answer, nullptr); error != DosError::kNone) {
        return error;
      }
      // Fewer bytes went than were kept: the disk is full.
      if (answer.value < tail.pending.size()) return Fail(DosError::kWriteFault);
      return DosError::kNone;
    }
    default:  // lost: what was held stays with its helper
      return DosError::kNone;
  }
}

DosError ShareFiles::ExtendedError() {
  return last_error_local_ ? local_.ExtendedError() : last_error_;
}

uint16_t ShareFiles::DeviceInformation(uint16_t handle) {
  if (handle < kFirstFileHandle) {
    last_error_local_ = true;
    return local_.DeviceInformation(handle);
  }
  Slot* slot = slots_.Find(handle);
  if (slot == nullptr) {
    // Called to record the error for ExtendedError; the result itself has no room for one.
    Fail(DosError::kInvalidHandle);
    return 0;
  }
  if (slot->state == HandleState::kLocal) return local_.DeviceInformation(slot->local);
  return 0;  // a file by name: a disk file
}

}  // namespace datwatch
