// dw_slowfs: a FUSE file system that stands for a slow or dead file server.
//
//   dw_slowfs --data DIR --mount DIR --control SOCKET [--delay-ms D]
//             [--park-limit SECONDS] [--fsname SOURCE] [RULE...]
//   dw_slowfs ctl SOCKET COMMAND [ARGUMENT...]
//
// It shows the tree below --data at --mount, with SOURCE as the mount's
// source in the mount table (default dw_slowfs; "host:/path" stands for a
// file server's export); existing files can be written
// and locked (flock), nothing can be created, removed or truncated. Nothing is cached
// by the kernel (entry and attribute time-outs are 0), so every step of a
// path walk, every stat and every open is a request that reaches this
// process, as on a share without client caching. Every request is counted
// by kind (LOOKUP, GETATTR, OPEN, READ, FLUSH, RELEASE, OPENDIR, READDIR,
// RELEASEDIR, INTERRUPT, FORGET ...) and by the path it is about. Every
// LOOKUP, GETATTR and OPEN is answered D ms late. Rules pick the requests of
// one kind about one path (relative to the root, '/' between components;
// for a LOOKUP the path of the name looked up):
//
//   --hang KIND:PATH             never answered: parked until released,
//                                aborted, or the file system stops
//   --stall KIND:PATH:SECONDS    answered after SECONDS (parked meanwhile)
//   --eio KIND:PATH              answered with EIO
//
// KIND is lookup, getattr, open, read, write or flock; a rule applies to
// every such request.
// A parked request is answered normally after --park-limit seconds (default
// 120) at the latest, so that a test that forgets one cannot leave a process
// stuck for ever; the "expired" count tells when that happened. Interrupts
// (a signal to the waiting process) are counted and otherwise ignored, as a
// server that does not answer ignores them.
//
// When it has mounted and listens on the control socket it prints "ready"
// on standard output; when it cannot, it says why on standard error and
// exits 1. SIGTERM, SIGINT, SIGHUP and the "quit" command abort what is
// parked (EIO), unmount and end it with status 0. Killed (SIGKILL), it
// leaves the kernel to abort the connection: every waiting request fails
// with ECONNABORTED and every later one with ENOTCONN until the mount point
// is unmounted.
//
// Control: one command per connection to the Unix socket, one line; the
// answer is zero or more lines and then "ok" or "error: WHY".
//
//   counts [PATH]     "KIND N" for each kind counted, in all or about PATH
//                     and everything below it; then "expired N"
//   reset             sets every count to 0
//   parked            "KIND PATH" for each parked request
//   release           answers every parked request normally
//   abort             answers every parked request with EIO
//   hang|stall|eio KIND:PATH[:SECONDS]   adds a rule, as on the command line
//   clear             removes every rule
//   delay D           sets the delay to D ms
//   quit              aborts what is parked, unmounts and exits
//
// "dw_slowfs ctl SOCKET COMMAND..." sends one command and prints the
// answer without its last line; it exits 0 on "ok", 1 otherwise.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/fuse.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Rules.

enum class Kind { kLookup, kGetattr, kOpen, kRead, kWrite, kFlock };
enum class Action { kHang, kStall, kEio };

struct Rule {
  Kind kind;
  std::string path;
  Action action;
  double seconds = 0;
};

std::optional<Kind> KindNamed(const std::string& name) {
  if (name == "lookup") return Kind::kLookup;
  if (name == "getattr") return Kind::kGetattr;
  if (name == "open") return Kind::kOpen;
  if (name == "read") return Kind::kRead;
  if (name == "write") return Kind::kWrite;
  if (name == "flock") return Kind::kFlock;
  return std::nullopt;
}

