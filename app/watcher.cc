#include "app/watcher.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "platform/memory_guard.h"

namespace datwatch {

namespace {

constexpr std::string_view kListName = "DATWATCH.LOC";
constexpr std::string_view kLogName = "DATWATCH.ERR";
constexpr std::string_view kCheckedFile = "PCBOARD.DAT";

constexpr std::string_view kProgramTitle = "[ Program Title ]";
constexpr std::string_view kProgramLine =
    " DatWatch v1.0 - PCBOARD.DAT Existance Checker ";
constexpr std::string_view kPathTitle = "[ Checking Existance Of ]";
constexpr std::string_view kDisplaysTitle = "[ Displays ]";
constexpr std::string_view kMissPrompt =
    " An Error Was Found Press Any Key To Continue! ";
constexpr std::string_view kErrorSummary =
    " View the DATWATCH.ERR File There Is A File Location Error ";
constexpr std::string_view kAllFound = " All Files Exist No Errors ";
constexpr std::string_view kKeyPrompt = "Hit any key to return to system";

constexpr std::string_view kLogPrefix = "Could Not Open ";
constexpr std::string_view kLogMiddle = "PCBOARD.DAT - Line #";
constexpr std::string_view kLogSuffix = " Of your DATWATCH.LOC file";

using Call = FatalCause::Call;
using CauseKind = FatalCause::Kind;

constexpr int16_t kPage = 0;
constexpr int16_t kCleared = 7;
constexpr int16_t kCyan = 11;
constexpr int16_t kRed = 12;
constexpr int16_t kWhite = 15;

constexpr uint8_t kCtrlZ = 0x1A;
constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kLf = 0x0A;
// The UTF-8 byte-order mark that some editors put at the start of a text.
constexpr std::array<uint8_t, 3> kByteOrderMark = {0xEF, 0xBB, 0xBF};

// The longest check path whose centred placement stays on page 0: it begins
// at row 1, column 1. A longer one is shown by its last characters in that
// place. A text of L > 80 characters is centred at column -((L - 80) / 2)
// and so begins 1 + (L - 80) / 2 cells before its row's first one; the
// longest that begins no earlier than the page has 1 + (L - 80) / 2 equal
// to the cells above the path row, and L - 80 odd.
constexpr int32_t kCellsAbovePathRow =
    (kFrame.path_row - 1) * int32_t{kScreenColumns};
constexpr int32_t kLongestShownPath =
    kScreenColumns + 2 * (kCellsAbovePathRow - 1) + 1;

constexpr size_t kBufferSize = 512;
constexpr int32_t kLogScanBytes = 128;

// The pause between the key prompt and the emptying of the type-ahead
// buffer: about what the count-down of 200 x 1000 idle iterations that the
// program was written with takes on the machines it runs on today.
constexpr PcTimer::Duration kKeyPromptPause{500};

// The character of UTF-8 text that begins at text[at], and its length in
// bytes; length 0 when no well-formed character begins there (a stray or
// missing continuation byte, an overlong form, a surrogate, beyond
// U+10FFFF).
struct Utf8Character {
  char32_t code_point = 0;
  size_t length = 0;
};

Utf8Character DecodeUtf8(const ByteString& text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  size_t length = 0;
  char32_t code_point = 0;
  char32_t least = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code_point = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code_point = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code_point = lead & 0x07, least = 0x10000;
  } else {
    return {};
  }
  if (at + length > text.size()) return {};
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {};
    code_point = (code_point << 6) | (byte(at + i) & 0x3F);
  }
  if (code_point < least || code_point > 0x10FFFF ||
      (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    return {};
  }
  return {code_point, length};
}

}  // namespace

ByteString CodePageTextOfUtf8(const ByteString& utf8, PcVideo& video) {
  ByteString shown;
  shown.reserve(utf8.size());
  for (size_t at = 0; at < utf8.size();) {
    const Utf8Character character = DecodeUtf8(utf8, at);
    if (character.length == 0) {
      shown.push_back('?');
      ++at;
      continue;
    }
    // ASCII is itself, as in a list without the mark.
    const int code = character.code_point < 0x80
                         ? static_cast<int>(character.code_point)
                         : video.CodeOfCharacter(character.code_point);
    shown.push_back(code < 0 ? '?' : static_cast<char>(code));
    at += character.length;
  }
  return shown;
}

