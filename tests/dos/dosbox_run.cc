/*
 * Builds a batch file and a DOSBox configuration in a work directory, runs the emulator through
 * the shell, and reads the result back from the files the batch left there. The exit code, screen
 * and cursor travel in separate files, and a failure at any stage is put in the run's error text.
 * The cell and text readers then decode the saved screen bytes on demand, and the picture
 * comparison goes through the same cell reader.
 */
#include "tests/dos/dosbox_run.h"

#include <cstdlib>

#ifndef DATWATCH_DOS_DIR
#error "DATWATCH_DOS_DIR (the DOS build's directory) is defined by the build"
#endif

namespace dwtest {

namespace {

// Seconds a whole DOSBox session may take before it is stopped.
constexpr int kSessionSeconds = 30;

}  // namespace

// Each cell takes two bytes, character then attribute, so row 2, column 1 starts at byte 160 and
// row 25, column 80 at 3998. A position past the saved bytes, or before the first cell, where the
// negative offset becomes a huge size_t, gives a default cell.
Cell DosRun::CellAt(int row, int col) const {
  Cell cell;
  const size_t at = static_cast<size_t>(((row - 1) * 80 + (col - 1)) * 2);
  if (at + 1 >= screen.size()) return cell;
  cell.ch = Cp437ToUnicode(static_cast<uint8_t>(screen[at]));
  cell.glyph = Cp437ToUtf8(screen.substr(at, 1));
  const auto attribute = static_cast<uint8_t>(screen[at + 1]);
  // The low four bits are the foreground and the high four the background: 0x1F gives 15 on 1.
  cell.fg = attribute & 0x0F;
  cell.bg = attribute >> 4;
  return cell;
}

std::string DosRun::TextFrom(int row, int col, int length) const {
  std::string text;
  for (int i = 0; i < length; ++i) {
    // A linear index lets the text run on into the next row: one cell after row 1, column 80 is
    // index 80, row 2, column 1.
    const int index = (row - 1) * 80 + (col - 1) + i;
    text += CellAt(index / 80 + 1, index % 80 + 1).glyph;
  }
  return text;
}

std::string DosRun::ScreenText() const {
  std::string text;
  for (int row = 1; row <= 25; ++row) text += TextFrom(row, 1, 80) + "\n";
  return text;
}

DosRun RunInDosBox(const FixtureDir& dir, const DosRunOptions& options) {
  DosRun run;
  FixtureDir work;
  std::string batch = "@ECHO OFF\r\n";
  if (options.fed_keys > 0) {
    batch += "D:\\KEYFEED " + std::to_string(options.fed_keys) +
             (options.feed_ctrl_c ? " C" : "") + "\r\n";
  }
  batch += options.command;
  if (options.keys) {
    work.AddFile("KEYS.TXT", *options.keys);
    batch += " < E:\\KEYS.TXT";
  }
  if (options.capture_output) batch += " > E:\\OUT.TXT";
  // IF ERRORLEVEL n holds for n and above, so the highest value must be tested first; an exit code
  // of 3 ends up as rc2.
  batch +=
      "\r\n"
      "IF ERRORLEVEL 255 GOTO R255\r\n"
      "IF ERRORLEVEL 2 GOTO R2\r\n"
      "IF ERRORLEVEL 1 GOTO R1\r\n"
      "ECHO rc0>E:\\RC.TXT\r\n"
      "GOTO SAVE\r\n"
      ":R255\r\n"
      "ECHO rc255>E:\\RC.TXT\r\n"
      "GOTO SAVE\r\n"
      ":R2\r\n"
      "ECHO rc2>E:\\RC.TXT\r\n"
      "GOTO SAVE\r\n"
      ":R1\r\n"
      "ECHO rc1>E:\\RC.TXT\r\n"
      ":SAVE\r\n";
  // The exit code is already on disk here, so this command cannot alter it, while what it draws is
  // still saved.
  if (!options.then.empty()) batch += options.then + "\r\n";
  batch += "D:\\SCRSAVE E:\\SCREEN.BIN E:\\CURSOR.BIN\r\n";
  work.AddFile("RUN.BAT", batch);
  // Headless and silent: no window, no sound, the emulated processor as
  // fast as the host allows.
  const std::string conf =
      "[sdl]\noutput=surface\n"
      "[dosbox]\nmachine=" + options.machine + "\nmemsize=4\n"
      "[cpu]\ncore=normal\ncycles=max\n"
      "[mixer]\nnosound=true\n"
      "[speaker]\npcspeaker=false\n"
      "[render]\nframeskip=0\n"
      "[autoexec]\n"
      "mount c \"" + dir.path() + "\"\n"
      "mount d \"" DATWATCH_DOS_DIR "\"\n"
      "mount e \"" + work.path() + "\"\n"
      "c:\n"
      "call E:\\RUN.BAT\n"
      "exit\n";
  work.AddFile("dosbox.conf", conf);
  const std::string command =
      "cd " + ShellQuote(work.path()) + " && HOME=" + ShellQuote(work.path()) +
      " SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout " +
      std::to_string(kSessionSeconds) + " dosbox -conf dosbox.conf -exit" +
      " >dosbox.log 2>&1";
  // This is a wait status, not a plain exit code: on Linux, timeout's 124 shows up as 31744.
  const int status = std::system(command.c_str());
  if (status != 0) {
    run.error = "dosbox ended with status " + std::to_string(status) + ": " +
                work.ReadFile("dosbox.log");
    return run;
  }
  const std::string rc = work.ReadFile("RC.TXT");
  if (rc.rfind("rc", 0) != 0) {
    run.error = "no exit code written (RC.TXT: \"" + rc + "\")";
    return run;
  }
  run.exit_code = std::atoi(rc.c_str() + 2);
  run.screen = work.ReadFile("SCREEN.BIN");
  if (options.capture_output) run.output = work.ReadFile("OUT.TXT");
  const std::string cursor = work.ReadFile("CURSOR.BIN");
  if (cursor.size() == 4) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(cursor[i]); };
    run.cursor_row = byte(0);
    run.cursor_col = byte(1);
    // High byte first: 0x20 then 0x00 gives 0x2000, the bit CursorHidden tests.
    run.cursor_shape = (byte(2) << 8) | byte(3);
  } else {
    run.error = "the cursor file has " + std::to_string(cursor.size()) + " bytes, not 4";
  }
  if (run.screen.size() != 4000) {
    run.error = "the screen file has " + std::to_string(run.screen.size()) +
                " bytes, not 4000";
  }
  return run;
}

std::vector<std::string> CompareScreen(const DosRun& run, const Picture& expected) {
  return ComparePicture(
      25, 80, [&](int row, int col) { return run.CellAt(row, col); }, expected);
}

}  // namespace dwtest
