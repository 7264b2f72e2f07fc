/*
 * Plays local stream servers inside the simulator: a peer listens on an abstract socket name, and
 * the simulator's loop calls it back when a client connects or sends. What a client writes goes to
 * the peer's record; what a test command asks for goes out through send to the connected clients.
 * Descriptors are unwatched before they are closed, since the loop's callbacks hold the peer's
 * address. The commands share one map of peers, so they act on the same objects.
 */
#include "platform/sim/sim_peers.h"

#include <cutils/sockets.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>

#include "platform/command_line.h"

namespace phone_sim {

SocketPeer::SocketPeer(Simulator& sim, const std::string& name) : sim_(sim), name_(name) {
  // The record exists from the start, empty until a client writes.
  sim_.record(name_, nullptr, 0);
}

SocketPeer::~SocketPeer() {
  // Quietly: the simulator's log may be closed by now.
  for (int fd : clients_) {
    // Unwatched first: once closed, the number can be given to another descriptor while the loop
    // still calls back into this peer.
    sim_.loop().unwatch(fd);
    ::close(fd);
  }
  if (listen_ >= 0) {
    sim_.loop().unwatch(listen_);
    ::close(listen_);
  }
}

bool SocketPeer::start() {
  if (listen_ >= 0) return true;
  int fd = socket_local_server(name_.c_str(), ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM | SOCK_NONBLOCK);
  if (fd < 0) {
    sim_.log("peer %s: cannot listen: %s", name_.c_str(), strerror(errno));
    return false;
  }
  listen_ = fd;
  sim_.loop().watch(listen_, POLLIN, [this](short) { accept_client(); });
  sim_.log("peer %s listening", name_.c_str());
  return true;
}

void SocketPeer::stop() {
  drop();
  if (listen_ < 0) return;
  sim_.loop().unwatch(listen_);
  ::close(listen_);
  listen_ = -1;
  sim_.log("peer %s stopped", name_.c_str());
}

void SocketPeer::drop() {
  while (!clients_.empty()) close_client(clients_.front(), "dropped");
}

void SocketPeer::accept_client() {
  // An accepted socket does not inherit the listener's non-blocking mode, so it is asked for here;
  // without it a read could hold up the loop.
  int fd = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  clients_.push_back(fd);
  sim_.loop().watch(fd, POLLIN, [this, fd](short revents) { on_client(fd, revents); });
  sim_.log("peer %s: client %d connected (%zu clients)", name_.c_str(), fd, clients_.size());
}

// Takes at most 4096 bytes a call. The read comes before any look at revents, so bytes sent just
// before a hang-up are still recorded; the client is closed on a later call, when read returns 0.
void SocketPeer::on_client(int fd, short revents) {
  uint8_t buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    sim_.record(name_, buf, static_cast<size_t>(n));
    sim_.log("rx %s %zd bytes", name_.c_str(), n);
    return;
  }
  // No data yet or an interrupted read keeps the client, unless an error or hang-up was reported;
  // end of file (n is 0) goes on to the close.
  if (n < 0 && (errno == EAGAIN || errno == EINTR) && !(revents & (POLLERR | POLLHUP))) return;
  close_client(fd, "left");
}

// fd is taken by value because drop passes clients_.front(), an element that the erase below
// removes.
void SocketPeer::close_client(int fd, const char* why) {
  sim_.loop().unwatch(fd);
  ::close(fd);
  clients_.erase(std::remove(clients_.begin(), clients_.end(), fd), clients_.end());
  sim_.log("peer %s: client %d %s (%zu clients)", name_.c_str(), fd, why, clients_.size());
}

// done is called exactly once, before send returns: with a refusal when nobody is connected,
// otherwise after the writes.
void SocketPeer::send(const std::string& data, Done done) {
  if (clients_.empty()) return done(false, "no client of " + name_);
  // Small writes into an empty socket buffer: they go whole or the client is gone.
  std::vector<int> gone;
  for (int fd : clients_) {
    // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
    // SIGPIPE. A short write counts as a failure too. Closing waits until after the loop because
    // close_client erases from clients_.
    if (::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(data.size())) {
      gone.push_back(fd);
    }
  }
  for (int fd : gone) close_client(fd, "failed");
  sim_.log("tx %s %zu bytes to %zu clients", name_.c_str(), data.size(), clients_.size());
  done(true, "");
}

