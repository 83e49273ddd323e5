#include "platform/windows/share_opens.h"

#include <windows.h>
#include <tlhelp32.h>
#include <winnetwk.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <thread>
#include <vector>

#include "platform/windows/long_path.h"

namespace datwatch {
namespace {

using Clock = std::chrono::steady_clock;

// The calls that the run asks of the helper.
enum class Op : uint32_t { kOpen = 1, kRead, kWrite, kSeek, kLock, kClose };

// A request: this, then `size` bytes (the path of an open as UTF-16, the
// data of a write).
struct Request {
  uint32_t op;
  uint32_t a;  // open: access; seek: method; read: count; close: locked
  uint32_t b;  // open: sharing
  uint32_t c;  // open: disposition
  uint32_t d;  // open: attributes
  uint32_t size;
  uint64_t handle;
  int64_t offset;  // seek: distance
};

// An answer: this, then `size` bytes (the data of a read).
struct Answer {
  uint64_t value;  // open: the handle; seek: the position; read, write: bytes
  uint32_t error;
  uint32_t extra;  // open: GetFileType of the file
  uint32_t size;
  uint32_t unused;  // the padding made a field, so that no byte sent is unset
};

// The most data one read or write moves (a DOS call moves at most 65535
// bytes).
constexpr uint32_t kMostData = 65535;
// The most bytes that follow a request: the longest path, or a write's data.
constexpr uint32_t kMostRequestData = std::max<uint32_t>(2 * kLongestPath, kMostData);
// Room in the request pipe for the longest request, so that writing it
// never waits for the helper; and in the answer pipe for the longest answer.
constexpr DWORD kRequestPipeSize = sizeof(Request) + kMostRequestData + 64;
constexpr DWORD kAnswerPipeSize = sizeof(Answer) + kMostData + 64;
// How often the run looks for the helper's answer.
constexpr std::chrono::milliseconds kPoll{2};
// Pause before another try to start a helper.
constexpr std::chrono::milliseconds kStartRetry{20};
// How many links, subst drives and their targets a path may pass through
// before its way counts as one that cannot be told.
constexpr int kMostHops = 32;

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

bool StartsWithNoCase(const std::wstring& text, std::wstring_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::towupper(text[i]) != std::towupper(prefix[i])) return false;
  }
  return true;
}

// The components of a path, split at '\'.
std::vector<std::wstring> Components(const std::wstring& path) {
  std::vector<std::wstring> parts;
  size_t begin = 0;
  while (begin <= path.size()) {
    const size_t end = std::min(path.find(L'\\', begin), path.size());
    if (end > begin) parts.push_back(path.substr(begin, end - begin));
    begin = end + 1;
  }
  return parts;
}

// "\\SERVER" of "server\share\rest" (what follows the leading "\\"); empty
// when it names no server.
std::wstring ServerOf(const std::wstring& rest) {
  const size_t end = rest.find(L'\\');
  const std::wstring server = rest.substr(0, end);
  if (server.empty()) return L"";
  return L"\\\\" + Upper(server);
}

// "X:\a\b" of the drive path "X:" + the components, with "." and ".."
// taken out as the system takes them out of a full path.
std::wstring DrivePath(wchar_t drive, const std::vector<std::wstring>& parts) {
  std::vector<std::wstring> kept;
  for (const std::wstring& part : parts) {
    if (part == L".") continue;
    if (part == L"..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  std::wstring path{drive, L':'};
  for (const std::wstring& part : kept) path += L"\\" + part;
  if (kept.empty()) path += L'\\';
  return path;
}

// The server of a network drive, from the name the system gives its device
// ("\Device\LanmanRedirector\;X:0000000000001234\server\share",
// "\Device\Mup\;LanmanRedirector\;X:...\server\share"): the component after
// the last one that starts with ";".
std::wstring ServerOfDevice(const std::wstring& device) {
  const std::vector<std::wstring> parts = Components(device);
  std::wstring server;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i][0] == L';' && parts[i + 1][0] != L';') server = L"\\\\" + Upper(parts[i + 1]);
  }
  return server;
}