namespace {

bool IsConsole(DosFiles& files, uint16_t handle, uint16_t console_bit) {
  const uint16_t info = files.DeviceInformation(handle);
  return (info & device_info::kCharacterDevice) != 0 &&
         (info & console_bit) != 0;
}

ByteString Hex4(uint16_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  ByteString out(4, '0');
  for (int i = 3; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kDigits[value & 0xF];
    value = static_cast<uint16_t>(value >> 4);
  }
  return out;
}

// The failure of a DOS call on file that answered error: its code by what
// was being done (mapping, with the extended error asked for at once) and
// the call as its cause.
Failure CallFailure(DosFiles& files, FailureCode (*mapping)(DosError, DosError),
                    Site site, Call call, std::string_view file,
                    DosError error) {
  const DosError extended = files.ExtendedError();
  return Failure(mapping(error, extended), site,
                 CallCause(call, file, error, extended));
}

// Runs step, which needs memory (for texts, or inside the machine) and
// gives its own outcome. Memory that runs out on the way is the failure
// "Out of string space" at site, while file was being worked on. The one
// place where exhausted memory is met.
template <typename Step>
Outcome OutOfStringSpace(Site site, std::string_view file, Step step) {
  Outcome outcome;
  if (OutOfMemoryIn([&] { outcome = step(); })) {
    return Failure(FailureCode::kOutOfStringSpace, site,
                   FatalCause{.kind = CauseKind::kOutOfMemory, .file = file});
  }
  return outcome;
}

}  // namespace

// Reads the list file byte by byte through a buffer. The data ends at the
// physical end of the file or at the first Ctrl-Z, whichever comes first.
// A read that fails ends the data as well and is kept as failure(): whoever
// meets the end asks for it before anything else.
class Watcher::ListReader {
 public:
  ListReader(DosFiles& files, uint16_t handle)
      : files_(files), handle_(handle) {}

  // Skips a UTF-8 byte-order mark that the file begins with, and tells
  // whether there was one. Called before anything else is read: only the
  // file's first three bytes can be one.
  bool SkipByteOrderMark() {
    // A file that arrives in pieces is read on until the first three bytes
    // are in, or the file has ended.
    uint16_t read = 0;
    do {
      read = ReadInto(length_);
      length_ += read;
    } while (read > 0 && length_ < kByteOrderMark.size());
    if (length_ >= kByteOrderMark.size() &&
        std::equal(kByteOrderMark.begin(), kByteOrderMark.end(),
                   buffer_.begin())) {
      position_ = kByteOrderMark.size();
      return true;
    }
    return false;
  }

  // The next byte without consuming it, or -1 at the end of the data.
  int Peek() {
    if (ended_) return -1;
    if (position_ == length_) {
      position_ = 0;
      length_ = ReadInto(0);
    }
    if (position_ == length_) {
      ended_ = true;
      return -1;
    }
    if (buffer_[position_] == kCtrlZ) {
      ended_ = true;
      return -1;
    }
    return buffer_[position_];
  }

  int Next() {
    const int byte = Peek();
    if (byte >= 0) ++position_;
    return byte;
  }

  // Moves to the end of entry the bytes from here on that are no line end,
  // NUL or Ctrl-Z, as far as the buffer holds them and entry stays within
  // limit bytes: the plain run of a line in one piece. What ends the run is
  // then taken by Next().
  void TakePlain(ByteString& entry, size_t limit) {
    if (ended_ || entry.size() >= limit) return;
    const size_t most = std::min(length_, position_ + (limit - entry.size()));
    size_t end = position_;
    while (end < most && buffer_[end] != kCr && buffer_[end] != kLf &&
           buffer_[end] != 0 && buffer_[end] != kCtrlZ) {
      ++end;
    }
    entry.append(reinterpret_cast<const char*>(buffer_.data() + position_),
                 end - position_);
    position_ = end;
  }

  // The failed read that ended the data, if one did.
  const Outcome& failure() const { return failure_; }