namespace {

constexpr char kTimesyncUsage[] = "usage: timesync SYS_CNT [UPTIME]";
constexpr char kPieceUsage[] = "usage: timesync_bytes FROM TO SYS_CNT [UPTIME] (0 <= FROM < TO <= 8)";

// The CP time record of the words SYS_CNT [UPTIME] from first on (the
// caller counted them): two 32-bit fields. False with *why set, naming the
// command cmd.
bool time_record(const std::string& cmd, const std::vector<std::string>& w, size_t first, std::string& out,
                 std::string* why) {
  uint32_t cnt = 0, uptime = 0;
  if (!platform::parse_number<uint32_t>(cmd + " SYS_CNT", w[first], 0, UINT32_MAX, &cnt, why)) return false;
  if (w.size() > first + 1) {
    if (!platform::parse_number<uint32_t>(cmd + " UPTIME", w[first + 1], 0, UINT32_MAX, &uptime, why)) return false;
  } else {
    struct sysinfo info;
    if (sysinfo(&info) != 0) {
      *why = std::string("no uptime: ") + strerror(errno);
      return false;
    }
    uptime = static_cast<uint32_t>(info.uptime);
  }
  out.clear();
  // Low byte first whatever the host's byte order: a count of 0x12345678 with uptime 100 gives 78
  // 56 34 12 64 00 00 00.
  for (uint32_t v : {cnt, uptime}) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  return true;
}

// Bytes FROM to TO of the record: within its 8 bytes, at least one.
bool record_piece(const std::vector<std::string>& w, uint32_t* from, uint32_t* to, std::string* why) {
  if (!platform::parse_number<uint32_t>("timesync_bytes FROM", w[0], 0, 7, from, why) ||
      !platform::parse_number<uint32_t>("timesync_bytes TO", w[1], 1, 8, to, why)) {
    return false;
  }
  // The two ranges alone would let FROM 5 TO 3 through, and the caller's unsigned TO - FROM relies
  // on this order.
  if (*from >= *to) *why = kPieceUsage;
  return *from < *to;
}

}  // namespace

void add_platform_peers(Simulator& sim) {
  // Peers live as long as the simulator's commands.
  auto peers = std::make_shared<std::map<std::string, std::unique_ptr<SocketPeer>>>();
  for (const char* name : {"modemd", "wcnd", "cp_time_sync_server"}) {
    auto& p = (*peers)[name];
    p.reset(new SocketPeer(sim, name));
    // A failed start is logged and the peer stays in the map, so the start command can try again.
    p->start();
  }
  // Commands that copy this lambda keep the map alive. An unknown name gives null; the commands
  // with a fixed name rely on the loop above having made their peer.
  auto peer = [peers](const std::string& name) -> SocketPeer* {
    auto it = peers->find(name);
    return it == peers->end() ? nullptr : it->second.get();
  };

  for (const char* name : {"modemd", "wcnd"}) {
    sim.add_command(name, [peer, name](const std::string& args, Done done) {
      std::string text;
      if (args.empty() || !decode_escapes(args, text)) return done(false, std::string("usage: ") + name + " TEXT");
      peer(name)->send(text, std::move(done));
    });
  }
  sim.add_command("timesync", [peer](const std::string& args, Done done) {
    const std::vector<std::string> w = split_words(args);
    if (w.empty() || w.size() > 2) return done(false, kTimesyncUsage);
    std::string rec, why;
    if (!time_record("timesync", w, 0, rec, &why)) return done(false, why);
    peer("cp_time_sync_server")->send(rec, std::move(done));
  });
  sim.add_command("timesync_bytes", [peer](const std::string& args, Done done) {
    const std::vector<std::string> w = split_words(args);
    if (w.size() < 3 || w.size() > 4) return done(false, kPieceUsage);
    uint32_t from = 0, to = 0;
    std::string rec, why;
    if (!record_piece(w, &from, &to, &why) || !time_record("timesync_bytes", w, 2, rec, &why)) {
      return done(false, why);
    }
    // FROM 4 TO 8 sends the four uptime bytes. Without UPTIME the host's uptime is read anew for
    // each command, so pieces meant to form one record should name it.
    peer("cp_time_sync_server")->send(rec.substr(from, to - from), std::move(done));
  });
  auto each = [peer](const char* usage, void (SocketPeer::*action)()) {
    return [peer, usage, action](const std::string& args, Done done) {
      std::vector<std::string> w = split_words(args);
      SocketPeer* p = w.size() == 1 ? peer(w[0]) : nullptr;
      if (!p) return done(false, usage);
      (p->*action)();
      done(true, "");
    };
  };
  sim.add_command("drop", each("usage: drop modemd|wcnd|cp_time_sync_server", &SocketPeer::drop));
  sim.add_command("stop", each("usage: stop modemd|wcnd|cp_time_sync_server", &SocketPeer::stop));
  sim.add_command("start", [peer](const std::string& args, Done done) {
    std::vector<std::string> w = split_words(args);
    SocketPeer* p = w.size() == 1 ? peer(w[0]) : nullptr;
    if (!p) return done(false, "usage: start modemd|wcnd|cp_time_sync_server");
    if (!p->start()) return done(false, "cannot listen on " + w[0]);
    done(true, "");
  });
}

}  // namespace phone_sim
