/*
 * Turns a file operation into fixed text, and the stream operator prints through the same switch,
 * so both spellings agree.
 */
#include "platform/pc/file_op.h"

namespace datwatch {

const char* FileOpName(FileOp op) {
  switch (op) {
    case FileOp::kOpen: return "Open";
    case FileOp::kCreateNew: return "CreateNew";
    case FileOp::kRead: return "Read";
    case FileOp::kWrite: return "Write";
    case FileOp::kSeek: return "Seek";
    case FileOp::kClose: return "Close";
    case FileOp::kLock: return "Lock";
    case FileOp::kExtendedError: return "ExtendedError";
    case FileOp::kDeviceInformation: return "DeviceInformation";
  }
  // Reached only by a value outside the enumerators, since every listed case returns.
  return "?";
}

std::ostream& operator<<(std::ostream& out, FileOp op) {
  return out << FileOpName(op);
}

}  // namespace datwatch
