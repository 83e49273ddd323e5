// dw_pty: runs a command as the session leader of a fresh 80 x 25
// pseudo-terminal (its controlling terminal), reads everything it writes
// from the master side, feeds it to libvterm and reports byte counts.
//
//   dw_pty [--stdin FILE] [--cwd DIR] [--screen OUT] [--repeat N] -- CMD...
//
// TERM=xterm-256color, LANG=LC_ALL=C.UTF-8 (--locale NAME for another).
// Without --stdin the child's standard input is the terminal.
// --headless runs the command without any terminal instead: in a new
// session (no controlling terminal), standard output and error /dev/null.
//
// Marks: the child may write one byte to the descriptor named by
// $DW_SYNC_FD; the driver then drains the master, notes the byte count so
// far and answers with one byte on $DW_ACK_FD. The bytes between the first
// and the last mark are reported as "marked".
//
// Output (one line): bytes=<all> marked=<between marks or -1>
// With --repeat N: runs N times and prints wall_us_median=<median of the
// child's wall time from fork to exit, microseconds> and, in a pty,
// first_output_us_median=<median time from fork to the first byte read
// from the master>.
// --raw OUT writes every byte read from the master.
// --screen OUT writes the picture (at the last mark, else at the end): one
// line per row of "glyph:fg:bg" cells; a blank shows only its background,
// so its fg is "-".
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kRows = 25;
constexpr int kCols = 80;

struct Options {
  std::string stdin_path;
  std::string cwd;
  std::string screen_path;
  std::string raw_path;
  int repeat = 0;
  std::string locale = "C.UTF-8";
  bool headless = false;
  std::vector<char*> command;
};

struct Result {
  size_t bytes = 0;
  long marked = -1;
  double wall_us = 0;
  double first_output_us = -1;
  int status = 0;
  std::string screen;
  std::string raw;
};

void OutputCallback(const char* s, size_t len, void* user) {
  const int master = *static_cast<int*>(user);
  while (len > 0) {
    const ssize_t n = write(master, s, len);
    if (n <= 0) return;
    s += n;
    len -= static_cast<size_t>(n);
  }
}

int PcColour(const VTermColor& colour, bool foreground) {
  if (VTERM_COLOR_IS_DEFAULT_FG(&colour)) return 7;
  if (VTERM_COLOR_IS_DEFAULT_BG(&colour)) return 0;
  if (!VTERM_COLOR_IS_INDEXED(&colour)) return -1;
  static constexpr int kAnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  const int index = colour.indexed.idx;
  if (index >= 16) return -1;
  (void)foreground;
  return kAnsiToPc[index & 7] + (index & 8);
}

std::string Picture(VTermScreen* screen) {
  std::string text;
  for (int row = 0; row < kRows; ++row) {
    for (int col = 0; col < kCols; ++col) {
      VTermScreenCell cell;
      vterm_screen_get_cell(screen, VTermPos{row, col}, &cell);
      uint32_t ch = cell.chars[0] == 0 ? ' ' : cell.chars[0];
      char utf8[8];
      size_t n = 0;
      if (ch < 0x80) {
        utf8[n++] = static_cast<char>(ch);
      } else if (ch < 0x800) {
        utf8[n++] = static_cast<char>(0xC0 | (ch >> 6));
        utf8[n++] = static_cast<char>(0x80 | (ch & 0x3F));
      } else {
        utf8[n++] = static_cast<char>(0xE0 | (ch >> 12));
        utf8[n++] = static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
        utf8[n++] = static_cast<char>(0x80 | (ch & 0x3F));
      }
      int fg = PcColour(cell.fg, true);
      int bg = PcColour(cell.bg, false);
      if (cell.attrs.bold && fg >= 0 && fg < 8) fg += 8;
      if (cell.attrs.reverse) std::swap(fg, bg);
      text.append(utf8, n);
      text += ':' + (ch == ' ' ? std::string("-") : std::to_string(fg)) + ':' +
              std::to_string(bg) + ' ';
    }
    text += '\n';
  }
  return text;
}

// The command without a terminal: a session of its own, standard output
// and error /dev/null.
bool RunHeadless(const Options& options, Result& result) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    setsid();
    setenv("TERM", "xterm-256color", 1);
    setenv("LANG", options.locale.c_str(), 1);
    setenv("LC_ALL", options.locale.c_str(), 1);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    const int in = open(options.stdin_path.empty() ? "/dev/null"
                                                   : options.stdin_path.c_str(),
                        O_RDONLY);
    const int out = open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    execvp(options.command[0], options.command.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.wall_us = std::chrono::duration<double, std::micro>(
                       std::chrono::steady_clock::now() - start)
                       .count();
  result.status = status;
  return true;
}

