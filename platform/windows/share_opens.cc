/*
 * Runs a CreateFileW that may hang in a second process and brings the handle back. Open starts a
 * helper when none is live, and Ask sends it a Request and the path, polls for an Answer and
 * duplicates the handle into the run. RunShareHelper is the other side of the same two pipes, so
 * both must agree on the structs' layout and on one request, then one answer. One live helper
 * serves whichever share is asked for. After a time-out its process handle moves from live_ to
 * dead_, keyed by the share that ShareOf names, and the next open starts another.
 */
#include "platform/windows/share_opens.h"

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <thread>

#include "platform/windows/long_path.h"

namespace datwatch {
namespace {

using Clock = std::chrono::steady_clock;

// What the run asks the helper: CreateFileW's arguments, then the path of
// path_chars characters.
struct Request {
  uint32_t access;
  uint32_t sharing;
  uint32_t disposition;
  uint32_t attributes;
  // Counted in wchar_t, without a terminator; the helper refuses 0 and anything above
  // kLongestPath.
  uint32_t path_chars;
};

// What the helper answers: its handle (INVALID_HANDLE_VALUE on failure) and
// the error.
struct Answer {
  // A value that means something only in the helper's process; the run must duplicate it before
  // use.
  uint64_t handle;
  uint32_t error;
};

// Room in the request pipe for the longest request, so that writing it
// never waits for the helper.
constexpr DWORD kRequestPipeSize = sizeof(Request) + 2 * kLongestPath + 64;
// How often the run looks for the helper's answer.
constexpr std::chrono::milliseconds kPoll{2};
// Pause before another try to start a helper.
constexpr std::chrono::milliseconds kStartRetry{20};

// A pipe may hand over fewer bytes than asked, so this loops until size bytes are in. False means
// that the other end closed or the read failed, perhaps after part of the data.
bool ReadAll(HANDLE from, void* data, DWORD size) {
  auto* bytes = static_cast<uint8_t*>(data);
  while (size > 0) {
    DWORD n = 0;
    if (!ReadFile(from, bytes, size, &n, nullptr) || n == 0) return false;
    bytes += n;
    size -= n;
  }
  return true;
}

bool WriteAll(HANDLE to, const void* data, DWORD size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    DWORD n = 0;
    if (!WriteFile(to, bytes, size, &n, nullptr) || n == 0) return false;
    bytes += n;
    size -= n;
  }
  return true;
}

// Gives spellings that differ only in case one key in dead_.
std::wstring Upper(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
  return text;
}

// "\\SERVER\SHARE" of "server\share\rest" (what follows the leading "\\").
std::wstring ServerShare(const std::wstring& rest) {
  // For "srv\data\a.dat" server_end is 3 and share_end 8, giving "\\SRV\DATA". Without a second
  // backslash share_end is npos and the whole text is taken; "srv\" leaves size 4 = 3 + 1, so no
  // share.
  const size_t server_end = rest.find(L'\\');
  if (server_end == std::wstring::npos || server_end == 0) return L"";
  const size_t share_end = rest.find(L'\\', server_end + 1);
  const std::wstring share = rest.substr(0, share_end);
  if (share.size() == server_end + 1) return L"";  // no share name
  return L"\\\\" + Upper(share);
}

std::wstring RemoteDrive(const std::wstring& path) {
  if (path.size() < 3 || path[1] != L':' || path[2] != L'\\') return L"";
  // GetDriveTypeW wants the root with its trailing backslash, "X:\", while the key returned is
  // just "X:".
  const wchar_t root[] = {path[0], L':', L'\\', L'\0'};
  if (GetDriveTypeW(root) != DRIVE_REMOTE) return L"";
  return Upper(path.substr(0, 2));
}

std::wstring ThisProgram() {
  std::wstring program(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size()));
    if (length == 0) return L"";
    // A length equal to the buffer size means that the path was cut short, so the buffer doubles
    // (260, 520, ...) until the length is smaller.
    if (length < program.size()) {
      program.resize(length);
      return program;
    }
    program.resize(program.size() * 2);
  }
}

}  // namespace