 private:
  // Reads into the buffer from index at on and gives the bytes read; none
  // once a read has failed.
  uint16_t ReadInto(size_t at) {
    if (failure_) return 0;
    uint16_t read = 0;
    const DosError error =
        files_.Read(handle_, buffer_.data() + at,
                    static_cast<uint16_t>(buffer_.size() - at), read);
    if (error != DosError::kNone) {
      failure_ = CallFailure(files_, ListReadFailure, Site::kListRead,
                             Call::kRead, kListName, error);
      return 0;
    }
    return read;
  }

  DosFiles& files_;
  uint16_t handle_;
  std::array<uint8_t, kBufferSize> buffer_{};
  size_t position_ = 0;
  size_t length_ = 0;
  bool ended_ = false;
  Outcome failure_;
};

// Output to the error log, held in a 512-byte buffer and written when the
// buffer is full and when the log is closed.
class Watcher::LogWriter {
 public:
  explicit LogWriter(DosFiles& files) : files_(files) {}

  void Attach(uint16_t handle) { handle_ = handle; }
  void Reset() { held_ = 0; }
  uint16_t handle() const { return handle_; }

  [[nodiscard]] Outcome Put(std::string_view bytes) {
    for (char byte : bytes) {
      buffer_[held_++] = static_cast<uint8_t>(byte);
      if (held_ == buffer_.size()) {
        if (Outcome failure = Flush()) return failure;
      }
    }
    return std::nullopt;
  }

  // Writes what is held. A write that does not take every byte means the
  // disk is full.
  [[nodiscard]] Outcome Flush() {
    if (held_ == 0) return std::nullopt;
    const uint16_t count = static_cast<uint16_t>(held_);
    held_ = 0;
    uint16_t written = 0;
    const DosError error = files_.Write(handle_, buffer_.data(), count, written);
    if (error != DosError::kNone) {
      return CallFailure(files_, LogFailure, Site::kLogWrite,
                         Call::kWrite, kLogName, error);
    }
    if (written < count) {
      return Failure(FailureCode::kDiskFull, Site::kLogWrite,
                     FatalCause{.kind = CauseKind::kDiskFull, .file = kLogName});
    }
    return std::nullopt;
  }

  // Writes what is held as far as it goes, for a run that is ending anyway.
  void FlushQuietly() { static_cast<void>(Flush()); }

 private:
  DosFiles& files_;
  uint16_t handle_ = 0;
  std::array<uint8_t, kBufferSize> buffer_{};
  size_t held_ = 0;
};

// The fixed texts, made once before the run so that showing them never
// needs memory.
struct Watcher::FixedTexts {
  const ByteString program_title{kProgramTitle};
  const ByteString program_line{kProgramLine};
  const ByteString path_title{kPathTitle};
  const ByteString displays_title{kDisplaysTitle};
  const ByteString found{kFrame.found};
  const ByteString not_found{kFrame.not_found};
  const ByteString miss_prompt{kMissPrompt};
  const ByteString error_summary{kErrorSummary};
  const ByteString all_found{kAllFound};
  // Blanks over " FOUND " and " NOT FOUND ", and over the message row.
  const ByteString blank_found = ByteString(kFrame.found.size(), ' ');
  const ByteString blank_not_found = ByteString(kFrame.not_found.size(), ' ');
  const ByteString blank_message =
      ByteString(static_cast<size_t>(kFrame.message_blank_width), ' ');
};

Watcher::Watcher(Platform& platform)
    : platform_(platform),
      screen_(platform),
      texts_(std::make_unique<const FixedTexts>()),
      log_(std::make_unique<LogWriter>(platform)) {}

Watcher::~Watcher() = default;

void Watcher::Show(const ByteString& text, int16_t row, int16_t col,
                   int16_t attribute) {
  screen_.PutText(text, kPage, row, col, attribute);
}

void Watcher::Show(const ByteString& text, const ScreenPlace& place,
                   int16_t attribute) {
  Show(text, place.row, place.column, attribute);
}

// (80 - length) / 2 in 16-bit arithmetic, truncating toward zero: the
// column itself, 0 or negative for texts longer than the screen's width.
int16_t Watcher::CenterOf(size_t length) {
  return static_cast<int16_t>(
      static_cast<int16_t>(kScreenColumns - static_cast<int16_t>(length)) /
      2);
}