bool RunOnce(const Options& options, Result& result) {
  if (options.headless) return RunHeadless(options, result);
  int sync_pipe[2];
  int ack_pipe[2];
  if (pipe(sync_pipe) != 0 || pipe(ack_pipe) != 0) return false;
  winsize size{};
  size.ws_row = kRows;
  size.ws_col = kCols;
  int master = -1;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) return false;
  if (pid == 0) {
    close(sync_pipe[0]);
    close(ack_pipe[1]);
    setenv("TERM", "xterm-256color", 1);
    setenv("LANG", options.locale.c_str(), 1);
    setenv("LC_ALL", options.locale.c_str(), 1);
    unsetenv("LINES");
    unsetenv("COLUMNS");
    setenv("DW_SYNC_FD", std::to_string(sync_pipe[1]).c_str(), 1);
    setenv("DW_ACK_FD", std::to_string(ack_pipe[0]).c_str(), 1);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    if (!options.stdin_path.empty()) {
      const int fd = open(options.stdin_path.c_str(), O_RDONLY);
      if (fd < 0) _exit(126);
      dup2(fd, 0);
      close(fd);
    }
    execvp(options.command[0], options.command.data());
    _exit(127);
  }
  close(sync_pipe[1]);
  close(ack_pipe[0]);

  VTerm* vt = vterm_new(kRows, kCols);
  vterm_set_utf8(vt, 1);
  vterm_output_set_callback(vt, OutputCallback, &master);
  VTermScreen* screen = vterm_obtain_screen(vt);
  vterm_screen_enable_altscreen(screen, 1);
  vterm_screen_reset(screen, 1);

  std::vector<long> marks;
  std::string marked_picture;
  size_t total = 0;
  char buffer[65536];
  bool master_open = true;
  bool sync_open = true;
  auto read_master = [&](int timeout_ms) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) {
      master_open = false;
      return false;
    }
    if (total == 0) {
      result.first_output_us = std::chrono::duration<double, std::micro>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
    }
    total += static_cast<size_t>(n);
    result.raw.append(buffer, static_cast<size_t>(n));
    vterm_input_write(vt, buffer, static_cast<size_t>(n));
    return true;
  };
  while (master_open) {
    pollfd fds[2] = {{master, POLLIN, 0}, {sync_open ? sync_pipe[0] : -1, POLLIN, 0}};
    if (poll(fds, 2, 1000) < 0) continue;
    if (fds[1].revents != 0) {
      char mark;
      if (read(sync_pipe[0], &mark, 1) == 1) {
        // What the child wrote before the mark is in the pty by now; take
        // it all before noting the count.
        while (read_master(50)) {
        }
        marks.push_back(static_cast<long>(total));
        marked_picture = Picture(screen);
        const char ack = 'A';
        if (write(ack_pipe[1], &ack, 1) != 1) return false;
      } else {
        sync_open = false;
      }
    }
    if (fds[0].revents != 0) read_master(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const auto end = std::chrono::steady_clock::now();
  close(master);
  close(sync_pipe[0]);
  close(ack_pipe[1]);
  result.bytes = total;
  result.marked = marks.size() >= 2 ? marks.back() - marks.front() : -1;
  result.wall_us =
      std::chrono::duration<double, std::micro>(end - start).count();
  result.status = status;
  result.screen = marks.empty() ? Picture(screen) : marked_picture;
  vterm_free(vt);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--headless") {
      options.headless = true;
      continue;
    }
    if (i + 1 >= argc) return 2;
    if (arg == "--stdin") options.stdin_path = argv[++i];
    else if (arg == "--cwd") options.cwd = argv[++i];
    else if (arg == "--screen") options.screen_path = argv[++i];
    else if (arg == "--raw") options.raw_path = argv[++i];
    else if (arg == "--repeat") options.repeat = std::atoi(argv[++i]);
    else if (arg == "--locale") options.locale = argv[++i];
    else return 2;
  }
  for (; i < argc; ++i) options.command.push_back(argv[i]);
  if (options.command.empty()) {
    std::fprintf(stderr, "usage: dw_pty [options] -- CMD...\n");
    return 2;
  }
  options.command.push_back(nullptr);

  if (options.repeat > 0) {
    std::vector<double> times, firsts;
    for (int r = 0; r < options.repeat; ++r) {
      Result result;
      if (!RunOnce(options, result)) return 2;
      times.push_back(result.wall_us);
      if (result.first_output_us >= 0) firsts.push_back(result.first_output_us);
    }
    std::sort(times.begin(), times.end());
    std::sort(firsts.begin(), firsts.end());
    std::printf("wall_us_median=%.1f", times[times.size() / 2]);
    if (!firsts.empty()) {
      std::printf(" first_output_us_median=%.1f", firsts[firsts.size() / 2]);
    }
    std::printf("\n");
    return 0;
  }
  Result result;
  if (!RunOnce(options, result)) return 2;
  if (!options.screen_path.empty()) {
    std::ofstream(options.screen_path) << result.screen;
  }
  if (!options.raw_path.empty()) std::ofstream(options.raw_path) << result.raw;
  std::printf("bytes=%zu marked=%ld\n", result.bytes, result.marked);
  if (!WIFEXITED(result.status) || WEXITSTATUS(result.status) != 0) {
    std::fprintf(stderr, "dw_pty: child status %d\n", result.status);
    return 1;
  }
  return 0;
}