// "hang", "stall" or "eio" with "KIND:PATH" (stall: "KIND:PATH:SECONDS").
std::optional<Rule> ParseRule(const std::string& verb, const std::string& target,
                              std::string& why) {
  Rule rule{};
  if (verb == "hang") {
    rule.action = Action::kHang;
  } else if (verb == "stall") {
    rule.action = Action::kStall;
  } else if (verb == "eio") {
    rule.action = Action::kEio;
  } else {
    why = "unknown rule " + verb;
    return std::nullopt;
  }
  const size_t colon = target.find(':');
  if (colon == std::string::npos) {
    why = "a rule is KIND:PATH: " + target;
    return std::nullopt;
  }
  const std::optional<Kind> kind = KindNamed(target.substr(0, colon));
  if (!kind) {
    why = "KIND is lookup, getattr or open: " + target;
    return std::nullopt;
  }
  rule.kind = *kind;
  rule.path = target.substr(colon + 1);
  if (rule.action == Action::kStall) {
    const size_t last = rule.path.rfind(':');
    char* end = nullptr;
    const std::string number =
        last == std::string::npos ? "" : rule.path.substr(last + 1);
    rule.seconds = std::strtod(number.c_str(), &end);
    if (number.empty() || *end != '\0' || rule.seconds < 0) {
      why = "a stall is KIND:PATH:SECONDS: " + target;
      return std::nullopt;
    }
    rule.path.resize(last);
  }
  while (!rule.path.empty() && rule.path.back() == '/') rule.path.pop_back();
  while (!rule.path.empty() && rule.path.front() == '/') rule.path.erase(0, 1);
  return rule;
}

// ---------------------------------------------------------------------------
// State. One thread does everything: requests, control and time.

struct Parked {
  fuse_req_t req;
  std::string what;  // "KIND PATH"
  Clock::time_point due;
  bool expires;  // answered at `due` because of the park limit
  std::function<void()> answer;
};

struct Listing {
  std::vector<std::pair<std::string, struct stat>> entries;
};

struct State {
  int data_fd = -1;
  std::string control_path;
  int delay_ms = 0;
  double park_limit = 120;
  std::vector<Rule> rules;
  std::vector<Parked> parked;
  uint64_t expired = 0;
  bool quit = false;

  // Inode numbers: index into paths; 1 is the root (""), 0 is unused.
  std::vector<std::string> paths{"", ""};
  std::unordered_map<std::string, fuse_ino_t> inodes{{"", FUSE_ROOT_ID}};

  // Counts: per kind, and per path and kind.
  std::map<std::string, uint64_t> totals;
  std::map<std::string, std::map<std::string, uint64_t>> by_path;
};

State g;

const std::string& PathOf(fuse_ino_t ino) {
  static const std::string unknown = "?";
  return ino < g.paths.size() ? g.paths[ino] : unknown;
}

fuse_ino_t InodeOf(const std::string& path) {
  const auto it = g.inodes.find(path);
  if (it != g.inodes.end()) return it->second;
  const fuse_ino_t ino = g.paths.size();
  g.paths.push_back(path);
  g.inodes.emplace(path, ino);
  return ino;
}

std::string Join(const std::string& directory, const std::string& name) {
  return directory.empty() ? name : directory + "/" + name;
}

// The backing file's path relative to the data directory ("." for it).
const char* Backing(const std::string& path) {
  return path.empty() ? "." : path.c_str();
}

const char* OpcodeName(uint32_t opcode) {
  switch (opcode) {
    case FUSE_LOOKUP: return "LOOKUP";
    case FUSE_FORGET: return "FORGET";
    case FUSE_GETATTR: return "GETATTR";
    case FUSE_SETATTR: return "SETATTR";
    case FUSE_READLINK: return "READLINK";
    case FUSE_SYMLINK: return "SYMLINK";
    case FUSE_MKNOD: return "MKNOD";
    case FUSE_MKDIR: return "MKDIR";
    case FUSE_UNLINK: return "UNLINK";
    case FUSE_RMDIR: return "RMDIR";
    case FUSE_RENAME: return "RENAME";
    case FUSE_LINK: return "LINK";
    case FUSE_OPEN: return "OPEN";
    case FUSE_READ: return "READ";
    case FUSE_WRITE: return "WRITE";
    case FUSE_STATFS: return "STATFS";
    case FUSE_RELEASE: return "RELEASE";
    case FUSE_FSYNC: return "FSYNC";
    case FUSE_SETXATTR: return "SETXATTR";
    case FUSE_GETXATTR: return "GETXATTR";
    case FUSE_LISTXATTR: return "LISTXATTR";
    case FUSE_REMOVEXATTR: return "REMOVEXATTR";
    case FUSE_FLUSH: return "FLUSH";
    case FUSE_INIT: return "INIT";
    case FUSE_OPENDIR: return "OPENDIR";
    case FUSE_READDIR: return "READDIR";
    case FUSE_RELEASEDIR: return "RELEASEDIR";
    case FUSE_FSYNCDIR: return "FSYNCDIR";
    case FUSE_GETLK: return "GETLK";
    case FUSE_SETLK: return "SETLK";
    case FUSE_SETLKW: return "SETLKW";
    case FUSE_ACCESS: return "ACCESS";
    case FUSE_CREATE: return "CREATE";
    case FUSE_INTERRUPT: return "INTERRUPT";
    case FUSE_BMAP: return "BMAP";
    case FUSE_DESTROY: return "DESTROY";
    case FUSE_IOCTL: return "IOCTL";
    case FUSE_POLL: return "POLL";
    case FUSE_BATCH_FORGET: return "BATCH_FORGET";
    case FUSE_FALLOCATE: return "FALLOCATE";
    case FUSE_READDIRPLUS: return "READDIRPLUS";
    case FUSE_RENAME2: return "RENAME2";
    case FUSE_LSEEK: return "LSEEK";
    default: return nullptr;
  }
}

