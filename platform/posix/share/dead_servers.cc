/*
 * Pairs each server that gave no answer with one socket, owned here from Bury() until Dead() polls
 * it ready or the destructor closes it.
 */
#include "platform/posix/share/dead_servers.h"

#include <poll.h>

#include <algorithm>

namespace datwatch {

DeadServers::~DeadServers() {
  for (const Entry& entry : dead_) sys_.close(entry.socket);
}

void DeadServers::Bury(const std::string& server, int socket) {
  const bool known = std::any_of(dead_.begin(), dead_.end(),
                                 [&](const Entry& entry) { return entry.server == server; });
  // An empty name is never listed, yet its socket must still be closed here.
  if (known || server.empty()) {
    sys_.close(socket);
    return;
  }
  dead_.push_back(Entry{server, socket});
}

std::set<std::string> DeadServers::Dead() {
  std::set<std::string> dead;
  for (auto it = dead_.begin(); it != dead_.end();) {
    pollfd socket{it->socket, POLLIN, 0};
    // The zero timeout keeps this from blocking; a failed poll (-1) also drops the server.
    if (sys_.poll(&socket, 1, 0) != 0) {
      // Its call has returned (or the helper ended).
      sys_.close(it->socket);
      it = dead_.erase(it);
    } else {
      dead.insert(it->server);
      ++it;
    }
  }
  return dead;
}

}  // namespace datwatch