void Watcher::ShowCentered(const ByteString& text, int16_t row,
                          int16_t attribute) {
  center_column_ = CenterOf(text.size());
  Show(text, row, center_column_, attribute);
}

void Watcher::Box(const FrameBox& box) {
  const int16_t fill = 0;
  const int16_t style = 2;
  screen_.DrawBox(fill, style, box_colour_, kPage, box.top, box.left,
                  box.bottom, box.right);
}

// The run, in the program's own sections. Every failure that the error trap
// does not take as a miss ends it with the fatal report.
uint8_t Watcher::Run() {
  Start();
  Outcome failure = Load();
  if (!failure) {
    DrawFrame();
    // While the entries are checked, memory runs out for good only in the
    // handling of a miss (for its log line): a check path that cannot be
    // made is a miss (CheckEntry).
    uint8_t exit_status = 0;
    failure = OutOfStringSpace(Site::kLogLine, kLogName,
                               [&] { return CheckEntries(exit_status); });
    if (!failure) return exit_status;
  }
  FatalReport(*failure);
  return kFatalExitStatus;
}

Outcome Watcher::LoadOnly() {
  Outcome failure = Load();
  if (failure) CloseOpenFiles();
  return failure;
}

// Start: the module variables, the cleared screen with the hidden cursor,
// the title box.
void Watcher::Start() {
  box_colour_ = 14;
  title_attribute_ = 78;
  current_index_ = 0;
  location_count_ = 0;

  uint8_t row = 0;
  uint8_t col = 0;
  platform_.ReadCursor(0, row, col, saved_cursor_shape_);
  // Rows 1 to 24 are blanked; the last row keeps what it showed.
  platform_.ScrollUp(0, kCleared, 0, 0, kScreenRows - 2, kScreenColumns - 1);
  platform_.SetCursorPosition(0, 0, 0);
  platform_.SetCursorShape(kCursorHidden);

  Box(kFrame.title_box);
  ShowCentered(texts_->program_title, kFrame.program_title_row,
               title_attribute_);
  ShowCentered(texts_->program_line, kFrame.program_line_row, kWhite);
}

// Frame: the other four boxes. From here on the error trap is armed: a
// failure while an entry is checked is a miss (CheckEntries).
void Watcher::DrawFrame() {
  Box(kFrame.path_box);
  ShowCentered(texts_->path_title, kFrame.path_title_row, title_attribute_);
  Box(kFrame.found_box);
  Box(kFrame.not_found_box);
  Box(kFrame.display_box);
  ShowCentered(texts_->displays_title, kFrame.displays_title_row,
               title_attribute_);
}

// Checking: every entry in list order, each found one or a miss, then the
// summary and the end; or the end inside the miss handling. exit_status is
// set when the run ended here.
Outcome Watcher::CheckEntries(uint8_t& exit_status) {
  for (;;) {
    // NextEntry.
    current_index_ = static_cast<int16_t>(current_index_ + 1);
    if (CheckEntry() == Check::kMissing) {
      MissOutcome outcome = MissOutcome::kNextEntry;
      if (Outcome failure = MissHandler(outcome)) return failure;
      switch (outcome) {
        case MissOutcome::kNextEntry:
          continue;
        case MissOutcome::kLastEntry:
          // The summary goes straight over the miss prompt.
          exit_status = SummaryAndEnd(/*blank_prompt=*/false);
          return std::nullopt;
        case MissOutcome::kInputEnded:
          // Nothing more is checked or drawn.
          exit_status = EndRun(0);
          return std::nullopt;
      }
    }
    if (location_count_ == current_index_) {
      exit_status = SummaryAndEnd(/*blank_prompt=*/true);
      return std::nullopt;
    }
  }
}

// One entry: its check path shown and opened. Whatever goes wrong on the
// way (a path longer than a text may be, no memory for it, the open, the
// close) makes it a miss.
Watcher::Check Watcher::CheckEntry() {
  Check check = Check::kMissing;
  // The texts of the check belong to this frame, outside the guarded step:
  // a step left where memory ran out (a build without exceptions) leaves
  // them here, and they are freed on the way out as always.
  ByteString path;
  ByteString converted;
  if (OutOfMemoryIn([&] { check = OpenCheckPath(path, converted); })) {
    return Check::kMissing;
  }
  return check;
}

