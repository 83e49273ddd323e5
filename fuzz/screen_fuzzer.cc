// Fuzzes the text screen library: a sequence of PutText and DrawBox calls
// with arbitrary arguments (pages, rows and columns negative or huge, any
// style and attribute, texts with NUL bytes) on one of the three adapters and
// a screen width of 80, 40 or anything else.
//
// Checks, after every call:
//  - every cell that the call should have written equals the cell of a model
//    window to which the same call was applied by the documented 16-bit
//    offset rules (so every cell lands exactly where those rules put it);
//    after every fourth call and after the last, the whole 64 KiB window
//    equals the model (so nothing else changed either);
//  - the cursor of every page is where it was;
//  - interrupts are enabled and no store went to another segment;
//  - detection ran once, at the right call, with the right outcome.
// And, on the fly, that the library keeps to its machine protocol: on the
// colour adapter without EGA services every cell is stored alone, between a
// status read that saw the display drawn followed by CLI, a status read that
// saw a retrace, and STI right after; on the others no port is read and
// interrupts are never touched; no cursor service in PutText; the status
// port is looked up in every call that needs it.
// A crash, a sanitizer report or any disagreement aborts.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/testing/memory_files.h"
#include "platform/testing/memory_platform.h"
#include "screen/screen.h"

namespace {

using datwatch::ByteString;
using datwatch::MemoryPlatform;
using Adapter = MemoryPlatform::Adapter;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "screen mismatch: %s\n", what);
  std::abort();
}

void Expect(bool ok, const char* what) {
  if (!ok) Fail(what);
}

// Stands between the library and the in-memory machine and checks every
// request against the protocol as it happens.
class ProtocolChecker : public datwatch::PcVideo {
 public:
  ProtocolChecker(MemoryPlatform& machine, bool synchronised)
      : machine_(machine),
        synchronised_(synchronised),
        status_port_(machine.status_port()),
        segment_(machine.segment()) {}

  // Starts a new library call.
  void Begin(bool put_text) {
    in_put_text_ = put_text;
    crt_lookups_ = 0;
    width_reads_ = 0;
    state_ = State::kIdle;
  }
  // Ends it: no synchronised write may be left half done.
  void End() const {
    Expect(state_ == State::kIdle, "a synchronised write left unfinished");
  }
  int crt_lookups() const { return crt_lookups_; }
  int width_reads() const { return width_reads_; }
  int equipment_reads() const { return equipment_reads_; }
  int ega_queries() const { return ega_queries_; }

