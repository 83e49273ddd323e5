// Runs DOS programs of the DOS build in DOSBox, headless, for the DOS tests.
//
// A fixture directory is drive C: and the current directory, the DOS
// build's programs are on drive D:, and a work directory of the run's own
// is drive E:. A batch file runs the command line, writes the exit code it
// sees through IF ERRORLEVEL, and saves the text screen (SCRSAVE.COM, 4000
// bytes of characters and attributes) once the command has ended. Keys come
// from a redirected standard input (keys), from KEYFEED.COM (fed_keys Enter
// keys placed in the BIOS keyboard buffer by a resident program started
// before the command), or not at all.
#ifndef DATWATCH_TESTS_DOS_DOSBOX_RUN_H_
#define DATWATCH_TESTS_DOS_DOSBOX_RUN_H_

#include <optional>
#include <string>

#include "tests/e2e/harness.h"

namespace dwtest {

struct DosRunOptions {
  // The command, e.g. D:\DATWATCH.
  std::string command = "D:\\DATWATCH";
  // Standard input redirected from a file of these bytes.
  std::optional<std::string> keys;
  // Standard output redirected to a file (DosRun::output).
  bool capture_output = false;
  // Enter keys fed through the BIOS keyboard buffer; none when 0.
  int fed_keys = 0;
  // The keys fed are Ctrl-C instead.
  bool feed_ctrl_c = false;
  // A command run after the exit code is written and before the screen is
  // saved (none when empty).
  std::string then;
  // DOSBox's machine: svga_s3, cga, hercules, ...
  std::string machine = "svga_s3";
};

struct DosRun {
  // Empty when the run went through; else what went wrong.
  std::string error;
  // 0, 1, 2 (for 2 to 254) or 255, as IF ERRORLEVEL tells them apart.
  int exit_code = -1;
  // Page 0 of the text screen after the command: 2000 cells of character
  // and attribute.
  std::string screen;
  // What the command wrote to standard output, when it was captured.
  std::string output;
  // The cursor of page 0 then: row and column (0-based) and shape (bit
  // 5 of the start line set when hidden).
  int cursor_row = -1;
  int cursor_col = -1;
  int cursor_shape = -1;
  bool CursorHidden() const { return (cursor_shape & 0x2000) != 0; }

  // The cell at (row, col), 1-based, as the harness's pictures read it.
  Cell CellAt(int row, int col) const;
  // The characters of length cells from (row, col) in reading order, UTF-8.
  std::string TextFrom(int row, int col, int length) const;
  // The whole screen as text, for failure messages.
  std::string ScreenText() const;
};

DosRun RunInDosBox(const FixtureDir& dir, const DosRunOptions& options);

// The cells that differ from the picture (ComparePicture).
std::vector<std::string> CompareScreen(const DosRun& run, const Picture& expected);

}  // namespace dwtest

#endif  // DATWATCH_TESTS_DOS_DOSBOX_RUN_H_
