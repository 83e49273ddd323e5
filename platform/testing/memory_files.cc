/*
 * Keeps a DOS disk in a map from normalized names to nodes and plays the DOS file calls against
 * it. A name becomes a key through Key, and Find turns the key into a node or an error.
 * OpenOrCreate then puts an OpenFile, which holds that key and not a node pointer, into the handle
 * table. Read, Write and Seek go from handle to OpenFile to node, and the standard streams are
 * dealt with before the table is asked. Failures pass through Fail, which sets the code that
 * ExtendedError reports later, and the outcome is then recorded.
 */
#include "platform/testing/memory_files.h"

#include "platform/testing/allocation_faults.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace datwatch {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Changes only a to z, whatever the locale. Bytes from 0x80 up stay as they are, so names that
// differ in the case of an accented letter are different files here.
char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Gives null for a value without a case, which tells the stream operator to print the number
// instead.
const char* DosErrorName(DosError error) {
  switch (error) {
    case DosError::kNone: return "kNone";
    case DosError::kInvalidFunction: return "kInvalidFunction";
    case DosError::kFileNotFound: return "kFileNotFound";
    case DosError::kPathNotFound: return "kPathNotFound";
    case DosError::kTooManyOpenFiles: return "kTooManyOpenFiles";
    case DosError::kAccessDenied: return "kAccessDenied";
    case DosError::kInvalidHandle: return "kInvalidHandle";
    case DosError::kInsufficientMemory: return "kInsufficientMemory";
    case DosError::kInvalidAccess: return "kInvalidAccess";
    case DosError::kInvalidData: return "kInvalidData";
    case DosError::kWriteProtect: return "kWriteProtect";
    case DosError::kUnknownUnit: return "kUnknownUnit";
    case DosError::kNotReady: return "kNotReady";
    case DosError::kCrcError: return "kCrcError";
    case DosError::kSeekError: return "kSeekError";
    case DosError::kUnknownMedia: return "kUnknownMedia";
    case DosError::kSectorNotFound: return "kSectorNotFound";
    case DosError::kWriteFault: return "kWriteFault";
    case DosError::kReadFault: return "kReadFault";
    case DosError::kGeneralFailure: return "kGeneralFailure";
    case DosError::kSharingViolation: return "kSharingViolation";
    case DosError::kLockViolation: return "kLockViolation";
    case DosError::kHandleDiskFull: return "kHandleDiskFull";
    case DosError::kFileExists: return "kFileExists";
    case DosError::kCannotMake: return "kCannotMake";
  }
  return nullptr;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, DosError error) {
  if (const char* name = DosErrorName(error)) return out << name;
  // The cast is needed because a scoped enum does not convert by itself, and unsigned makes the
  // value print as digits rather than as a character.
  return out << "DosError(" << static_cast<unsigned>(error) << ")";
}

std::ostream& operator<<(std::ostream& out, const FileCall& call) {
  // The name is left out when empty, as it is for calls by handle. Opening A.TXT for reading ends
  // as ("A.TXT" handle=5 argument=0 amount=0) -> kNone.
  out << call.op << "(";
  if (!call.name.empty()) out << '"' << call.name << "\" ";
  return out << "handle=" << call.handle << " argument=" << call.argument
             << " amount=" << call.amount << ") -> " << call.result;
}

// --- Names --------------------------------------------------------------------

std::optional<std::string> MemoryFiles::Key(const ByteString& name) {
  if (name.empty() || name.find('\0') != ByteString::npos) return std::nullopt;
  // A leading separator is kept, so "\A" and "A" are different keys. A key that is returned is
  // never empty: "/dir//a.txt" gives "\DIR\A.TXT", "dir\" gives "DIR" and "\\" gives "\". The
  // components "." and ".." are not resolved but kept as ordinary names.
  std::string key = IsSeparator(name.front()) ? "\\" : "";
  std::string component;
  auto flush = [&] {
    if (component.empty()) return;
    // The separator is added only between components. After the root the key already ends in one,
    // and a second would make a key that no lookup matches.
    if (!key.empty() && key.back() != '\\') key += '\\';
    key += component;
    component.clear();
  };
  for (char c : name) {
    if (IsSeparator(c)) {
      flush();
    } else {
      component += AsciiUpper(c);
    }
  }
  // The last component has no separator behind it when the name ends in a character, so it is
  // still waiting here.
  flush();
  return key;
}

