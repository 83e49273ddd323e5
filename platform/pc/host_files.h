// The part of the DOS file services on a host's files that is the same on
// every host: the handle table, the checks of a handle and of its access,
// reads and writes completed in a loop on the host's one-call read and
// write, the seek's answer, the close of a standard handle and the last
// failure that ExtendedError() gives.
//
// A back end derives from HostFiles<Slot>, where Slot is what it keeps for
// an open handle and has at least the members
//   FileAccess access;  // what the open allows
//   bool regular;       // a regular file, not a device or a pipe
// and gives its host's calls: one read, one write, one move of the file
// pointer, the close of a file and the device information of a handle,
// each on an open handle's slot. It opens files itself (Open, CreateNew)
// and fills the table's slots, standard input and output included.
//
// Reads and writes. A write goes on until the count is written or a call
// writes nothing; so does a read of a regular file (a call that reads
// nothing is its end), while a read of a device or a pipe ends with the
// first call that gives bytes. A failure whose code is kNone (the end of a
// pipe, a full disk), or any failure after some bytes were moved, ends the
// call with the bytes moved, not as an error. A read of a handle opened for
// writing only is refused, and so is a write to one opened for reading only.
//
// Seeks. A handle without a file pointer (a device, a pipe) answers a seek
// with position 0, as DOS does. File pointers are 64-bit: a pointer beyond
// what 32 bits count gives position FFFFFFFFh.
//
// Closing handle 0 or 1 only retires the handle: the host's standard input
// and output stay open for the process.
//
// Every failure is recorded for ExtendedError() as it is returned.
#ifndef DATWATCH_PLATFORM_PC_HOST_FILES_H_
#define DATWATCH_PLATFORM_PC_HOST_FILES_H_

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "platform/pc/file_op.h"
#include "platform/pc/handle_table.h"
#include "platform/pc/pc_clock.h"
#include "platform/pc/steady_timer.h"
#include "platform/platform.h"

namespace datwatch {

// How long an open waits for another's lock on the file, unless told
// otherwise.
inline constexpr std::chrono::milliseconds kDefaultLockWait{3000};

// The options that every host's files take.
struct HostFilesOptions {
  // How long an open that locks the file waits for another's lock on it
  // (each back end says which opens wait, and for what).
  std::chrono::milliseconds lock_wait = kDefaultLockWait;
  // Pause between two attempts to take the lock.
  std::chrono::milliseconds lock_retry{20};
  // Handles are 0 .. max_handles - 1; files opened by name get 5 and up.
  uint16_t max_handles = kDefaultHandleLimit;
  // The timer of the lock's wait; it must outlive the files.
  PcClock* timer = &HostTimer();
};

// What an open handle allows.
enum class FileAccess : uint8_t { kRead, kWrite, kReadWrite };

template <typename Slot>
class HostFiles : public DosFiles {
 public:
  // Not copied: two copies would close the same files of the host.
  HostFiles(const HostFiles&) = delete;
  HostFiles& operator=(const HostFiles&) = delete;

  // Files opened by name and not yet closed.
  size_t OpenFileCount() const { return slots_.OpenFileCount(); }

  DosError Read(uint16_t handle, uint8_t* buffer, uint16_t count,
                uint16_t& read) override;
  DosError Write(uint16_t handle, const uint8_t* buffer, uint16_t count,
                 uint16_t& written) override;
  DosError Seek(uint16_t handle, SeekOrigin origin, int32_t offset,
                uint32_t& position) override;
  DosError Close(uint16_t handle) override;
  DosError ExtendedError() override { return last_error_; }
  uint16_t DeviceInformation(uint16_t handle) override;

 protected:
  explicit HostFiles(uint16_t max_handles) : slots_(max_handles) {}

  // Records a failure and returns its code.
  DosError Fail(DosFailure failure) {
    last_error_ = failure.extended;
    return failure.code;
  }
  DosError Fail(DosError code) { return Fail(DosFailure{code, code}); }

  // What a call of the host answers: nothing, or its failure.
  using Outcome = std::optional<DosFailure>;

  HandleTable<Slot> slots_;

 private:
  // The host's calls on an open handle's slot. Each one that fails answers
  // its failure, mapped to DOS codes; a call interrupted before it did
  // anything is made again by the host itself.

