// The state machine of handles and calls: the rules every caller relies
// on, checked over every pair of state and event.
#include "platform/posix/share/state.h"

#include <gtest/gtest.h>

namespace datwatch {
namespace {

constexpr HandleState kHandleStates[] = {HandleState::kFree, HandleState::kLocal,
                                         HandleState::kHeld, HandleState::kLog,
                                         HandleState::kLost, HandleState::kBroken};
constexpr HandleEvent kHandleEvents[] = {HandleEvent::kOpenedHere,     HandleEvent::kOpenedThere,
                                         HandleEvent::kOpenedLogThere, HandleEvent::kHelperLost,
                                         HandleEvent::kClosed,         HandleEvent::kSpilled};
constexpr CallState kCallStates[] = {CallState::kIdle,     CallState::kAwaiting,
                                     CallState::kAnswered, CallState::kTimedOut,
                                     CallState::kGone,     CallState::kBroken};
constexpr CallEvent kCallEvents[] = {CallEvent::kSent, CallEvent::kReplied, CallEvent::kTimeUp,
                                     CallEvent::kPeerGone, CallEvent::kReset};

TEST(StateTest, HandleRules) {
  for (const HandleState state : kHandleStates) {
    // A close frees every handle, whatever became of it.
    EXPECT_EQ(Next(state, HandleEvent::kClosed), state == HandleState::kFree
                                                     ? HandleState::kBroken
                                                     : HandleState::kFree);
    for (const HandleEvent event : kHandleEvents) {
      const HandleState next = Next(state, event);
      const bool opens = event == HandleEvent::kOpenedHere || event == HandleEvent::kOpenedThere ||
                         event == HandleEvent::kOpenedLogThere;
      // Only a free handle is opened; an open handle is never opened over.
      if (opens) {
        EXPECT_EQ(next == HandleState::kBroken, state != HandleState::kFree);
      }
      // A lost file never comes back: its helper is gone.
      if (state == HandleState::kLost && event != HandleEvent::kClosed) {
        EXPECT_EQ(next == HandleState::kLost || next == HandleState::kBroken, true);
      }
      // Nothing of this process is lost with a helper.
      if (state == HandleState::kLocal) {
        EXPECT_NE(next, HandleState::kLost);
      }
    }
  }
  // Only a held file or the log is lost with its helper, and only the log
  // spills to a held file.
  EXPECT_EQ(Next(HandleState::kHeld, HandleEvent::kHelperLost), HandleState::kLost);
  EXPECT_EQ(Next(HandleState::kLog, HandleEvent::kHelperLost), HandleState::kLost);
  EXPECT_EQ(Next(HandleState::kLog, HandleEvent::kSpilled), HandleState::kHeld);
  EXPECT_EQ(Next(HandleState::kHeld, HandleEvent::kSpilled), HandleState::kBroken);
}

TEST(StateTest, CallRules) {
  for (const CallState state : kCallStates) {
    for (const CallEvent event : kCallEvents) {
      const CallState next = Next(state, event);
      // Every call but one still waiting can be made ready for the next.
      if (event == CallEvent::kReset) {
        EXPECT_EQ(next, state == CallState::kAwaiting ? CallState::kBroken : CallState::kIdle);
      }
      // An outcome is final until the reset: no later packet changes it.
      const bool outcome = state == CallState::kAnswered || state == CallState::kTimedOut ||
                           state == CallState::kGone;
      if (outcome && event != CallEvent::kReset) {
        EXPECT_EQ(next, CallState::kBroken);
      }
    }
  }
  // A reply, the time-out or the helper's end is a waiting call's outcome.
  EXPECT_EQ(Next(CallState::kAwaiting, CallEvent::kReplied), CallState::kAnswered);
  EXPECT_EQ(Next(CallState::kAwaiting, CallEvent::kTimeUp), CallState::kTimedOut);
  EXPECT_EQ(Next(CallState::kAwaiting, CallEvent::kPeerGone), CallState::kGone);
  // A reply with nothing sent is out of turn.
  EXPECT_EQ(Next(CallState::kIdle, CallEvent::kReplied), CallState::kBroken);
}

}  // namespace
}  // namespace datwatch