  uint16_t EquipmentList() override {
    ++equipment_reads_;
    Expect(equipment_reads_ == 1, "the equipment list was read again");
    return machine_.EquipmentList();
  }
  uint16_t ScreenWidth() override {
    Expect(!in_put_text_, "PutText read the screen width");
    ++width_reads_;
    return machine_.ScreenWidth();
  }
  uint16_t CrtBasePort() override {
    ++crt_lookups_;
    return machine_.CrtBasePort();
  }
  uint8_t EgaInformation(uint8_t bl) override {
    ++ega_queries_;
    Expect(ega_queries_ == 1, "the EGA information was asked again");
    Expect(equipment_reads_ == 1, "EGA information before the equipment list");
    Expect(machine_.adapter() != Adapter::kMonochrome,
           "EGA information asked on a monochrome adapter");
    Expect(bl == 0x10, "EGA information with another sub-function");
    return machine_.EgaInformation(bl);
  }
  uint8_t ReadPort(uint16_t port) override {
    Expect(synchronised_, "a port read without synchronisation");
    Expect(port == status_port_, "a read of another port than the status");
    const uint8_t value = machine_.ReadPort(port);
    const bool retrace = (value & 1) != 0;
    switch (state_) {
      case State::kIdle:
        if (!retrace) state_ = State::kDrawn;
        break;
      case State::kDisabled:
        if (retrace) state_ = State::kRetrace;
        break;
      default:
        Fail("a status read out of turn");
    }
    return value;
  }
  void DisableInterrupts() override {
    Expect(state_ == State::kDrawn, "CLI before the display was seen drawn");
    state_ = State::kDisabled;
    machine_.DisableInterrupts();
  }
  void EnableInterrupts() override {
    Expect(state_ == State::kStored, "STI without a stored cell");
    state_ = State::kIdle;
    machine_.EnableInterrupts();
  }
  void StoreCell(uint16_t segment, uint16_t offset, uint16_t cell) override {
    Expect(segment == segment_, "a store to another segment");
    if (synchronised_) {
      Expect(state_ == State::kRetrace, "a cell stored outside a retrace");
      state_ = State::kStored;
    }
    machine_.StoreCell(segment, offset, cell);
  }
  void StoreCells(uint16_t segment, uint16_t offset, uint16_t cell,
                  uint16_t count) override {
    Expect(!synchronised_, "a block store on a synchronised adapter");
    Expect(segment == segment_, "a block store to another segment");
    machine_.StoreCells(segment, offset, cell, count);
  }
  void ReadCursor(uint8_t page, uint8_t& row, uint8_t& col,
                  uint16_t& shape) override {
    Expect(!in_put_text_, "PutText read the cursor");
    machine_.ReadCursor(page, row, col, shape);
  }
  void SetCursorPosition(uint8_t page, uint8_t row, uint8_t col) override {
    Expect(!in_put_text_, "PutText set the cursor");
    machine_.SetCursorPosition(page, row, col);
  }
  void SetCursorShape(uint16_t) override { Fail("the library set the shape"); }
  void ScrollUp(uint8_t, uint8_t, uint8_t, uint8_t, uint8_t,
                uint8_t) override {
    Fail("the library scrolled");
  }
  int16_t CodeOfCharacter(char32_t) override {
    Fail("the library asked for a glyph");
    return -1;
  }

 private:
  enum class State { kIdle, kDrawn, kDisabled, kRetrace, kStored };

  MemoryPlatform& machine_;
  const bool synchronised_;
  const uint16_t status_port_;
  const uint16_t segment_;
  bool in_put_text_ = false;
  State state_ = State::kIdle;
  int crt_lookups_ = 0;
  int width_reads_ = 0;
  int equipment_reads_ = 0;
  int ega_queries_ = 0;
};

// The window as the offset rules say it must be.
class ModelWindow {
 public:
  static constexpr size_t kBytes = datwatch::VideoMemory::kWindowBytes;

  explicit ModelWindow(uint16_t fill) {
    for (size_t i = 0; i < bytes_.size(); i += 2) {
      bytes_[i] = static_cast<uint8_t>(fill);
      bytes_[i + 1] = static_cast<uint8_t>(fill >> 8);
    }
  }

  // Stores count equal cells from offset on, 2 bytes apart, wrapping.
  void Run(uint16_t offset, uint32_t count, uint8_t character,
           uint8_t attribute) {
    if (count == 0) return;
    touched_.push_back({offset, count});
    for (uint32_t i = 0; i < count; ++i) {
      bytes_[offset] = character;
      bytes_[static_cast<uint16_t>(offset + 1)] = attribute;
      offset = static_cast<uint16_t>(offset + 2);
    }
  }
  void Store(uint16_t offset, uint8_t character, uint8_t attribute) {
    Run(offset, 1, character, attribute);
  }

  // Starts a new call: no cell touched yet.
  void BeginCall() { touched_.clear(); }

  void PutText(const ByteString& text, int16_t page, int16_t row, int16_t col,
               int16_t attribute) {
    if (static_cast<uint16_t>(page) > 3) return;
    auto at = static_cast<uint16_t>(page * 4096 + (row - 1) * 160 +
                                    (col - 1) * 2);
    for (const char c : text) {
      if (c == '\0') break;
      Store(at, static_cast<uint8_t>(c), static_cast<uint8_t>(attribute));
      at = static_cast<uint16_t>(at + 2);
    }
  }

