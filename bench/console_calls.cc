// dw_console_calls OUT (Windows build): runs the check in the current
// directory, like datwatch.exe, and writes to OUT how many console calls
// the screen made for the whole run, against what a naive back end would
// make: one console call per screen-library call (PutText, DrawBox) and per
// BIOS screen service (window scroll, cursor position and shape) and per
// character of console output.
//
// The screen-library calls are counted by the service each begins with on
// this adapter: PutText asks for the CRT controller's port, DrawBox reads
// the cursor (as the run does once at its start). A flush point is every
// call at which the back end brings the console up to date (an open, a read
// of standard input, a key wait, the end); the figures tell how many of them
// changed something, i.e. made a console call.
//
// Run it in a console (under Wine: in a pseudo-terminal, e.g. script(1)),
// with standard input redirected to answer the misses.
#include <cstdio>
#include <fstream>

#include "app/watcher.h"
#include "platform/windows/windows_platform.h"

namespace {

using datwatch::ByteString;
using datwatch::DosError;

class CountingPlatform : public datwatch::WindowsPlatform {
  // Counts one flush point around call, and whether it made console calls
  // (the end's restoring of the cursor is counted with the end).
  template <typename Call>
  auto Flushing(Call call) {
    const uint64_t before = ScreenConsoleCalls();
    auto result = call();
    ++flush_points;
    if (ScreenConsoleCalls() != before) ++flush_points_with_calls;
    return result;
  }
 public:
  CountingPlatform() : WindowsPlatform(datwatch::kFrameFacts) {}

  uint64_t naive_calls = 0;
  uint64_t flush_points = 0;
  uint64_t flush_points_with_calls = 0;

  uint16_t CrtBasePort() override {
    ++naive_calls;
    return WindowsPlatform::CrtBasePort();
  }
  void ReadCursor(uint8_t page, uint8_t& row, uint8_t& col,
                  uint16_t& shape) override {
    ++naive_calls;
    WindowsPlatform::ReadCursor(page, row, col, shape);
  }
  void SetCursorPosition(uint8_t page, uint8_t row, uint8_t col) override {
    ++naive_calls;
    WindowsPlatform::SetCursorPosition(page, row, col);
  }
  void SetCursorShape(uint16_t shape) override {
    ++naive_calls;
    WindowsPlatform::SetCursorShape(shape);
  }
  void ScrollUp(uint8_t lines, uint8_t attribute, uint8_t top, uint8_t left,
                uint8_t bottom, uint8_t right) override {
    ++naive_calls;
    WindowsPlatform::ScrollUp(lines, attribute, top, left, bottom, right);
  }
  void ConsoleOutput(uint8_t character) override {
    ++naive_calls;
    WindowsPlatform::ConsoleOutput(character);
  }

  bool KeyAvailable() override {
    return Flushing([&] { return WindowsPlatform::KeyAvailable(); });
  }
  DosError Open(const ByteString& name, uint8_t mode,
                uint16_t& handle) override {
    return Flushing([&] { return WindowsPlatform::Open(name, mode, handle); });
  }
  DosError CreateNew(const ByteString& name, uint16_t attributes,
                     uint16_t& handle) override {
    return Flushing(
        [&] { return WindowsPlatform::CreateNew(name, attributes, handle); });
  }
  DosError Read(uint16_t handle, uint8_t* buffer, uint16_t count,
                uint16_t& read) override {
    if (handle != datwatch::kStdIn) {
      return WindowsPlatform::Read(handle, buffer, count, read);
    }
    return Flushing(
        [&] { return WindowsPlatform::Read(handle, buffer, count, read); });
  }
  uint8_t FlushAndWaitKey() override {
    return Flushing([&] { return WindowsPlatform::FlushAndWaitKey(); });
  }
  void EndProcess(uint8_t exit_code) override {
    Flushing([&] {
      WindowsPlatform::EndProcess(exit_code);
      return 0;
    });
  }

};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: dw_console_calls OUT\n");
    return 2;
  }
  uint64_t calls = 0;
  uint64_t naive = 0;
  uint64_t points = 0;
  uint64_t changed = 0;
  uint8_t status = 0;
  bool console = false;
  {
    CountingPlatform platform;
    datwatch::Watcher watcher(platform);
    status = watcher.Run();
    calls = platform.ScreenConsoleCalls();
    console = calls > 0;  // only a console that shows the screen is called
    naive = platform.naive_calls;
    points = platform.flush_points;
    changed = platform.flush_points_with_calls;
  }
  std::ofstream out(argv[1]);
  out << "console=" << (console ? 1 : 0) << " console_calls=" << calls
      << " naive_calls=" << naive << " flush_points=" << points
      << " flush_points_with_calls=" << changed << " exit=" << unsigned{status}
      << '\n';
  return out ? 0 : 2;
}
