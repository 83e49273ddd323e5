// Micro-benchmarks of the pieces a run spends its time in: the text screen
// library, the list loader (through a whole run on the in-memory machine)
// and one frame of the terminal presenter's diff.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "app/watcher.h"
#include "platform/posix/terminal/presenter.h"
#include "platform/testing/memory_files.h"
#include "platform/testing/memory_platform.h"
#include "platform/pc/video_memory.h"
#include "screen/screen.h"

// Counts every allocation, so that a benchmark can report how many it made.
// The replaced operators pair malloc with free; once inlined, GCC takes the
// pair for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using datwatch::ByteString;
using datwatch::MemoryFiles;
using datwatch::MemoryPlatform;
using datwatch::TextScreen;
using datwatch::TerminalPresenter;
using datwatch::VideoMemory;
using datwatch::Watcher;

void BM_PutText(benchmark::State& state) {
  MemoryFiles files;
  MemoryPlatform platform(files);
  platform.set_recording(false);
  TextScreen screen(platform);
  const ByteString text(static_cast<size_t>(state.range(0)), 'x');
  const int16_t page = 0, row = 9, attribute = 15;
  const int16_t col = static_cast<int16_t>((80 - state.range(0)) / 2);
  for (auto _ : state) {
    screen.PutText(text, page, row, col, attribute);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PutText)->Arg(25)->Arg(300);

void BM_DrawBox(benchmark::State& state) {
  MemoryFiles files;
  MemoryPlatform platform(files);
  platform.set_recording(false);
  TextScreen screen(platform);
  const int16_t fill = 0, style = 2, attribute = 14, page = 0;
  const int16_t row1 = 1, col1 = 1, row2 = 5, col2 = 80;
  for (auto _ : state) {
    screen.DrawBox(fill, style, attribute, page, row1, col1, row2, col2);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DrawBox);

// A whole run over an in-memory machine whose list is `list`; found:
// every entry's PCBOARD.DAT exists.
void RunWatcher(benchmark::State& state, const ByteString& list,
                int entries, bool found) {
  for (auto _ : state) {
    state.PauseTiming();
    auto files = std::make_unique<MemoryFiles>();
    files->AddFile("DATWATCH.LOC", list);
    if (found) {
      for (int i = 1; i <= entries; ++i) {
        ByteString name = "D";
        name += std::to_string(i);
        name += "\\PCBOARD.DAT";
        files->AddFile(name, "");
      }
    }
    files->SetStdInRedirected(ByteString(static_cast<size_t>(entries), 'k'));
    auto platform = std::make_unique<MemoryPlatform>(*files);
    platform->set_recording(false);
    state.ResumeTiming();
    Watcher watcher(*platform);
    benchmark::DoNotOptimize(watcher.Run());
    state.PauseTiming();
    platform.reset();
    files.reset();
    state.ResumeTiming();
  }
}

// One line of 32767 bytes: loaded whole; its check path is then too long,
// which the run takes as a miss of that entry.
void BM_LoaderLongLine(benchmark::State& state) {
  RunWatcher(state, ByteString(32767, 'a') + "\r\n", 1, false);
  state.SetBytesProcessed(state.iterations() * 32769);
}
BENCHMARK(BM_LoaderLongLine)->Unit(benchmark::kMicrosecond);

void BM_Run199Lines(benchmark::State& state) {
  ByteString list;
  for (int i = 1; i <= 199; ++i) {
    list += 'D';
    list += std::to_string(i);
    list += "\\\r\n";
  }
  RunWatcher(state, list, 199, true);
  state.SetItemsProcessed(state.iterations() * 199);
}
BENCHMARK(BM_Run199Lines)->Unit(benchmark::kMicrosecond);

// The frame of a run: cleared rows, five boxes, titles.
void DrawFrame(VideoMemory& video) {
  video.ScrollUp(0, 7, 0, 0, 23, 79);
  video.SetCursorShape(datwatch::kCursorHidden);
  auto box = [&](int r1, int c1, int r2, int c2) {
    const uint16_t a = 14 << 8;
    auto at = [](int r, int c) { return static_cast<uint16_t>((r * 80 + c) * 2); };
    video.Store(at(r1, c1), a | 0xC9);
    video.StoreRun(at(r1, c1 + 1), a | 0xCD, static_cast<uint16_t>(c2 - c1 - 1));
    video.Store(at(r1, c2), a | 0xBB);
    for (int r = r1 + 1; r < r2; ++r) {
      video.Store(at(r, c1), a | 0xBA);
      video.Store(at(r, c2), a | 0xBA);
    }
    video.Store(at(r2, c1), a | 0xC8);
    video.StoreRun(at(r2, c1 + 1), a | 0xCD, static_cast<uint16_t>(c2 - c1 - 1));
    video.Store(at(r2, c2), a | 0xBC);
  };
  box(0, 0, 4, 79);
  box(6, 0, 10, 79);
  box(12, 4, 16, 20);
  box(12, 58, 16, 74);
  box(18, 0, 22, 79);
}

// The check path of entry n, made before the timing starts.
const std::vector<std::string>& Paths() {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> made;
    for (int n = 0; n < 1000; ++n) {
      std::string path = "D";
      path += std::to_string(n);
      path += "\\PCBOARD.DAT";
      made.push_back(path);
    }
    return made;
  }();
  return paths;
}

void PutPath(VideoMemory& video, int n) {
  const std::string& path = Paths()[static_cast<size_t>(n) % Paths().size()];
  const int col = (80 - static_cast<int>(path.size())) / 2 - 1;
  for (size_t i = 0; i < path.size(); ++i) {
    video.Store(static_cast<uint16_t>((8 * 80 + col + static_cast<int>(i)) * 2),
                static_cast<uint16_t>(0x0F00 | static_cast<uint8_t>(path[i])));
  }
}

// Flush after one entry's check path changed (the common frame); with
// range(0) = 1, every flush repaints everything (Invalidate first).
void BM_PresenterFlush(benchmark::State& state) {
  uint64_t bytes = 0;
  TerminalPresenter presenter;
  TerminalPresenter::Options options;
  options.term = "xterm-256color";
  if (!presenter.Setup([&](std::string_view out) {
        bytes += out.size();
        return true;
      }, options)) {
    state.SkipWithError("xterm-256color unknown");
    return;
  }
  VideoMemory video;
  DrawFrame(video);
  Paths();
  presenter.Flush(video);
  const bool repaint = state.range(0) == 1;
  int n = 100;
  bytes = 0;
  const uint64_t allocations_before = g_allocations.load();
  for (auto _ : state) {
    PutPath(video, ++n);
    if (repaint) presenter.Invalidate();
    presenter.Flush(video);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["bytes_per_flush"] = static_cast<double>(bytes) / iterations;
  state.counters["allocs_per_flush"] =
      static_cast<double>(g_allocations.load() - allocations_before) /
      iterations;
}
BENCHMARK(BM_PresenterFlush)->ArgName("repaint")->Arg(0)->Arg(1);

// A flush when nothing changed.
void BM_PresenterIdleFlush(benchmark::State& state) {
  TerminalPresenter presenter;
  TerminalPresenter::Options options;
  options.term = "xterm-256color";
  uint64_t deliveries = 0;
  if (!presenter.Setup([&](std::string_view) {
        ++deliveries;
        return true;
      }, options)) {
    state.SkipWithError("xterm-256color unknown");
    return;
  }
  VideoMemory video;
  DrawFrame(video);
  presenter.Flush(video);
  deliveries = 0;
  for (auto _ : state) presenter.Flush(video);
  state.counters["deliveries"] = static_cast<double>(deliveries);
}
BENCHMARK(BM_PresenterIdleFlush);

}  // namespace

BENCHMARK_MAIN();
