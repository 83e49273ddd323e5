# Toolchain for the DOS program: the system's GCC in its 16-bit mode
# (g++-multilib), real-mode code for a 386 or later with no operating
# system library under it; binutils' ld with platform/dos/link.ld makes the
# flat .COM image. No exceptions and no run-time type information: the
# program's own runtime (platform/dos/runtime.cc) is all there is.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i386)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_CXX_FLAGS_INIT
    "-m16 -march=i386 -ffreestanding -fno-exceptions -fno-rtti -fno-pie \
-fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector \
-fno-threadsafe-statics -ffunction-sections -fdata-sections")
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-m16 -nostdlib -static -no-pie -Wl,--build-id=none -Wl,--no-warn-rwx-segments")

# The DOS back end instead of the host's.
set(DATWATCH_DOS ON CACHE BOOL "Build the DOS program (toolchain file)" FORCE)
set(DATWATCH_TESTS OFF CACHE BOOL "Build the tests" FORCE)
