// Fuzzes the list loader: the input is the whole of DATWATCH.LOC.
//
// The program runs on the in-memory machine with no PCBOARD.DAT anywhere, so
// every entry is a miss; standard input is redirected with more bytes than
// there can be misses, so no miss waits, and standard output is redirected
// so that a fatal report neither waits nor pauses. What the run loaded is
// compared with a small model of the line rules written here from scratch.
// A crash, a sanitizer report or any disagreement aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/watcher.h"
#include "platform/testing/memory_files.h"
#include "platform/testing/memory_platform.h"

namespace {

using datwatch::ByteString;

constexpr size_t kLongestLine = 32767;
constexpr size_t kMostLines = 199;

// What loading a list gives: the entries, or the message of its failure.
struct Loaded {
  std::vector<ByteString> entries;
  std::optional<std::string_view> failure;
};

// The line rules, end-of-data rule, trim and counting, straight from their
// description: drop a byte-order mark that the file begins with, cut the
// data at the first Ctrl-Z, then split it into lines.
Loaded Model(std::string_view file) {
  Loaded out;
  if (file.starts_with("\xEF\xBB\xBF")) file.remove_prefix(3);
  const std::string_view data = file.substr(0, file.find('\x1a'));
  if (data.empty()) {
    out.failure = "Input past end of file";
    return out;
  }
  size_t at = 0;
  while (at < data.size()) {
    if (out.entries.size() == kMostLines) {
      out.failure = "Subscript out of range";
      return out;
    }
    ByteString line;
    bool ended = false;
    while (!ended && at < data.size()) {
      const char byte = data[at++];
      switch (byte) {
        case '\r':
          if (at < data.size() && data[at] == '\n') ++at;
          ended = true;
          break;
        case '\n':
          ended = true;
          break;
        case '\0':
          break;
        default:
          line += byte;
      }
    }
    if (line.size() > kLongestLine) {
      out.failure = "Illegal function call";
      return out;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out.entries.push_back(line);
  }
  return out;
}

[[noreturn]] void Mismatch(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "loader mismatch: %s %.*s\n", what,
               static_cast<int>(detail.size() < 200 ? detail.size() : 200),
               detail.data());
  std::abort();
}

void Expect(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) Mismatch(what, detail);
}

// The log line of a miss of entry number index.
ByteString LogLine(const ByteString& entry, size_t index) {
  return "Could Not Open " + entry + "PCBOARD.DAT - Line # " +
         std::to_string(index) + " Of your DATWATCH.LOC file\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  const Loaded expected = Model(file);

  datwatch::MemoryFiles files;
  files.AddFile("DATWATCH.LOC", ByteString(file));
  // The list arrives whole or in pieces (as from a pipe), chosen by its
  // length, so that line ends and the byte-order mark fall across reads.
  constexpr uint16_t kPieces[] = {0, 1, 2, 3, 7, 511};
  const uint16_t piece = kPieces[size % std::size(kPieces)];
  if (piece > 0) files.SetReadLimit(piece);
  files.SetStdInRedirected(ByteString(kMostLines + 57, 'k'));
  files.SetStdOutRedirected();
  datwatch::MemoryPlatform platform(files);
  platform.set_recording(false);
  datwatch::Watcher watcher(platform);
  watcher.Run();

  Expect(platform.exit_code().has_value(), "the process did not end");
  Expect(platform.calls_after_end() == 0, "machine calls after the end");
  Expect(files.OpenFileCount() == 0, "a file is left open");
  Expect(files.FileBytes("DATWATCH.LOC") == ByteString(file),
         "the list was changed");

  const std::string& report = platform.RedirectedOutput();
  // Only a run that loaded its list goes on to open anything else (a
  // checked path or the error log).
  bool loaded = false;
  for (const datwatch::FileCall& call :
       files.CallsOf(datwatch::FileCall::Op::kOpen)) {
    loaded = loaded || call.name != "DATWATCH.LOC";
  }

  if (expected.failure) {
    Expect(!loaded, "loaded a list the model rejects", *expected.failure);
    const std::string head = "\r\n" + std::string(*expected.failure) + " in ";
    Expect(report.compare(0, head.size(), head) == 0,
           "wrong fatal report, expected", *expected.failure);
    Expect(!files.FileBytes("DATWATCH.ERR").has_value(),
           "the error log was touched by a failed load");
    return 0;
  }

  Expect(loaded, "failed a list the model loads", report);
  const size_t count = expected.entries.size();
  Expect(watcher.LocationCount() == static_cast<int16_t>(count),
         "LocationCount differs");
  Expect(watcher.LocationList()[0].empty(), "element 0 was used");
  for (size_t i = 0; i < count; ++i) {
    Expect(watcher.LocationList()[i + 1] == expected.entries[i],
           "an entry differs", expected.entries[i]);
  }
  for (size_t i = count + 1; i < watcher.LocationList().size(); ++i) {
    Expect(watcher.LocationList()[i].empty(), "an element beyond the count");
  }

  // Every entry is a miss. While each log line fits in the longest text, the
  // run logs them all in list order and ends without a report.
  ByteString log;
  bool fits = true;
  for (size_t i = 0; i < count && fits; ++i) {
    const ByteString line = LogLine(expected.entries[i], i + 1);
    fits = line.size() - 2 <= kLongestLine;
    log += line;
  }
  if (fits) {
    Expect(report.empty(), "a report after a good load", report);
    Expect(platform.exit_code() == 0, "exit code is not 0");
    Expect(files.FileBytes("DATWATCH.ERR") == log, "the error log differs");
  }
  return 0;
}