std::wstring Route(const std::wstring& path, PathFacts& facts, int hops);

// A drive path "X:\..." (or "X:", its root): its drive, then every
// component on a local volume.
std::wstring RouteOfDrivePath(const std::wstring& path, PathFacts& facts, int hops) {
  const wchar_t drive = static_cast<wchar_t>(std::towupper(path[0]));
  const std::wstring drive_name{drive, L':'};
  const std::vector<std::wstring> parts = Components(path.substr(2));
  const std::wstring device = facts.DosDevice(drive);
  if (device.rfind(L"\\??\\", 0) == 0) {
    // A subst drive: the way of its target.
    std::wstring target = L"\\\\?\\" + device.substr(4);
    for (const std::wstring& part : parts) target += L"\\" + part;
    return Route(target, facts, hops + 1);
  }
  switch (facts.DriveType(drive)) {
    case DRIVE_REMOTE: {
      // By the name of its device first, which the system keeps itself;
      // else by what the network provider says.
      const std::wstring server = ServerOfDevice(device);
      if (!server.empty()) return server;
      const std::wstring connection = facts.Connection(drive);
      if (connection.rfind(L"\\\\", 0) == 0) {
        const std::wstring provided = ServerOf(connection.substr(2));
        if (!provided.empty()) return provided;
      }
      return drive_name;
    }
    case DRIVE_NO_ROOT_DIR:
      return L"";  // no such drive: nothing to wait for
    case DRIVE_FIXED:
    case DRIVE_REMOVABLE:
    case DRIVE_CDROM:
    case DRIVE_RAMDISK:
      break;
    default:
      return drive_name;  // a drive of a type unknown
  }
  // Each component on the local volume, the last one too: a link among
  // them leads where its target leads.
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::vector<std::wstring> prefix(parts.begin(),
                                           parts.begin() + static_cast<ptrdiff_t>(i) + 1);
    const std::wstring here = DrivePath(drive, prefix);
    const std::wstring local = ExtendedLengthForm(here);
    switch (facts.KindOf(local)) {
      case PathFacts::Kind::kMissing:
        return L"";  // nothing further to follow: the open fails here
      case PathFacts::Kind::kPlain:
        continue;
      case PathFacts::Kind::kUnknown:
        return Upper(here);
      case PathFacts::Kind::kLink:
        break;
    }
    const PathFacts::Link link = facts.LinkOf(local);
    if (!link.known || link.target.empty()) return Upper(here);
    std::wstring target;
    if (link.relative) {
      std::vector<std::wstring> joined(prefix.begin(), prefix.end() - 1);
      for (const std::wstring& part : Components(link.target)) joined.push_back(part);
      for (size_t j = i + 1; j < parts.size(); ++j) joined.push_back(parts[j]);
      target = DrivePath(drive, joined);
    } else {
      if (link.target.rfind(L"\\??\\", 0) != 0) return Upper(here);
      target = L"\\\\?\\" + link.target.substr(4);
      for (size_t j = i + 1; j < parts.size(); ++j) target += L"\\" + parts[j];
    }
    return Route(target, facts, hops + 1);
  }
  return L"";
}

