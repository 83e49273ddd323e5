/*
 * Wraps another set of DOS file calls and injects the armed error or short write into chosen ones.
 * Each operation notes the allocation count, asks Decide() for a verdict, makes or skips the
 * forwarded call, and hands its record to Finish(), which applies the error and appends to the
 * log. A suspend guard around each operation keeps the log's allocations, and those of the wrapped
 * files, out of the allocation countdown. ExtendedError() is not counted and prefers a held
 * injected code to the wrapped one.
 */
#include "platform/testing/faulty_files.h"

#include <algorithm>
#include <utility>

#include "platform/testing/allocation_faults.h"
#include "platform/testing/memory_files.h"

namespace datwatch {

std::ostream& operator<<(std::ostream& out, const FileOpRecord& record) {
  out << record.op << "(";
  if (!record.name.empty()) out << '"' << record.name << "\" ";
  out << "handle=" << record.handle << " count=" << record.count
      << " amount=" << record.amount << ") -> " << record.result;
  if (record.injected) out << " [injected]";
  return out;
}

void FaultyFiles::Arm(const FileFault& fault) {
  SuspendAllocationFaults suspend;
  fault_ = fault;
  counted_ = 0;
  injected_ = 0;
  short_done_ = false;
  // Without this, an injected code from the previous fault would still be reported after
  // re-arming.
  extended_.reset();
  records_.clear();
}

FaultyFiles::Verdict FaultyFiles::Decide(FileOp op) {
  // A call of another kind passes uncounted, yet its caller still logs it through Finish().
  if (fault_.only.has_value() && *fault_.only != op) return Verdict::kPass;
  ++counted_;
  if (fault_.nth == 0) return Verdict::kPass;
  // With nth 3 and only set to kWrite, the third write is due however many reads come between.
  const bool due = counted_ == fault_.nth ||
                   (fault_.persistent && counted_ > fault_.nth);
  if (!due) return Verdict::kPass;
  // A short-write fault that falls due on another kind of call is spent there: with nth 2 and a
  // read as operation 2, a write as operation 3 is shortened only in persistent mode.
  if (fault_.short_write) {
    return op == FileOp::kWrite ? Verdict::kShort : Verdict::kPass;
  }
  return Verdict::kFail;
}

DosError FaultyFiles::Finish(FileOpRecord record, Verdict verdict) {
  if (verdict == Verdict::kFail) {
    ++injected_;
    record.injected = true;
    record.result = fault_.error;
    // Held across later successful calls; only a forwarded call that fails, a new injection or
    // Arm() changes it.
    extended_ = fault_.extended.value_or(fault_.error);
  } else if (verdict == Verdict::kShort) {
    // The result stays as the write gave it, and the extended code is not touched.
    ++injected_;
    record.injected = true;
  } else if (record.result != DosError::kNone) {
    // A failure of the wrapped files: its own extended code counts again.
    extended_.reset();
  }
  const DosError result = record.result;
  records_.push_back(std::move(record));
  return result;
}

// The forwarded call comes in as a callable so that Open and CreateNew share one path. The
// record's handle stays 0 unless the call succeeds, because the caller's variable holds no new
// handle otherwise.
template <typename Call>
DosError FaultyFiles::Opening(FileOp op, const ByteString& name,
                              uint16_t& handle, Call call) {
  SuspendAllocationFaults suspend;
  FileOpRecord record{
      .op = op, .name = name, .allocations_before = CountedAllocations()};
  const Verdict verdict = Decide(op);
  if (verdict != Verdict::kFail) {
    record.result = call();
    if (record.result == DosError::kNone) record.handle = handle;
  }
  return Finish(std::move(record), verdict);
}

DosError FaultyFiles::Open(const ByteString& name, uint8_t mode,
                           uint16_t& handle) {
  return Opening(FileOp::kOpen, name, handle, [&] {
    return ForwardingFiles::Open(name, mode, handle);
  });
}

DosError FaultyFiles::CreateNew(const ByteString& name, uint16_t attributes,
                                uint16_t& handle) {
  return Opening(FileOp::kCreateNew, name, handle, [&] {
    return ForwardingFiles::CreateNew(name, attributes, handle);
  });
}

DosError FaultyFiles::Read(uint16_t handle, uint8_t* buffer, uint16_t count,
                           uint16_t& read) {
  SuspendAllocationFaults suspend;
  FileOpRecord record{.op = FileOp::kRead,
                      .handle = handle,
                      .count = count,
                      .allocations_before = CountedAllocations()};
  const Verdict verdict = Decide(FileOp::kRead);
  if (verdict == Verdict::kFail) {
    read = 0;
  } else {
    record.result = ForwardingFiles::Read(handle, buffer, count, read);
    record.amount = read;
  }
  return Finish(std::move(record), verdict);
}

DosError FaultyFiles::Write(uint16_t handle, const uint8_t* buffer,
                            uint16_t count, uint16_t& written) {
  SuspendAllocationFaults suspend;
  FileOpRecord record{.op = FileOp::kWrite,
                      .handle = handle,
                      .count = count,
                      .allocations_before = CountedAllocations()};
  const Verdict verdict = Decide(FileOp::kWrite);
  if (verdict == Verdict::kFail) {
    written = 0;
  } else {
    uint16_t take = count;
    if (verdict == Verdict::kShort) {
      // With short_write_keep 100, a 512-byte write takes 100 and a 60-byte write all 60; once one
      // has been cut, later ones take 0.
      take = short_done_ ? 0 : std::min(count, fault_.short_write_keep);
      short_done_ = true;
    }
    written = 0;
    // A write cut to 0 bytes is answered here, since a zero-length DOS write would set the file's
    // size to the current position.
    record.result = take == 0 ? DosError::kNone
                              : ForwardingFiles::Write(handle, buffer, take,
                                                       written);
    record.amount = written;
  }
  return Finish(std::move(record), verdict);
}

DosError FaultyFiles::Seek(uint16_t handle, SeekOrigin origin, int32_t offset,
                           uint32_t& position) {
  SuspendAllocationFaults suspend;
  FileOpRecord record{.op = FileOp::kSeek,
                      .handle = handle,
                      .allocations_before = CountedAllocations()};
  const Verdict verdict = Decide(FileOp::kSeek);
  if (verdict != Verdict::kFail) {
    record.result = ForwardingFiles::Seek(handle, origin, offset, position);
    record.amount = position;
  }
  return Finish(std::move(record), verdict);
}

DosError FaultyFiles::Close(uint16_t handle) {
  SuspendAllocationFaults suspend;
  FileOpRecord record{.op = FileOp::kClose,
                      .handle = handle,
                      .allocations_before = CountedAllocations()};
  const Verdict verdict = Decide(FileOp::kClose);
  // Forwarded whatever the verdict, so an injected failure leaks no handle; Finish() then replaces
  // this result with the injected error.
  record.result = ForwardingFiles::Close(handle);
  return Finish(std::move(record), verdict);
}

DosError FaultyFiles::ExtendedError() {
  SuspendAllocationFaults suspend;
  const DosError inner = ForwardingFiles::ExtendedError();
  return extended_.value_or(inner);
}

}  // namespace datwatch