std::optional<int> RunShareHelper() {
  const HANDLE requests = GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE answers = GetStdHandle(STD_OUTPUT_HANDLE);
  if (GetFileType(requests) != FILE_TYPE_PIPE || GetFileType(answers) != FILE_TYPE_PIPE) {
    return std::nullopt;
  }
  for (;;) {
    Request request{};
    if (!ReadAll(requests, &request, sizeof request)) return 0;  // the run has gone
    // Checked before the length sizes a buffer; a count out of range means that the two sides are
    // out of step, so the helper ends.
    if (request.path_chars == 0 || request.path_chars > kLongestPath) return 2;
    std::wstring path(request.path_chars, L'\0');
    if (!ReadAll(requests, path.data(), request.path_chars * sizeof(wchar_t))) return 0;
    // This call may wait for as long as the network client does; only the helper is held up by it.
    const HANDLE file = CreateFileW(path.c_str(), request.access, request.sharing, nullptr,
                                    request.disposition, request.attributes, nullptr);
    Answer answer{reinterpret_cast<uint64_t>(file), 0};
    if (file == INVALID_HANDLE_VALUE) answer.error = GetLastError();
    // The run takes the handle out of this process, closing it here. When
    // nobody reads the answer any more, the file is closed and the helper
    // ends.
    if (!WriteAll(answers, &answer, sizeof answer)) {
      if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
      return 0;
    }
  }
}

ShareOpens::ShareOpens(std::chrono::milliseconds timeout, std::wstring program)
    : timeout_(timeout), program_(program.empty() ? ThisProgram() : std::move(program)) {}

ShareOpens::~ShareOpens() {
  // The live helper ends when it reads the end of its requests; abandoned
  // ones when their call returns.
  Close(live_);
  // Closing a process handle does not end the process, so an abandoned helper may outlive the run.
  for (const auto& [share, process] : dead_) CloseHandle(process);
}

std::wstring ShareOpens::ShareOf(const std::wstring& path) {
  // The longest prefix is tested first: "\\?\UNC\srv\data\a" would otherwise reach RemoteDrive as
  // "UNC\srv\..." and pass for a local path.
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return ServerShare(path.substr(8));
  if (path.rfind(L"\\\\?\\", 0) == 0) return RemoteDrive(path.substr(4));
  if (path.rfind(L"\\\\.\\", 0) == 0) return L"";  // a device
  if (path.rfind(L"\\\\", 0) == 0) return ServerShare(path.substr(2));
  return RemoteDrive(path);
}

void ShareOpens::Close(Helper& helper) {
  for (Handle* handle : {&helper.requests, &helper.answers, &helper.process}) {
    if (*handle != nullptr) CloseHandle(*handle);
    *handle = nullptr;
  }
}