// "A" gives "" (the current directory), "\A" gives "\" and "\A\B" gives "\A". The root is its own
// parent, so a walk upwards must stop at an existing directory, as AddDirectory does.
std::string MemoryFiles::ParentKey(const std::string& key) {
  const size_t separator = key.rfind('\\');
  if (separator == std::string::npos) return "";
  if (separator == 0) return "\\";
  return key.substr(0, separator);
}

bool MemoryFiles::DirectoryKeyExists(const std::string& key) const {
  // The current directory and the root are implied and have no node, so they cannot be found
  // through the map.
  if (key.empty() || key == "\\") return true;
  const auto it = nodes_.find(key);
  return it != nodes_.end() && it->second.directory;
}

MemoryFiles::Lookup MemoryFiles::Find(const ByteString& name) {
  Lookup lookup;
  if (name.empty()) {
    lookup.error = DosError::kFileNotFound;
    return lookup;
  }
  // The component with the NUL counts as missing. With a separator after it, that component is a
  // directory: "A", NUL, "B\C" gives kPathNotFound, while "A", NUL, "B" gives kFileNotFound.
  if (const size_t nul = name.find('\0'); nul != ByteString::npos) {
    const bool in_directory =
        std::find_if(name.begin() + static_cast<std::ptrdiff_t>(nul),
                     name.end(), IsSeparator) != name.end();
    lookup.error =
        in_directory ? DosError::kPathNotFound : DosError::kFileNotFound;
    return lookup;
  }
  // Key has a value here, since the two cases in which it gives none, an empty name and a NUL,
  // have returned above.
  lookup.key = *Key(name);
  if (DirectoryKeyExists(lookup.key)) {
    lookup.error = DosError::kAccessDenied;  // a directory is not a file
    return lookup;
  }
  if (!DirectoryKeyExists(ParentKey(lookup.key))) {
    lookup.error = DosError::kPathNotFound;
    return lookup;
  }
  const auto it = nodes_.find(lookup.key);
  // A missing file in an existing directory is no error yet: node stays null and the caller
  // decides, as a create needs just that. The pointer stays valid while other nodes are added,
  // because std::map does not move its elements.
  if (it != nodes_.end()) lookup.node = &it->second;
  return lookup;
}

MemoryFiles::Node& MemoryFiles::Entry(const ByteString& name) {
  const std::optional<std::string> key = Key(name);
  const auto it = key ? nodes_.find(*key) : nodes_.end();
  // Throws instead of adding a node, so a misspelt name in a test's setup shows at once.
  if (it == nodes_.end() || it->second.directory) {
    throw std::invalid_argument("MemoryFiles: no file named " + name);
  }
  return it->second;
}

// --- Setting up ---------------------------------------------------------------

void MemoryFiles::AddDirectory(const ByteString& name) {
  const std::optional<std::string> key = Key(name);
  if (!key) throw std::invalid_argument("MemoryFiles: bad directory name");
  if (DirectoryKeyExists(*key)) return;
  // The key is no directory at this point, so a node under it must be a file.
  if (nodes_.count(*key) != 0) {
    throw std::invalid_argument("MemoryFiles: a file is named " + name);
  }
  // Parents are added before the node itself: "\A\B" first adds "\A", whose parent "\" exists and
  // ends the recursion. If a parent turns out to be a file, the exception comes before anything
  // has been added.
  if (const std::string parent = ParentKey(*key); !parent.empty()) {
    AddDirectory(parent);
  }
  Node node;
  node.directory = true;
  nodes_[*key] = node;
}