std::wstring Route(const std::wstring& path, PathFacts& facts, int hops) {
  if (hops > kMostHops) return L"?";
  // \\?\UNC\server\share and \\.\UNC\server\share: the server path.
  if (StartsWithNoCase(path, L"\\\\?\\UNC\\") || StartsWithNoCase(path, L"\\\\.\\UNC\\")) {
    const std::wstring server = ServerOf(path.substr(8));
    return server.empty() ? Upper(path.substr(0, 8)) : server;
  }
  if (path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\\\.\\", 0) == 0) {
    const std::wstring rest = path.substr(4);
    if (rest.size() >= 2 && std::iswalpha(rest[0]) && rest[1] == L':' &&
        (rest.size() == 2 || rest[2] == L'\\')) {
      return RouteOfDrivePath(rest, facts, hops);
    }
    // A device or a volume by another name: not told without asking.
    return Upper(path.substr(0, 4) + rest.substr(0, rest.find(L'\\')));
  }
  if (path.rfind(L"\\\\", 0) == 0) {
    const std::wstring server = ServerOf(path.substr(2));
    return server.empty() ? L"\\\\" : server;
  }
  if (path.size() >= 2 && std::iswalpha(path[0]) && path[1] == L':') {
    return RouteOfDrivePath(path, facts, hops);
  }
  return L"?";  // not a full path: not told
}

// Reparse data of a symbolic link or a junction (a mount point), as
// FSCTL_GET_REPARSE_POINT gives it.
struct ReparseHeader {
  DWORD tag;
  WORD data_length;
  WORD reserved;
  WORD substitute_offset;
  WORD substitute_length;
  WORD print_offset;
  WORD print_length;
};
constexpr DWORD kSymlinkRelative = 1;  // SYMLINK_FLAG_RELATIVE

class SystemFacts : public PathFacts {
 public:
  unsigned DriveType(wchar_t drive) override {
    const wchar_t root[] = {drive, L':', L'\\', L'\0'};
    return GetDriveTypeW(root);
  }
  std::wstring DosDevice(wchar_t drive) override {
    const wchar_t name[] = {drive, L':', L'\0'};
    std::wstring target(1024, L'\0');
    const DWORD length = QueryDosDeviceW(name, target.data(), static_cast<DWORD>(target.size()));
    if (length == 0) return L"";
    target.resize(wcsnlen(target.c_str(), length));
    return target;
  }
  std::wstring Connection(wchar_t drive) override {
    const wchar_t name[] = {drive, L':', L'\0'};
    std::wstring remote(1024, L'\0');
    DWORD size = static_cast<DWORD>(remote.size());
    if (WNetGetConnectionW(name, remote.data(), &size) != NO_ERROR) return L"";
    remote.resize(wcsnlen(remote.c_str(), remote.size()));
    return remote;
  }
  Kind KindOf(const std::wstring& path) override {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD error = GetLastError();
      return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
                     error == ERROR_INVALID_NAME || error == ERROR_DIRECTORY
                 ? Kind::kMissing
                 : Kind::kUnknown;
    }
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? Kind::kLink : Kind::kPlain;
  }
  Link LinkOf(const std::wstring& path) override {
    Link link;
    const HANDLE handle = CreateFileW(path.c_str(), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                      nullptr);
    if (handle == INVALID_HANDLE_VALUE) return link;
    std::vector<uint8_t> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD size = 0;
    const bool read = DeviceIoControl(handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                                      static_cast<DWORD>(data.size()), &size, nullptr) != 0;
    CloseHandle(handle);
    if (!read || size < sizeof(ReparseHeader)) return link;
    ReparseHeader header{};
    std::memcpy(&header, data.data(), sizeof header);
    size_t names = sizeof header;
    if (header.tag == IO_REPARSE_TAG_SYMLINK) {
      if (size < names + sizeof(DWORD)) return link;
      DWORD flags = 0;
      std::memcpy(&flags, data.data() + names, sizeof flags);
      link.relative = (flags & kSymlinkRelative) != 0;
      names += sizeof(DWORD);
    } else if (header.tag != IO_REPARSE_TAG_MOUNT_POINT) {
      return link;  // another kind (cloud files, ...): not told here
    }
    if (names + header.substitute_offset + header.substitute_length > size) return link;
    link.target.assign(header.substitute_length / sizeof(wchar_t), L'\0');
    std::memcpy(link.target.data(), data.data() + names + header.substitute_offset,
                link.target.size() * sizeof(wchar_t));
    link.known = true;
    return link;
  }
};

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
    // Its current directory is the system's, so that it does not hold the
    // run's (which may be on a share) open.
    std::wstring directory(MAX_PATH, L'\0');
    const UINT length = GetSystemDirectoryW(directory.data(), MAX_PATH);
    directory.resize(length < MAX_PATH ? length : 0);
    PROCESS_INFORMATION info{};
    started = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                             DETACHED_PROCESS | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                             directory.empty() ? nullptr : directory.c_str(),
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
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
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