bool ShareOpens::Start(Helper& helper) {
  if (program_.empty()) return false;
  // Both pipes are made inheritable, then the run's ends are taken out of the inheritance. A
  // helper holding a copy of request_write would never read the end of its own requests.
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  HANDLE request_read = nullptr;
  HANDLE request_write = nullptr;
  HANDLE answer_read = nullptr;
  HANDLE answer_write = nullptr;
  if (!CreatePipe(&request_read, &request_write, &inherited, kRequestPipeSize)) return false;
  if (!CreatePipe(&answer_read, &answer_write, &inherited, sizeof(Answer) * 4)) {
    CloseHandle(request_read);
    CloseHandle(request_write);
    return false;
  }
  // Our ends stay here.
  SetHandleInformation(request_write, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(answer_read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = request_read;
  startup.hStdOutput = answer_write;
  startup.hStdError = nullptr;
  // The quotes keep a program path with spaces as one argument, so that main() sees exactly two.
  // CreateProcessW may write into the command line, hence a modifiable string.
  std::wstring command = L"\"" + program_ + L"\" ";
  for (const char* c = kShareHelperArgument; *c != '\0'; ++c) command += static_cast<wchar_t>(*c);
  PROCESS_INFORMATION process{};
  const bool started =
      CreateProcessW(program_.c_str(), command.data(), nullptr, nullptr, TRUE,
                     DETACHED_PROCESS, nullptr, nullptr, &startup, &process) != 0;
  // The run must drop its copies of the helper's ends: with answer_write still open here, a
  // helper's death would not break the pipe and Ask would wait until the deadline.
  CloseHandle(request_read);
  CloseHandle(answer_write);
  if (!started) {
    CloseHandle(request_write);
    CloseHandle(answer_read);
    return false;
  }
  CloseHandle(process.hThread);
  // Overwrites helper without closing anything, so it must be empty on entry; Open calls this only
  // when live_.process is null.
  helper = Helper{process.hProcess, request_write, answer_read};
  ++started_;
  return true;
}

ShareOpens::Outcome ShareOpens::Ask(const std::wstring& path, uint32_t access,
                                    uint32_t sharing, uint32_t disposition,
                                    uint32_t attributes, Clock::time_point deadline,
                                    Handle& file, uint32_t& error) {
  const Request request{access, sharing, disposition, attributes,
                        static_cast<uint32_t>(path.size())};
  if (!WriteAll(live_.requests, &request, sizeof request) ||
      !WriteAll(live_.requests, path.data(),
                static_cast<DWORD>(path.size() * sizeof(wchar_t)))) {
    return Outcome::kHelperGone;
  }
  for (;;) {
    DWORD available = 0;
    // Peeking never blocks, whereas a ReadFile on an empty pipe would wait past the deadline. The
    // read below starts only once a whole Answer is there.
    if (!PeekNamedPipe(live_.answers, nullptr, 0, nullptr, &available, nullptr)) {
      return Outcome::kHelperGone;
    }
    if (available >= sizeof(Answer)) break;
    const Clock::time_point now = Clock::now();
    // Tested after the peek, so an answer already in the pipe counts even when the deadline has
    // passed.
    if (now >= deadline) return Outcome::kNoAnswer;
    std::this_thread::sleep_for(std::min<Clock::duration>(kPoll, deadline - now));
  }
  Answer answer{};
  if (!ReadAll(live_.answers, &answer, sizeof answer)) return Outcome::kHelperGone;
  const HANDLE theirs = reinterpret_cast<HANDLE>(answer.handle);
  if (theirs == INVALID_HANDLE_VALUE) {
    file = INVALID_HANDLE_VALUE;
    error = answer.error;
    return Outcome::kAnswered;
  }
  HANDLE mine = INVALID_HANDLE_VALUE;
  // Closing the source in the same call leaves the run as the file's only owner. If the
  // duplication fails, the open still counts as answered, with that error, and is not repeated.
  if (!DuplicateHandle(live_.process, theirs, GetCurrentProcess(), &mine, 0, FALSE,
                       DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE)) {
    error = GetLastError();
    mine = INVALID_HANDLE_VALUE;
  }
  file = mine;
  return Outcome::kAnswered;
}

ShareOpens::Handle ShareOpens::Open(const std::wstring& share, const std::wstring& path,
                                    uint32_t access, uint32_t sharing,
                                    uint32_t disposition, uint32_t attributes,
                                    uint32_t& error) {
  error = 0;
  // A dead share answers at once while its abandoned helper still waits.
  if (const auto dead = dead_.find(share); dead != dead_.end()) {
    // A wait of 0 only asks whether the abandoned process still runs. Once it has ended, its entry
    // goes and this open proceeds normally.
    if (WaitForSingleObject(dead->second, 0) == WAIT_TIMEOUT) {
      error = ERROR_SEM_TIMEOUT;
      return INVALID_HANDLE_VALUE;
    }
    CloseHandle(dead->second);
    dead_.erase(dead);
  }
  // Set once for all tries: with a time-out of 5 s, a helper that dies after 3 s leaves its
  // replacement 2 s.
  const Clock::time_point deadline = Clock::now() + timeout_;
  for (;;) {
    if (live_.process == nullptr && !Start(live_)) {
      // No helper now: tried again until the time-out has passed.
      const Clock::time_point now = Clock::now();
      if (now >= deadline) break;
      std::this_thread::sleep_for(std::min<Clock::duration>(kStartRetry, deadline - now));
      continue;
    }
    Handle file = INVALID_HANDLE_VALUE;
    switch (Ask(path, access, sharing, disposition, attributes, deadline, file, error)) {
      case Outcome::kAnswered:
        return file;
      case Outcome::kNoAnswer: {
        // Abandoned: it ends by itself once its call returns.
        dead_[share] = live_.process;
        // dead_ owns the process handle now; cleared first, so that Close shuts only the two pipe
        // ends.
        live_.process = nullptr;
        Close(live_);
        error = ERROR_SEM_TIMEOUT;
        return INVALID_HANDLE_VALUE;
      }
      case Outcome::kHelperGone:
        // Died without an answer: a fresh helper, and the open once more.
        Close(live_);
        // Leaves the switch, not the loop; the deadline test below decides whether another helper
        // is tried.
        break;
    }
    if (Clock::now() >= deadline) break;
  }
  error = ERROR_SEM_TIMEOUT;
  return INVALID_HANDLE_VALUE;
}

}  // namespace datwatch
