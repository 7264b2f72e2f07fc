/*
 * Listens on an abstract local socket, admits peers by their user id, and gives each accepted
 * connection its own ClientHandler on the shared poll loop. The poll loop calls process() when a
 * connection waits, and process_client_disconn() later takes the client out and frees it. Both
 * adjust whether the listening socket is polled, so the size of clients_ decides whether new
 * connections are taken. init() must succeed before process() has a descriptor to accept on.
 */
#include "modem_log/src/control/client_manager.h"

#include <cutils/sockets.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "modem_log/src/control/client_handler.h"
#include "modem_log/src/runtime/dm_log.h"
#include "modem_log/src/runtime/multiplexer.h"
#include "platform/peer_check.h"
#include "modem_log/src/runtime/utils.h"

ClientManager::ClientManager(LogController* ctrl, Multiplexer* multiplexer, unsigned max_clients)
    : FdHandler(-1, multiplexer), ctrl_(ctrl), max_clients_(max_clients) {}

ClientManager::~ClientManager() {
  // The list is emptied before the first delete, so a call to process_client_disconn() made while
  // the handlers go finds nothing and deletes nothing twice.
  std::list<ClientHandler*> clients;
  clients.swap(clients_);
  for (ClientHandler* c : clients) delete c;
}

int ClientManager::init(const char* name) {
  int fd = socket_local_server(name, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  if (fd < 0) {
    ALOGE("%s: can not create server socket [%d(%s)]\n", "init", errno, strerror(errno));
    return -1;
  }
  // Non-blocking, so that accept4() cannot stall the whole loop when a waiting connection has
  // vanished before it is taken.
  if (set_nonblock(fd) != 0) {
    ALOGE("%s: set server socket non-block error [%d(%s)]\n", "init", errno, strerror(errno));
    ::close(fd);
    return -1;
  }
  fd_ = fd;
  multiplexer_->register_fd(this, POLLIN);
  return 0;
}

void ClientManager::process(int) {
  int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  // Any local process can connect; only the allowed users may drive the
  // daemon.
  ucred cred{};
  platform::PeerCheck check = platform::check_peer(fd, kAllowedUidsProp, &cred);
  if (check == platform::PeerCheck::kNoCredentials) {
    ALOGE("%s: cannot get the peer's credentials, connection refused [%d(%s)]\n", "process", errno, strerror(errno));
    ::close(fd);
    return;
  }
  if (check == platform::PeerCheck::kRefused) {
    ALOGE("%s: connection of uid %u (pid %d) refused\n", "process", static_cast<unsigned>(cred.uid),
          static_cast<int>(cred.pid));
    ::close(fd);
    return;
  }
  if (set_nonblock(fd) != 0) {
    ALOGE("%s: set accepted socket to O_NONBLOCK error [%d(%s)]\n", "process", errno, strerror(errno));
  }
  auto* client = new ClientHandler(fd, ctrl_, multiplexer_, this);
  clients_.push_back(client);
  multiplexer_->register_fd(client, POLLIN);
  ALOGE("%s: new client accepted,client size =%d\n", "process", static_cast<int>(clients_.size()));
  // Further connections wait in the kernel's backlog.
  if (max_clients_ && clients_.size() >= max_clients_) del_events(POLLIN);
}

// The client is freed here, so a handler that reports its own end must not touch its members after
// this call. An unknown pointer is ignored.
void ClientManager::process_client_disconn(ClientHandler* client) {
  auto it = std::find(clients_.begin(), clients_.end(), client);
  if (it == clients_.end()) return;
  clients_.erase(it);
  delete client;
  ALOGE("%s: client disconnected, remaining %u clients\n", "process_client_disconn",
        static_cast<unsigned>(clients_.size()));
  // With a limit of 10, the tenth client turns polling off and the drop to nine turns it on again.
  if (max_clients_ && clients_.size() < max_clients_) add_events(POLLIN);
}