Watcher::Check Watcher::OpenCheckPath(ByteString& path, ByteString& converted) {
  const ByteString& entry = location_list_[static_cast<size_t>(current_index_)];
  if (entry.size() + kCheckedFile.size() > static_cast<size_t>(kLongestText)) {
    return Check::kMissing;
  }
  path.reserve(entry.size() + kCheckedFile.size());
  path.append(entry).append(kCheckedFile);
  // What the screen shows: the path's bytes, or the characters of a UTF-8
  // list in the PC code page.
  if (utf8_list_) converted = CodePageTextOfUtf8(path, platform_);
  const ByteString& shown = utf8_list_ ? converted : path;
  center_column_ = CenterOf(shown.size());
  if (shown.size() <= static_cast<size_t>(kLongestShownPath)) {
    Show(shown, kFrame.path_row, center_column_, kWhite);
  } else {
    Show(shown.substr(shown.size() - static_cast<size_t>(kLongestShownPath)),
         kFrame.path_row, CenterOf(kLongestShownPath), kWhite);
  }

  uint16_t handle = 0;
  if (platform_.Open(path, open_mode::kRead | open_mode::kDenyNone, handle) !=
      DosError::kNone) {
    return Check::kMissing;
  }
  Show(texts_->found, kFrame.found_place, kCyan);
  if (platform_.Close(handle) != DosError::kNone) return Check::kMissing;
  return Check::kFound;
}

// Summary and end: the summary on the message row (over its blank, or
// straight over the miss prompt of the last entry), the cursor in the
// bottom-left corner of the display box, and the end of the run.
uint8_t Watcher::SummaryAndEnd(bool blank_prompt) {
  if (blank_prompt) {
    Show(texts_->blank_message, kFrame.message_row,
         kFrame.message_blank_column, kRed);
  }
  ShowCentered(error_flag_ == 1 ? texts_->error_summary : texts_->all_found,
               kFrame.message_row, kWhite);
  platform_.SetCursorPosition(
      0, static_cast<uint8_t>(ZeroBased(kFrame.end_cursor.row)),
      static_cast<uint8_t>(ZeroBased(kFrame.end_cursor.column)));
  return EndRun(0);
}

// Loading: DATWATCH.LOC by the line rules into LocationList.
Outcome Watcher::Load() {
  return OutOfStringSpace(Site::kListMemory, kListName,
                          [&] { return LoadLocationList(); });
}

Outcome Watcher::LoadLocationList() {
  uint16_t handle = 0;
  const DosError error = platform_.Open(
      ByteString(kListName), open_mode::kRead | open_mode::kDenyNone, handle);
  if (error != DosError::kNone) {
    return CallFailure(platform_, ListOpenFailure, Site::kListOpen,
                       Call::kOpen, kListName, error);
  }
  open_handle_ = handle;

  ListReader reader(platform_, handle);
  // A list that begins with the UTF-8 mark holds UTF-8 text: its names are
  // opened as such and shown in the PC code page. So does every list on a
  // system whose own text is UTF-8.
  utf8_list_ = reader.SkipByteOrderMark();
  if (reader.failure()) return reader.failure();
  if (platform_.SystemTextEncoding() == NameEncoding::kUtf8) utf8_list_ = true;
  if (utf8_list_) platform_.SetNameEncoding(NameEncoding::kUtf8);
  for (;;) {
    if (location_count_ + 1 >= kListSize) {
      return Failure(FailureCode::kSubscriptOutOfRange, Site::kListTooManyLines,
                     FatalCause{.kind = CauseKind::kTooManyLines,
                                .file = kListName,
                                .limit = kListSize - 1});
    }
    location_count_ = static_cast<int16_t>(location_count_ + 1);
    ByteString& entry = location_list_[static_cast<size_t>(location_count_)];
    // Only the first line can find no data: every later one is read after
    // the end test found a byte.
    if (reader.Peek() < 0) {
      if (reader.failure()) return reader.failure();
      return Failure(FailureCode::kInputPastEndOfFile, Site::kListLine,
                     FatalCause{.kind = CauseKind::kEmpty, .file = kListName});
    }
    if (Outcome failure = ReadLine(reader, location_count_, entry)) return failure;
    if (reader.Peek() < 0) {
      if (reader.failure()) return reader.failure();
      break;
    }
  }

  open_handle_.reset();
  const DosError close_error = platform_.Close(handle);
  if (close_error != DosError::kNone) {
    return CallFailure(platform_, ListReadFailure, Site::kListClose,
                       Call::kClose, kListName, close_error);
  }
  return std::nullopt;
}

