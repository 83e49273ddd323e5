// Fault injection through the machine seam: every file operation of a run,
// and every allocation the program makes, is made to fail in turn, and the
// outcome is checked against what the run must do at that moment.
//
// For each scenario a fault-free run gives the sequence of file operations
// and where the program's allocations fall between them. The test reads
// that sequence by itself (which file an operation touches, which entry is
// being checked, which miss a log operation belongs to) and derives the
// expected outcome of a fault from it and from the failure tables below:
//  - during the load of the list: the fatal report with the table's
//    message, nothing checked, the log untouched;
//  - during the check of an entry (open or close of its PCBOARD.DAT): a miss
//    of that entry, and the run goes on;
//  - inside the miss handler (the log's open, create, seek, read, write,
//    close): the fatal report with the table's message; every earlier log
//    line complete, at most the part of the current line that a full disk
//    let through, nothing checked after.
// Always: no file left open, never two open at once, EndProcess exactly
// once and nothing after it, the cursor shape of the start restored.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/watcher.h"
#include "platform/testing/allocation_faults.h"
#include "platform/testing/faulty_files.h"
#include "platform/testing/memory_files.h"
#include "platform/testing/memory_platform.h"

// The replacement allocation functions of this executable: they consult the
// countdown of allocation_faults.h. Deallocation is replaced as well, so that
// new and delete always pair malloc with free. (GCC takes the free inside a
// replacement operator delete for a mismatch once it inlines a new
// expression into it.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (datwatch::AllocationShouldFail()) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (datwatch::AllocationShouldFail()) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete[](p); }
#pragma GCC diagnostic pop