// Counts one raw request as the kernel sent it.
void CountRequest(const void* mem, size_t size) {
  if (mem == nullptr || size < sizeof(fuse_in_header)) return;
  fuse_in_header header;
  std::memcpy(&header, mem, sizeof header);
  const char* name = OpcodeName(header.opcode);
  const std::string kind =
      name != nullptr ? name : "OP" + std::to_string(header.opcode);
  ++g.totals[kind];
  // FORGET, INIT and the like are about no path of the tree.
  switch (header.opcode) {
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
    case FUSE_INIT:
    case FUSE_DESTROY:
    case FUSE_INTERRUPT:
      return;
    default:
      break;
  }
  std::string path = PathOf(header.nodeid);
  if (header.opcode == FUSE_LOOKUP && size > sizeof header) {
    const char* text = static_cast<const char*>(mem) + sizeof header;
    path = Join(path, std::string(text, strnlen(text, size - sizeof header)));
  }
  ++g.by_path[path][kind];
}

// ---------------------------------------------------------------------------
// Answers.

void ReplyEntry(fuse_req_t req, const std::string& path) {
  struct stat st {};
  if (fstatat(g.data_fd, Backing(path), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  fuse_entry_param entry{};
  entry.ino = InodeOf(path);
  st.st_ino = entry.ino;
  entry.attr = st;
  entry.attr_timeout = 0;
  entry.entry_timeout = 0;
  fuse_reply_entry(req, &entry);
}

void ReplyAttr(fuse_req_t req, const std::string& path) {
  struct stat st {};
  if (fstatat(g.data_fd, Backing(path), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  st.st_ino = InodeOf(path);
  fuse_reply_attr(req, &st, 0);
}

void ReplyOpen(fuse_req_t req, const std::string& path, fuse_file_info fi) {
  // Existing files may be written; nothing is created or truncated.
  const int fd = openat(g.data_fd, Backing(path), (fi.flags & O_ACCMODE) | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  fi.fh = static_cast<uint64_t>(fd);
  if (fuse_reply_open(req, &fi) != 0) close(fd);  // the caller is gone
}

// Applies the delay and the rules to a LOOKUP, GETATTR or OPEN. True when
// the request has been answered or parked here; otherwise the caller
// answers it with `answer` at once.
bool Intercept(fuse_req_t req, Kind kind, const char* kind_name,
               const std::string& path, std::function<void()> answer) {
  const bool delayed = kind == Kind::kLookup || kind == Kind::kGetattr || kind == Kind::kOpen;
  if (delayed && g.delay_ms > 0) usleep(static_cast<useconds_t>(g.delay_ms) * 1000u);
  for (const Rule& rule : g.rules) {
    if (rule.kind != kind || rule.path != path) continue;
    if (rule.action == Action::kEio) {
      fuse_reply_err(req, EIO);
      return true;
    }
    const bool hang = rule.action == Action::kHang;
    const double seconds = hang ? g.park_limit : std::min(rule.seconds, g.park_limit);
    const auto due = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds));
    g.parked.push_back(Parked{req, std::string(kind_name) + " " + path, due,
                              hang || rule.seconds > g.park_limit,
                              std::move(answer)});
    return true;
  }
  return false;
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  const std::string path = Join(PathOf(parent), name);
  auto answer = [req, path] { ReplyEntry(req, path); };
  if (!Intercept(req, Kind::kLookup, "LOOKUP", path, answer)) answer();
}

void Getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  const std::string path = PathOf(ino);
  auto answer = [req, path] { ReplyAttr(req, path); };
  if (!Intercept(req, Kind::kGetattr, "GETATTR", path, answer)) answer();
}

void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  const std::string path = PathOf(ino);
  const fuse_file_info copy = *fi;  // *fi is gone once this returns
  auto answer = [req, path, copy] { ReplyOpen(req, path, copy); };
  if (!Intercept(req, Kind::kOpen, "OPEN", path, answer)) answer();
}

void Read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
  const int fd = static_cast<int>(fi->fh);
  auto answer = [req, fd, size, offset] {
    std::vector<char> buffer(size);
    const ssize_t n = pread(fd, buffer.data(), size, offset);
    if (n < 0) {
      fuse_reply_err(req, errno);
      return;
    }
    fuse_reply_buf(req, buffer.data(), static_cast<size_t>(n));
  };
  if (!Intercept(req, Kind::kRead, "READ", PathOf(ino), answer)) answer();
}

