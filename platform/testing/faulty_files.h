// A DosFiles that makes a chosen file operation fail, for I/O-error tests.
//
// FaultyFiles forwards every call to the DosFiles it wraps (ForwardingFiles)
// and counts the
// file operations (Open, CreateNew, Read, Write, Seek, Close; not
// ExtendedError or DeviceInformation), 1-based, either all of them or only
// those of one kind. The operation whose number is the armed one fails; in
// persistent mode every counted operation after it fails too.
//
// How an operation fails:
//  - Open, CreateNew, Read, Seek and a Write with an error: the
//    wrapped files are not called; the error is returned, the handle or
//    position is left as it was, nothing is read or written.
//    ExtendedError() then reports the fault's extended code (by default the
//    error itself) until a call of the wrapped files fails on its own.
//  - Close: the wrapped files do close the handle (DOS frees a handle whose
//    last write-back failed), then the error is returned.
//  - A short write (disk full): the first short_write_keep bytes, at most
//    count, are written through; the call answers kNone with that amount.
//    In persistent mode later writes take 0 bytes. A short-write fault on an
//    operation that is not a write leaves the operation alone and does not
//    count as injected.
//
// Every counted operation is recorded with its name (open and create calls),
// handle, result, whether it was injected and the number of allocations
// counted before it (allocation_faults.h), so that a test can place the
// program's allocations between its file operations.
#ifndef DATWATCH_PLATFORM_TESTING_FAULTY_FILES_H_
#define DATWATCH_PLATFORM_TESTING_FAULTY_FILES_H_

#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "platform/pc/file_op.h"
#include "platform/pc/forwarding_files.h"
#include "platform/platform.h"

namespace datwatch {

struct FileFault {
  // Number of the failing operation among the counted ones; 0 = none.
  uint32_t nth = 0;
  // Count only operations of this kind.
  std::optional<FileOp> only;
  DosError error = DosError::kGeneralFailure;
  // Extended error code of the failure; none = the error itself.
  std::optional<DosError> extended;
  // A write takes only short_write_keep bytes and reports no error.
  bool short_write = false;
  uint16_t short_write_keep = 0;
  // Every counted operation from the nth on fails.
  bool persistent = false;
};

// One counted operation.
struct FileOpRecord {
  FileOp op;
  ByteString name{};    // open and create calls
  uint16_t handle = 0;  // given (open, create) or used (the others)
  DosError result = DosError::kNone;
  uint16_t count = 0;   // read and write: bytes asked for
  uint32_t amount = 0;  // read and write: bytes moved; seek: position
  bool injected = false;
  uint64_t allocations_before = 0;
};

std::ostream& operator<<(std::ostream& out, const FileOpRecord& record);

class FaultyFiles : public ForwardingFiles {
 public:
  explicit FaultyFiles(DosFiles& inner) : ForwardingFiles(inner) {}

  // Arms a fault and starts counting from 0 (the record is cleared).
  void Arm(const FileFault& fault);
  // No fault; counting and recording go on.
  void Disarm() { fault_.nth = 0; }

  // Operations counted since Arm (only those of the fault's kind when it
  // has one).
  uint32_t operations() const { return counted_; }
  // Operations made to fail (or cut short) since Arm.
  uint32_t faults_injected() const { return injected_; }
  bool fault_hit() const { return injected_ > 0; }
  // Every file operation since Arm, counted or not, in order.
  const std::vector<FileOpRecord>& records() const { return records_; }

  // --- DosFiles: the counted operations and the extended error -------------
  DosError Open(const ByteString& name, uint8_t mode,
                uint16_t& handle) override;
  DosError CreateNew(const ByteString& name, uint16_t attributes,
                     uint16_t& handle) override;
  DosError Read(uint16_t handle, uint8_t* buffer, uint16_t count,
                uint16_t& read) override;
  DosError Write(uint16_t handle, const uint8_t* buffer, uint16_t count,
                 uint16_t& written) override;
  DosError Seek(uint16_t handle, SeekOrigin origin, int32_t offset,
                uint32_t& position) override;
  DosError Close(uint16_t handle) override;
  DosError ExtendedError() override;

 private:
  enum class Verdict { kPass, kFail, kShort };

  // Counts an operation of kind op and says what happens to it.
  Verdict Decide(FileOp op);
  // Records the operation; an injected error becomes the extended error.
  DosError Finish(FileOpRecord record, Verdict verdict);
  // An open or create of name: counted, and call() made unless it fails.
  template <typename Call>
  DosError Opening(FileOp op, const ByteString& name, uint16_t& handle,
                   Call call);

  FileFault fault_;
  uint32_t counted_ = 0;
  uint32_t injected_ = 0;
  bool short_done_ = false;
  std::optional<DosError> extended_;
  std::vector<FileOpRecord> records_;
};

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_TESTING_FAULTY_FILES_H_
