// The screen through mosh, end to end. mosh gives the programs in its
// session TERM=xterm-256color, whose terminfo entry has a repeat (rep), but
// its own terminal ignores the repeat: a picture that depends on it breaks
// there. The test starts a mosh server of its own on the loopback address
// with an interactive bash in its session, and reads the session through
// mosh-client in the harness's pseudo-terminal. In that bash the program
// runs as a user starts it; at its first miss the picture is painted again,
// after a resize (smaller, then back) and after Ctrl-Z and fg, and must be
// the same picture each time, and at the end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace dwtest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMoshServer = "/usr/bin/mosh-server";
constexpr const char* kMoshClient = "/usr/bin/mosh-client";

// A mosh server on 127.0.0.1 whose session runs `bash --norc -i` in the
// fixture directory (its HOME), in a UTF-8 locale; ended (SIGTERM, which
// hangs up its session) when the object goes.
class MoshServer {
 public:
  explicit MoshServer(const FixtureDir& dir) {
    std::vector<std::string> args = {kMoshServer, "new",  "-i", "127.0.0.1", "-c", "256",
                                     "-l",        "LANG=C.UTF-8", "--", "/bin/bash",
                                     "--norc",    "-i"};
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir.path(), "LANG=C.UTF-8",
                                    "PS1=ready$ "};
    // A sanitizer build reports where the test run says.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    std::vector<char*> argv = ExecArray(args);
    std::vector<char*> envp = ExecArray(env);

    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(pipe_fds[1], STDOUT_FILENO);
      dup2(pipe_fds[1], STDERR_FILENO);
      const int null = open("/dev/null", O_RDONLY);
      dup2(null, STDIN_FILENO);
      execve(kMoshServer, argv.data(), envp.data());
      _exit(127);
    }
    close(pipe_fds[1]);
    // The server detaches: its first process ends once it has said where
    // to connect; the one that serves lets go of the pipe.
    const auto deadline = std::chrono::steady_clock::now() + kDefaultTimeout;
    char buffer[512];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd p{pipe_fds[0], POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      said_.append(buffer, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    std::smatch match;
    if (std::regex_search(said_, match, std::regex("MOSH CONNECT ([0-9]+) ([A-Za-z0-9/+]+)"))) {
      port_ = match[1];
      key_ = match[2];
    }
    if (std::regex_search(said_, match, std::regex("detached, pid = ([0-9]+)"))) {
      server_pid_ = static_cast<pid_t>(std::stol(match[1]));
    }
  }
  ~MoshServer() {
    if (server_pid_ > 0) kill(server_pid_, SIGTERM);
  }
  MoshServer(const MoshServer&) = delete;
  MoshServer& operator=(const MoshServer&) = delete;

  bool started() const { return !port_.empty() && !key_.empty() && server_pid_ > 0; }
  // What the server wrote while it started.
  const std::string& said() const { return said_; }

  // Options that run mosh-client on the harness's terminal, connected to
  // this server, without local echo of its own (a typed key would show in
  // the picture until the server answers).
  RunOptions ClientOptions(const FixtureDir& dir) const {
    RunOptions options = OptionsIn(dir);
    options.binary = kMoshClient;
    options.args = {"127.0.0.1", port_};
    options.extra_env = {"MOSH_KEY=" + key_, "MOSH_PREDICTION_DISPLAY=never"};
    return options;
  }

 private:
  std::string said_;
  std::string port_;
  std::string key_;
  pid_t server_pid_ = -1;
};

// The picture at the key wait of entry 2 of WriteThreeEntries' list.
Picture MissWaitPicture() {
  Picture p(25, 80);
  DrawFrame(p);
  DrawSecondEntryMiss(p);
  return p;
}

// The picture at the end of that run: entry 3 found, the error summary.
// The shell's prompt comes on row 24, where the run leaves the cursor.
Picture EndPicture() {
  Picture p(25, 80);
  DrawFrame(p);
  for (int col = 1; col <= 80; ++col) p.Uncheck(24, col);
  p.Text(9, Centre(CheckPath("NODE3\\")), CheckPath("NODE3\\"), 15);
  p.Text(15, 10, kFound, 11);
  p.Text(15, 62, std::string(11, ' '), 11);
  p.Text(21, 5, std::string(70, ' '), 12);
  p.Text(21, Centre(kErrorSummary), kErrorSummary, 15);
  return p;
}

bool ScreenHas(const PtyRun& run, const std::string& text) {
  return run.ScreenText().find(text) != std::string::npos;
}

struct RepaintCase {
  const char* name;
  // Makes the program paint its picture again; the picture is not the
  // program's until it has.
  std::function<void(PtyRun&)> repaint;
};

void PrintTo(const RepaintCase& c, std::ostream* out) { *out << c.name; }

class MoshTest : public ::testing::TestWithParam<RepaintCase> {};

TEST_P(MoshTest, RepaintedPictureIsRightOnATerminalThatIgnoresRepeats) {
  FixtureDir dir;
  WriteThreeEntries(dir, "");
  ASSERT_EQ(access(kMoshServer, X_OK), 0) << "mosh is not installed (Debian package mosh)";
  MoshServer server(dir);
  ASSERT_TRUE(server.started()) << "mosh-server did not start:\n" << server.said();
  PtyRun run(server.ClientOptions(dir));
  ASSERT_TRUE(run.Start()) << run.error();
  ASSERT_TRUE(run.WaitUntil([&] { return ScreenHas(run, "ready$"); })) << run.ScreenText();

  run.Send(std::string(DATWATCH_BINARY) + "\r");
  ASSERT_NO_FATAL_FAILURE(AwaitPicture(run, MissWaitPicture(), "at the first miss"));
  GiveTheProgramTime(run);
  GetParam().repaint(run);
  ASSERT_NO_FATAL_FAILURE(AwaitPicture(run, MissWaitPicture(), "painted again"));

  run.Send("k");
  ASSERT_NO_FATAL_FAILURE(AwaitPicture(run, EndPicture(), "at the end"));
  EXPECT_TRUE(run.WaitUntil([&] { return ScreenHas(run, "ready$"); })) << run.ScreenText();
  EXPECT_EQ(dir.ReadFile("DATWATCH.ERR"), LogLine("GONE2\\", 2));
  run.Send("exit\r");
  EXPECT_EQ(run.WaitExit(), ExitStatus::Code(0)) << run.ScreenText();
}

INSTANTIATE_TEST_SUITE_P(
    Repaints, MoshTest,
    ::testing::Values(
        // Smaller, then back: mosh drops what the smaller size cut off, so
        // the picture is whole again only once the program has painted it.
        RepaintCase{"ResizedSmallerAndBack",
                    [](PtyRun& run) {
                      run.Resize(20, 60);
                      GiveTheProgramTime(run);
                      run.Resize(25, 80);
                    }},
        // The shell's lines scroll the picture up; fg brings it back.
        RepaintCase{"SuspendedAndBroughtBack",
                    [](PtyRun& run) {
                      run.Send("\x1a");
                      ASSERT_TRUE(run.WaitUntil([&] { return ScreenHas(run, "Stopped"); }))
                          << run.ScreenText();
                      run.Send("fg\r");
                    }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace dwtest
