// File calls on network paths, in a helper process, with the time-out of a
// share.
//
// A call on a file of a file server (an open, and every read, write, seek,
// lock and close of a file opened there) waits for the server, as long as
// the system's network client waits: for a dead server, for ever or close
// to it, and a thread that waits there can keep the process from ending. So
// such calls run in a helper: datwatch.exe itself, started with
// kShareHelperArgument, detached from the console, which makes the calls
// for the run and keeps the files it opened; the run knows them by the
// helper's handle values. The helper lives from the first call on a share
// to the end of the run, one request at a time. It inherits its two pipe
// ends and nothing else of the run (no standard handle of it, no file, not
// its current directory: the helper's is the system's), so that one left
// waiting on a dead server holds up none of the run's callers;
// and it answers only the run that started it (StartedByARun).
//
// Which paths: ShareOf follows a full path (as long_path.h makes it) as the
// system would, asking only the local volumes: \\server\share and its
// \\?\UNC\ and \\.\UNC\ forms, a drive of the remote type, a subst drive by
// its target, and a symbolic link or junction anywhere on the path by its
// target, read on the local volume. Only a path proven local runs in the
// process; one whose way cannot be told without asking (a device or volume
// form, a link whose target cannot be read, a drive of unknown type) goes
// to the helper too.
//
// A dead share is its server. When the helper has not answered within the
// time-out, the call fails with ERROR_SEM_TIMEOUT (to DOS: the drive is not
// ready) and the helper is abandoned: the run closes its end of the pipes,
// and the helper ends by itself as soon as its call returns and it finds
// nobody to answer. While it is still waiting, that server counts as dead:
// every later call onto it fails at once the same way, with no new helper
// and no new wait; other servers are still asked; once the abandoned helper
// has ended, the server is used again. At most one helper is abandoned per
// server. A file that the abandoned helper held is lost: its calls fail so
// too, and its close only forgets it. A helper that died (killed, crashed)
// without answering is replaced and a call by name tried once more in the
// new one; when no helper can be started the open is tried again until the
// time-out has passed, and then fails as not answered.
//
// A server is named "\\SERVER" (in upper case) when the path tells it; a
// remote drive whose server the system does not say is named by its drive
// ("X:"), and a way that cannot be told by the path up to there.
#ifndef DATWATCH_PLATFORM_WINDOWS_SHARE_OPENS_H_
#define DATWATCH_PLATFORM_WINDOWS_SHARE_OPENS_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace datwatch {

// The argument of datwatch.exe that makes it the helper, followed by its
// proof (the value of a handle of the run's process, which the helper
// inherits: nothing a user's command line can give). It talks through its
// standard input (requests) and output (answers), two pipes.
inline constexpr char kShareHelperArgument[] = "--share-helper";

// True when proof names a handle, in this process, of the process that
// started it, and that process runs this same program: a run started this
// helper.
bool StartedByARun(std::string_view proof);

// The helper's own run, for main(). Gives the exit status (0 once the run
// has gone), or nullopt at once, having touched nothing, when standard
// input and output are not pipes or the proof is not a run's: then the
// argument is a user's, refused as any other.
std::optional<int> RunShareHelper(std::string_view proof);

// What the system says of a path on a local volume, and of a drive, without
// asking a server: the questions of ShareOf, which the tests answer with a
// made-up system.
class PathFacts {
 public:
  enum class Kind { kMissing, kPlain, kLink, kUnknown };
  struct Link {
    bool known = false;      // false: the target cannot be read here
    bool relative = false;   // the target is relative to the link's folder
    std::wstring target;     // "\??\C:\dir", "\??\UNC\server\share", "..\dir"
  };