  void DrawBox(int16_t fill, int16_t style, int16_t attribute, int16_t page,
               int16_t row1, int16_t col1, int16_t row2, int16_t col2,
               uint16_t columns) {
    auto top = static_cast<uint16_t>(row1);
    auto bottom = static_cast<uint16_t>(row2);
    auto left = static_cast<uint16_t>(col1);
    auto right = static_cast<uint16_t>(col2);
    if (bottom < top) std::swap(top, bottom);
    if (right < left) std::swap(left, right);

    // top-left, top-right, bottom-left, bottom-right, horizontal, vertical
    std::array<uint8_t, 6> ch{};
    switch (static_cast<uint16_t>(style)) {
      case 1: ch = {0xDA, 0xBF, 0xC0, 0xD9, 0xC4, 0xB3}; break;
      case 2: ch = {0xC9, 0xBB, 0xC8, 0xBC, 0xCD, 0xBA}; break;
      case 3: ch = {0xD5, 0xB8, 0xD4, 0xBE, 0xCD, 0xB3}; break;
      case 4: ch = {0xD6, 0xB7, 0xD3, 0xBD, 0xC4, 0xBA}; break;
      default: ch.fill(static_cast<uint8_t>(style));
    }
    const auto frame = static_cast<uint8_t>(attribute);
    const auto inside = static_cast<uint8_t>(fill);

    const uint32_t height = uint32_t{bottom} - top + 1;
    const uint32_t width = uint32_t{right} - left + 1;
    const auto stride = static_cast<uint16_t>(columns * 2);
    const uint32_t top_index = static_cast<uint16_t>(top - 1);
    const uint32_t left_index = static_cast<uint16_t>(left - 1);
    auto row_at = static_cast<uint16_t>(
        (top_index * columns + left_index) * 2 +
        uint32_t{static_cast<uint16_t>(page)} * 4096);
    for (uint32_t r = 0; r < height; ++r) {
      if (r > 0) row_at = static_cast<uint16_t>(row_at + stride);
      auto cell = [&](uint32_t c) {
        return static_cast<uint16_t>(row_at + c * 2);
      };
      const bool first = r == 0;
      const bool edge = first || r == height - 1;
      const uint32_t inner = width > 1 ? width - 2 : 0;
      if (edge) {
        Store(cell(0), first ? ch[0] : ch[2], frame);
        Run(cell(1), inner, ch[4], frame);
        if (width > 1) Store(cell(width - 1), first ? ch[1] : ch[3], frame);
      } else {
        Store(cell(0), ch[5], frame);
        if (inside != 0) Run(cell(1), inner, 0x20, inside);
        if (width > 1) Store(cell(width - 1), ch[5], frame);
      }
    }
  }

  // Whether the cells that the last call touched (both bytes of each) are
  // the same in the video window.
  bool TouchedMatch(const datwatch::VideoMemory& video) const {
    const uint8_t* window = video.WindowBytes();
    for (const Touched& run : touched_) {
      uint16_t offset = run.offset;
      for (uint32_t i = 0; i < std::min<uint32_t>(run.count, 32768); ++i) {
        const auto high = static_cast<uint16_t>(offset + 1);
        if (window[offset] != bytes_[offset] || window[high] != bytes_[high]) {
          return false;
        }
        offset = static_cast<uint16_t>(offset + 2);
      }
    }
    return true;
  }

  // Whether the whole window is the same.
  bool Matches(const datwatch::VideoMemory& video) const {
    return std::memcmp(video.WindowBytes(), bytes_.data(), kBytes) == 0;
  }

 private:
  // The cells that the call stored, as runs.
  struct Touched {
    uint16_t offset;
    uint32_t count;
  };

  std::array<uint8_t, kBytes> bytes_{};
  std::vector<Touched> touched_;
};