void MemoryFiles::AddFile(const ByteString& name, const ByteString& bytes) {
  const std::optional<std::string> key = Key(name);
  if (!key || DirectoryKeyExists(*key)) {
    throw std::invalid_argument("MemoryFiles: bad file name " + name);
  }
  const std::string parent = ParentKey(*key);
  if (!parent.empty()) AddDirectory(parent);
  // Only the bytes are set, so an existing file keeps its read-only and held marks.
  nodes_[*key].bytes = bytes;
}

bool MemoryFiles::RemoveFile(const ByteString& name) {
  const std::optional<std::string> key = Key(name);
  if (!key) return false;
  const auto it = nodes_.find(*key);
  if (it == nodes_.end() || it->second.directory) return false;
  nodes_.erase(it);
  return true;
}

void MemoryFiles::SetReadOnly(const ByteString& name, bool read_only) {
  Entry(name).read_only = read_only;
}

void MemoryFiles::SetHeldByOtherProgram(const ByteString& name, bool held) {
  Entry(name).held = held;
}

void MemoryFiles::SetOpenError(const ByteString& name, DosError error) {
  SetOpenError(name, error, error);
}

void MemoryFiles::SetOpenError(const ByteString& name, DosError error,
                               DosError extended) {
  // The condition is kept by key apart from the nodes, so the name needs no file and the condition
  // outlasts RemoveFile.
  const std::optional<std::string> key = Key(name);
  if (!key) throw std::invalid_argument("MemoryFiles: bad name");
  if (error == DosError::kNone) {
    forced_.erase(*key);
  } else {
    forced_[*key] = Forced{error, extended};
  }
}

void MemoryFiles::SetStdInConsole() {
  stdin_ = Stream::kConsole;
  // Bytes and read position are reset together, because PendingStdIn subtracts one from the other
  // and must not go below zero.
  stdin_bytes_.clear();
  stdin_read_ = 0;
}

void MemoryFiles::SetStdInRedirected(const ByteString& bytes,
                                     bool character_device) {
  stdin_ = character_device ? Stream::kDevice : Stream::kFile;
  stdin_bytes_ = bytes;
  stdin_read_ = 0;
}

void MemoryFiles::SetStdOutConsole() { stdout_ = Stream::kConsole; }

void MemoryFiles::SetStdOutRedirected(bool character_device) {
  stdout_ = character_device ? Stream::kDevice : Stream::kFile;
}

// --- Inspecting ---------------------------------------------------------------

std::optional<ByteString> MemoryFiles::FileBytes(const ByteString& name) const {
  const std::optional<std::string> key = Key(name);
  if (!key) return std::nullopt;
  const auto it = nodes_.find(*key);
  // No value means no such file; an empty file gives an empty string.
  if (it == nodes_.end() || it->second.directory) return std::nullopt;
  return it->second.bytes;
}

bool MemoryFiles::DirectoryExists(const ByteString& name) const {
  const std::optional<std::string> key = Key(name);
  return key && DirectoryKeyExists(*key);
}

bool MemoryFiles::IsOpen(const ByteString& name) const {
  const std::optional<std::string> key = Key(name);
  if (!key) return false;
  bool open = false;
  // Compares keys, so any spelling of the name finds the file, and one of several handles on it is
  // enough.
  open_.ForEachFile([&](uint16_t, const OpenFile& file) {
    if (file.key == *key) open = true;
  });
  return open;
}

size_t MemoryFiles::UsedBytes() const {
  size_t used = 0;
  for (const auto& [key, node] : nodes_) used += node.bytes.size();
  return used;
}

std::vector<FileCall> MemoryFiles::CallsOf(FileCall::Op op) const {
  std::vector<FileCall> result;
  std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(result),
               [op](const FileCall& call) { return call.op == op; });
  return result;
}