  virtual ~PathFacts() = default;
  // GetDriveTypeW of "X:\".
  virtual unsigned DriveType(wchar_t drive) = 0;
  // What the drive "X:" stands for (QueryDosDeviceW): "\??\C:\dir" for a
  // subst drive, "\Device\..." for others; empty when it cannot be told.
  virtual std::wstring DosDevice(wchar_t drive) = 0;
  // "\\server\share" of a network drive (WNetGetConnectionW), or empty.
  virtual std::wstring Connection(wchar_t drive) = 0;
  // The path itself (a link is not followed): missing (no such file or
  // folder), plain, a reparse point, or what cannot be told.
  virtual Kind KindOf(const std::wstring& path) = 0;
  // The target of a reparse point.
  virtual Link LinkOf(const std::wstring& path) = 0;

  // The facts of this system.
  static PathFacts& System();
};

class ShareOpens {
 public:
  // A Win32 HANDLE, kept as a pointer so that this header needs no host
  // header.
  using Handle = void*;

  // A file that a helper holds for the run.
  struct File {
    uint64_t handle = 0;  // the helper's handle
    uint64_t helper = 0;  // which helper (1, 2 ... in the order started)
    std::wstring server;  // the server it lies on
    uint32_t type = 0;    // GetFileType of it
  };

  // program: the helper program (datwatch.exe); empty for this process's
  // own program.
  ShareOpens(std::chrono::milliseconds timeout, std::wstring program);
  ~ShareOpens();

  ShareOpens(const ShareOpens&) = delete;
  ShareOpens& operator=(const ShareOpens&) = delete;

  // The server that a full path (as long_path.h makes it) leads onto, as
  // named above, or empty for a path proven to stay on local volumes.
  static std::wstring ShareOf(const std::wstring& path, PathFacts& facts = PathFacts::System());

  // The calls in the helper; each gives the Win32 error (0: none), and
  // ERROR_SEM_TIMEOUT when the server did not answer in time, is dead, or
  // the file was lost with its helper.
  //
  // CreateFileW(path, ...) on server, the file kept in the helper.
  uint32_t Open(const std::wstring& server, const std::wstring& path, uint32_t access,
                uint32_t sharing, uint32_t disposition, uint32_t attributes, File& file);
  // One ReadFile or WriteFile of at most count bytes.
  uint32_t Read(const File& file, uint8_t* buffer, uint32_t count, uint32_t& read);
  uint32_t Write(const File& file, const uint8_t* buffer, uint32_t count, uint32_t& written);
  // SetFilePointerEx.
  uint32_t Seek(const File& file, int64_t distance, uint32_t method, int64_t& position);
  // One try of the exclusive whole-file lock (LockFileEx, failing at once).
  uint32_t Lock(const File& file);
  // Unlocks (when locked) and closes the file; a lost file is only
  // forgotten (0).
  uint32_t Close(const File& file, bool locked);

 private:
  struct Helper {
    Handle process = nullptr;
    Handle requests = nullptr;  // our end: we write
    Handle answers = nullptr;   // our end: we read
    uint64_t number = 0;
  };
  enum class Outcome { kAnswered, kNoAnswer, kHelperGone };
  struct Reply {
    uint64_t value = 0;
    uint32_t error = 0;
    uint32_t extra = 0;
    std::vector<uint8_t> data;
  };

  bool Start(Helper& helper);
  static void Close(Helper& helper);
  // Whether the server counts as dead (its abandoned helper still waits).
  bool IsDead(const std::wstring& server);
  // Sends one request to the live helper and waits for its reply until
  // the time-out.
  Outcome Ask(const std::vector<uint8_t>& request, Reply& reply);
  // Whether the live helper holds the file: false once it was lost with the
  // helper that held it (abandoned, or gone).
  bool Holds(const File& file) const;
  // A call on a file the live helper holds: Ask, and the abandoning of the
  // helper (its server dead) when it does not answer.
  uint32_t Call(const File& file, const std::vector<uint8_t>& request, Reply& reply);
  void Abandon(const std::wstring& server);

  std::chrono::milliseconds timeout_;
  std::wstring program_;
  Helper live_;
  // Per server, the process of the helper abandoned on it.
  std::map<std::wstring, Handle> dead_;
  int started_ = 0;
};

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_WINDOWS_SHARE_OPENS_H_