// Cells a DrawBox call writes.
uint64_t BoxCells(int16_t fill, int16_t row1, int16_t col1, int16_t row2,
                  int16_t col2) {
  const auto r1 = static_cast<uint16_t>(row1);
  const auto r2 = static_cast<uint16_t>(row2);
  const auto c1 = static_cast<uint16_t>(col1);
  const auto c2 = static_cast<uint16_t>(col2);
  const uint64_t height = (r1 < r2 ? r2 - r1 : r1 - r2) + 1u;
  const uint64_t width = (c1 < c2 ? c2 - c1 : c1 - c2) + 1u;
  if (height == 1) return width;
  if (width == 1) return height;
  const uint64_t per_middle_row = (fill & 0xFF) != 0 ? width : 2;
  return 2 * width + (height - 2) * per_middle_row;
}

// Mostly values near the screen, sometimes anything.
int16_t Coordinate(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return in.ConsumeIntegral<int16_t>();
    case 1:
      return static_cast<int16_t>(in.ConsumeIntegralInRange(-200, 200));
    default:
      return static_cast<int16_t>(in.ConsumeIntegralInRange(-2, 90));
  }
}

int16_t Page(FuzzedDataProvider& in) {
  return in.ConsumeBool()
             ? static_cast<int16_t>(in.ConsumeIntegralInRange(-2, 8))
             : in.ConsumeIntegral<int16_t>();
}

struct Cursors {
  std::array<uint8_t, 8> row{};
  std::array<uint8_t, 8> col{};
  bool operator==(const Cursors&) const = default;
};

Cursors ReadCursors(const datwatch::VideoMemory& video) {
  Cursors out;
  for (uint8_t page = 0; page < 8; ++page) {
    uint16_t shape = 0;
    video.ReadCursor(page, out.row[page], out.col[page], shape);
  }
  return out;
}

// The whole window is compared after every this many calls, and at the end.
constexpr int kWholeWindowEvery = 4;