// --- DosFiles -----------------------------------------------------------------

DosError MemoryFiles::Fail(DosError code, DosError extended) {
  // The call returns one code while ExtendedError may report a finer one. A later success does not
  // clear it, so it stays until the next failure.
  last_error_ = extended;
  return code;
}

DosError MemoryFiles::OpenOrCreate(const ByteString& name, bool create,
                                   bool can_read, bool can_write,
                                   uint16_t& handle) {
  // The forced error comes before the name is looked up, so it hides all other outcomes, a missing
  // directory included.
  if (const std::optional<std::string> key = Key(name)) {
    if (const auto it = forced_.find(*key); it != forced_.end()) {
      return Fail(it->second.code, it->second.extended);
    }
  }
  const Lookup lookup = Find(name);
  if (lookup.error != DosError::kNone) return Fail(lookup.error);
  Node* node = lookup.node;
  if (node != nullptr) {
    if (create) return Fail(DosError::kFileExists);
    // Tested before read-only, so a file that is both reports the sharing violation as its
    // extended code, even when opened for writing.
    if (node->held) {
      return Fail(DosError::kAccessDenied, DosError::kSharingViolation);
    }
    if (node->read_only && can_write) return Fail(DosError::kAccessDenied);
  } else {
    if (!create) return Fail(DosError::kFileNotFound);
    if (directory_full_) return Fail(DosError::kCannotMake);
  }
  // The handle is found before the node is made, so a create that fails for want of handles leaves
  // no empty file behind.
  const std::optional<uint16_t> free_handle = open_.FreeHandle();
  if (!free_handle) return Fail(DosError::kTooManyOpenFiles);

  if (node == nullptr) nodes_[lookup.key];
  open_.Fill(*free_handle, OpenFile{lookup.key, can_read, can_write, 0});
  max_open_ = std::max(max_open_, open_.OpenFileCount());
  handle = *free_handle;
  return DosError::kNone;
}

DosError MemoryFiles::Open(const ByteString& name, uint8_t mode,
                           uint16_t& handle) {
  // Keeps the bookkeeping of this fake disk, such as map nodes, strings and the call record, out
  // of the memory shortage that a test simulates for the program. The other calls do the same.
  SuspendAllocationFaults suspend;
  const uint8_t access = mode & open_mode::kAccessMask;
  const uint8_t share = mode & open_mode::kSharingMask;
  DosError result;
  if (access > open_mode::kReadWrite || share > open_mode::kDenyNone) {
    result = Fail(DosError::kInvalidAccess);
  } else {
    result = OpenOrCreate(name, false, access != open_mode::kWrite,
                          access != open_mode::kRead, handle);
  }
  // A failed open leaves the caller's handle unset, so 0 is recorded instead of reading it.
  Record({FileCall::Op::kOpen, name,
          result == DosError::kNone ? handle : uint16_t{0}, result, mode, 0});
  return result;
}

DosError MemoryFiles::CreateNew(const ByteString& name, uint16_t attributes,
                                uint16_t& handle) {
  SuspendAllocationFaults suspend;
  DosError result;
  // Refused before the name is looked up, so no file is made and a forced error for the name is
  // not seen.
  if ((attributes & 0x18) != 0) {
    result = Fail(DosError::kAccessDenied);
  } else {
    result = OpenOrCreate(name, true, true, true, handle);
    // The mark is set after the open, and access was fixed in the handle. The creator can
    // therefore still write through this handle, while later opens for writing are refused.
    if (result == DosError::kNone && (attributes & 0x01) != 0) {
      nodes_[open_.Find(handle)->key].read_only = true;
    }
  }
  Record({FileCall::Op::kCreateNew, name,
          result == DosError::kNone ? handle : uint16_t{0}, result,
          attributes, 0});
  return result;
}

