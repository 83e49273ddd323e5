// dw_record OUT: runs the check in the current directory, like datwatch,
// on the POSIX back end extended to log every screen call (VideoRecording)
// and every flush point into OUT (format in recording.h). It runs in a new
// session without a controlling terminal, so nothing is drawn; the files and
// standard input are the real ones.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "app/watcher.h"
#include "platform/posix/posix_platform.h"
#include "platform/testing/video_recording.h"

namespace {

using datwatch::ByteString;
using datwatch::DosError;

class RecordingPlatform
    : public datwatch::VideoRecording<datwatch::PosixPlatform> {
 public:
  explicit RecordingPlatform(std::ofstream& out)
      : VideoRecording(datwatch::kFrameFacts), out_(out) {}

  bool KeyAvailable() override {
    out_ << "F key\n";
    return PosixPlatform::KeyAvailable();
  }
  uint16_t TakeKey() override {
    out_ << "F key\n";
    return PosixPlatform::TakeKey();
  }
  DosError Open(const ByteString& name, uint8_t mode,
                uint16_t& handle) override {
    out_ << "F open\n";
    return PosixPlatform::Open(name, mode, handle);
  }
  DosError CreateNew(const ByteString& name, uint16_t attributes,
                     uint16_t& handle) override {
    out_ << "F open\n";
    return PosixPlatform::CreateNew(name, attributes, handle);
  }
  DosError Read(uint16_t handle, uint8_t* buffer, uint16_t count,
                uint16_t& read) override {
    if (handle == datwatch::kStdIn) out_ << "F read\n";
    return PosixPlatform::Read(handle, buffer, count, read);
  }
  uint8_t FlushAndWaitKey() override {
    out_ << "F key\n";
    return PosixPlatform::FlushAndWaitKey();
  }
  void EndProcess(uint8_t exit_code) override {
    out_ << "F end\n";
    PosixPlatform::EndProcess(exit_code);
  }

 protected:
  // The screen calls, as the video has done them.
  void Recorded(const datwatch::MachineEvent& event) override {
    switch (event.kind) {
      case Kind::kStoreCell:
        out_ << "S " << event.offset << ' ' << event.cell << '\n';
        break;
      case Kind::kStoreCells:
        out_ << "R " << event.offset << ' ' << event.cell << ' '
             << event.count << '\n';
        break;
      case Kind::kSetCursorPosition:
        out_ << "P " << unsigned{event.page} << ' ' << unsigned{event.row}
             << ' ' << unsigned{event.col} << '\n';
        break;
      case Kind::kSetCursorShape:
        out_ << "H " << event.value << '\n';
        break;
      case Kind::kScrollUp:
        out_ << "U " << event.count << ' ' << event.cell << ' '
             << unsigned{event.row} << ' ' << unsigned{event.col} << ' '
             << (event.value >> 8) << ' ' << (event.value & 0xFF) << '\n';
        break;
      default:
        break;
    }
  }

 private:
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
  if (setsid() < 0) {
    std::perror("dw_record: setsid");
    return 2;
  }
  std::ofstream out(argv[1]);
  if (!out) return 2;
  RecordingPlatform platform(out);
  datwatch::Watcher watcher(platform);
  const int status = watcher.Run();
  out.flush();
  return status;
}