// One line by the line rules, less its trailing spaces. The bytes that are
// stored as they are go in runs; the others one by one. A line is too long
// once its bytes pass the longest text, the NULs that are dropped counted
// too: a list of NULs alone (a device that gives nothing else) would
// otherwise be read for ever.
Outcome Watcher::ReadLine(ListReader& reader, int16_t line, ByteString& entry) {
  constexpr auto kLongest = static_cast<size_t>(kLongestText);
  size_t dropped = 0;  // NULs of the line so far
  for (;;) {
    reader.TakePlain(entry, kLongest - dropped);
    const int byte = reader.Next();
    if (byte < 0) {
      if (reader.failure()) return reader.failure();
      break;
    }
    // CR LF, a lone CR and a lone LF each end the line.
    if (byte == kCr || byte == kLf) {
      if (byte == kCr && reader.Peek() == kLf) reader.Next();
      break;
    }
    if (entry.size() + dropped >= kLongest) {
      return Failure(FailureCode::kIllegalFunctionCall, Site::kListTooLong,
                     FatalCause{.kind = CauseKind::kLineTooLong,
                                .file = kListName,
                                .limit = kLongestText,
                                .line = line});
    }
    if (byte == 0) {
      ++dropped;
      continue;
    }
    entry.push_back(static_cast<char>(byte));
  }
  // Trailing spaces are removed; nothing else.
  const size_t last = entry.find_last_not_of(' ');
  entry.resize(last == ByteString::npos ? 0 : last + 1);
  return std::nullopt;
}

// The miss of entry CurrentIndex: shown, logged, acknowledged.
Outcome Watcher::MissHandler(MissOutcome& outcome) {
  error_flag_ = 1;
  Show(texts_->blank_found, kFrame.found_place, kCyan);
  Show(texts_->not_found, kFrame.not_found_place, kCyan);
  if (Outcome failure = AppendLogLine()) return failure;

  ShowCentered(texts_->miss_prompt, kFrame.message_row, kWhite);
  bool key = false;
  if (Outcome failure = WaitForKey(key)) return failure;
  if (!key) {
    outcome = MissOutcome::kInputEnded;
  } else if (current_index_ == location_count_) {
    outcome = MissOutcome::kLastEntry;
  } else {
    Show(texts_->blank_not_found, kFrame.not_found_place, kCyan);
    outcome = MissOutcome::kNextEntry;
  }
  return std::nullopt;
}

// The log line of the miss, on the disk when this returns: the log opened
// for appending, the line written, the log closed.
Outcome Watcher::AppendLogLine() {
  LogWriter& log = *log_;
  log.Reset();
  if (Outcome failure = OpenLogForAppending(log)) return failure;
  open_log_ = true;
  const ByteString& entry = location_list_[static_cast<size_t>(current_index_)];
  const std::string digits = std::to_string(current_index_);
  const size_t length = kLogPrefix.size() + entry.size() + kLogMiddle.size() +
                        1 + digits.size() + kLogSuffix.size();
  if (length > static_cast<size_t>(kLongestText)) {
    // What the log line leaves the entry.
    const auto room =
        static_cast<int32_t>(kLongestText - (length - entry.size()));
    return Failure(FailureCode::kIllegalFunctionCall, Site::kLogLine,
                   FatalCause{.kind = CauseKind::kEntryTooLong,
                              .file = kListName,
                              .limit = room,
                              .line = current_index_});
  }
  ByteString line;
  line.reserve(length + 2);
  line.append(kLogPrefix).append(entry).append(kLogMiddle);
  line.append(1, ' ').append(digits).append(kLogSuffix);
  line.append("\r\n");
  if (Outcome failure = log.Put(line)) return failure;
  if (Outcome failure = log.Flush()) return failure;
  open_log_ = false;
  open_handle_.reset();
  const DosError close_error = platform_.Close(log.handle());
  if (close_error != DosError::kNone) {
    return CallFailure(platform_, LogFailure, Site::kLogClose,
                       Call::kClose, kLogName, close_error);
  }
  return std::nullopt;
}