PathFacts& PathFacts::System() {
  static SystemFacts facts;
  return facts;
}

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
  std::vector<uint8_t> data;
  std::vector<uint8_t> reply;
  for (;;) {
    Request request{};
    if (!ReadAll(requests, &request, sizeof request)) return 0;  // the run has gone
    if (request.size > kMostRequestData) return 2;
    data.resize(request.size);
    if (request.size > 0 && !ReadAll(requests, data.data(), request.size)) return 0;
    Answer answer{};
    reply.assign(sizeof answer, 0);
    const HANDLE file = reinterpret_cast<HANDLE>(request.handle);
    switch (static_cast<Op>(request.op)) {
      case Op::kOpen: {
        std::wstring path(request.size / sizeof(wchar_t), L'\0');
        std::memcpy(path.data(), data.data(), path.size() * sizeof(wchar_t));
        const HANDLE opened = CreateFileW(path.c_str(), request.a, request.b, nullptr,
                                          request.c, request.d, nullptr);
        if (opened == INVALID_HANDLE_VALUE) {
          answer.error = GetLastError();
        } else {
          answer.value = reinterpret_cast<uint64_t>(opened);
          answer.extra = GetFileType(opened);
        }
        break;
      }
      case Op::kRead: {
        const DWORD count = std::min(request.a, kMostData);
        reply.resize(sizeof answer + count);
        DWORD n = 0;
        if (!ReadFile(file, reply.data() + sizeof answer, count, &n, nullptr)) {
          answer.error = GetLastError();
        }
        answer.value = n;
        answer.size = n;
        reply.resize(sizeof answer + n);
        break;
      }
      case Op::kWrite: {
        DWORD n = 0;
        if (!WriteFile(file, data.data(), request.size, &n, nullptr)) answer.error = GetLastError();
        answer.value = n;
        break;
      }
      case Op::kSeek: {
        LARGE_INTEGER distance{};
        distance.QuadPart = request.offset;
        LARGE_INTEGER after{};
        if (!SetFilePointerEx(file, distance, &after, request.a)) answer.error = GetLastError();
        answer.value = static_cast<uint64_t>(after.QuadPart);
        break;
      }
      case Op::kLock: {
        OVERLAPPED whole_file{};
        if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                        MAXDWORD, &whole_file)) {
          answer.error = GetLastError();
        }
        break;
      }
      case Op::kClose: {
        if (request.a != 0) {
          OVERLAPPED whole_file{};
          UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole_file);
        }
        if (!CloseHandle(file)) answer.error = GetLastError();
        break;
      }
      default:
        return 2;
    }
    std::memcpy(reply.data(), &answer, sizeof answer);
    // When nobody reads the answer any more, the helper ends, and its files
    // with it.
    if (!WriteAll(answers, reply.data(), static_cast<DWORD>(reply.size()))) return 0;
  }
}

ShareOpens::ShareOpens(std::chrono::milliseconds timeout, std::wstring program)
    : timeout_(timeout), program_(program.empty() ? ThisProgram() : std::move(program)) {}

ShareOpens::~ShareOpens() {
  // The live helper ends when it reads the end of its requests, and closes
  // what it holds; abandoned ones when their call returns.
  Close(live_);
  for (const auto& [server, process] : dead_) CloseHandle(process);
}

