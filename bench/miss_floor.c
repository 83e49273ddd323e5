/* dw_miss_floor: the fewest calls that check a list as DatWatch does, with
 * no screen. Reads DATWATCH.LOC in the current directory; for each line it
 * opens ENTRY + "PCBOARD.DAT" (backslashes taken as slashes). Found: fstat
 * and close (3 calls). Not there as spelt: the entry's directory is opened
 * and read to its end, looking for the name in any case (open, two
 * getdents64, close); not there in any case either, it is a miss: one line
 * appended to DATWATCH.ERR (held open, O_APPEND) and one byte read from
 * standard input (7 calls a miss). Draws nothing.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static int FoundIgnoringCase(const char* directory, const char* name) {
  const int fd = open(directory[0] != '\0' ? directory : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[16384];
  int found = 0;
  for (;;) {
    const long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const struct dirent64* entry = (const struct dirent64*)(buffer + at);
      if (strcasecmp(entry->d_name, name) == 0) found = 1;
      at += entry->d_reclen;
    }
  }
  close(fd);
  return found;
}

int main(void) {
  const int list = open("DATWATCH.LOC", O_RDONLY | O_CLOEXEC);
  if (list < 0) return 1;
  static char data[1 << 20];
  size_t size = 0;
  for (ssize_t n; size < sizeof data && (n = read(list, data + size, sizeof data - size)) > 0;) {
    size += (size_t)n;
  }
  close(list);
  int log = -1;
  size_t start = 0;
  while (start < size) {
    size_t end = start;
    while (end < size && data[end] != '\n') ++end;
    size_t length = end - start;
    if (length > 0 && data[start + length - 1] == '\r') --length;
    char path[4096];
    if (length + sizeof "PCBOARD.DAT" > sizeof path) return 1;
    for (size_t i = 0; i < length; ++i) path[i] = data[start + i] == '\\' ? '/' : data[start + i];
    const size_t directory_length = length;
    memcpy(path + length, "PCBOARD.DAT", sizeof "PCBOARD.DAT");
    start = end + 1;
    const int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st;
      fstat(fd, &st);
      close(fd);
      continue;
    }
    path[directory_length] = '\0';
    if (FoundIgnoringCase(path, "PCBOARD.DAT")) continue;
    if (log < 0) log = open("DATWATCH.ERR", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    char line[4200];
    const int n = snprintf(line, sizeof line, "Could Not Open %sPCBOARD.DAT\r\n", path);
    if (log >= 0 && n > 0) {
      if (write(log, line, (size_t)n) < 0) return 1;
    }
    char key;
    if (read(STDIN_FILENO, &key, 1) != 1) break;
  }
  if (log >= 0) close(log);
  return 0;
}
