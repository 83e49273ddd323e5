// Memory that runs out: how a program above the seam learns of it.
//
// An allocation that cannot be met (the global operator new, and a text
// that would grow beyond what it may hold) never comes back to the code
// that asked for it. It ends the innermost step run by RunGuarded(), which
// then answers true; the program goes on after that call. Guards nest.
//
// A build with C++ exceptions realises this with them: the step's objects
// are destroyed on the way out. A build without them (the DOS program) has
// its runtime return to the guard's call directly: the objects of the step
// are abandoned there as they are, without their destructors, so a step
// keeps what must outlive a failure in objects outside it. Either way no
// exception ever reaches the caller.
#ifndef DATWATCH_PLATFORM_MEMORY_GUARD_H_
#define DATWATCH_PLATFORM_MEMORY_GUARD_H_

#if defined(__cpp_exceptions)
#include <new>
#include <stdexcept>
#endif

#include <type_traits>

namespace datwatch {

using GuardedStep = void (*)(void* context);

#if defined(__cpp_exceptions)
inline bool RunGuarded(GuardedStep step, void* context) {
  try {
    step(context);
    return false;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return true;
}
#else
// Given by the runtime of the build.
bool RunGuarded(GuardedStep step, void* context);
#endif

// Runs step(); true when memory ran out inside it.
template <typename Step>
bool OutOfMemoryIn(Step&& step) {
  using Plain = std::remove_reference_t<Step>;
  return RunGuarded(
      [](void* context) { (*static_cast<Plain*>(context))(); },
      const_cast<void*>(static_cast<const void*>(&step)));
}

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_MEMORY_GUARD_H_
