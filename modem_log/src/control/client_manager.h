// The server of the control socket "dravmodem": accepts up to a maximum of
// clients, each served by its own ClientHandler, and only from peers whose
// user id is allowed.
#pragma once

#include <sys/types.h>

#include <list>
#include <vector>

#include "modem_log/src/runtime/fd_handler.h"

class ClientHandler;
class LogController;

class ClientManager : public FdHandler {
 public:
  // Who may use the socket: the uids listed (comma-separated) in this
  // property, else root, the system user and the daemon's own uid.
  static constexpr const char kAllowedUidsProp[] = "ro.vendor.dravmodem.allowed_uids";

  // max_clients 0 means no limit.
  ClientManager(LogController* ctrl, Multiplexer* multiplexer, unsigned max_clients);
  ~ClientManager() override;

  // Serves the abstract socket of that name: 0, or -1.
  int init(const char* name);
  // Accepts one connection.
  void process(int events) override;
  // Removes and deletes a client.
  void process_client_disconn(ClientHandler* client);

  const std::list<ClientHandler*>& clients() const { return clients_; }

 private:
  LogController* ctrl_;
  unsigned max_clients_;
  std::list<ClientHandler*> clients_;  // accept order
};