void Write(fuse_req_t req, fuse_ino_t ino, const char* data, size_t size, off_t offset,
           fuse_file_info* fi) {
  const int fd = static_cast<int>(fi->fh);
  auto answer = [req, fd, bytes = std::string(data, size), offset] {
    const ssize_t n = pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0) {
      fuse_reply_err(req, errno);
      return;
    }
    fuse_reply_write(req, static_cast<size_t>(n));
  };
  if (!Intercept(req, Kind::kWrite, "WRITE", PathOf(ino), answer)) answer();
}

// Whole-file locks, taken on the backing file.
void Flock(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, int operation) {
  const int fd = static_cast<int>(fi->fh);
  auto answer = [req, fd, operation] {
    fuse_reply_err(req, flock(fd, operation | LOCK_NB) == 0 ? 0 : errno);
  };
  if (!Intercept(req, Kind::kFlock, "FLOCK", PathOf(ino), answer)) answer();
}

void Flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

void Release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  close(static_cast<int>(fi->fh));
  fuse_reply_err(req, 0);
}

void Readlink(fuse_req_t req, fuse_ino_t ino) {
  char target[4096];
  const ssize_t n = readlinkat(g.data_fd, Backing(PathOf(ino)), target, sizeof target - 1);
  if (n < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  target[n] = '\0';
  fuse_reply_readlink(req, target);
}

// The whole directory is read at its open, sorted by name, "." and ".."
// first; READDIR hands it out from an index.
void Opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  const std::string path = PathOf(ino);
  const int fd = openat(g.data_fd, Backing(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    close(fd);
    fuse_reply_err(req, error);
    return;
  }
  auto listing = std::make_unique<Listing>();
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  struct stat self {};
  self.st_mode = S_IFDIR;
  self.st_ino = ino;
  listing->entries.emplace_back(".", self);
  listing->entries.emplace_back("..", self);
  for (const std::string& name : names) {
    struct stat st {};
    if (fstatat(g.data_fd, Join(path, name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    struct stat entry_stat {};
    entry_stat.st_mode = st.st_mode & S_IFMT;
    entry_stat.st_ino = InodeOf(Join(path, name));
    listing->entries.emplace_back(name, entry_stat);
  }
  fi->fh = reinterpret_cast<uint64_t>(listing.get());
  if (fuse_reply_open(req, fi) == 0) listing.release();
}

void Readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
  const auto* listing = reinterpret_cast<const Listing*>(fi->fh);
  std::vector<char> buffer(size);
  size_t used = 0;
  for (size_t i = static_cast<size_t>(offset); i < listing->entries.size(); ++i) {
    const auto& [name, st] = listing->entries[i];
    const size_t need = fuse_add_direntry(req, buffer.data() + used, size - used,
                                          name.c_str(), &st, static_cast<off_t>(i + 1));
    if (need > size - used) break;
    used += need;
  }
  fuse_reply_buf(req, buffer.data(), used);
}

void Releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  delete reinterpret_cast<Listing*>(fi->fh);
  fuse_reply_err(req, 0);
}

void Statfs(fuse_req_t req, fuse_ino_t) {
  struct statvfs st {};
  if (fstatvfs(g.data_fd, &st) != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  fuse_reply_statfs(req, &st);
}

void Init(void*, fuse_conn_info* conn) {
  // Requests are read into memory, where they are counted.
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_MOVE);
  // flock(2) on a file here reaches the file system (Flock).
  if ((conn->capable & FUSE_CAP_FLOCK_LOCKS) != 0) conn->want |= FUSE_CAP_FLOCK_LOCKS;
}

// ---------------------------------------------------------------------------
// Parked requests.

enum class Settlement { kAnswer, kAbort, kDue };

// Answers the parked requests for which `pick` holds: with their own answer,
// or with EIO.
void Settle(const std::function<bool(const Parked&)>& pick, Settlement how) {
  std::vector<Parked> settle;
  auto keep = std::stable_partition(g.parked.begin(), g.parked.end(),
                                    [&](const Parked& p) { return !pick(p); });
  std::move(keep, g.parked.end(), std::back_inserter(settle));
  g.parked.erase(keep, g.parked.end());
  for (Parked& p : settle) {
    if (how == Settlement::kAbort) {
      fuse_reply_err(p.req, EIO);
      continue;
    }
    if (how == Settlement::kDue && p.expires) ++g.expired;
    p.answer();
  }
}

void AnswerDue() {
  const auto now = Clock::now();
  Settle([now](const Parked& p) { return p.due <= now; }, Settlement::kDue);
}

int MillisecondsToNextDue() {
  if (g.parked.empty()) return -1;
  auto next = g.parked.front().due;
  for (const Parked& p : g.parked) next = std::min(next, p.due);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      next - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left + 1, 0, 60000));
}

