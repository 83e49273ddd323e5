// The screen recording that the bench tools share: every video store,
// scroll and cursor call a run of DatWatch made, and every point at which
// the POSIX back end brings the terminal up to date (a file open, a read of
// standard input, a key wait, the end of the run).
//
// One operation per line:
//   S offset cell                       one cell store
//   R offset cell count                 block store
//   U lines attr top left bottom right  window scroll / blank
//   P page row col                      cursor position
//   H shape                             cursor shape
//   F what                              flush point (open, read, key, end)
#ifndef DATWATCH_BENCH_RECORDING_H_
#define DATWATCH_BENCH_RECORDING_H_

#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "platform/pc/video_memory.h"

namespace dwbench {

// Replays a recording into video; calls flush(video, what) at every flush
// point, what being "open", "read", "key" or "end". Returns false when the
// file cannot be read or a line is malformed.
inline bool ReplayPoints(
    const std::string& path, datwatch::VideoMemory& video,
    const std::function<void(const datwatch::VideoMemory&, const std::string&)>&
        flush) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line.substr(1));
    unsigned a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
    switch (line[0]) {
      case 'S':
        if (!(fields >> a >> b)) return false;
        video.Store(static_cast<uint16_t>(a), static_cast<uint16_t>(b));
        break;
      case 'R':
        if (!(fields >> a >> b >> c)) return false;
        video.StoreRun(static_cast<uint16_t>(a), static_cast<uint16_t>(b),
                       static_cast<uint16_t>(c));
        break;
      case 'U':
        if (!(fields >> a >> b >> c >> d >> e >> f)) return false;
        video.ScrollUp(static_cast<uint8_t>(a), static_cast<uint8_t>(b),
                       static_cast<uint8_t>(c), static_cast<uint8_t>(d),
                       static_cast<uint8_t>(e), static_cast<uint8_t>(f));
        break;
      case 'P':
        if (!(fields >> a >> b >> c)) return false;
        video.SetCursorPosition(static_cast<uint8_t>(a),
                                static_cast<uint8_t>(b),
                                static_cast<uint8_t>(c));
        break;
      case 'H':
        if (!(fields >> a)) return false;
        video.SetCursorShape(static_cast<uint16_t>(a));
        break;
      case 'F':
        flush(video, line.size() > 2 ? line.substr(2) : std::string());
        break;
      default:
        return false;
    }
  }
  return true;
}

// The same, the kind of flush point left out.
inline bool Replay(const std::string& path, datwatch::VideoMemory& video,
                   const std::function<void(const datwatch::VideoMemory&)>&
                       flush) {
  return ReplayPoints(path, video,
                      [&flush](const datwatch::VideoMemory& v,
                               const std::string&) { flush(v); });
}

}  // namespace dwbench

#endif  // DATWATCH_BENCH_RECORDING_H_
