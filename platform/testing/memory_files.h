// An in-memory DOS file system for tests.
//
// Names are compared without regard to ASCII case, '/' and '\' both
// separate directories, empty components are skipped. The current directory
// and the root ("\") always exist; every other directory must be added. A
// name whose directory is missing fails with kPathNotFound, a missing file
// with kFileNotFound, a directory opened or created as a file with
// kAccessDenied. A name with a NUL byte names nothing.
//
// Handles 0 and 1 are standard input and output; files get handles from 5
// up to the handle limit (20 by default, as FILES=20). Reads and writes
// through a handle follow its access; CreateNew never truncates; a seek past the end is allowed and a write there fills the gap with
// zeros; a write inside the file overwrites without truncating.
//
// Conditions a test can set per file: read-only (opens for writing are
// refused with kAccessDenied), held by another program (every open fails
// kAccessDenied, extended kSharingViolation) and a
// forced error for every open or create of that name, whether it exists or
// not. For the whole disk: a capacity in bytes (writes that would go beyond
// it are short: kNone with fewer bytes written, possibly 0) and a full
// directory (creating a new name fails kCannotMake).
//
// Every call is recorded, in order, in calls().
#ifndef DATWATCH_PLATFORM_TESTING_MEMORY_FILES_H_
#define DATWATCH_PLATFORM_TESTING_MEMORY_FILES_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/pc/file_op.h"
#include "platform/pc/handle_table.h"
#include "platform/platform.h"

namespace datwatch {

// One recorded call of MemoryFiles.
struct FileCall {
  // What each field holds, by call:
  //   kOpen, kCreateNew: name, argument = mode or attributes,
  //     handle given;
  //   kRead, kWrite: handle, argument = count, amount = bytes moved;
  //   kSeek: handle, argument = origin, amount = new position;
  //   kClose: handle;
  //   kExtendedError: result = the extended code reported;
  //   kDeviceInformation: handle, amount = the word returned.
  using Op = FileOp;

  Op op;
  ByteString name;  // as the caller gave it (open and create calls)
  uint16_t handle = 0;
  DosError result = DosError::kNone;
  uint16_t argument = 0;
  uint32_t amount = 0;

  bool operator==(const FileCall&) const = default;
};

std::ostream& operator<<(std::ostream& out, const FileCall& call);
std::ostream& operator<<(std::ostream& out, DosError error);

class MemoryFiles : public DosFiles {
 public:
  MemoryFiles() = default;

  // --- Setting up -------------------------------------------------------------
  // Adds (or replaces) a file; its missing directories are added too.
  void AddFile(const ByteString& name, const ByteString& bytes);
  // Adds a directory and its missing parents.
  void AddDirectory(const ByteString& name);
  // Removes a file (not a directory); false when there was none.
  bool RemoveFile(const ByteString& name);
  // Per-file conditions; the file must have been added.
  void SetReadOnly(const ByteString& name, bool read_only = true);
  void SetHeldByOtherProgram(const ByteString& name, bool held = true);
  // Every open and CreateNew of the name fails with error (extended
  // code `extended`, by default the same); kNone removes the condition.
  void SetOpenError(const ByteString& name, DosError error);
  void SetOpenError(const ByteString& name, DosError error,
                    DosError extended);
  // Total bytes that all files together may hold; none = unlimited.
  void SetDiskCapacity(std::optional<size_t> bytes) { capacity_ = bytes; }
  void SetDirectoryFull(bool full = true) { directory_full_ = full; }
  // The highest handle + 1 (files get 5 .. limit - 1).
  void SetHandleLimit(uint16_t limit) { open_.SetLimit(limit); }
  // Every read of a file gives at most this many bytes (at least 1), as a
  // pipe gives what has arrived; none = as many as asked for.
  void SetReadLimit(std::optional<uint16_t> bytes) { read_limit_ = bytes; }

  // Standard input: the console (the default; DeviceInformation(0) has
  // kCharacterDevice | kConsoleInput and a read gives 0 bytes), or
  // redirected from bytes that reads give out, then 0 bytes. A redirection
  // from a character device (NUL) reports kCharacterDevice only.
  void SetStdInConsole();
  void SetStdInRedirected(const ByteString& bytes,
                          bool character_device = false);
  // Standard output: the console (the default) or redirected to a file or
  // a character device. Either way StdOutBytes() collects what is written.
  void SetStdOutConsole();
  void SetStdOutRedirected(bool character_device = false);