namespace datwatch {
namespace {

constexpr char kList[] = "DATWATCH.LOC";
constexpr char kLog[] = "DATWATCH.ERR";
constexpr char kChecked[] = "PCBOARD.DAT";

// Totals over the whole suite, printed at its end.
uint64_t file_faults_injected = 0;
uint64_t allocation_faults_injected = 0;

class TotalsReporter : public ::testing::Environment {
 public:
  void TearDown() override {
    std::cout << "[ faults   ] " << file_faults_injected + allocation_faults_injected
              << " faults injected (" << file_faults_injected
              << " file operation faults, " << allocation_faults_injected
              << " allocation faults)" << std::endl;
  }
};
[[maybe_unused]] ::testing::Environment* const totals_reporter =
    ::testing::AddGlobalTestEnvironment(new TotalsReporter);

ByteString LogLine(const ByteString& entry, int index) {
  return "Could Not Open " + entry + "PCBOARD.DAT - Line # " +
         std::to_string(index) + " Of your DATWATCH.LOC file\r\n";
}

// --- Scenarios ----------------------------------------------------------------

struct Scenario {
  const char* name;
  ByteString list;                   // DATWATCH.LOC
  std::vector<ByteString> entries;   // what the loader makes of it
  std::vector<bool> present;         // PCBOARD.DAT exists for the entry
  std::optional<ByteString> log;     // DATWATCH.ERR before the run
  size_t append_at = 0;              // where the first new log line begins
};

ByteString OldLogLines() {
  ByteString old;
  for (int i = 1; i <= 3; ++i) old += LogLine("C:\\OLD\\NODE" + std::to_string(i) + "\\", i);
  return old;
}

std::vector<Scenario> Scenarios() {
  const ByteString old = OldLogLines();  // more than 128 bytes
  const ByteString long_entry = ByteString(600, 'L') + "\\";
  return {
      {"AllFound", "NODE1\\\r\nNODE2\\\r\nNODE3\\\r\n",
       {"NODE1\\", "NODE2\\", "NODE3\\"}, {true, true, true}, std::nullopt, 0},
      {"MissesFreshLog", "NODE1\\\r\nNODE2\\\r\nNODE3\\\r\nNODE4\\\r\n",
       {"NODE1\\", "NODE2\\", "NODE3\\", "NODE4\\"},
       {true, false, true, false}, std::nullopt, 0},
      // The Ctrl-Z and the two bytes after it are overwritten by the line.
      {"MissesLogWithCtrlZ", "NODE1\\\r\nNODE2\\\r\nNODE3\\\r\n",
       {"NODE1\\", "NODE2\\", "NODE3\\"}, {false, true, false},
       old + "\x1A" "zz", old.size()},
      // A byte-order mark, CR alone, LF alone, NUL, Ctrl-Z before junk.
      {"OddLineEnds",
       "\xEF\xBB\xBF" "NODE1\\\rNODE2\\\r\nX\nY\r\n" + ByteString(1, '\0') +
           "NODE3\\\r\n\x1AJUNK\r\n",
       {"NODE1\\", "NODE2\\", "X", "Y", "NODE3\\"},
       {true, false, false, true, true}, std::nullopt, 0},
      // A list of more than one buffer and a log line of more than one.
      {"LongEntry", "NODE1\\\r\n" + long_entry + "\r\nNODE2\\",
       {"NODE1\\", long_entry, "NODE2\\"}, {true, false, true},
       ByteString("old\r\n"), 5},
  };
}

std::vector<int> BaselineMisses(const Scenario& s) {
  std::vector<int> misses;
  for (size_t i = 0; i < s.present.size(); ++i) {
    if (!s.present[i]) misses.push_back(static_cast<int>(i + 1));
  }
  return misses;
}

// The log after new_bytes were written at the append position over the old
// contents: never truncated.
ByteString Overlay(const Scenario& s, const ByteString& new_bytes) {
  ByteString out = s.log.value_or("");
  if (out.size() < s.append_at + new_bytes.size()) {
    out.resize(s.append_at + new_bytes.size());
  }
  out.replace(s.append_at, new_bytes.size(), new_bytes);
  return out;
}

ByteString LinesOf(const Scenario& s, const std::vector<int>& misses) {
  ByteString out;
  for (int index : misses) {
    out += LogLine(s.entries[static_cast<size_t>(index - 1)], index);
  }
  return out;
}

// --- Error classes and what they mean ---------------------------------------

struct ErrorClass {
  const char* name;
  DosError error;
  std::optional<DosError> extended{};
  bool short_write = false;
  uint16_t keep = 0;
  std::optional<FileOp> only{};
};

const std::vector<ErrorClass>& ErrorClasses() {
  using E = DosError;
  static const std::vector<ErrorClass> classes = {
      {"FileNotFound", E::kFileNotFound, {}},
      {"PathNotFound", E::kPathNotFound, {}},
      {"AccessDenied", E::kAccessDenied, {}},
      {"AccessDeniedSharing", E::kAccessDenied, E::kSharingViolation},
      {"AccessDeniedLock", E::kAccessDenied, E::kLockViolation},
      {"SharingViolationOwnCode", E::kSharingViolation, {}},
      {"TooManyOpenFiles", E::kTooManyOpenFiles, {}},
      {"NoShareModes", E::kInvalidFunction, {}},
      {"WriteProtect", E::kWriteProtect, {}},
      {"NotReady", E::kNotReady, {}},
      {"UnknownMedia", E::kUnknownMedia, {}},
      {"WriteFault", E::kWriteFault, {}},
      {"ReadFault", E::kReadFault, {}},
      {"GeneralFailure", E::kGeneralFailure, {}},
      {"CannotMake", E::kCannotMake, {}},
      {"CannotMakeOnCreate", E::kCannotMake, {}, false, 0, FileOp::kCreateNew},
      {"InsufficientMemory", E::kInsufficientMemory, {}},
      {"ShortWrite", E::kNone, {}, true, 10, FileOp::kWrite},
      {"NothingWritten", E::kNone, {}, true, 0, FileOp::kWrite},
  };
  return classes;
}

bool IsSharing(DosError e) {
  return e == DosError::kSharingViolation || e == DosError::kLockViolation;
}

// A drive condition has its own message wherever it happens.
std::optional<std::string> DriveMessage(DosError e) {
  switch (e) {
    case DosError::kWriteProtect: return "Permission denied";
    case DosError::kNotReady: return "Disk not ready";
    case DosError::kUnknownMedia: return "Disk-media error";
    case DosError::kWriteFault: return "Device fault";
    case DosError::kReadFault:
    case DosError::kGeneralFailure: return "Device I/O error";
    default: return std::nullopt;
  }
}

// The host reports exhausted memory as kInsufficientMemory. Refused at an
// open, that is the memory for texts running out.
constexpr char kOutOfStringSpace[] = "Out of string space";

std::string ListOpenMessage(const ErrorClass& c) {
  const DosError ext = c.extended.value_or(c.error);
  if (auto drive = DriveMessage(c.error)) return *drive;
  switch (c.error) {
    case DosError::kInvalidFunction: return "Advanced feature unavailable";
    case DosError::kPathNotFound: return "Path not found";
    case DosError::kAccessDenied:
      return IsSharing(ext) ? "Permission denied" : "Path/File access error";
    case DosError::kInsufficientMemory: return kOutOfStringSpace;
    default: return "File not found";
  }
}

// Reads of the list, and its close, which ends the reading.
std::string ListReadMessage(const ErrorClass& c) {
  const DosError ext = c.extended.value_or(c.error);
  if (IsSharing(c.error) || IsSharing(ext)) return "Permission denied";
  if (auto drive = DriveMessage(c.error)) return *drive;
  // A read that fails for any other reason, exhausted memory included.
  return "Path/File access error";
}

// Any operation on the log.
std::string LogMessage(const ErrorClass& c) {
  if (c.short_write) return "Disk full";
  const DosError ext = c.extended.value_or(c.error);
  if (auto drive = DriveMessage(c.error)) return *drive;
  switch (c.error) {
    case DosError::kCannotMake: return "Too many files";
    case DosError::kPathNotFound: return "Path not found";
    case DosError::kAccessDenied:
      return IsSharing(ext) ? "Permission denied" : "Path/File access error";
    case DosError::kInsufficientMemory: return kOutOfStringSpace;
    default:
      // No free handle, a sharing conflict with its own code, a file that
      // went missing: access refused for another reason.
      return "Path/File access error";
  }
}

// --- Where an operation or allocation belongs --------------------------------

enum class Phase { kLoad, kCheck, kMiss, kEnd };

// One file operation of the fault-free run, as the test reads it.
struct Place {
  FileOp op;
  Phase phase;
  int entry = 0;           // the entry being checked, or whose miss it is
  bool first_of_miss = false;
  bool after_create = false;  // the miss's CreateNew lies before it
  bool create = false;
  int writes_before = 0;      // writes of this miss before it
  bool last_of_miss = false;  // the close that ends the miss
};

std::vector<Place> ReadPlaces(const std::vector<FileOpRecord>& records) {
  std::vector<Place> places;
  std::map<uint16_t, ByteString> names;
  int checks = 0;
  int miss_of = 0;  // entry whose miss the log operations belong to
  bool created = false;
  int writes = 0;
  for (const FileOpRecord& r : records) {
    ByteString name = r.name;
    if (r.op != FileOp::kOpen && r.op != FileOp::kCreateNew) {
      name = names[r.handle];
    } else if (r.result == DosError::kNone) {
      names[r.handle] = r.name;
    }
    Place p{.op = r.op, .phase = Phase::kEnd};
    if (name == kList) {
      p.phase = Phase::kLoad;
    } else if (name.size() >= 11 && name.ends_with(kChecked)) {
      if (r.op == FileOp::kOpen) ++checks;
      p.phase = Phase::kCheck;
      p.entry = checks;
    } else if (name == kLog) {
      p.phase = Phase::kMiss;
      p.entry = checks;
      if (miss_of != checks) {
        miss_of = checks;
        created = false;
        writes = 0;
        p.first_of_miss = true;
      }
      p.after_create = created;
      p.writes_before = writes;
      if (r.op == FileOp::kCreateNew) {
        p.create = true;
        if (r.result == DosError::kNone) created = true;
      }
      if (r.op == FileOp::kWrite) ++writes;
    }
    places.push_back(p);
  }
  // The last log close of every miss ends it.
  for (size_t i = places.size(); i-- > 0;) {
    Place& p = places[i];
    if (p.phase != Phase::kMiss || p.op != FileOp::kClose) continue;
    const bool later_same_miss = [&] {
      for (size_t j = i + 1; j < places.size(); ++j) {
        if (places[j].phase == Phase::kMiss && places[j].entry == p.entry) {
          return true;
        }
      }
      return false;
    }();
    if (!later_same_miss) p.last_of_miss = true;
  }
  return places;
}

// --- Expected outcome ----------------------------------------------------------

struct Expected {
  enum class Kind { kMiss, kFatalLoad, kFatalMiss } kind;
  int entry = 0;
  std::string message{};
  // kFatalMiss: the log was created in this miss before the failure; how
  // much of the current line may be in the file.
  bool created = false;
  enum class Line { kNone, kPart, kWhole } line = Line::kNone;
  // The failing entry's PCBOARD.DAT was asked for (not so when its check
  // path could not be built).
  bool opened = true;
  std::string why{};
  // The cause the platform is told (the fatal kinds): its kind, and where
  // the test knows them, the call that failed and what it answered.
  FatalCause::Kind cause_kind = FatalCause::Kind::kCall;
  std::optional<FatalCause::Call> cause_call{};
  std::optional<DosError> cause_error{};
  std::optional<DosError> cause_extended{};
};

FatalCause::Call CallOf(FileOp op) {
  switch (op) {
    case FileOp::kOpen: return FatalCause::Call::kOpen;
    case FileOp::kCreateNew: return FatalCause::Call::kCreate;
    case FileOp::kRead: return FatalCause::Call::kRead;
    case FileOp::kWrite: return FatalCause::Call::kWrite;
    case FileOp::kSeek: return FatalCause::Call::kSeek;
    case FileOp::kClose: return FatalCause::Call::kClose;
    default: return FatalCause::Call::kNone;
  }
}

// The outcome of a failure of the log's open sequence when its first
// operation fails with c and every later one does too (persistent) or not.
Expected FatalInMiss(int entry, const Place& p, const ErrorClass& c,
                     bool persistent) {
  Expected e{.kind = Expected::Kind::kFatalMiss, .entry = entry};
  e.message = LogMessage(c);
  e.created = p.after_create;
  if (p.op == FileOp::kWrite) {
    e.line = Expected::Line::kPart;
  } else if (p.last_of_miss && p.writes_before > 0) {
    e.line = Expected::Line::kWhole;
  }
  if (p.first_of_miss && p.op == FileOp::kOpen && !c.short_write) {
    const DosError ext = c.extended.value_or(c.error);
    if (c.error == DosError::kFileNotFound && !persistent) {
      // Not there: it is created and opened again; nothing fails.
      e = Expected{.kind = Expected::Kind::kMiss, .entry = entry};
    } else if (c.error == DosError::kAccessDenied) {
      // Refused: whether it opens for writing or not, the log is refused.
      e.message = IsSharing(ext) ? "Permission denied" : "Path/File access error";
    }
    // Persistent kFileNotFound: the create fails the same way.
  }
  return e;
}

Expected ExpectFileFault(const Place& p, const ErrorClass& c,
                         bool persistent) {
  std::ostringstream why;
  why << FileOpName(p.op) << " phase=" << static_cast<int>(p.phase)
      << " entry=" << p.entry;
  Expected e{};
  switch (p.phase) {
    case Phase::kLoad:
      e.kind = Expected::Kind::kFatalLoad;
      e.message = p.op == FileOp::kOpen ? ListOpenMessage(c) : ListReadMessage(c);
      break;
    case Phase::kCheck:
      e.kind = Expected::Kind::kMiss;
      e.entry = p.entry;
      if (persistent) {
        // The miss handler's first operation fails as well.
        Place first{.op = FileOp::kOpen, .phase = Phase::kMiss,
                    .entry = p.entry, .first_of_miss = true};
        e = FatalInMiss(p.entry, first, c, true);
      }
      break;
    case Phase::kMiss:
      e = FatalInMiss(p.entry, p, c, persistent);
      break;
    case Phase::kEnd:
      ADD_FAILURE() << "file operation outside every phase";
      break;
  }
  if (c.short_write) {
    e.cause_kind = FatalCause::Kind::kDiskFull;
  } else {
    // The injected error, at whichever call it met; a single fault, at the
    // call it was armed for.
    e.cause_error = c.error;
    if (!persistent) {
      e.cause_call = CallOf(p.op);
      e.cause_extended = c.extended.value_or(c.error);
    }
  }
  e.why = why.str();
  return e;
}

// Where allocation number a (1-based) falls: between the last operation
// that had fewer allocations before it and the next one.
Expected ExpectAllocationFault(uint64_t a, bool persistent,
                               const std::vector<FileOpRecord>& records,
                               const std::vector<Place>& places) {
  std::optional<size_t> before;
  std::optional<size_t> after;
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].allocations_before < a) {
      before = i;
    } else {
      after = i;
      break;
    }
  }
  std::ostringstream why;
  why << "allocation " << a << " after op "
      << (before ? std::to_string(*before) : "-") << " before op "
      << (after ? std::to_string(*after) : "-");
  Expected e{.kind = Expected::Kind::kFatalLoad, .message = kOutOfStringSpace};
  const Place* next = after ? &places[*after] : nullptr;
  const Place* prev = before ? &places[*before] : nullptr;
  Phase phase = Phase::kLoad;
  int entry = 0;
  if (next != nullptr) {
    phase = next->phase;
    entry = next->entry;
  } else if (prev != nullptr && prev->phase == Phase::kMiss &&
             !prev->last_of_miss) {
    phase = Phase::kMiss;
    entry = prev->entry;
  } else if (prev != nullptr) {
    phase = Phase::kEnd;
  }
  switch (phase) {
    case Phase::kLoad:
      break;
    case Phase::kCheck:
      // The check path of the entry cannot be built.
      e = Expected{.kind = Expected::Kind::kMiss, .entry = entry,
                   .opened = false};
      if (persistent) {
        // The miss handler cannot build its line either.
        e = Expected{.kind = Expected::Kind::kFatalMiss, .entry = entry,
                     .message = kOutOfStringSpace, .created = true,
                     .opened = false};
      }
      break;
    case Phase::kMiss:
      e = Expected{.kind = Expected::Kind::kFatalMiss, .entry = entry,
                   .message = kOutOfStringSpace,
                   .created = (next != nullptr ? next : prev)->after_create};
      break;
    case Phase::kEnd:
      ADD_FAILURE() << "allocation after the last file operation: " << why.str();
      break;
  }
  e.cause_kind = FatalCause::Kind::kOutOfMemory;
  e.why = why.str();
  return e;
}