  // One read of at most count bytes into buffer; n is what it read (0 at
  // the end). A host that keeps the file pointer itself moves it by n.
  virtual Outcome ReadOnce(Slot& slot, uint8_t* buffer, uint32_t count, uint32_t& n) = 0;
  // One write of at most count bytes from buffer; n is what it wrote.
  virtual Outcome WriteOnce(Slot& slot, const uint8_t* buffer, uint32_t count,
                            uint32_t& n) = 0;
  // Moves the file pointer by offset from origin (kStart, kCurrent or
  // kEnd); after is where it stands then. A failure whose code is kNone:
  // the handle has no file pointer.
  virtual Outcome SeekOnce(Slot& slot, SeekOrigin origin, int32_t offset,
                           int64_t& after) = 0;
  // Closes the file of a handle opened by name, already retired.
  virtual Outcome CloseFile(const Slot& slot) = 0;
  // The device information word of an open handle; 0 when it cannot be
  // told (the failure recorded).
  virtual uint16_t DeviceWord(uint16_t handle, Slot& slot) = 0;
  // Called once a read has passed the handle checks, before its first
  // ReadOnce (there may be none: a count of 0).
  virtual void StartRead(Slot&) {}
  // Called after a write that did not fail, however much it wrote.
  virtual void EndWrite(Slot&) {}

  // Moves up to count bytes by calls of once(done, n), done being the bytes
  // moved so far; with `to_count` until the count is reached, else up to
  // the first call that moves bytes (see "Reads and writes" above).
  template <typename Once>
  DosError Transfer(uint16_t count, bool to_count, uint16_t& moved, Once once);

  DosError last_error_ = DosError::kNone;
};

template <typename Slot>
template <typename Once>
DosError HostFiles<Slot>::Transfer(uint16_t count, bool to_count, uint16_t& moved,
                                   Once once) {
  uint32_t total = 0;
  while (total < count) {
    uint32_t n = 0;
    if (const Outcome failure = once(total, n)) {
      // The end of a pipe, a full disk, or a failure after some bytes: the
      // bytes moved are the answer.
      if (failure->code == DosError::kNone || total > 0) break;
      return Fail(*failure);
    }
    if (n == 0) break;  // the end of the file, or nothing more fits
    total += n;
    // A device or a pipe gives what it has; only a file is read to the
    // count.
    if (!to_count) break;
  }
  moved = static_cast<uint16_t>(total);
  return DosError::kNone;
}

template <typename Slot>
DosError HostFiles<Slot>::Read(uint16_t handle, uint8_t* buffer, uint16_t count,
                               uint16_t& read) {
  read = 0;
  Slot* slot = slots_.Find(handle);
  if (slot == nullptr) return Fail(DosError::kInvalidHandle);
  if (slot->access == FileAccess::kWrite) return Fail(DosError::kAccessDenied);
  StartRead(*slot);
  return Transfer(count, slot->regular, read, [&](uint32_t done, uint32_t& n) {
    return ReadOnce(*slot, buffer + done, count - done, n);
  });
}

template <typename Slot>
DosError HostFiles<Slot>::Write(uint16_t handle, const uint8_t* buffer,
                                uint16_t count, uint16_t& written) {
  written = 0;
  Slot* slot = slots_.Find(handle);
  if (slot == nullptr) return Fail(DosError::kInvalidHandle);
  if (slot->access == FileAccess::kRead) return Fail(DosError::kAccessDenied);
  const DosError result = Transfer(count, true, written, [&](uint32_t done, uint32_t& n) {
    return WriteOnce(*slot, buffer + done, count - done, n);
  });
  if (result == DosError::kNone) EndWrite(*slot);
  return result;
}

template <typename Slot>
DosError HostFiles<Slot>::Seek(uint16_t handle, SeekOrigin origin, int32_t offset,
                               uint32_t& position) {
  position = 0;
  Slot* slot = slots_.Find(handle);
  if (slot == nullptr) return Fail(DosError::kInvalidHandle);
  if (origin != SeekOrigin::kStart && origin != SeekOrigin::kCurrent &&
      origin != SeekOrigin::kEnd) {
    return Fail(DosError::kInvalidFunction);
  }
  int64_t after = 0;
  if (const Outcome failure = SeekOnce(*slot, origin, offset, after)) {
    if (failure->code == DosError::kNone) return DosError::kNone;  // device
    return Fail(*failure);
  }
  // A file here may outgrow what 32 bits count: the pointer goes there all
  // the same, and the position given is the largest that 32 bits hold.
  position = static_cast<uint32_t>(
      std::min<int64_t>(after, std::numeric_limits<uint32_t>::max()));
  return DosError::kNone;
}

template <typename Slot>
DosError HostFiles<Slot>::Close(uint16_t handle) {
  Slot* slot = slots_.Find(handle);
  if (slot == nullptr) return Fail(DosError::kInvalidHandle);
  const Slot closing = std::move(*slot);
  slots_.Free(handle);
  // Standard input and output stay open for the process.
  if (handle < kFirstFileHandle) return DosError::kNone;
  if (const Outcome failure = CloseFile(closing)) {
    return Fail(*failure);
  }
  return DosError::kNone;
}

template <typename Slot>
uint16_t HostFiles<Slot>::DeviceInformation(uint16_t handle) {
  Slot* slot = slots_.Find(handle);
  if (slot == nullptr) {
    Fail(DosError::kInvalidHandle);
    return 0;
  }
  return DeviceWord(handle, *slot);
}

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_PC_HOST_FILES_H_