std::wstring ShareOpens::ShareOf(const std::wstring& path, PathFacts& facts) {
  return Route(path, facts, 0);
}

void ShareOpens::Close(Helper& helper) {
  for (Handle* handle : {&helper.requests, &helper.answers, &helper.process}) {
    if (*handle != nullptr) CloseHandle(*handle);
    *handle = nullptr;
  }
  helper.number = 0;
}

bool ShareOpens::Start(Helper& helper) {
  if (program_.empty()) return false;
  HANDLE request_read = nullptr;
  HANDLE request_write = nullptr;
  HANDLE answer_read = nullptr;
  HANDLE answer_write = nullptr;
  if (!CreatePipe(&request_read, &request_write, nullptr, kRequestPipeSize)) return false;
  if (!CreatePipe(&answer_read, &answer_write, nullptr, kAnswerPipeSize)) {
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
                       StartHelperProcess(program_, request_read, answer_write, run,
                                          helper.process);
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
  helper.number = static_cast<uint64_t>(++started_);
  return true;
}

bool ShareOpens::IsDead(const std::wstring& server) {
  const auto dead = dead_.find(server);
  if (dead == dead_.end()) return false;
  if (WaitForSingleObject(dead->second, 0) == WAIT_TIMEOUT) return true;
  CloseHandle(dead->second);
  dead_.erase(dead);
  return false;
}

void ShareOpens::Abandon(const std::wstring& server) {
  // It ends by itself once its call returns. A server already dead keeps
  // the helper it has.
  if (dead_.count(server) == 0) {
    dead_[server] = live_.process;
    live_.process = nullptr;
  }
  Close(live_);
}

ShareOpens::Outcome ShareOpens::Ask(const std::vector<uint8_t>& request, Reply& reply) {
  const Clock::time_point deadline = Clock::now() + timeout_;
  if (!WriteAll(live_.requests, request.data(), static_cast<DWORD>(request.size()))) {
    return Outcome::kHelperGone;
  }
  Answer answer{};
  for (;;) {
    DWORD peeked = 0;
    if (!PeekNamedPipe(live_.answers, &answer, sizeof answer, &peeked, nullptr, nullptr)) {
      return Outcome::kHelperGone;
    }
    // Once the answer has begun, the rest follows: the helper is writing
    // it, not waiting for a server (a pipe smaller than the answer is read
    // as it comes).
    if (peeked == sizeof answer) break;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return Outcome::kNoAnswer;
    std::this_thread::sleep_for(std::min<Clock::duration>(kPoll, deadline - now));
  }
  if (!ReadAll(live_.answers, &answer, sizeof answer)) return Outcome::kHelperGone;
  reply.value = answer.value;
  reply.error = answer.error;
  reply.extra = answer.extra;
  reply.data.resize(answer.size);
  if (answer.size > 0 && !ReadAll(live_.answers, reply.data.data(), answer.size)) {
    return Outcome::kHelperGone;
  }
  return Outcome::kAnswered;
}

namespace {

std::vector<uint8_t> MakeRequest(Request header, const void* data = nullptr, uint32_t size = 0) {
  header.size = size;
  std::vector<uint8_t> request(sizeof header + size);
  std::memcpy(request.data(), &header, sizeof header);
  if (size > 0) std::memcpy(request.data() + sizeof header, data, size);
  return request;
}

}  // namespace

uint32_t ShareOpens::Open(const std::wstring& server, const std::wstring& path, uint32_t access,
                          uint32_t sharing, uint32_t disposition, uint32_t attributes,
                          File& file) {
  file = File{};
  // A dead server answers at once while its abandoned helper still waits.
  if (IsDead(server)) return ERROR_SEM_TIMEOUT;
  const std::vector<uint8_t> request =
      MakeRequest(Request{static_cast<uint32_t>(Op::kOpen), access, sharing, disposition,
                          attributes, 0, 0, 0},
                  path.data(), static_cast<uint32_t>(path.size() * sizeof(wchar_t)));
  const Clock::time_point deadline = Clock::now() + timeout_;
  for (;;) {
    if (live_.process == nullptr && !Start(live_)) {
      // No helper now: tried again until the time-out has passed.
      const Clock::time_point now = Clock::now();
      if (now >= deadline) break;
      std::this_thread::sleep_for(std::min<Clock::duration>(kStartRetry, deadline - now));
      continue;
    }
    Reply reply;
    switch (Ask(request, reply)) {
      case Outcome::kAnswered:
        if (reply.error != 0) return reply.error;
        file = File{reply.value, live_.number, server, reply.extra};
        return 0;
      case Outcome::kNoAnswer:
        Abandon(server);
        return ERROR_SEM_TIMEOUT;
      case Outcome::kHelperGone:
        // Died without an answer: a fresh helper, and the open once more.
        Close(live_);
        break;
    }
    if (Clock::now() >= deadline) break;
  }
  return ERROR_SEM_TIMEOUT;
}

bool ShareOpens::Holds(const File& file) const {
  // The live helper's number is 0 while there is none.
  return file.helper != 0 && file.helper == live_.number;
}

uint32_t ShareOpens::Call(const File& file, const std::vector<uint8_t>& request, Reply& reply) {
  if (!Holds(file)) return ERROR_SEM_TIMEOUT;
  switch (Ask(request, reply)) {
    case Outcome::kAnswered:
      return reply.error;
    case Outcome::kNoAnswer:
      Abandon(file.server);
      return ERROR_SEM_TIMEOUT;
    case Outcome::kHelperGone:
      Close(live_);
      return ERROR_SEM_TIMEOUT;
  }
  return ERROR_SEM_TIMEOUT;
}

uint32_t ShareOpens::Read(const File& file, uint8_t* buffer, uint32_t count, uint32_t& read) {
  read = 0;
  Reply reply;
  const uint32_t error = Call(
      file,
      MakeRequest(Request{static_cast<uint32_t>(Op::kRead), std::min(count, kMostData), 0, 0, 0,
                          0, file.handle, 0}),
      reply);
  const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(reply.data.size()), count);
  if (n > 0) std::memcpy(buffer, reply.data.data(), n);
  read = n;
  return error;
}

