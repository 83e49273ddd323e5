// The screen as a real terminal multiplexer shows it. The program runs in a
// pane of a tmux server of the test's own, under TERM values that users
// set there (xterm-256color inside tmux is common), and the pane's cells as
// tmux holds them (capture-pane, with colours) are compared with the
// expected picture, at a miss and at the end, together with where tmux has
// the cursor once the run has ended. libvterm, which the other end-to-end
// tests read, carries out some sequences that tmux does not (a repeat of a
// multi-byte character among them), so only a real client tells what a
// user sees.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

extern char** environ;

namespace dwtest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTmux = "/usr/bin/tmux";

struct Outcome {
  int status = -1;  // exit code, -1 when tmux could not be run
  std::string out;  // what it wrote on standard output
};

// A tmux server with its socket in the fixture directory, no configuration
// file, in a UTF-8 locale; killed with its panes when the object goes.
class TmuxServer {
 public:
  explicit TmuxServer(const FixtureDir& dir) : socket_(dir.PathOf("tmux.socket")) {}
  ~TmuxServer() { Run({"kill-server"}); }
  TmuxServer(const TmuxServer&) = delete;
  TmuxServer& operator=(const TmuxServer&) = delete;

  // Runs one tmux command against the server.
  Outcome Run(const std::vector<std::string>& command) const {
    std::vector<std::string> args = {kTmux, "-u", "-S", socket_, "-f", "/dev/null"};
    args.insert(args.end(), command.begin(), command.end());
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view e(*entry);
      if (e.substr(0, 5) == "TMUX=" || e.substr(0, 5) == "LANG=" || e.substr(0, 3) == "LC_" ||
          e.substr(0, 6) == "SHELL=") {
        continue;
      }
      env.emplace_back(e);
    }
    env.insert(env.end(), {"LANG=C.UTF-8", "LC_ALL=C.UTF-8", "SHELL=/bin/sh"});
    std::vector<char*> argv = ExecArray(args);
    std::vector<char*> envp = ExecArray(env);

    Outcome outcome;
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return outcome;
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(pipe_fds[1], STDOUT_FILENO);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, STDIN_FILENO);
      dup2(null, STDERR_FILENO);
      execve(kTmux, argv.data(), envp.data());
      _exit(127);
    }
    close(pipe_fds[1]);
    if (pid < 0) {
      close(pipe_fds[0]);
      return outcome;
    }
    std::array<char, 4096> buffer;
    for (;;) {
      const ssize_t n = read(pipe_fds[0], buffer.data(), buffer.size());
      if (n > 0) {
        outcome.out.append(buffer.data(), static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
  }

 private:
  std::string socket_;
};

// The pane's cells as capture-pane -p -e -N gives them: each line one row,
// each code point one cell, SGR sequences setting the colours of the cells
// that follow (carried on from row to row). Colours as in Cell: ANSI 0-15
// mapped to PC colours, default foreground 7, default background 0, bold
// with a base foreground counting as its bright colour.
class PaneCells {
 public:
  explicit PaneCells(std::string_view capture) {
    rows_.emplace_back();
    const std::vector<char32_t> text = DecodeUtf8(capture);
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == U'\n') {
        rows_.emplace_back();
      } else if (text[i] == U'\x1b' && i + 1 < text.size() && text[i + 1] == U'[') {
        size_t end = i + 2;
        while (end < text.size() && (text[end] == U';' || text[end] == U':' ||
                                     (text[end] >= U'0' && text[end] <= U'9'))) {
          ++end;
        }
        if (end < text.size() && text[end] == U'm') {
          std::string params;
          for (size_t k = i + 2; k < end; ++k) params += static_cast<char>(text[k]);
          Select(params);
        }
        i = end;
      } else {
        rows_.back().push_back(Current(text[i]));
      }
    }
  }

  // 1-based; a cell beyond the captured text is a blank in the default
  // colours.
  Cell At(int row, int col) const {
    if (row < 1 || static_cast<size_t>(row) > rows_.size()) return Cell{};
    const std::vector<Cell>& cells = rows_[static_cast<size_t>(row - 1)];
    if (col < 1 || static_cast<size_t>(col) > cells.size()) return Cell{};
    return cells[static_cast<size_t>(col - 1)];
  }

 private:
  void Select(const std::string& params) {
    std::vector<int> values;
    size_t start = 0;
    while (start <= params.size()) {
      const size_t stop = params.find_first_of(";:", start);
      const std::string one = params.substr(start, stop == std::string::npos ? stop : stop - start);
      values.push_back(one.empty() ? 0 : std::stoi(one));
      if (stop == std::string::npos) break;
      start = stop + 1;
    }
    for (size_t k = 0; k < values.size(); ++k) {
      const int v = values[k];
      if (v == 0) {
        fg_ = bg_ = -1;
        bold_ = false;
      } else if (v == 1) {
        bold_ = true;
      } else if (v == 22) {
        bold_ = false;
      } else if (v >= 30 && v <= 37) {
        fg_ = v - 30;
      } else if (v >= 90 && v <= 97) {
        fg_ = v - 90 + 8;
      } else if (v == 39) {
        fg_ = -1;
      } else if (v >= 40 && v <= 47) {
        bg_ = v - 40;
      } else if (v >= 100 && v <= 107) {
        bg_ = v - 100 + 8;
      } else if (v == 49) {
        bg_ = -1;
      } else if ((v == 38 || v == 48) && k + 1 < values.size()) {
        // 5;n indexed, 2;r;g;b direct colour (no PC colour).
        const bool indexed = values[k + 1] == 5 && k + 2 < values.size();
        (v == 38 ? fg_ : bg_) = indexed ? values[k + 2] : 256;
        k += indexed ? 2 : 4;
      }
    }
  }

  static int ToPc(int ansi) {
    constexpr int kAnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    if (ansi < 0 || ansi >= 16) return -1;
    return kAnsiToPc[ansi & 7] + (ansi & 8);
  }

  Cell Current(char32_t ch) const {
    Cell cell;
    cell.ch = ch;
    cell.glyph = Utf8(ch);
    cell.fg = fg_ < 0 ? 7 : ToPc(fg_);
    cell.bg = bg_ < 0 ? 0 : ToPc(bg_);
    cell.bold = bold_;
    if (bold_ && fg_ < 8) cell.fg |= 8;
    return cell;
  }

  std::vector<std::vector<Cell>> rows_;
  int fg_ = -1;  // ANSI index, -1 default, 256 direct colour
  int bg_ = -1;
  bool bold_ = false;
};

