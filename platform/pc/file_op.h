// The DOS file services by name, for the tables and records of the back
// ends: which operation a host error is translated for, which operation a
// test makes fail, which call the in-memory files recorded; and what a
// failed service answers, as the back ends' tables of host errors give it.
#ifndef DATWATCH_PLATFORM_PC_FILE_OP_H_
#define DATWATCH_PLATFORM_PC_FILE_OP_H_

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>

#include "platform/platform.h"

namespace datwatch {

enum class FileOp : uint8_t {
  kOpen,       // DosFiles::Open (INT 21h AH=3Dh)
  kCreateNew,  // DosFiles::CreateNew (AH=5Bh)
  kRead,       // DosFiles::Read (AH=3Fh)
  kWrite,      // DosFiles::Write (AH=40h)
  kSeek,       // DosFiles::Seek (AH=42h)
  kClose,      // DosFiles::Close (AH=3Eh)
  // The whole-file lock that an open in compatibility mode or with a deny
  // mode takes on a host without DOS sharing: a step of Open and
  // CreateNew, never a call of its own.
  kLock,
  kExtendedError,      // DosFiles::ExtendedError (AX=5900h)
  kDeviceInformation,  // DosFiles::DeviceInformation (AX=4400h)
};

// The name of the service as the interface spells it ("Open", "CreateNew",
// ...; "Lock" for kLock).
const char* FileOpName(FileOp op);
std::ostream& operator<<(std::ostream& out, FileOp op);

// The operation of a table row that holds for every operation.
inline constexpr std::optional<FileOp> kAnyOperation = std::nullopt;

// What a call answers for a failure.
struct DosFailure {
  DosError code;      // returned by the call (AX with carry set)
  DosError extended;  // reported by ExtendedError() (INT 21h AX=5900h)

  bool operator==(const DosFailure&) const = default;
};

// A row of a back end's table from host error codes (errno, Win32) to what
// the failed call answers.
template <typename Code>
struct HostErrorRow {
  std::optional<FileOp> operation;  // kAnyOperation: every operation
  Code error;
  DosFailure failure;
};

// The failure that a table gives for host error `error` of `operation`: the
// row of the exact operation first, then the first row of every operation;
// none when the table has neither.
template <typename Code>
std::optional<DosFailure> LookUpHostError(
    std::span<const HostErrorRow<Code>> table, FileOp operation, Code error) {
  const HostErrorRow<Code>* general = nullptr;
  for (const HostErrorRow<Code>& row : table) {
    if (row.error != error) continue;
    if (row.operation == operation) return row.failure;
    if (row.operation == kAnyOperation && general == nullptr) general = &row;
  }
  if (general != nullptr) return general->failure;
  return std::nullopt;
}

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_PC_FILE_OP_H_
