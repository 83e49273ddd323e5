// The DOS file services by name, for the tables and records of the back
// ends: which operation a host error is translated for, which operation a
// test makes fail, which call the in-memory files recorded.
#ifndef DATWATCH_PLATFORM_PC_FILE_OP_H_
#define DATWATCH_PLATFORM_PC_FILE_OP_H_

#include <cstdint>
#include <ostream>

namespace datwatch {

enum class FileOp : uint8_t {
  kOpen,       // DosFiles::Open (INT 21h AH=3Dh)
  kCreate,     // DosFiles::Create (AH=3Ch)
  kCreateNew,  // DosFiles::CreateNew (AH=5Bh)
  kRead,       // DosFiles::Read (AH=3Fh)
  kWrite,      // DosFiles::Write (AH=40h)
  kSeek,       // DosFiles::Seek (AH=42h)
  kClose,      // DosFiles::Close (AH=3Eh)
  // The whole-file lock that an open in compatibility mode or with a deny
  // mode takes on a host without DOS sharing: a step of Open, Create and
  // CreateNew, never a call of its own.
  kLock,
  kExtendedError,      // DosFiles::ExtendedError (AX=5900h)
  kDeviceInformation,  // DosFiles::DeviceInformation (AX=4400h)
};

// The name of the service as the interface spells it ("Open", "CreateNew",
// ...; "Lock" for kLock).
const char* FileOpName(FileOp op);
std::ostream& operator<<(std::ostream& out, FileOp op);

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_PC_FILE_OP_H_
