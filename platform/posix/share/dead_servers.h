// The servers counted dead: each one that a call waited for in vain, with
// the socket of the helper left waiting in that call. A server stays dead
// while its helper's call has not returned; once it has (the socket reads,
// or hangs up), the server is used again and its helper ends by itself when
// it finds the socket closed. So a dead server costs one wait and leaves
// one process behind, however many of its mounts the run reaches.
#ifndef DATWATCH_PLATFORM_POSIX_SHARE_DEAD_SERVERS_H_
#define DATWATCH_PLATFORM_POSIX_SHARE_DEAD_SERVERS_H_

#include <set>
#include <string>
#include <vector>

#include "platform/posix/files/posix_files.h"

namespace datwatch {

class DeadServers {
 public:
  explicit DeadServers(const PosixSystemCalls& sys) : sys_(sys) {}
  ~DeadServers();
  DeadServers(const DeadServers&) = delete;
  DeadServers& operator=(const DeadServers&) = delete;

  // `server` did not answer; `socket` (now this table's) is its helper's.
  // A server already dead keeps its first helper: the socket is closed.
  void Bury(const std::string& server, int socket);
  // Forgets the servers whose helpers' calls have returned; gives those
  // still dead.
  std::set<std::string> Dead();

 private:
  struct Entry {
    std::string server;
    int socket;
  };
  const PosixSystemCalls& sys_;
  std::vector<Entry> dead_;
};

}  // namespace datwatch

#endif  // DATWATCH_PLATFORM_POSIX_SHARE_DEAD_SERVERS_H_