// ---------------------------------------------------------------------------
// Control.

std::string Command(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty()) return "error: empty command\n";
  const std::string& verb = words[0];
  std::ostringstream out;
  if (verb == "counts" && words.size() <= 2) {
    std::map<std::string, uint64_t> sum;
    if (words.size() == 1) {
      sum = g.totals;
    } else {
      const std::string prefix = words[1] == "/" ? "" : words[1];
      for (const auto& [path, kinds] : g.by_path) {
        const bool under = prefix.empty() || path == prefix ||
                           path.compare(0, prefix.size() + 1, prefix + "/") == 0;
        if (!under) continue;
        for (const auto& [kind, n] : kinds) sum[kind] += n;
      }
    }
    for (const auto& [kind, n] : sum) {
      if (n > 0) out << kind << ' ' << n << '\n';
    }
    out << "expired " << g.expired << '\n';
  } else if (verb == "reset" && words.size() == 1) {
    g.totals.clear();
    g.by_path.clear();
    g.expired = 0;
  } else if (verb == "parked" && words.size() == 1) {
    for (const Parked& p : g.parked) out << p.what << '\n';
  } else if ((verb == "release" || verb == "abort") && words.size() == 1) {
    Settle([](const Parked&) { return true; },
           verb == "abort" ? Settlement::kAbort : Settlement::kAnswer);
  } else if ((verb == "hang" || verb == "stall" || verb == "eio") && words.size() == 2) {
    std::string why;
    const std::optional<Rule> rule = ParseRule(verb, words[1], why);
    if (!rule) return "error: " + why + "\n";
    g.rules.push_back(*rule);
  } else if (verb == "clear" && words.size() == 1) {
    g.rules.clear();
  } else if (verb == "delay" && words.size() == 2) {
    char* end = nullptr;
    const long ms = std::strtol(words[1].c_str(), &end, 10);
    if (*end != '\0' || ms < 0 || ms > 60000) return "error: delay in ms, 0 to 60000\n";
    g.delay_ms = static_cast<int>(ms);
  } else if (verb == "quit" && words.size() == 1) {
    g.quit = true;
  } else {
    return "error: unknown command: " + line + "\n";
  }
  out << "ok\n";
  return out.str();
}

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Reads one line from a connection, waiting at most a second in all.
std::string ReadLine(int fd) {
  std::string line;
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  char c;
  while (line.size() < 4096) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  return line;
}

void ServeControl(int listen_fd) {
  const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  WriteAll(fd, Command(ReadLine(fd)));
  close(fd);
}