Outcome Watcher::OpenLogForAppending(LogWriter& log) {
  uint16_t handle = 0;
  if (Outcome failure = OpenLog(handle)) return failure;
  open_handle_ = handle;
  log.Attach(handle);
  return SeekAppendPosition(handle);
}

// DATWATCH.ERR open for reading and writing, created when it is missing.
Outcome Watcher::OpenLog(uint16_t& handle) {
  const ByteString name(kLogName);
  const DosError error = platform_.Open(name, open_mode::kReadWrite, handle);
  if (error == DosError::kNone) return std::nullopt;
  if (error == DosError::kAccessDenied) return RefuseLog(name);
  if (error != DosError::kFileNotFound) {
    return CallFailure(platform_, LogFailure, Site::kLogOpen,
                       Call::kOpen, kLogName, error);
  }
  // Created new rather than truncated: another run may have created it and
  // written its line in the meantime.
  uint16_t created = 0;
  const DosError create_error = platform_.CreateNew(name, 0, created);
  if (create_error == DosError::kNone) {
    const DosError close_error = platform_.Close(created);
    if (close_error != DosError::kNone) {
      return CallFailure(platform_, LogFailure, Site::kLogCreateClose,
                         Call::kClose, kLogName, close_error);
    }
  } else if (create_error != DosError::kFileExists) {
    return CallFailure(platform_, LogFailure, Site::kLogCreate,
                       Call::kCreate, kLogName, create_error);
  }
  const DosError reopen_error =
      platform_.Open(name, open_mode::kReadWrite, handle);
  if (reopen_error != DosError::kNone) {
    return CallFailure(platform_, LogFailure, Site::kLogReopen,
                       Call::kOpen, kLogName, reopen_error);
  }
  return std::nullopt;
}

// The failure for a log whose open was refused.
Failure Watcher::RefuseLog(const ByteString& name) {
  const DosError extended = platform_.ExtendedError();
  // The refused open for reading and writing is the cause, whatever the
  // probe below finds.
  const FatalCause refused =
      CallCause(Call::kOpen, kLogName, DosError::kAccessDenied, extended);
  if (extended == DosError::kSharingViolation ||
      extended == DosError::kLockViolation) {
    return Failure(FailureCode::kPermissionDenied, Site::kLogOpen, refused);
  }
  // The log must be readable as well as writable: a file that opens for
  // writing only is refused all the same.
  uint16_t probe = 0;
  const DosError probe_error = platform_.Open(name, open_mode::kWrite, probe);
  if (probe_error == DosError::kNone) {
    platform_.Close(probe);
    return Failure(FailureCode::kPathFileAccessError, Site::kLogProbeClose, refused);
  }
  return Failure(LogFailure(probe_error, platform_.ExtendedError()),
                 Site::kLogProbe, refused);
}