  // --- Inspecting -------------------------------------------------------------
  std::optional<ByteString> FileBytes(const ByteString& name) const;
  bool DirectoryExists(const ByteString& name) const;
  bool IsOpen(const ByteString& name) const;
  // Files opened by name and not yet closed.
  size_t OpenFileCount() const { return open_.OpenFileCount(); }
  // The most files open at one time so far.
  size_t MaxOpenFiles() const { return max_open_; }
  // Bytes of standard input not yet read.
  size_t PendingStdIn() const { return stdin_bytes_.size() - stdin_read_; }
  const ByteString& StdOutBytes() const { return stdout_bytes_; }
  // Bytes held by all files together.
  size_t UsedBytes() const;

  const std::vector<FileCall>& calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }
  // The recorded calls of one kind.
  std::vector<FileCall> CallsOf(FileCall::Op op) const;

  // --- DosFiles ---------------------------------------------------------------
  DosError Open(const ByteString& name, uint8_t mode,
                uint16_t& handle) override;
  DosError CreateNew(const ByteString& name, uint16_t attributes,
                     uint16_t& handle) override;
  DosError Read(uint16_t handle, uint8_t* buffer, uint16_t count,
                uint16_t& read) override;
  DosError Write(uint16_t handle, const uint8_t* buffer, uint16_t count,
                 uint16_t& written) override;
  DosError Seek(uint16_t handle, SeekOrigin origin, int32_t offset,
                uint32_t& position) override;
  DosError Close(uint16_t handle) override;
  DosError ExtendedError() override;
  uint16_t DeviceInformation(uint16_t handle) override;
  // Names are keys of bytes either way; the setting is kept for the tests.
  void SetNameEncoding(NameEncoding encoding) override { encoding_ = encoding; }
  NameEncoding name_encoding() const { return encoding_; }
  // kCodePage unless set (SetSystemTextEncoding).
  NameEncoding SystemTextEncoding() override { return system_encoding_; }
  void SetSystemTextEncoding(NameEncoding encoding) { system_encoding_ = encoding; }

 private:
  struct Node {
    bool directory = false;
    ByteString bytes;
    bool read_only = false;
    bool held = false;
  };
  struct Forced {
    DosError code;
    DosError extended;
  };
  struct OpenFile {
    std::string key;
    bool can_read = true;
    bool can_write = true;
    uint32_t position = 0;
  };
  enum class Stream { kConsole, kFile, kDevice };
  struct Lookup {
    DosError error = DosError::kNone;  // set when the name cannot be used
    std::string key;
    Node* node = nullptr;  // the existing entry, if any
  };

  // The key of a name (upper case, '\' separated, no empty components), or
  // none when the name cannot be one (empty, NUL byte).
  static std::optional<std::string> Key(const ByteString& name);
  static std::string ParentKey(const std::string& key);
  bool DirectoryKeyExists(const std::string& key) const;
  // Checks the name and its directory; for a missing file, error is empty
  // and node null.
  Lookup Find(const ByteString& name);
  Node& Entry(const ByteString& name);
  DosError OpenOrCreate(const ByteString& name, bool create, bool can_read,
                        bool can_write, uint16_t& handle);
  DosError Fail(DosError code, DosError extended);
  DosError Fail(DosError code) { return Fail(code, code); }
  void Record(FileCall call) { calls_.push_back(std::move(call)); }

  std::map<std::string, Node> nodes_;
  std::map<std::string, Forced> forced_;
  HandleTable<OpenFile> open_;
  size_t max_open_ = 0;
  std::optional<size_t> capacity_;
  bool directory_full_ = false;
  std::optional<uint16_t> read_limit_;
  Stream stdin_ = Stream::kConsole;
  ByteString stdin_bytes_;
  size_t stdin_read_ = 0;
  Stream stdout_ = Stream::kConsole;
  ByteString stdout_bytes_;
  bool stdin_open_ = true;
  bool stdout_open_ = true;
  DosError last_error_ = DosError::kNone;
  std::vector<FileCall> calls_;
  NameEncoding encoding_ = NameEncoding::kCodePage;
  NameEncoding system_encoding_ = NameEncoding::kCodePage;
};

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_TESTING_MEMORY_FILES_H_