DosError MemoryFiles::Read(uint16_t handle, uint8_t* buffer, uint16_t count,
                           uint16_t& read) {
  SuspendAllocationFaults suspend;
  read = 0;
  DosError result = DosError::kNone;
  if (handle == kStdIn && stdin_open_) {
    // The console gives nothing here: keys come through the keyboard.
    if (stdin_ != Stream::kConsole) {
      // The read limit does not apply here. With 10 bytes pending, reads of 4 give 4, 4, 2 and
      // then 0.
      const size_t n = std::min<size_t>(count, PendingStdIn());
      if (n > 0) std::memcpy(buffer, stdin_bytes_.data() + stdin_read_, n);
      stdin_read_ += n;
      read = static_cast<uint16_t>(n);
    }
  } else if (handle == kStdOut && stdout_open_) {
    // Output only: reads give nothing.
  } else if (OpenFile* open_file = open_.Find(handle); open_file == nullptr) {
    result = Fail(DosError::kInvalidHandle);
  } else if (!open_file->can_read) {
    result = Fail(DosError::kAccessDenied);
  } else {
    OpenFile& file = *open_file;
    const ByteString& bytes = nodes_[file.key].bytes;
    // At or past the end the read succeeds with 0 bytes, which is how the caller sees the end of
    // the file.
    if (file.position < bytes.size()) {
      // The smallest of request, read limit and bytes left wins: asking for 100 with a limit of 16
      // and 10 left gives 10. The result fits 16 bits because it never exceeds count.
      const size_t n = std::min<size_t>(
          std::min(count, read_limit_.value_or(count)),
          bytes.size() - file.position);
      std::memcpy(buffer, bytes.data() + file.position, n);
      file.position += static_cast<uint32_t>(n);
      read = static_cast<uint16_t>(n);
    }
  }
  Record({FileCall::Op::kRead, "", handle, result, count, read});
  return result;
}

DosError MemoryFiles::Write(uint16_t handle, const uint8_t* buffer,
                            uint16_t count, uint16_t& written) {
  SuspendAllocationFaults suspend;
  written = 0;
  DosError result = DosError::kNone;
  if (handle == kStdOut && stdout_open_) {
    // Standard output is kept apart from the nodes, so the disk capacity does not limit it.
    stdout_bytes_.append(reinterpret_cast<const char*>(buffer), count);
    written = count;
  } else if (handle == kStdIn && stdin_open_) {
    result = Fail(DosError::kAccessDenied);  // input only
  } else if (OpenFile* open_file = open_.Find(handle); open_file == nullptr) {
    result = Fail(DosError::kInvalidHandle);
  } else if (!open_file->can_write) {
    result = Fail(DosError::kAccessDenied);
  } else {
    OpenFile& file = *open_file;
    ByteString& bytes = nodes_[file.key].bytes;
    // The file may grow by what is left of the disk, the gap before the
    // position included.
    size_t end_limit = std::numeric_limits<size_t>::max();
    if (capacity_) {
      const size_t used = UsedBytes();
      // The highest end the file may reach. With 100 bytes in this file, 300 used and a capacity
      // of 350, it is 150. On an overfull disk it is the present size, so bytes inside the file
      // can still be overwritten.
      end_limit = bytes.size() + (*capacity_ > used ? *capacity_ - used : 0);
    }
    size_t n = count;
    // With a limit of 150, writing 20 bytes at 140 is cut to 10, and at 200 to 0. Both return
    // kNone, so the caller must compare written with count.
    if (file.position + n > end_limit) {
      n = end_limit > file.position ? end_limit - file.position : 0;
    }
    // When nothing fits or count is 0, the gap is not filled either and the file keeps its size.
    if (n > 0) {
      if (file.position > bytes.size()) bytes.resize(file.position, '\0');
      // The part of the write that lies on existing bytes. In a file of 10 bytes, 5 bytes written
      // at 8 replace 2 and add 3, giving 13; at the end the overlap is 0 and the write appends.
      const size_t overlap =
          std::min(n, bytes.size() - std::min<size_t>(bytes.size(),
                                                      file.position));
      bytes.replace(file.position, overlap,
                    reinterpret_cast<const char*>(buffer), n);
      file.position += static_cast<uint32_t>(n);
    }
    written = static_cast<uint16_t>(n);
  }
  Record({FileCall::Op::kWrite, "", handle, result, count, written});
  return result;
}