int Listen(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "dw_slowfs: control socket path too long: %s\n", path.c_str());
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  unlink(path.c_str());
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 8) != 0) {
    std::fprintf(stderr, "dw_slowfs: control socket %s: %s\n", path.c_str(), std::strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// "dw_slowfs ctl SOCKET COMMAND...".
int Control(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: dw_slowfs ctl SOCKET COMMAND [ARGUMENT...]\n");
    return 2;
  }
  std::string line;
  for (int i = 3; i < argc; ++i) line += std::string(i > 3 ? " " : "") + argv[i];
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", argv[2]);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "dw_slowfs: %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  WriteAll(fd, line + "\n");
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  const size_t last = answer.rfind('\n', answer.size() >= 2 ? answer.size() - 2 : 0);
  const std::string status = last == std::string::npos ? answer : answer.substr(last + 1);
  std::fwrite(answer.data(), 1, answer.size() - status.size(), stdout);
  if (status != "ok\n") {
    std::fprintf(stderr, "dw_slowfs: %s", status.empty() ? "no answer\n" : status.c_str());
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Main.

int Usage() {
  std::fprintf(stderr,
               "usage: dw_slowfs --data DIR --mount DIR --control SOCKET [--delay-ms D]\n"
               "                 [--park-limit SECONDS] [--fsname SOURCE] [--hang KIND:PATH]...\n"
               "                 [--stall KIND:PATH:SECONDS]... [--eio KIND:PATH]...\n"
               "       dw_slowfs ctl SOCKET COMMAND [ARGUMENT...]\n");
  return 2;
}

int Serve(int argc, char** argv) {
  std::string data;
  std::string mount;
  std::string fsname = "dw_slowfs";
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (option == "--data") {
      data = value;
    } else if (option == "--mount") {
      mount = value;
    } else if (option == "--control") {
      g.control_path = value;
    } else if (option == "--delay-ms") {
      g.delay_ms = std::atoi(value.c_str());
    } else if (option == "--fsname") {
      fsname = value;
    } else if (option == "--park-limit") {
      g.park_limit = std::strtod(value.c_str(), nullptr);
    } else if (option.rfind("--", 0) == 0) {
      std::string why;
      const std::optional<Rule> rule = ParseRule(option.substr(2), value, why);
      if (!rule) {
        std::fprintf(stderr, "dw_slowfs: %s\n", why.c_str());
        return Usage();
      }
      g.rules.push_back(*rule);
    } else {
      return Usage();
    }
  }
  if (data.empty() || mount.empty() || g.control_path.empty()) return Usage();

  g.data_fd = open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g.data_fd < 0) {
    std::fprintf(stderr, "dw_slowfs: %s: %s\n", data.c_str(), std::strerror(errno));
    return 1;
  }
  // Signals arrive through a descriptor, between requests.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const int signal_fd = signalfd(-1, &stop, SFD_CLOEXEC);

  fuse_lowlevel_ops ops{};
  ops.init = Init;
  ops.lookup = Lookup;
  ops.getattr = Getattr;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.flock = Flock;
  ops.flush = Flush;
  ops.release = Release;
  ops.readlink = Readlink;
  ops.opendir = Opendir;
  ops.readdir = Readdir;
  ops.releasedir = Releasedir;
  ops.statfs = Statfs;
  char program[] = "dw_slowfs";
  char o[] = "-o";
  std::string options = "fsname=" + fsname + ",subtype=dw_slowfs";
  char* fuse_argv[] = {program, o, options.data(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
  fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, nullptr);
  fuse_opt_free_args(&args);
  if (se == nullptr) {
    std::fprintf(stderr, "dw_slowfs: cannot start a FUSE session\n");
    return 1;
  }
  if (fuse_session_mount(se, mount.c_str()) != 0) {
    std::fprintf(stderr, "dw_slowfs: cannot mount FUSE at %s\n", mount.c_str());
    fuse_session_destroy(se);
    return 1;
  }
  const int listen_fd = Listen(g.control_path);
  if (listen_fd < 0 || chdir("/") != 0) {
    fuse_session_unmount(se);
    fuse_session_destroy(se);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  fuse_buf buffer{};
  while (!g.quit && fuse_session_exited(se) == 0) {
    pollfd fds[3] = {{fuse_session_fd(se), POLLIN, 0},
                     {listen_fd, POLLIN, 0},
                     {signal_fd, POLLIN, 0}};
    const int ready = poll(fds, 3, MillisecondsToNextDue());
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) {
      const int n = fuse_session_receive_buf(se, &buffer);
      if (n == -EINTR || n == -EAGAIN) continue;
      if (n <= 0) break;  // unmounted from outside
      CountRequest(buffer.mem, static_cast<size_t>(n));
      fuse_session_process_buf(se, &buffer);
    }
    if (fds[1].revents != 0) ServeControl(listen_fd);
    if (fds[2].revents != 0) break;
    AnswerDue();
  }
  Settle([](const Parked&) { return true; }, Settlement::kAbort);
  std::free(buffer.mem);
  close(listen_fd);
  unlink(g.control_path.c_str());
  fuse_session_unmount(se);
  fuse_session_destroy(se);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "ctl") == 0) return Control(argc, argv);
  return Serve(argc, argv);
}