// Cell budgets of the DrawBox calls of one input, so that every input runs
// fast: one box may take all of it (half the window's cells without
// synchronisation, an eighth of them with; a tall box still wraps round the
// window many times), the next ones what is left.
constexpr uint64_t kBlockCells = uint64_t{1} << 14;
constexpr uint64_t kSynchronisedCells = uint64_t{1} << 12;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);

  const auto adapter = static_cast<Adapter>(in.ConsumeIntegralInRange(0, 2));
  uint16_t width = 80;
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: width = 40; break;
    case 1: width = in.ConsumeIntegral<uint16_t>(); break;
    default: break;
  }
  // Status register bit 0 per read, cycling; both values occur.
  std::vector<uint8_t> pattern;
  const uint8_t bits = in.ConsumeIntegral<uint8_t>();
  const int length = 2 + (bits & 7) % 6;
  for (int i = 0; i < length; ++i) {
    pattern.push_back(static_cast<uint8_t>((bits >> (i % 8)) & 1));
  }
  pattern[0] = 0;
  pattern[1] = 1;
  const uint16_t background = in.ConsumeIntegral<uint16_t>();

  datwatch::MemoryFiles files;
  MemoryPlatform machine(files, adapter, width);
  machine.set_recording(false);
  machine.SetStatusPattern(pattern);
  machine.video().StoreRun(0, background, 32768);
  for (uint8_t page = 0; page < 8; ++page) {
    machine.video().SetCursorPosition(page, in.ConsumeIntegral<uint8_t>(),
                                      in.ConsumeIntegral<uint8_t>());
  }

  const bool synchronised = adapter == Adapter::kColourCga;
  const uint16_t segment = adapter == Adapter::kMonochrome
                               ? datwatch::kMonoSegment
                               : datwatch::kColourSegment;
  ProtocolChecker checker(machine, synchronised);
  datwatch::TextScreen screen(checker);
  ModelWindow model(background);
  bool detected = false;
  uint64_t remaining_cells = synchronised ? kSynchronisedCells : kBlockCells;

  for (int call = 0; call < 16 && in.remaining_bytes() > 0; ++call) {
    const Cursors before = ReadCursors(machine.video());
    model.BeginCall();
    const bool put_text = in.ConsumeBool();
    checker.Begin(put_text);
    if (put_text) {
      const int16_t page = Page(in);
      const int16_t row = Coordinate(in);
      const int16_t col = Coordinate(in);
      const auto attribute = in.ConsumeIntegral<int16_t>();
      const ByteString text = in.ConsumeRandomLengthString(4096);
      screen.PutText(text, page, row, col, attribute);
      model.PutText(text, page, row, col, attribute);
      const bool valid_page = static_cast<uint16_t>(page) <= 3;
      detected = detected || valid_page;
      Expect(checker.crt_lookups() == (valid_page ? 1 : 0),
             "PutText looked the status port up wrongly");
    } else {
      auto fill = in.ConsumeIntegral<int16_t>();
      int16_t style = 2;
      switch (in.ConsumeIntegralInRange(0, 2)) {
        case 0: style = static_cast<int16_t>(in.ConsumeIntegralInRange(0, 5));
          break;
        case 1: style = in.ConsumeIntegral<int16_t>(); break;
        default: style = in.ConsumeBool() ? 257 : 2;
      }
      const auto attribute = in.ConsumeIntegral<int16_t>();
      const int16_t page = Page(in);
      const int16_t row1 = Coordinate(in);
      const int16_t col1 = Coordinate(in);
      int16_t row2 = Coordinate(in);
      int16_t col2 = Coordinate(in);
      // Keep the call within budget: first leave the interior alone, then
      // make it one row, then one cell.
      const uint64_t budget = remaining_cells;
      if (BoxCells(fill, row1, col1, row2, col2) > budget) {
        fill = static_cast<int16_t>(fill & 0xFF00);
      }
      if (BoxCells(fill, row1, col1, row2, col2) > budget) row2 = row1;
      if (BoxCells(fill, row1, col1, row2, col2) > budget) col2 = col1;
      remaining_cells -= std::min(remaining_cells,
                                  BoxCells(fill, row1, col1, row2, col2));
      screen.DrawBox(fill, style, attribute, page, row1, col1, row2, col2);
      model.DrawBox(fill, style, attribute, page, row1, col1, row2, col2,
                    width);
      detected = true;
      Expect(checker.width_reads() == 1, "DrawBox read the width not once");
      Expect(synchronised ? checker.crt_lookups() >= 1
                          : checker.crt_lookups() == 0,
             "DrawBox looked the status port up wrongly");
    }
    checker.End();

    Expect(model.TouchedMatch(machine.video()),
           "a written cell differs from the model");
    if (call % kWholeWindowEvery == kWholeWindowEvery - 1) {
      Expect(model.Matches(machine.video()),
             "the window differs from the model");
    }
    Expect(ReadCursors(machine.video()) == before, "a cursor was moved");
    Expect(!machine.interrupts_disabled(), "interrupts left disabled");
    Expect(machine.stray_stores() == 0, "a store to another segment");
    if (detected) {
      Expect(screen.video_segment() == segment, "wrong video segment");
      Expect(screen.no_snow() == (synchronised ? 0 : 1), "wrong NoSnow");
      Expect(checker.equipment_reads() == 1, "detection did not run");
      Expect(checker.ega_queries() ==
                 (adapter == Adapter::kMonochrome ? 0 : 1),
             "EGA information asked wrongly");
    } else {
      Expect(screen.video_segment() == datwatch::TextScreen::kNotDetected,
             "detected without a call that needs it");
      Expect(checker.equipment_reads() == 0, "detection ran too early");
    }
  }
  Expect(model.Matches(machine.video()), "the window differs from the model");
  return 0;
}
