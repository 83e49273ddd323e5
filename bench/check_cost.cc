// dw_check_cost: what a check costs on a local disk, per entry, four ways:
// the bare loop (open, fstat, close); the run's files (ShareFiles) with no
// share mounted, every call here; the same while a share is mounted, every
// call in the helper process; and, for comparison, the other way to keep a
// share off the run: the path followed onto a share without asking one
// (MountTable::ShareOf, lstat and readlink of each local component) before
// each call here. 199 node directories with their PCBOARD.DAT in a fresh
// temporary directory; each figure is the median over REPEAT passes of the
// time of one pass divided by 199.
//
//   dw_check_cost [REPEAT]
//
// Output (one line): bare_us=... here_us=... helper_us=... resolve_us=...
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

#include "platform/posix/mount_table.h"
#include "platform/posix/posix_files.h"
#include "platform/posix/share_files.h"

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

// A share elsewhere, so that the table lists one.
constexpr char kMountinfo[] =
    "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
    "30 22 0:40 / /nonexistent-share rw - fuse.share share rw\n";

double FilesCost(datwatch::ShareFilesOptions::Route route, bool resolve,
                 const std::vector<std::string>& paths, int repeat) {
  const datwatch::MountTable mounts = datwatch::MountTable::Parse(kMountinfo);
  datwatch::PosixFiles local;
  datwatch::ShareFilesOptions options;
  options.route = route;
  options.mounts = &mounts;
  datwatch::ShareFiles files(local, options);
  const uint8_t mode = datwatch::open_mode::kRead | datwatch::open_mode::kDenyNone;
  return MedianMicroseconds(repeat, [&] {
    for (const std::string& path : paths) {
      if (resolve && !mounts.ShareOf(path, "").empty()) std::abort();
      uint16_t handle = 0;
      if (files.Open(path, mode, handle) != datwatch::DosError::kNone) std::abort();
      files.Close(handle);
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
  for (int i = 1; i <= kEntries; ++i) {
    char node[32];
    std::snprintf(node, sizeof node, "/NODE%03d", i);
    std::filesystem::create_directory(root + node);
    const std::string path = root + node + "/PCBOARD.DAT";
    close(open(path.c_str(), O_CREAT | O_WRONLY, 0644));
    paths.push_back(path);
  }
  const double bare = MedianMicroseconds(repeat, [&] {
    for (const std::string& path : paths) {
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      if (fd < 0 || fstat(fd, &st) != 0) std::abort();
      close(fd);
    }
  });
  using Route = datwatch::ShareFilesOptions::Route;
  const double here = FilesCost(Route::kNever, false, paths, repeat);
  const double helper = FilesCost(Route::kAlways, false, paths, repeat);
  const double resolve = FilesCost(Route::kNever, true, paths, repeat);
  std::filesystem::remove_all(root);
  std::printf("bare_us=%.2f here_us=%.2f helper_us=%.2f resolve_us=%.2f\n", bare, here, helper,
              resolve);
  return 0;
}
