// dw_floor: the least a check can cost. Reads DATWATCH.LOC in the current
// directory and, for each line, opens ENTRY + "PCBOARD.DAT" (backslashes
// taken as slashes) read-only, fstats and closes it. Draws nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

int main() {
  const int list = open("DATWATCH.LOC", O_RDONLY);
  if (list < 0) return 1;
  std::string data;
  char buffer[4096];
  for (ssize_t n; (n = read(list, buffer, sizeof buffer)) > 0;) {
    data.append(buffer, static_cast<size_t>(n));
  }
  close(list);
  size_t start = 0;
  int found = 0;
  while (start < data.size()) {
    size_t end = data.find('\n', start);
    if (end == std::string::npos) end = data.size();
    std::string path = data.substr(start, end - start);
    if (!path.empty() && path.back() == '\r') path.pop_back();
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    path += "PCBOARD.DAT";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st {};
      if (fstat(fd, &st) == 0) ++found;
      close(fd);
    }
    start = end + 1;
  }
  return found > 0 ? 0 : 1;
}
