#include "platform/windows/share_opens.h"

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cwctype>
#include <thread>
#include <vector>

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
  uint32_t path_chars;
};

// What the helper answers: its handle (INVALID_HANDLE_VALUE on failure) and
// the error.
struct Answer {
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

std::wstring Upper(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
  return text;
}

// "\\SERVER\SHARE" of "server\share\rest" (what follows the leading "\\").
std::wstring ServerShare(const std::wstring& rest) {
  const size_t server_end = rest.find(L'\\');
  if (server_end == std::wstring::npos || server_end == 0) return L"";
  const size_t share_end = rest.find(L'\\', server_end + 1);
  const std::wstring share = rest.substr(0, share_end);
  if (share.size() == server_end + 1) return L"";  // no share name
  return L"\\\\" + Upper(share);
}

std::wstring RemoteDrive(const std::wstring& path) {
  if (path.size() < 3 || path[1] != L':' || path[2] != L'\\') return L"";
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
    if (length < program.size()) {
      program.resize(length);
      return program;
    }
    program.resize(program.size() * 2);
  }
}

// Starts program as the helper, on the pipe ends given as its standard
// input and output, and hands it nothing else: of the run's handles it
// inherits only these two, NUL as its standard error and the run's process
// handle (its proof), so that
// a helper left waiting on a dead server holds no handle of the run's caller
// (the run's standard output, a pipe a wrapper reads to its end).
bool StartHelperProcess(const std::wstring& program, HANDLE input, HANDLE output, HANDLE run,
                        HANDLE& process) {
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return false;
  // Its standard error is NUL, not left to the system (which under Wine
  // gives it the run's own).
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  const HANDLE null_device = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         &inheritable, OPEN_EXISTING, 0, nullptr);
  if (null_device == INVALID_HANDLE_VALUE) {
    DeleteProcThreadAttributeList(attributes);
    return false;
  }
  HANDLE inherited[] = {input, output, run, null_device};
  bool started = false;
  if (UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                sizeof inherited, nullptr, nullptr)) {
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input;
    startup.StartupInfo.hStdOutput = output;
    startup.StartupInfo.hStdError = null_device;
    startup.lpAttributeList = attributes;
    std::wstring command = L"\"" + program + L"\" ";
    for (const char* c = kShareHelperArgument; *c != '\0'; ++c) command += static_cast<wchar_t>(*c);
    command += L" " + std::to_wstring(reinterpret_cast<uintptr_t>(run));
    PROCESS_INFORMATION info{};
    started = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                             DETACHED_PROCESS | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                             &startup.StartupInfo, &info) != 0;
    if (started) {
      CloseHandle(info.hThread);
      process = info.hProcess;
    }
  }
  DeleteProcThreadAttributeList(attributes);
  CloseHandle(null_device);
  return started;
}

// The parent of this process, by the system's list of processes; 0 when it
// cannot be told.
DWORD ParentProcessId() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  DWORD parent = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snapshot);
  return parent;
}

// The image of a process, or empty.
std::wstring ImageOf(HANDLE process) {
  std::wstring image(kLongestPath, L'\0');
  DWORD size = static_cast<DWORD>(image.size());
  if (!QueryFullProcessImageNameW(process, 0, image.data(), &size)) return L"";
  image.resize(size);
  return image;
}

}  // namespace

bool StartedByARun(std::string_view proof) {
  if (proof.empty() || proof.size() > 20) return false;
  uint64_t value = 0;
  for (const char c : proof) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  const HANDLE run = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
  const DWORD run_id = GetProcessId(run);
  if (run_id == 0 || run_id != ParentProcessId()) return false;
  const std::wstring theirs = ImageOf(run);
  const std::wstring ours = ImageOf(GetCurrentProcess());
  const bool same = !ours.empty() &&
                    CompareStringOrdinal(theirs.c_str(), static_cast<int>(theirs.size()),
                                         ours.c_str(), static_cast<int>(ours.size()),
                                         TRUE) == CSTR_EQUAL;
  CloseHandle(run);
  return same;
}

std::optional<int> RunShareHelper(std::string_view proof) {
  const HANDLE requests = GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE answers = GetStdHandle(STD_OUTPUT_HANDLE);
  if (GetFileType(requests) != FILE_TYPE_PIPE || GetFileType(answers) != FILE_TYPE_PIPE ||
      !StartedByARun(proof)) {
    return std::nullopt;
  }
  for (;;) {
    Request request{};
    if (!ReadAll(requests, &request, sizeof request)) return 0;  // the run has gone
    if (request.path_chars == 0 || request.path_chars > kLongestPath) return 2;
    std::wstring path(request.path_chars, L'\0');
    if (!ReadAll(requests, path.data(), request.path_chars * sizeof(wchar_t))) return 0;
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
  for (const auto& [share, process] : dead_) CloseHandle(process);
}

std::wstring ShareOpens::ShareOf(const std::wstring& path) {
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
  HANDLE request_read = nullptr;
  HANDLE request_write = nullptr;
  HANDLE answer_read = nullptr;
  HANDLE answer_write = nullptr;
  if (!CreatePipe(&request_read, &request_write, nullptr, kRequestPipeSize)) return false;
  if (!CreatePipe(&answer_read, &answer_write, nullptr, sizeof(Answer) * 4)) {
    CloseHandle(request_read);
    CloseHandle(request_write);
    return false;
  }
  // The proof that the helper was started by a run: a handle of the run's
  // own process, which the helper finds in its handle table under the value
  // that its command line names.
  HANDLE run = nullptr;
  DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &run,
                  PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, TRUE, 0);
  const bool started = run != nullptr && SetHandleInformation(request_read, HANDLE_FLAG_INHERIT,
                                                              HANDLE_FLAG_INHERIT) &&
                       SetHandleInformation(answer_write, HANDLE_FLAG_INHERIT,
                                            HANDLE_FLAG_INHERIT) &&
                       StartHelperProcess(program_, request_read, answer_write, run, helper.process);
  if (run != nullptr) CloseHandle(run);
  CloseHandle(request_read);
  CloseHandle(answer_write);
  if (!started) {
    CloseHandle(request_write);
    CloseHandle(answer_read);
    return false;
  }
  helper.requests = request_write;
  helper.answers = answer_read;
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
    if (!PeekNamedPipe(live_.answers, nullptr, 0, nullptr, &available, nullptr)) {
      return Outcome::kHelperGone;
    }
    if (available >= sizeof(Answer)) break;
    const Clock::time_point now = Clock::now();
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
    if (WaitForSingleObject(dead->second, 0) == WAIT_TIMEOUT) {
      error = ERROR_SEM_TIMEOUT;
      return INVALID_HANDLE_VALUE;
    }
    CloseHandle(dead->second);
    dead_.erase(dead);
  }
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
        live_.process = nullptr;
        Close(live_);
        error = ERROR_SEM_TIMEOUT;
        return INVALID_HANDLE_VALUE;
      }
      case Outcome::kHelperGone:
        // Died without an answer: a fresh helper, and the open once more.
        Close(live_);
        break;
    }
    if (Clock::now() >= deadline) break;
  }
  error = ERROR_SEM_TIMEOUT;
  return INVALID_HANDLE_VALUE;
}

}  // namespace datwatch