DosError MemoryFiles::Seek(uint16_t handle, SeekOrigin origin, int32_t offset,
                           uint32_t& position) {
  SuspendAllocationFaults suspend;
  position = 0;
  DosError result = DosError::kNone;
  if ((handle == kStdIn && stdin_open_) || (handle == kStdOut && stdout_open_)) {
    // No file pointer on a device or a redirection here: position 0.
  } else if (OpenFile* open_file = open_.Find(handle); open_file == nullptr) {
    result = Fail(DosError::kInvalidHandle);
  } else {
    OpenFile& file = *open_file;
    int64_t base = 0;
    switch (origin) {
      case SeekOrigin::kStart: base = 0; break;
      case SeekOrigin::kCurrent: base = file.position; break;
      case SeekOrigin::kEnd:
        base = static_cast<int64_t>(nodes_[file.key].bytes.size());
        break;
    }
    // Worked out in 64 bits so that neither end wraps. From the end of a 10-byte file an offset of
    // -20 gives -10, which is refused, and the old file position stays.
    const int64_t target = base + offset;
    if (target < 0) {
      result = Fail(DosError::kInvalidFunction);
    } else if (target > std::numeric_limits<uint32_t>::max()) {
      result = Fail(DosError::kSeekError);
    } else {
      // May lie past the end; the file does not grow until something is written there.
      file.position = static_cast<uint32_t>(target);
      position = file.position;
    }
  }
  Record({FileCall::Op::kSeek, "", handle, result,
          static_cast<uint16_t>(origin), position});
  return result;
}

DosError MemoryFiles::Close(uint16_t handle) {
  SuspendAllocationFaults suspend;
  DosError result = DosError::kNone;
  // A closed standard stream is not reopened by anything here. Later calls on the handle go on to
  // the file table.
  if (handle == kStdIn && stdin_open_) {
    stdin_open_ = false;
  } else if (handle == kStdOut && stdout_open_) {
    stdout_open_ = false;
  } else if (!open_.Free(handle)) {
    result = Fail(DosError::kInvalidHandle);
  }
  Record({FileCall::Op::kClose, "", handle, result, 0, 0});
  return result;
}

DosError MemoryFiles::ExtendedError() {
  SuspendAllocationFaults suspend;
  Record({FileCall::Op::kExtendedError, "", 0, last_error_, 0, 0});
  // Asking does not clear the code, so a second call gives the same answer.
  return last_error_;
}

uint16_t MemoryFiles::DeviceInformation(uint16_t handle) {
  SuspendAllocationFaults suspend;
  uint16_t word = 0;
  auto stream_word = [](Stream stream, uint16_t console_bit) -> uint16_t {
    switch (stream) {
      case Stream::kConsole:
        return device_info::kCharacterDevice | console_bit;
      case Stream::kDevice: return device_info::kCharacterDevice;
      case Stream::kFile: return 0;
    }
    return 0;
  };
  DosError result = DosError::kNone;
  if (handle == kStdIn && stdin_open_) {
    word = stream_word(stdin_, device_info::kConsoleInput);
  } else if (handle == kStdOut && stdout_open_) {
    word = stream_word(stdout_, device_info::kConsoleOutput);
  } else if (open_.Find(handle) == nullptr) {
    // The word is 0 for an open file as well as for a bad handle; only the recorded result and
    // ExtendedError tell them apart.
    result = Fail(DosError::kInvalidHandle);
  }
  Record({FileCall::Op::kDeviceInformation, "", handle, result, 0, word});
  return word;
}

}  // namespace datwatch
