// dw_record OUT: runs the check in the current directory, like datwatch,
// over a Platform decorator that logs every screen call and every flush
// point of the POSIX back end into OUT (format in recording.h). It runs in
// a new session without a controlling terminal, so nothing is drawn; the
// files and standard input are the real ones.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "app/watcher.h"
#include "platform/posix/posix_platform.h"

namespace {

using datwatch::ByteString;
using datwatch::DosError;

class RecordingPlatform : public datwatch::Platform {
 public:
  RecordingPlatform(datwatch::Platform& inner, std::ofstream& out)
      : inner_(inner), out_(out) {}

  uint16_t EquipmentList() override { return inner_.EquipmentList(); }
  uint16_t ScreenWidth() override { return inner_.ScreenWidth(); }
  uint16_t CrtBasePort() override { return inner_.CrtBasePort(); }
  uint8_t EgaInformation(uint8_t bl) override {
    return inner_.EgaInformation(bl);
  }
  uint8_t ReadPort(uint16_t port) override { return inner_.ReadPort(port); }
  void DisableInterrupts() override { inner_.DisableInterrupts(); }
  void EnableInterrupts() override { inner_.EnableInterrupts(); }
  void StoreCell(uint16_t segment, uint16_t offset, uint16_t cell) override {
    out_ << "S " << offset << ' ' << cell << '\n';
    inner_.StoreCell(segment, offset, cell);
  }
  void StoreCells(uint16_t segment, uint16_t offset, uint16_t cell,
                  uint16_t count) override {
    out_ << "R " << offset << ' ' << cell << ' ' << count << '\n';
    inner_.StoreCells(segment, offset, cell, count);
  }
  void ReadCursor(uint8_t page, uint8_t& row, uint8_t& col,
                  uint16_t& shape) override {
    inner_.ReadCursor(page, row, col, shape);
  }
  void SetCursorPosition(uint8_t page, uint8_t row, uint8_t col) override {
    out_ << "P " << unsigned{page} << ' ' << unsigned{row} << ' '
         << unsigned{col} << '\n';
    inner_.SetCursorPosition(page, row, col);
  }
  void SetCursorShape(uint16_t shape) override {
    out_ << "H " << shape << '\n';
    inner_.SetCursorShape(shape);
  }
  void ScrollUp(uint8_t lines, uint8_t attribute, uint8_t top, uint8_t left,
                uint8_t bottom, uint8_t right) override {
    out_ << "U " << unsigned{lines} << ' ' << unsigned{attribute} << ' '
         << unsigned{top} << ' ' << unsigned{left} << ' ' << unsigned{bottom}
         << ' ' << unsigned{right} << '\n';
    inner_.ScrollUp(lines, attribute, top, left, bottom, right);
  }

  bool KeyAvailable() override {
    out_ << "F key\n";
    return inner_.KeyAvailable();
  }
  uint16_t TakeKey() override {
    out_ << "F key\n";
    return inner_.TakeKey();
  }

  DosError Open(const ByteString& name, uint8_t mode,
                uint16_t& handle) override {
    out_ << "F open\n";
    return inner_.Open(name, mode, handle);
  }
  DosError Create(const ByteString& name, uint16_t attributes,
                  uint16_t& handle) override {
    out_ << "F open\n";
    return inner_.Create(name, attributes, handle);
  }
  DosError CreateNew(const ByteString& name, uint16_t attributes,
                     uint16_t& handle) override {
    out_ << "F open\n";
    return inner_.CreateNew(name, attributes, handle);
  }
  DosError Read(uint16_t handle, uint8_t* buffer, uint16_t count,
                uint16_t& read) override {
    if (handle == datwatch::kStdIn) out_ << "F read\n";
    return inner_.Read(handle, buffer, count, read);
  }
  DosError Write(uint16_t handle, const uint8_t* buffer, uint16_t count,
                 uint16_t& written) override {
    return inner_.Write(handle, buffer, count, written);
  }
  DosError Seek(uint16_t handle, datwatch::SeekOrigin origin, int32_t offset,
                uint32_t& position) override {
    return inner_.Seek(handle, origin, offset, position);
  }
  DosError Close(uint16_t handle) override { return inner_.Close(handle); }
  DosError ExtendedError() override { return inner_.ExtendedError(); }
  uint16_t DeviceInformation(uint16_t handle) override {
    return inner_.DeviceInformation(handle);
  }

  void ConsoleOutput(uint8_t character) override {
    inner_.ConsoleOutput(character);
  }
  uint8_t FlushAndWaitKey() override {
    out_ << "F key\n";
    return inner_.FlushAndWaitKey();
  }
  void EndProcess(uint8_t exit_code) override {
    out_ << "F end\n";
    inner_.EndProcess(exit_code);
  }

 private:
  datwatch::Platform& inner_;
  std::ofstream& out_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: dw_record OUT\n");
    return 2;
  }
  // A session of its own: no controlling terminal, so the back end keeps
  // the screen in memory only.
  const pid_t child = fork();
  if (child < 0) return 2;
  if (child > 0) {
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
  }
  setsid();
  std::ofstream out(argv[1]);
  if (!out) return 2;
  datwatch::PosixPlatform inner;
  if (inner.HasTerminal()) {
    std::fprintf(stderr, "dw_record: unexpected controlling terminal\n");
    return 2;
  }
  RecordingPlatform platform(inner, out);
  datwatch::Watcher watcher(platform);
  const int status = watcher.Run();
  out.flush();
  return status;
}