// --- One run on the machine ------------------------------------------------------

struct Rig {
  MemoryFiles memory;
  FaultyFiles faulty{memory};
  MemoryPlatform platform{faulty};
  // Made before any fault is armed: only the run itself is exposed.
  Watcher watcher{platform};
  std::optional<uint8_t> returned;
  bool starved = false;

  explicit Rig(const Scenario& s) {
    memory.AddFile(kList, s.list);
    for (size_t i = 0; i < s.entries.size(); ++i) {
      if (s.present[i]) memory.AddFile(s.entries[i] + kChecked, "");
    }
    if (s.log) memory.AddFile(kLog, *s.log);
    memory.SetStdOutRedirected();
    for (size_t i = 0; i < s.entries.size(); ++i) platform.PushKey(0x1C0D);
  }

  void Run() {
    try {
      returned = watcher.Run();
    } catch (const KeyboardStarved&) {
      starved = true;
    }
  }

  std::vector<ByteString> CheckedNames() const {
    std::vector<ByteString> names;
    for (const FileOpRecord& r : faulty.records()) {
      if (r.op == FileOp::kOpen && r.name.ends_with(kChecked)) {
        names.push_back(r.name);
      }
    }
    return names;
  }
};

std::string ReportLinePrefix(const std::string& message) {
  return "\r\n" + message +
         " in line No line number in module WATCHER  at address ";
}

