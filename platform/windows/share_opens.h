// Opens on network paths, in a helper process, with the time-out of a share.
//
// An open on a server path (\\server\share\...) or on a drive of the remote
// type (a mapped network drive) waits for the server, as long as the
// system's network client waits: for a dead server, for ever or close to
// it, and a thread that waits there can keep the process from ending. So
// such opens run in a helper: datwatch.exe itself, started with
// kShareHelperArgument, detached from the console, which runs CreateFileW
// for the run and hands the handle over (the run takes it out of the helper
// with DuplicateHandle). The helper inherits its two pipe ends and nothing
// else of the run (no standard handle of it, no file), so that one left
// waiting on a dead server holds up none of the run's callers; and it
// answers only the run that started it (StartedByARun). The helper lives from the first open on a share to
// the end of the run, one request at a time; between requests it holds
// nothing open.
//
// The time-out: when the helper has not answered within it, the open fails
// with ERROR_SEM_TIMEOUT (to DOS: the drive is not ready) and the helper is
// abandoned: the run closes its end of the pipes, and the helper ends by
// itself as soon as its call returns and it finds nobody to answer. While
// it is still waiting, that share counts as dead: every later open on it
// fails at once the same way, with no new helper and no new wait; once the
// abandoned helper has ended, the share is used again. At most one helper
// is abandoned per share. A helper that died (killed, crashed) without
// answering is replaced and the open tried once more in the new one; when
// no helper can be started the open is tried again until the time-out has
// passed, and then fails as not answered. An open on a share never runs in
// the run's own process.
//
// A share is named by its server and share ("\\SERVER\SHARE") or by its
// drive ("X:"), in upper case.
#ifndef DATWATCH_PLATFORM_WINDOWS_SHARE_OPENS_H_
#define DATWATCH_PLATFORM_WINDOWS_SHARE_OPENS_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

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

class ShareOpens {
 public:
  // A Win32 HANDLE, kept as a pointer so that this header needs no host
  // header.
  using Handle = void*;

  // program: the helper program (datwatch.exe); empty for this process's
  // own program.
  ShareOpens(std::chrono::milliseconds timeout, std::wstring program);
  ~ShareOpens();

  ShareOpens(const ShareOpens&) = delete;
  ShareOpens& operator=(const ShareOpens&) = delete;

  // The share that a full path (as long_path.h makes it) lies on, or empty
  // for a path on a local disk or a device.
  static std::wstring ShareOf(const std::wstring& path);

  // CreateFileW(path, ...) on share in the helper. Gives the handle, or
  // INVALID_HANDLE_VALUE with the error in error (ERROR_SEM_TIMEOUT when
  // the share did not answer in time or is dead).
  Handle Open(const std::wstring& share, const std::wstring& path,
              uint32_t access, uint32_t sharing, uint32_t disposition,
              uint32_t attributes, uint32_t& error);

  // Helpers started so far (for the tests).
  int helpers_started() const { return started_; }

 private:
  struct Helper {
    Handle process = nullptr;
    Handle requests = nullptr;  // our end: we write
    Handle answers = nullptr;   // our end: we read
  };
  enum class Outcome { kAnswered, kNoAnswer, kHelperGone };

  bool Start(Helper& helper);
  static void Close(Helper& helper);
  Outcome Ask(const std::wstring& path, uint32_t access, uint32_t sharing,
              uint32_t disposition, uint32_t attributes,
              std::chrono::steady_clock::time_point deadline, Handle& file,
              uint32_t& error);

  std::chrono::milliseconds timeout_;
  std::wstring program_;
  Helper live_;
  // Per share, the process of the helper abandoned on it.
  std::map<std::wstring, Handle> dead_;
  int started_ = 0;
};

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_WINDOWS_SHARE_OPENS_H_
