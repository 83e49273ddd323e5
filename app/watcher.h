// WATCHER, the check application: checks that PCBOARD.DAT can be opened in
// every directory that DATWATCH.LOC lists, on a fixed frame of five boxes,
// logs every miss to DATWATCH.ERR and ends with a one-line summary.
//
// The module includes nothing below the screen library but
// platform/platform.h.
//
// The whole run, from clearing the screen to the end of the process, is
// Run(), in the program's own sections: start, loading, frame, checking,
// summary and end. It talks to the machine only through the Platform it is
// given. A miss is what checking an entry can give; a failure (a step's
// Outcome, handed back up to Run) is only ever the way to the fatal report.
// Nothing is thrown or caught: memory that runs out is met through the
// seam's memory guard (platform/memory_guard.h).
#ifndef DATWATCH_APP_WATCHER_H_
#define DATWATCH_APP_WATCHER_H_

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "app/failure.h"
#include "platform/platform.h"
#include "screen/screen.h"

namespace datwatch {

// The picture of UTF-8 text on the PC's screen: each character as the code
// whose glyph shows it there (PcVideo::CodeOfCharacter), '?' where none
// does; each byte that is no part of a well-formed character is a '?' too.
// ASCII stays as it is.
ByteString CodePageTextOfUtf8(const ByteString& utf8, PcVideo& video);

// Exit status after the fatal error report; every other end of a run gives 0.
inline constexpr uint8_t kFatalExitStatus = 1;

// A place on the screen, 1-based: row 1, column 1 is the top-left cell.
struct ScreenPlace {
  int16_t row = 0;
  int16_t column = 0;
};

// A box of the frame, 1-based, its corner rows and columns included. Its
// title stands on its top line, what it holds on its middle row.
struct FrameBox {
  int16_t top = 0;
  int16_t left = 0;
  int16_t bottom = 0;
  int16_t right = 0;

  constexpr int16_t MiddleRow() const {
    return static_cast<int16_t>((top + bottom) / 2);
  }
  // Where text stands in the middle of the box, inside its borders.
  constexpr ScreenPlace MiddleOf(std::string_view text) const {
    const int inside = right - left - 1;
    const int margin = (inside - static_cast<int>(text.size())) / 2;
    return {MiddleRow(), static_cast<int16_t>(left + 1 + margin)};
  }
};

// The frame that the run draws: its five boxes, in the order in which they
// are drawn, and where its texts stand. Only the boxes, the two texts that
// stand in the middle of theirs and the blank of the message row are given;
// every other place follows from them (the members with an initialiser),
// so that moving a box moves all that stands in it, the end cursor and what
// the back ends are told (kFrameFacts). A text centred on the screen (the
// centring rule, CenterOf) has only its row here.
struct Frame {
  FrameBox title_box;
  FrameBox path_box;
  FrameBox found_box;
  FrameBox not_found_box;
  FrameBox display_box;
  std::string_view found;      // in the middle of found_box
  std::string_view not_found;  // in the middle of not_found_box
  // The blank that clears the message row before the summary: its first
  // column and its width.
  int16_t message_blank_column = 0;
  int16_t message_blank_width = 0;

  int16_t program_title_row = title_box.top;
  int16_t program_line_row = title_box.MiddleRow();
  int16_t path_title_row = path_box.top;
  int16_t path_row = path_box.MiddleRow();  // the check path
  ScreenPlace found_place = found_box.MiddleOf(found);
  ScreenPlace not_found_place = not_found_box.MiddleOf(not_found);
  int16_t displays_title_row = display_box.top;
  // The miss prompt, then the summary.
  int16_t message_row = display_box.MiddleRow();
  // Where the cursor is left at the end: the display box's bottom-left
  // corner.
  ScreenPlace end_cursor = {display_box.bottom, display_box.left};
};

inline constexpr Frame kFrame = {
    .title_box = {.top = 1, .left = 1, .bottom = 5, .right = kScreenColumns},
    .path_box = {.top = 7, .left = 1, .bottom = 11, .right = kScreenColumns},
    .found_box = {.top = 13, .left = 5, .bottom = 17, .right = 21},
    .not_found_box = {.top = 13, .left = 59, .bottom = 17, .right = 75},
    .display_box = {.top = 19, .left = 1, .bottom = 23, .right = kScreenColumns},
    .found = " FOUND ",
    .not_found = " NOT FOUND ",
    .message_blank_column = 5,
    .message_blank_width = 70,
};

class Watcher {
 public:
  // Room for entries 1 to 199; element 0 is never used.
  static constexpr int16_t kListSize = 200;

  explicit Watcher(Platform& platform);
  ~Watcher();

  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Runs the check from its first step to the end of the process and gives
  // the exit status passed to Platform::EndProcess.
  uint8_t Run();

