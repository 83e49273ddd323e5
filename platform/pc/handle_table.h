// The DOS handle table of a back end's files: handles 0 .. limit - 1, each
// free or holding what the back end keeps for it (its native handle and
// the open's facts). Handles 0 and 1 are standard input and output when a
// back end puts them here; files opened by name get the lowest free handle
// from 5 on, as DOS gives them; the limit is 20 unless told otherwise (as
// FILES=20).
#ifndef DATWATCH_PLATFORM_PC_HANDLE_TABLE_H_
#define DATWATCH_PLATFORM_PC_HANDLE_TABLE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace datwatch {

// Handles below this one are the standard handles, never given by an open.
inline constexpr uint16_t kFirstFileHandle = 5;
// The handle limit when none is set.
inline constexpr uint16_t kDefaultHandleLimit = 20;

template <typename Slot>
class HandleTable {
 public:
  // A limit below kFirstFileHandle leaves no handle for a file.
  explicit HandleTable(uint16_t limit = kDefaultHandleLimit) {
    SetLimit(limit);
  }

  // Files get handles kFirstFileHandle .. limit - 1 from now on; handles
  // already given stay usable.
  void SetLimit(uint16_t limit) {
    limit_ = std::max(limit, kFirstFileHandle);
    if (slots_.size() < limit_) slots_.resize(limit_);
  }

  // The lowest free handle for a file; none when every one is taken.
  std::optional<uint16_t> FreeHandle() const {
    for (uint16_t handle = kFirstFileHandle; handle < limit_; ++handle) {
      if (!slots_[handle].has_value()) return handle;
    }
    return std::nullopt;
  }

  // What an open handle holds; null for a handle that is not open.
  Slot* Find(uint16_t handle) {
    if (handle >= slots_.size() || !slots_[handle].has_value()) return nullptr;
    return &*slots_[handle];
  }
  const Slot* Find(uint16_t handle) const {
    return const_cast<HandleTable*>(this)->Find(handle);
  }

  // Opens handle (a free one, below the limit) with slot.
  Slot& Fill(uint16_t handle, Slot slot) {
    return slots_[handle].emplace(std::move(slot));
  }
  // Frees an open handle; false when it was not open.
  bool Free(uint16_t handle) {
    if (Find(handle) == nullptr) return false;
    slots_[handle].reset();
    return true;
  }

  // Files opened by name and not yet closed.
  size_t OpenFileCount() const {
    return static_cast<size_t>(std::count_if(
        slots_.begin() + kFirstFileHandle, slots_.end(),
        [](const std::optional<Slot>& slot) { return slot.has_value(); }));
  }

  // Calls visit(handle, slot) for every file opened by name, in handle
  // order.
  template <typename Visit>
  void ForEachFile(Visit visit) const {
    for (size_t handle = kFirstFileHandle; handle < slots_.size(); ++handle) {
      if (slots_[handle].has_value()) {
        visit(static_cast<uint16_t>(handle), *slots_[handle]);
      }
    }
  }

 private:
  std::vector<std::optional<Slot>> slots_;
  uint16_t limit_ = kFirstFileHandle;
};

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_PC_HANDLE_TABLE_H_