bool IsHex4Pair(const std::string& text) {
  if (text.size() != 9 || text[4] != ':') return false;
  for (size_t i = 0; i < 9; ++i) {
    if (i == 4) continue;
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Checks a finished run against its expected outcome.
void CheckOutcome(const Scenario& s, const Rig& rig, const Expected& e) {
  SCOPED_TRACE(e.why);
  ASSERT_FALSE(rig.starved) << "waited for a key that was never needed";
  ASSERT_TRUE(rig.returned.has_value());

  // The machine is left as it was found.
  EXPECT_EQ(rig.memory.OpenFileCount(), 0u);
  EXPECT_LE(rig.memory.MaxOpenFiles(), 1u);
  ASSERT_TRUE(rig.platform.exit_code().has_value()) << "EndProcess not called";
  EXPECT_EQ(rig.platform.calls_after_end(), 0);
  EXPECT_EQ(*rig.returned, *rig.platform.exit_code());
  const auto& events = rig.platform.events();
  std::optional<uint16_t> first_shape;
  std::optional<uint16_t> last_shape;
  for (const MachineEvent& ev : events) {
    if (ev.kind == MachineEvent::Kind::kReadCursor && !first_shape) {
      first_shape = ev.value;
    }
    if (ev.kind == MachineEvent::Kind::kSetCursorShape) last_shape = ev.value;
  }
  ASSERT_TRUE(first_shape && last_shape);
  EXPECT_EQ(*last_shape, *first_shape) << "cursor shape not restored";

  const std::optional<ByteString> log = rig.memory.FileBytes(kLog);
  const std::vector<ByteString> checked = rig.CheckedNames();
  const std::string& out = rig.platform.RedirectedOutput();
  const std::vector<int> baseline = BaselineMisses(s);

  const std::vector<FatalCause>& causes = rig.platform.fatal_causes();
  if (e.kind == Expected::Kind::kMiss) {
    EXPECT_TRUE(causes.empty()) << "a cause told without a fatal report";
  } else {
    ASSERT_EQ(causes.size(), 1u) << "one cause for the one report";
    const FatalCause& cause = causes.front();
    EXPECT_EQ(cause.kind, e.cause_kind);
    EXPECT_EQ(cause.file, e.kind == Expected::Kind::kFatalLoad ? kList : kLog);
    if (e.cause_call) {
      EXPECT_EQ(cause.call, *e.cause_call);
    }
    if (e.cause_error) {
      EXPECT_EQ(cause.error, *e.cause_error);
    }
    if (e.cause_extended) {
      EXPECT_EQ(cause.extended, *e.cause_extended);
    }
  }

  switch (e.kind) {
    case Expected::Kind::kMiss: {
      EXPECT_EQ(*rig.platform.exit_code(), 0);
      EXPECT_EQ(out, "");
      EXPECT_EQ(checked.size(), s.entries.size() - (e.opened ? 0 : 1))
          << "every entry checked once";
      std::vector<int> misses;
      for (int i = 1; i <= static_cast<int>(s.entries.size()); ++i) {
        if (!s.present[static_cast<size_t>(i - 1)] || i == e.entry) {
          misses.push_back(i);
        }
      }
      if (misses.empty() && !s.log) {
        EXPECT_FALSE(log.has_value());
      } else {
        ASSERT_TRUE(log.has_value());
        EXPECT_EQ(*log, Overlay(s, LinesOf(s, misses)));
      }
      break;
    }
    case Expected::Kind::kFatalLoad:
      EXPECT_EQ(*rig.platform.exit_code(), kFatalExitStatus);
      EXPECT_TRUE(checked.empty()) << "checked after a failed load";
      EXPECT_EQ(log, s.log) << "log touched by a failed load";
      ASSERT_EQ(out.substr(0, std::min(out.size(), ReportLinePrefix(e.message).size())),
                ReportLinePrefix(e.message));
      EXPECT_TRUE(IsHex4Pair(out.substr(ReportLinePrefix(e.message).size(), 9)));
      EXPECT_EQ(out.size(), ReportLinePrefix(e.message).size() + 11);
      EXPECT_TRUE(out.ends_with("\r\n"));
      break;
    case Expected::Kind::kFatalMiss: {
      EXPECT_EQ(*rig.platform.exit_code(), kFatalExitStatus);
      ASSERT_EQ(out.substr(0, std::min(out.size(), ReportLinePrefix(e.message).size())),
                ReportLinePrefix(e.message));
      EXPECT_TRUE(IsHex4Pair(out.substr(ReportLinePrefix(e.message).size(), 9)));
      EXPECT_EQ(out.size(), ReportLinePrefix(e.message).size() + 11);
      EXPECT_EQ(checked.size(), static_cast<size_t>(e.entry - (e.opened ? 0 : 1)))
          << "checked after a failure in the miss handler";
      std::vector<int> earlier;
      for (int i : baseline) {
        if (i < e.entry) earlier.push_back(i);
      }
      const ByteString done = LinesOf(s, earlier);
      const ByteString line = LogLine(s.entries[static_cast<size_t>(e.entry - 1)],
                                      e.entry);
      if (!s.log && earlier.empty() && !e.created) {
        EXPECT_FALSE(log.has_value()) << "log created before its create";
        break;
      }
      ASSERT_TRUE(log.has_value()) << "log lost";
      bool matched = false;
      switch (e.line) {
        case Expected::Line::kNone:
          matched = *log == Overlay(s, done);
          break;
        case Expected::Line::kWhole:
          matched = *log == Overlay(s, done + line);
          break;
        case Expected::Line::kPart:
          for (size_t m = 0; m < line.size() && !matched; ++m) {
            matched = *log == Overlay(s, done + line.substr(0, m));
          }
          break;
      }
      EXPECT_TRUE(matched) << "log holds a lost or torn line: "
                           << ::testing::PrintToString(*log);
      break;
    }
  }
}

// --- The fault-free run -------------------------------------------------------------

struct Baseline {
  std::vector<FileOpRecord> records;
  std::vector<Place> places;
  uint64_t allocations = 0;
};

Baseline RunFaultFree(const Scenario& s) {
  Rig rig(s);
  rig.faulty.Arm(FileFault{});
  ArmAllocationFault(0);
  rig.Run();
  DisarmAllocationFault();
  Baseline b;
  b.allocations = CountedAllocations();
  b.records = rig.faulty.records();
  b.places = ReadPlaces(b.records);
  // The fault-free run is what the scenario says.
  Expected as_scenario{.kind = Expected::Kind::kMiss, .entry = 0,
                       .why = "fault-free run"};
  CheckOutcome(s, rig, as_scenario);
  return b;
}

class FaultInjection : public ::testing::TestWithParam<Scenario> {};

TEST_P(FaultInjection, EveryFileOperationFailsInTurn) {
  const Scenario& s = GetParam();
  const Baseline base = RunFaultFree(s);
  ASSERT_FALSE(HasFatalFailure());
  uint64_t injected = 0;
  for (const bool persistent : {false, true}) {
    for (const ErrorClass& c : ErrorClasses()) {
      // The operations of the fault-free run that the fault counts.
      std::vector<size_t> counted;
      for (size_t i = 0; i < base.records.size(); ++i) {
        if (!c.only || base.records[i].op == *c.only) counted.push_back(i);
      }
      for (uint32_t n = 1;; ++n) {
        Rig rig(s);
        rig.faulty.Arm(FileFault{.nth = n, .only = c.only, .error = c.error,
                                 .extended = c.extended,
                                 .short_write = c.short_write,
                                 .short_write_keep = c.keep,
                                 .persistent = persistent});
        rig.Run();
        if (!rig.faulty.fault_hit()) {
          EXPECT_EQ(n, counted.size() + 1) << c.name;
          break;
        }
        ++injected;
        ASSERT_LE(n, counted.size()) << c.name;
        SCOPED_TRACE(std::string(c.name) + (persistent ? " persistent" : "") +
                     " at operation " + std::to_string(n));
        const Expected e =
            ExpectFileFault(base.places[counted[n - 1]], c, persistent);
        CheckOutcome(s, rig, e);
        if (HasFatalFailure()) return;
      }
    }
  }
  file_faults_injected += injected;
  RecordProperty("faults_injected", std::to_string(injected));
  EXPECT_GT(injected, 0u);
}

TEST_P(FaultInjection, EveryAllocationFailsInTurn) {
  const Scenario& s = GetParam();
  const Baseline base = RunFaultFree(s);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_GT(base.allocations, 0u) << "the program's allocations are not seen";
  uint64_t injected = 0;
  for (const bool persistent : {false, true}) {
    for (uint64_t n = 1;; ++n) {
      Rig rig(s);
      rig.faulty.Arm(FileFault{});
      ArmAllocationFault(n, persistent);
      rig.Run();
      DisarmAllocationFault();
      if (!AllocationFaultHit()) {
        EXPECT_EQ(n, base.allocations + 1);
        break;
      }
      ++injected;
      SCOPED_TRACE(std::string(persistent ? "persistent " : "") +
                   "allocation " + std::to_string(n));
      const Expected e =
          ExpectAllocationFault(n, persistent, base.records, base.places);
      CheckOutcome(s, rig, e);
      if (HasFatalFailure()) return;
    }
  }
  allocation_faults_injected += injected;
  RecordProperty("faults_injected", std::to_string(injected));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FaultInjection,
                         ::testing::ValuesIn(Scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace datwatch
