// dw_check_cost: what a check costs on a local disk, per entry, for a
// found entry and for a miss (a node directory without PCBOARD.DAT), four
// ways: the bare loop (open, fstat, close); the POSIX files below the
// guard (PosixFiles, unguarded); the run's files (ShareFiles) as the run has
// them, every open through the kernel's guard (openat2 from a local mount);
// and every call in the helper process. 199 node directories in a fresh temporary directory; each figure
// is the median over REPEAT passes of the time of one pass divided by 199.
// Shares mounted elsewhere on the machine change nothing of the guarded
// way: it makes the same calls whatever is mounted.
//
//   dw_check_cost [REPEAT]
//
// Output (two lines, found= and miss=): bare_us=... unguarded_us=...
// guarded_us=... helper_us=...
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/posix/files/posix_files.h"
#include "platform/posix/share/share_files.h"

namespace {

constexpr int kEntries = 199;

double MedianMicroseconds(int repeat, const std::function<void()>& pass) {
  std::vector<double> times;
  pass();  // warm the caches
  for (int r = 0; r < repeat; ++r) {
    const auto start = std::chrono::steady_clock::now();
    pass();
    times.push_back(std::chrono::duration<double, std::micro>(
                        std::chrono::steady_clock::now() - start)
                        .count() /
                    kEntries);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

double FilesCost(datwatch::DosFiles& files, const std::vector<std::string>& paths, bool found,
                 int repeat) {
  const uint8_t mode = datwatch::open_mode::kRead | datwatch::open_mode::kDenyNone;
  return MedianMicroseconds(repeat, [&] {
    for (const std::string& path : paths) {
      uint16_t handle = 0;
      const bool opened = files.Open(path, mode, handle) == datwatch::DosError::kNone;
      if (opened != found) std::abort();
      if (opened) files.Close(handle);
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int repeat = argc > 1 ? std::max(1, std::atoi(argv[1])) : 31;
  char pattern[] = "/tmp/datwatch-check-cost-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string root = pattern;
  std::vector<std::string> paths;
  std::vector<std::string> missing;
  for (int i = 1; i <= kEntries; ++i) {
    char node[32];
    std::snprintf(node, sizeof node, "/NODE%03d", i);
    std::filesystem::create_directory(root + node);
    const std::string path = root + node + "/PCBOARD.DAT";
    close(open(path.c_str(), O_CREAT | O_WRONLY, 0644));
    paths.push_back(path);
    missing.push_back(root + node + "/MISSING.DAT");
  }
  using Route = datwatch::ShareFilesOptions::Route;
  for (const bool found : {true, false}) {
    const std::vector<std::string>& names = found ? paths : missing;
    const double bare = MedianMicroseconds(repeat, [&] {
      for (const std::string& path : names) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if ((fd >= 0) != found || (fd >= 0 && fstat(fd, &st) != 0)) std::abort();
        if (fd >= 0) close(fd);
      }
    });
    datwatch::PosixFilesOptions below;
    below.keep_readings = true;  // as the run's files keep them
    datwatch::PosixFiles unguarded_files(below);
    const double unguarded = FilesCost(unguarded_files, names, found, repeat);
    datwatch::ShareFilesOptions options;
    datwatch::ShareFiles guarded_files(options);
    const double guarded = FilesCost(guarded_files, names, found, repeat);
    options.route = Route::kAlways;
    datwatch::ShareFiles helper_files(options);
    const double helper = FilesCost(helper_files, names, found, repeat);
    std::printf("%s bare_us=%.2f unguarded_us=%.2f guarded_us=%.2f helper_us=%.2f\n",
                found ? "found" : "miss", bare, unguarded, guarded, helper);
  }
  std::filesystem::remove_all(root);
  return 0;
}
