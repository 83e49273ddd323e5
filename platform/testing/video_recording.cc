/*
 * Writes a recorded event, or its kind alone, to a stream as text. Both stream operators take the
 * name from KindName, so a kind reads the same in either form.
 */
#include "platform/testing/video_recording.h"

namespace datwatch {

const char* KindName(MachineEvent::Kind kind) {
  using Kind = MachineEvent::Kind;
  switch (kind) {
    case Kind::kEquipmentList: return "EquipmentList";
    case Kind::kScreenWidth: return "ScreenWidth";
    case Kind::kCrtBasePort: return "CrtBasePort";
    case Kind::kEgaInformation: return "EgaInformation";
    case Kind::kReadPort: return "ReadPort";
    case Kind::kDisableInterrupts: return "CLI";
    case Kind::kEnableInterrupts: return "STI";
    case Kind::kStoreCell: return "StoreCell";
    case Kind::kStoreCells: return "StoreCells";
    case Kind::kReadCursor: return "ReadCursor";
    case Kind::kSetCursorPosition: return "SetCursorPosition";
    case Kind::kSetCursorShape: return "SetCursorShape";
    case Kind::kScrollUp: return "ScrollUp";
    case Kind::kFlushAndWaitKey: return "FlushAndWaitKey";
  }
  // Reached only by a value that is no enumerator; with no default above, a compiler can warn when
  // a new kind lacks its name.
  return "?";
}

std::ostream& operator<<(std::ostream& out, MachineEvent::Kind kind) {
  return out << KindName(kind);
}

std::ostream& operator<<(std::ostream& out, const MachineEvent& event) {
  const auto flags = out.flags();
  // A base stays in force until the next one: count, page, row and col come out decimal, the rest
  // hex (a value of 80 prints as 50). int{} keeps a uint8_t from printing as a character.
  out << KindName(event.kind) << std::hex << "{port=" << event.port
      << " seg=" << event.segment << " off=" << event.offset
      << " cell=" << event.cell << " count=" << std::dec << event.count
      << " page=" << int{event.page} << " row=" << int{event.row}
      << " col=" << int{event.col} << std::hex << " value=" << event.value
      << " result=" << event.result << "}";
  out.flags(flags);
  return out;
}

}  // namespace datwatch