// The append position: the first Ctrl-Z among the last 128 bytes, or the
// end of the file. It is reached by seeks relative to the end of the file
// and to the bytes just read, never by an absolute offset, so that the line
// lands right in a log of any size the host allows, beyond what 32 bits
// count too. The one position used is the size, and only to tell a file of
// fewer than 128 bytes: beyond 32 bits it is given as their largest value.
Outcome Watcher::SeekAppendPosition(uint16_t handle) {
  uint32_t size = 0;
  if (Outcome failure =
          SeekLog(handle, SeekOrigin::kEnd, 0, Site::kLogSeekEnd, size)) {
    return failure;
  }
  const uint16_t scan = static_cast<uint16_t>(
      std::min(size, static_cast<uint32_t>(kLogScanBytes)));
  uint32_t position = 0;
  if (scan > 0) {
    if (Outcome failure = SeekLog(handle, SeekOrigin::kEnd,
                                  -static_cast<int32_t>(scan),
                                  Site::kLogSeekScan, position)) {
      return failure;
    }
    std::array<uint8_t, kLogScanBytes> tail{};
    uint16_t held = 0;
    if (Outcome failure = ReadLogTail(handle, tail.data(), scan, held)) {
      return failure;
    }
    const auto ctrl_z = std::find(tail.begin(), tail.begin() + held, kCtrlZ);
    // Bytes from the Ctrl-Z to the end of those read.
    const auto back = static_cast<int32_t>(tail.begin() + held - ctrl_z);
    if (back > 0) {
      return SeekLog(handle, SeekOrigin::kCurrent, -back,
                     Site::kLogSeekAppend, position);
    }
  }
  return SeekLog(handle, SeekOrigin::kEnd, 0, Site::kLogSeekAppend, position);
}

Outcome Watcher::SeekLog(uint16_t handle, SeekOrigin origin, int32_t offset,
                         Site site, uint32_t& position) {
  const DosError error = platform_.Seek(handle, origin, offset, position);
  if (error != DosError::kNone) {
    return CallFailure(platform_, LogFailure, site,
                       Call::kSeek, kLogName, error);
  }
  return std::nullopt;
}

// Reads up to count bytes of the log into tail (a file that arrives in
// pieces is read on until they are in or it ends); held tells how many came.
Outcome Watcher::ReadLogTail(uint16_t handle, uint8_t* tail, uint16_t count,
                             uint16_t& held) {
  held = 0;
  while (held < count) {
    uint16_t read = 0;
    const DosError error = platform_.Read(
        handle, tail + held, static_cast<uint16_t>(count - held), read);
    if (error != DosError::kNone) {
      return CallFailure(platform_, LogFailure, Site::kLogRead,
                         Call::kRead, kLogName, error);
    }
    if (read == 0) break;
    held = static_cast<uint16_t>(held + read);
  }
  return std::nullopt;
}

Outcome Watcher::WaitForKey(bool& key) {
  if (IsConsole(platform_, kStdIn, device_info::kConsoleInput)) {
    while (!platform_.KeyAvailable()) {
    }
    platform_.TakeKey();
    key = true;
    return std::nullopt;
  }
  uint8_t byte = 0;
  uint16_t read = 0;
  const DosError error = platform_.Read(kStdIn, &byte, 1, read);
  if (error != DosError::kNone) {
    // Standard input has no name: the cause names no file.
    return CallFailure(platform_, ListReadFailure, Site::kKeyRead, Call::kRead,
                       {}, error);
  }
  key = read == 1;
  return std::nullopt;
}

void Watcher::FatalReport(const Failure& failure) {
  auto out = [&](std::string_view text) {
    for (char byte : text) platform_.ConsoleOutput(static_cast<uint8_t>(byte));
  };
  platform_.TellFatalCause(failure.cause());
  const FailureLocation location = failure.location();
  out("\r\n");
  out(failure.message());
  out(" in ");
  out("line ");
  out("No line number in ");
  out("module ");
  out("WATCHER ");
  out(" at address ");
  out(Hex4(location.segment));
  out(":");
  out(Hex4(location.offset));
  out("\r\n");
  CloseOpenFiles();
  if (IsConsole(platform_, kStdIn, device_info::kConsoleInput) &&
      IsConsole(platform_, kStdOut, device_info::kConsoleOutput)) {
    out("\r\n");
    out(kKeyPrompt);
    platform_.Wait(kKeyPromptPause);
    platform_.FlushAndWaitKey();
    out("\r\n");
  }
  EndRun(kFatalExitStatus);
}

void Watcher::CloseOpenFiles() {
  if (open_log_) {
    log_->FlushQuietly();
    open_log_ = false;
  }
  if (open_handle_) {
    platform_.Close(*open_handle_);
    open_handle_.reset();
  }
}

uint8_t Watcher::EndRun(uint8_t exit_status) {
  CloseOpenFiles();
  platform_.SetCursorShape(saved_cursor_shape_);
  platform_.EndProcess(exit_status);
  return exit_status;
}

}  // namespace datwatch
