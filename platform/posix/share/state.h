// The states of the run's file handles and of its calls to the helper, and
// the one place where they change: Next(state, event), by the tables
// below. A pair that has no row is a fault of the caller; Next then gives
// the state's own kBroken, which every caller treats as a lost file or a
// failed call.
#ifndef DATWATCH_PLATFORM_POSIX_SHARE_STATE_H_
#define DATWATCH_PLATFORM_POSIX_SHARE_STATE_H_

#include <array>
#include <cstddef>
#include <cstdint>

namespace datwatch {

// A handle of the run's file table.
enum class HandleState : uint8_t {
  kFree,
  kLocal,  // a file of this process
  kHeld,   // a file that the helper holds
  kLog,    // held by the helper, its end known here, its writes kept here
           // until the close sends them in one request
  kLost,   // its helper was abandoned or ended: every call fails, but Close
  kBroken,
};

enum class HandleEvent : uint8_t {
  kOpenedHere,
  kOpenedThere,
  kOpenedLogThere,
  kHelperLost,  // the helper that holds it timed out or ended
  kClosed,
  kSpilled,  // a kLog file used otherwise than an append: its kept writes
             // sent, it is a held file from then on
};

// A call to the helper.
enum class CallState : uint8_t {
  kIdle,
  kAwaiting,  // sent, no reply yet
  kAnswered,
  kTimedOut,  // no reply within the time-out: the helper is abandoned
  kGone,      // the helper ended (or spoke out of turn) before replying
  kBroken,
};

enum class CallEvent : uint8_t {
  kSent,
  kReplied,
  kTimeUp,
  kPeerGone,
  kReset,  // ready for the next call
};

namespace state_tables {

inline constexpr size_t kHandleEvents = 6;
inline constexpr size_t kCallEvents = 5;
constexpr HandleState B = HandleState::kBroken;
constexpr CallState C = CallState::kBroken;

// Rows: the state; columns: kOpenedHere, kOpenedThere, kOpenedLogThere,
// kHelperLost, kClosed, kSpilled.
inline constexpr std::array<std::array<HandleState, kHandleEvents>, 6> kHandle = {{
    /* kFree   */ {HandleState::kLocal, HandleState::kHeld, HandleState::kLog, B, B, B},
    /* kLocal  */ {B, B, B, B, HandleState::kFree, B},
    /* kHeld   */ {B, B, B, HandleState::kLost, HandleState::kFree, B},
    /* kLog    */ {B, B, B, HandleState::kLost, HandleState::kFree, HandleState::kHeld},
    /* kLost   */ {B, B, B, HandleState::kLost, HandleState::kFree, B},
    /* kBroken */ {B, B, B, B, HandleState::kFree, B},
}};

// Rows: the state; columns: kSent, kReplied, kTimeUp, kPeerGone, kReset.
inline constexpr std::array<std::array<CallState, kCallEvents>, 6> kCall = {{
    /* kIdle     */ {CallState::kAwaiting, C, C, CallState::kGone, CallState::kIdle},
    /* kAwaiting */ {C, CallState::kAnswered, CallState::kTimedOut, CallState::kGone, C},
    /* kAnswered */ {C, C, C, C, CallState::kIdle},
    /* kTimedOut */ {C, C, C, C, CallState::kIdle},
    /* kGone     */ {C, C, C, C, CallState::kIdle},
    /* kBroken   */ {C, C, C, C, CallState::kIdle},
}};

}  // namespace state_tables

constexpr HandleState Next(HandleState state, HandleEvent event) {
  return state_tables::kHandle[static_cast<size_t>(state)][static_cast<size_t>(event)];
}

constexpr CallState Next(CallState state, CallEvent event) {
  return state_tables::kCall[static_cast<size_t>(state)][static_cast<size_t>(event)];
}

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_POSIX_SHARE_STATE_H_