uint32_t ShareOpens::Write(const File& file, const uint8_t* buffer, uint32_t count,
                           uint32_t& written) {
  written = 0;
  Reply reply;
  const uint32_t size = std::min(count, kMostData);
  const uint32_t error = Call(
      file,
      MakeRequest(Request{static_cast<uint32_t>(Op::kWrite), 0, 0, 0, 0, 0, file.handle, 0},
                  buffer, size),
      reply);
  written = static_cast<uint32_t>(std::min<uint64_t>(reply.value, size));
  return error;
}

uint32_t ShareOpens::Seek(const File& file, int64_t distance, uint32_t method,
                          int64_t& position) {
  position = 0;
  Reply reply;
  const uint32_t error = Call(
      file,
      MakeRequest(Request{static_cast<uint32_t>(Op::kSeek), method, 0, 0, 0, 0, file.handle,
                          distance}),
      reply);
  position = static_cast<int64_t>(reply.value);
  return error;
}

uint32_t ShareOpens::Lock(const File& file) {
  Reply reply;
  return Call(file,
              MakeRequest(Request{static_cast<uint32_t>(Op::kLock), 0, 0, 0, 0, 0, file.handle, 0}),
              reply);
}

uint32_t ShareOpens::Close(const File& file, bool locked) {
  if (!Holds(file)) return 0;
  Reply reply;
  return Call(file,
              MakeRequest(Request{static_cast<uint32_t>(Op::kClose), locked ? 1u : 0u, 0, 0, 0,
                                  0, file.handle, 0}),
              reply);
}

}  // namespace datwatch
