// The platform daemons whose sockets the phone's programs connect to: the
// modem control daemon "modemd", the connectivity daemon "wcnd" and the CP
// time source "cp_time_sync_server", on their abstract names with
// DEVICE_SOCKET_PREFIX. Each takes any number of clients, records what they
// send in sim/rx/NAME and logs connections in sim/log.
#pragma once

#include <string>
#include <vector>

#include "platform/sim/phone_sim.h"

namespace phone_sim {

class SocketPeer {
 public:
  SocketPeer(Simulator& sim, const std::string& name);
  ~SocketPeer();
  SocketPeer(const SocketPeer&) = delete;
  SocketPeer& operator=(const SocketPeer&) = delete;

  const std::string& name() const { return name_; }
  // Listens; false with a line in sim/log.
  bool start();
  // Drops every client and stops listening.
  void stop();
  // Drops every client and goes on listening.
  void drop();
  bool listening() const { return listen_ >= 0; }
  size_t clients() const { return clients_.size(); }
  // Writes data whole to every client; refused without a client.
  void send(const std::string& data, Done done);

 private:
  void accept_client();
  void on_client(int fd, short revents);
  void close_client(int fd, const char* why);

  Simulator& sim_;
  std::string name_;
  int listen_ = -1;
  std::vector<int> clients_;
};

// The three peers, listening from the start, and their commands:
//   modemd TEXT, wcnd TEXT              TEXT (C escapes decoded) to every client
//   timesync SYS_CNT [UPTIME]           the 8-byte record, little-endian, to every
//                                       client of cp_time_sync_server (UPTIME: the
//                                       host's uptime in seconds)
//   timesync_bytes FROM TO SYS_CNT [UPTIME]
//                                       bytes FROM to TO (not included) of that
//                                       record: a record sent in pieces
//   drop NAME                           closes every client of the peer NAME
//   stop NAME, start NAME               the peer stops and starts listening
void add_platform_peers(Simulator& sim);

}  // namespace phone_sim
