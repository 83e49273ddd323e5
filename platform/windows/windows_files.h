// The DOS file services realised on Win32 files.
//
// Handles. Handle 0 is the process's standard input and handle 1 its
// standard output; files opened by name get handles from 5 up to a small
// limit (as the FILES= setting of DOS). Closing handle 0 or 1 only retires
// the handle. The destructor closes every file that is still open.
//
// Names are byte strings in the PC code page: they reach CreateFileW through
// the system's OEM code page (MultiByteToWideChar(CP_OEMCP)), so bytes 80h
// to FFh name what DOS would name; after SetNameEncoding(kUtf8) they are
// UTF-8 text (CP_UTF8), and bytes that are no UTF-8 name nothing. The text
// becomes a full path, in the extended-length form from MAX_PATH characters
// on (long_path.h). Both '\' and '/' separate directories,
// drive letters and server paths mean what they mean to Windows, and names
// match without regard to case as the file system matches them: there is no
// search of our own. A name with a NUL byte is never cut short: it fails as
// a name that does not exist. A directory opened as a file is refused, as on
// DOS.
//
// Sharing. A deny-none open shares reading, writing and deleting; the deny
// modes share what they do not deny. An open in compatibility mode (share
// bits 0; also CreateNew) shares reading and writing and then
// takes an exclusive lock (LockFileEx) on the whole file, held until the
// handle is closed. A lock held by another open, and another program's open
// that does not share the file (an indexer, a virus scanner, a backup tool
// holding it for a moment: CreateFileW's sharing violation), are each waited
// for up to Options::lock_wait; then the open fails with kAccessDenied and
// ExtendedError() gives kSharingViolation. Opens of the other modes (the
// list's, the checks') do not wait: a file held so is refused at once.
//
// File pointers are 64-bit: a file may outgrow what the 32-bit positions of
// DOS count. A seek beyond them goes there all the same and gives position
// FFFFFFFFh; reads and writes work at the real offset.
//
// Network paths. Every call on a file of a server (its open, lock, reads,
// writes, seeks and close), by any way the name reaches it (ShareOf), runs
// in a helper process (ShareOpens), which holds the file, and fails with
// kNotReady when the server has not answered within Options::share_timeout;
// after that, while the abandoned call still waits, every call onto that
// server fails so at once.
//
// A full disk is not a write error: Write returns kNone with the bytes that
// fitted.
#ifndef DATWATCH_PLATFORM_WINDOWS_WINDOWS_FILES_H_
#define DATWATCH_PLATFORM_WINDOWS_WINDOWS_FILES_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/pc/file_op.h"
#include "platform/pc/host_files.h"
#include "platform/pc/share_timeout.h"
#include "platform/platform.h"
#include "platform/windows/share_opens.h"
#include "platform/windows/win32_errors.h"

namespace datwatch {

// lock_wait is how long a compatibility-mode open waits for another open's
// lock on the file, or for another program that holds it without sharing.
struct WindowsFilesOptions : HostFilesOptions {
  // How long an open of a name on a network path may take (server paths,
  // remote drives); see "Network paths" above.
  std::chrono::milliseconds share_timeout = kDefaultCheckTimeout;
  // The helper program of those opens (ShareOpens); empty for this
  // process's own program.
  std::wstring share_helper;
};

// What WindowsFiles keeps for an open handle.
struct WindowsFileSlot {
  // A Win32 HANDLE, kept as a pointer so that this header needs no host
  // header.
  void* handle = nullptr;
  FileAccess access = FileAccess::kReadWrite;
  bool regular = false;  // a disk file: reads are completed in a loop
  bool locked = false;   // holds the whole-file lock
  bool remote = false;   // held by the share helper: remote_file
  ShareOpens::File remote_file;
};

class WindowsFiles : public HostFiles<WindowsFileSlot> {
 public:
  using Options = WindowsFilesOptions;

  explicit WindowsFiles(const Options& options = Options());
  ~WindowsFiles() override;

  // The name as text, read in the encoding given: false when the name holds
  // a NUL byte or the encoding cannot convert it (bytes that are no UTF-8).
  static bool WideName(const ByteString& name, NameEncoding encoding,
                       std::wstring& wide);

  DosError Open(const ByteString& name, uint8_t mode,
                uint16_t& handle) override;
  DosError CreateNew(const ByteString& name, uint16_t attributes,
                     uint16_t& handle) override;
  void SetNameEncoding(NameEncoding encoding) override { encoding_ = encoding; }
  // kUtf8 while the OEM code page, the one file names are read in, is
  // UTF-8 (65001); else kCodePage.
  NameEncoding SystemTextEncoding() override;
  // The same for a code page.
  static NameEncoding TextEncodingOfCodePage(unsigned code_page);

 private:
  using Slot = WindowsFileSlot;

  // Each here or in the share helper.
  Outcome ReadOnce(Slot& slot, uint8_t* buffer, uint32_t count, uint32_t& n) override;
  Outcome WriteOnce(Slot& slot, const uint8_t* buffer, uint32_t count, uint32_t& n) override;
  Outcome SeekOnce(Slot& slot, SeekOrigin origin, int32_t offset, int64_t& after) override;
  Outcome CloseFile(const Slot& slot) override;
  uint16_t DeviceWord(uint16_t handle, Slot& slot) override;

  // Opens name (CreateFileW with the given disposition and sharing), refuses
  // directories, takes the lock when `lock` is set and fills a free slot.
  DosError OpenName(const ByteString& name, FileAccess access, uint32_t share,
                    uint32_t disposition, uint32_t attributes, bool lock,
                    FileOp operation, uint16_t& handle);
  // Takes the exclusive lock, waiting as the options say.
  DosError Lock(const Slot& slot);

  Options options_;
  NameEncoding encoding_ = NameEncoding::kCodePage;
  ShareOpens shares_;
};

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_WINDOWS_WINDOWS_FILES_H_
