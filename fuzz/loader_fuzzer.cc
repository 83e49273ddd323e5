// Fuzzes the list loader: the input is the whole of DATWATCH.LOC.
//
// The loading step runs on its own (Watcher::LoadOnly) on the in-memory
// machine, and what it loaded, or the failure it ended with, is compared
// with a small model of the line rules written here from scratch; so is what
// it asked of the files (the list opened once for shared reading, read and
// closed, nothing else touched). A crash, a sanitizer report or any
// disagreement aborts.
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
    size_t dropped = 0;  // NULs: not in the entry, but in the line's length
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
          ++dropped;
          break;
        default:
          line += byte;
      }
    }
    if (line.size() + dropped > kLongestLine) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data,
                                                  size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  const Loaded expected = Model(file);

  // One machine for every input: the loading leaves nothing open in it, and
  // its files get the new list and a clean record each time. (A machine of
  // its own per input would cost more than the loading.)
  static datwatch::MemoryFiles files;
  static datwatch::MemoryPlatform platform(files);
  files.AddFile("DATWATCH.LOC", ByteString(file));
  files.ClearCalls();
  // The list arrives whole or in pieces (as from a pipe), chosen by its
  // length, so that line ends and the byte-order mark fall across reads.
  // A long list comes whole or in pieces of 511 bytes: reads of a few
  // bytes each would cost more than all the rest of its loading, and find
  // nothing that a short list in pieces does not.
  constexpr uint16_t kPieces[] = {0, 1, 2, 3, 7, 511};
  constexpr size_t kLongList = 4096;
  uint16_t piece = kPieces[size % std::size(kPieces)];
  if (size > kLongList && piece > 0) piece = 511;
  files.SetReadLimit(piece > 0 ? std::optional<uint16_t>(piece)
                               : std::nullopt);
  platform.set_recording(false);
  datwatch::Watcher watcher(platform);
  const std::optional<datwatch::Failure> failure = watcher.LoadOnly();

  Expect(!platform.exit_code().has_value(), "the loading ended the process");
  Expect(files.OpenFileCount() == 0, "a file is left open");
  // The list is left as it was: the calls below hold no write.
  size_t opens = 0;
  for (const datwatch::FileCall& call : files.calls()) {
    using Op = datwatch::FileCall::Op;
    switch (call.op) {
      case Op::kOpen:
        ++opens;
        Expect(call.name == "DATWATCH.LOC" &&
                   call.argument == (datwatch::open_mode::kRead |
                                     datwatch::open_mode::kDenyNone),
               "an open of something else than the list", call.name);
        break;
      case Op::kRead:
      case Op::kClose:
      case Op::kExtendedError:
        break;
      default:
        Mismatch("a file call the loading has no use for");
    }
  }
  Expect(opens == 1, "the list was not opened once");

  if (expected.failure) {
    Expect(failure.has_value(), "loaded a list the model rejects",
           *expected.failure);
    Expect(failure->message() == *expected.failure,
           "wrong failure, expected", *expected.failure);
    return 0;
  }

  Expect(!failure.has_value(), "failed a list the model loads",
         failure ? failure->message() : std::string_view());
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
  return 0;
}