// The bundled demo's installation: NODE1, node2 (pcboard.dat) and NODE4 have
// their file, NODE3 has none.
class TmuxTest : public ::testing::TestWithParam<const char*> {
 protected:
  // Polls the pane until it shows the picture over rows 1-24 (and, when
  // given, the cursor at that 0-based column and row) or a while has
  // passed; returns what still differs, empty when it matched.
  std::string AwaitPane(const TmuxServer& tmux, const Picture& expected,
                        const std::string& cursor = "") {
    std::string failure;
    const auto deadline = std::chrono::steady_clock::now() + kDefaultTimeout;
    do {
      const Outcome capture = tmux.Run({"capture-pane", "-p", "-e", "-N", "-t", "run"});
      const PaneCells pane(capture.out);
      Picture frame = expected;
      for (int col = 1; col <= frame.cols(); ++col) frame.Uncheck(25, col);
      const std::vector<std::string> mismatches = ComparePicture(
          25, 80, [&pane](int row, int col) { return pane.At(row, col); }, frame);
      const std::string at =
          tmux.Run({"display-message", "-p", "-t", "run", "#{cursor_x},#{cursor_y}"}).out;
      failure.clear();
      if (capture.status != 0) failure += "capture-pane failed\n";
      for (size_t i = 0; i < mismatches.size() && i < 20; ++i) failure += mismatches[i] + "\n";
      if (mismatches.size() > 20) failure += "... " + std::to_string(mismatches.size()) + " in all\n";
      if (!cursor.empty() && at != cursor + "\n") {
        failure += "cursor (column,row from 0) at " + at + ", expected " + cursor + "\n";
      }
      if (failure.empty()) return failure;
      failure += "pane shows:\n" + tmux.Run({"capture-pane", "-p", "-t", "run"}).out;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return failure;
  }
};

// At the miss and at the end the pane shows the whole frame with its lines
// and colours, and the cursor then stands at column 1 of row 24, below the
// frame, where the shell's prompt follows.
TEST_P(TmuxTest, PaneShowsTheFrameAndTheCursorEndsBelowIt) {
  const std::string term = GetParam();
  FixtureDir dir;
  WriteDemo(dir);
  TmuxServer tmux(dir);
  // The pane lives on after the run (sleep), so its last picture and its
  // cursor can be read; the run's exit code lands in a file.
  const std::string command = "cd " + ShellQuote(dir.path()) + " && TERM=" + term + " " +
                              ShellQuote(DATWATCH_BINARY) + "; echo $? > " +
                              ShellQuote(dir.PathOf("status")) + "; exec sleep 600";
  const Outcome started =
      tmux.Run({"new-session", "-d", "-s", "run", "-x", "80", "-y", "25", command});
  ASSERT_EQ(started.status, 0) << "tmux could not start a session (" << kTmux << ")";

  const std::string at_miss = AwaitPane(tmux, DemoMissPicture());
  EXPECT_TRUE(at_miss.empty()) << "at the miss, TERM=" << term << ":\n" << at_miss;
  // The prompt is shown before the type-ahead is dropped: the key comes once
  // the program has had the time to settle in its wait.
  std::this_thread::sleep_for(400ms);
  ASSERT_EQ(tmux.Run({"send-keys", "-t", "run", "x"}).status, 0);
  const auto deadline = std::chrono::steady_clock::now() + kDefaultTimeout;
  while (!dir.Exists("status") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(dir.Exists("status")) << "the run did not end";
  const std::string at_end = AwaitPane(tmux, DemoEndPicture(), "0,23");
  EXPECT_TRUE(at_end.empty()) << "at the end, TERM=" << term << ":\n" << at_end;
  EXPECT_EQ(dir.ReadFile("status"), "0\n");
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine("NODE3\\", 3));
}

INSTANTIATE_TEST_SUITE_P(Terms, TmuxTest,
                         ::testing::Values("xterm-256color", "tmux-256color", "screen-256color",
                                           "xterm"),
                         [](const ::testing::TestParamInfo<const char*>& param_info) {
                           std::string name = param_info.param;
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace dwtest