  // The loading step alone, for a test or a fuzzer that looks at the loader
  // only: DATWATCH.LOC into LocationList, with nothing shown and no end of
  // the process. Gives the failure that would end a run with the fatal
  // report; the list file is closed either way.
  Outcome LoadOnly();

  // Module variables, readable after Run() for tests.
  const std::array<ByteString, kListSize>& LocationList() const {
    return location_list_;
  }
  int16_t LocationCount() const { return location_count_; }

 private:
  class ListReader;
  class LogWriter;
  struct FixedTexts;

  enum class Check { kFound, kMissing };
  enum class MissOutcome {
    kNextEntry,   // go on at NextEntry
    kLastEntry,   // the last entry missed: the summary and the end follow
    kInputEnded,  // redirected input ran out at the key wait: the end
  };

  // The sections of the run. A step that can fail gives its Outcome; its
  // results come back through reference arguments.
  void Start();
  [[nodiscard]] Outcome Load();
  void DrawFrame();
  [[nodiscard]] Outcome CheckEntries(uint8_t& exit_status);
  uint8_t SummaryAndEnd(bool blank_prompt);

  // Loading.
  [[nodiscard]] Outcome LoadLocationList();
  // Line `line` of the list into entry.
  [[nodiscard]] static Outcome ReadLine(ListReader& reader, int16_t line,
                                        ByteString& entry);

  // Checking one entry.
  Check CheckEntry();
  // The check path and its shown form are made in path and converted.
  Check OpenCheckPath(ByteString& path, ByteString& converted);

  // A miss and its log line.
  [[nodiscard]] Outcome MissHandler(MissOutcome& outcome);
  [[nodiscard]] Outcome AppendLogLine();
  [[nodiscard]] Outcome OpenLogForAppending(LogWriter& log);
  [[nodiscard]] Outcome OpenLog(uint16_t& handle);
  Failure RefuseLog(const ByteString& name);
  [[nodiscard]] Outcome SeekAppendPosition(uint16_t handle);
  [[nodiscard]] Outcome SeekLog(uint16_t handle, SeekOrigin origin,
                                int32_t offset, Site site,
                                uint32_t& position);
  [[nodiscard]] Outcome ReadLogTail(uint16_t handle, uint8_t* tail,
                                    uint16_t count, uint16_t& held);

  // Waits for one key, or takes one byte of redirected standard input; key
  // is false when redirected input has no byte left.
  [[nodiscard]] Outcome WaitForKey(bool& key);
  void FatalReport(const Failure& failure);

  // The column at which a text of length characters is centred.
  static int16_t CenterOf(size_t length);
  // Shows text centred on row in attribute, setting CenterColumn first.
  void ShowCentered(const ByteString& text, int16_t row, int16_t attribute);
  void Show(const ByteString& text, int16_t row, int16_t col,
            int16_t attribute);
  void Show(const ByteString& text, const ScreenPlace& place,
            int16_t attribute);
  void Box(const FrameBox& box);
  // Ends the run: files closed, the cursor shown in its former shape.
  uint8_t EndRun(uint8_t exit_status);
  void CloseOpenFiles();

  Platform& platform_;
  TextScreen screen_;
  std::unique_ptr<const FixedTexts> texts_;

  std::array<ByteString, kListSize> location_list_;
  int16_t location_count_ = 0;
  int16_t current_index_ = 0;
  int16_t error_flag_ = 0;
  int16_t center_column_ = 0;
  int16_t box_colour_ = 0;
  int16_t title_attribute_ = 0;

  uint16_t saved_cursor_shape_ = 0;
  // The one file open at a time (list, checked file or log), so that every
  // end of the run can close it.
  std::optional<uint16_t> open_handle_;
  // The list began with the UTF-8 mark: its names are UTF-8 text.
  bool utf8_list_ = false;
  // Output held for the log while it is open.
  std::unique_ptr<LogWriter> log_;
  bool open_log_ = false;
};

// The 0-based form of a 1-based row or column, as the BIOS and the back
// ends count.
constexpr int16_t ZeroBased(int one_based) {
  return static_cast<int16_t>(one_based - 1);
}

// What a back end needs of the frame (platform.h), 0-based, from the display
// box: the summary inside its borders on the message row, and the row below
// the box, the last of the frame.
inline constexpr FrameFacts kFrameFacts = {
    .summary_row = ZeroBased(kFrame.message_row),
    .summary_first_column = ZeroBased(kFrame.display_box.left + 1),
    .summary_last_column = ZeroBased(kFrame.display_box.right - 1),
    .row_below_boxes = ZeroBased(kFrame.display_box.bottom + 1),
};

}  // namespace datwatch

#endif  // DATWATCH_APP_WATCHER_H_
