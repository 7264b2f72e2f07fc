#include <tee/ipc.h>

#include <cutils/sockets.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <tee/console.h>
#include <tee/err.h>
#include <tee/reset.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/peer_check.h"

namespace teeos {

namespace {

// Handles the application may hold at once (the port included). A TEE also
// bounds them; a client beyond the bound is refused, not queued.
constexpr size_t kMaxHandles = 64;
// The longest port name: what fits an abstract socket address with a prefix.
constexpr size_t kMaxPortName = 64;
// On the phone only the fingerprint service's process reaches the TEE; here
// any local user could connect, so peers are admitted by user id.
constexpr char kAllowedUidsProperty[] = "ro.vendor.fingerprint_ta.allowed_uids";

int errno_code(int e) {
  switch (e) {
    case EAGAIN:
      return ERR_NOT_ENOUGH_BUFFER;
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
      return ERR_CHANNEL_CLOSED;
    case ENOMEM:
    case ENOBUFS:
      return ERR_NO_MEMORY;
    case EMFILE:
    case ENFILE:
      return ERR_NO_RESOURCES;
    default:
      return ERR_IO;
  }
}

class SocketIpc : public IpcBackend {
 public:
  ~SocketIpc() override { close_all(); }

  handle_t port_create(const char* name, uint32_t num_recv_bufs, size_t recv_buf_size, uint32_t flags) override {
    (void)flags;  // every host client is a normal-world client
    if (!name || !*name || strlen(name) > kMaxPortName || num_recv_bufs == 0 || recv_buf_size == 0) {
      return ERR_INVALID_ARGS;
    }
    int fd = socket_local_server(name, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_SEQPACKET | SOCK_NONBLOCK);
    if (fd < 0) return errno == EADDRINUSE ? ERR_ALREADY_EXISTS : errno_code(errno);
    Entry e;
    e.fd = fd;
    e.is_port = true;
    e.buf_size = recv_buf_size;
    e.name = name;
    handle_t h = add(std::move(e));
    if (h < 0) ::close(fd);
    return h;
  }

  int wait_any(uevent* ev, uint32_t timeout_ms) override {
    if (!ev) return ERR_INVALID_ARGS;
    for (;;) {
      std::vector<pollfd> fds;
      std::vector<handle_t> owners;
      for (size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].fd < 0) continue;
        fds.push_back({entries_[i].fd, POLLIN | POLLRDHUP, 0});
        owners.push_back(static_cast<handle_t>(i));
      }
      if (fds.empty()) return ERR_NOT_FOUND;
      int timeout = timeout_ms == INFINITE_TIME ? -1 : static_cast<int>(timeout_ms > INT32_MAX ? INT32_MAX : timeout_ms);
      int n = poll(fds.data(), fds.size(), timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return ERR_GENERIC;
      }
      if (n == 0) return ERR_TIMED_OUT;
      // Start after the handle reported last, so that a busy client cannot
      // starve the others.
      for (size_t k = 0; k < fds.size(); ++k) {
        size_t i = (next_ + k) % fds.size();
        if (!fds[i].revents) continue;
        Entry& e = entries_[static_cast<size_t>(owners[i])];
        uint32_t bits = events_of(e, fds[i].revents);
        if ((bits & IPC_EVENT_READY) && !admit(e)) bits &= ~IPC_EVENT_READY;
        if (!bits) continue;
        next_ = i + 1;
        ev->handle = owners[i];
        ev->event = bits;
        ev->cookie = nullptr;
        return NO_ERROR;
      }
      if (timeout == 0) return ERR_TIMED_OUT;
    }
  }

  handle_t accept(handle_t port, uuid* peer) override {
    Entry* p = entry(port);
    if (!p || !p->is_port) return ERR_BAD_HANDLE;
    int fd = p->pending_fd;
    p->pending_fd = -1;
    if (fd < 0) {
      fd = accept4(p->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return errno == EAGAIN ? ERR_NO_MSG : errno_code(errno);
      if (!peer_allowed(fd, *p)) return ERR_NO_MSG;
    }
    Entry e;
    e.fd = fd;
    e.buf_size = p->buf_size;
    e.buf.assign(p->buf_size, 0);
    handle_t h = add(std::move(e));
    if (h < 0) {
      ::close(fd);
      return h;
    }
    if (peer) memset(peer, 0, sizeof(*peer));  // a normal-world client has no UUID
    return h;
  }

  int get_msg(handle_t channel, ipc_msg_info* info) override {
    Entry* c = entry(channel);
    if (!c || c->is_port) return ERR_BAD_HANDLE;
    if (!info) return ERR_INVALID_ARGS;
    // One receive buffer: the next message waits until this one is retired.
    if (c->msg_got) return ERR_NO_MSG;
    char probe;
    ssize_t n = recv(c->fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) return errno == EAGAIN ? ERR_NO_MSG : errno_code(errno);
    if (n == 0 && peer_gone(c->fd)) return ERR_NO_MSG;
    c->msg_got = true;
    c->msg_id = c->next_id++;
    c->msg_len = static_cast<size_t>(n);
    info->id = c->msg_id;
    info->len = c->msg_len;
    info->num_handles = 0;
    return NO_ERROR;
  }

  int read_msg(handle_t channel, uint32_t msg_id, uint32_t offset, ipc_msg* msg) override {
    Entry* c = entry(channel);
    if (!c || c->is_port) return ERR_BAD_HANDLE;
    if (!msg || !c->msg_got || msg_id != c->msg_id) return ERR_INVALID_ARGS;
    if (msg->num_iov && !msg->iov) return ERR_INVALID_ARGS;
    // A TEE port cannot take a message longer than its buffer.
    if (c->msg_len > c->buf_size) return ERR_TOO_BIG;
    if (offset > c->msg_len) return ERR_INVALID_ARGS;
    ssize_t n = recv(c->fd, c->buf.data(), c->buf.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) return errno_code(errno);
    if (static_cast<size_t>(n) != c->msg_len) return ERR_IO;
    size_t pos = offset;
    size_t copied = 0;
    for (uint32_t i = 0; i < msg->num_iov && pos < c->msg_len; ++i) {
      size_t take = msg->iov[i].len;
      if (take > c->msg_len - pos) take = c->msg_len - pos;
      if (take && !msg->iov[i].base) return ERR_INVALID_ARGS;
      if (take) memcpy(msg->iov[i].base, c->buf.data() + pos, take);
      pos += take;
      copied += take;
    }
    return static_cast<int>(copied);
  }

  int send_msg(handle_t channel, ipc_msg* msg) override {
    Entry* c = entry(channel);
    if (!c || c->is_port) return ERR_BAD_HANDLE;
    if (!msg || (msg->num_iov && !msg->iov) || msg->num_iov > 16) return ERR_INVALID_ARGS;
    ::iovec iov[16];
    for (uint32_t i = 0; i < msg->num_iov; ++i) {
      iov[i].iov_base = msg->iov[i].base;
      iov[i].iov_len = msg->iov[i].len;
    }
    msghdr h{};
    h.msg_iov = iov;
    h.msg_iovlen = msg->num_iov;
    ssize_t n;
    do {
      n = sendmsg(c->fd, &h, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno_code(errno);
    return static_cast<int>(n);
  }

  int put_msg(handle_t channel, uint32_t msg_id) override {
    Entry* c = entry(channel);
    if (!c || c->is_port) return ERR_BAD_HANDLE;
    if (!c->msg_got || msg_id != c->msg_id) return ERR_INVALID_ARGS;
    char drop;
    ssize_t n = recv(c->fd, &drop, 1, MSG_DONTWAIT | MSG_TRUNC);
    c->msg_got = false;
    if (n < 0) return errno_code(errno);
    return NO_ERROR;
  }

  int close(handle_t handle) override {
    Entry* e = entry(handle);
    if (!e) return ERR_BAD_HANDLE;
    ::close(e->fd);
    if (e->pending_fd >= 0) ::close(e->pending_fd);
    *e = Entry();
    return NO_ERROR;
  }

  void close_all() {
    for (Entry& e : entries_) {
      if (e.fd >= 0) ::close(e.fd);
      if (e.pending_fd >= 0) ::close(e.pending_fd);
      e = Entry();
    }
    entries_.clear();
    next_ = 0;
  }

 private:
  struct Entry {
    int fd = -1;
    bool is_port = false;
    size_t buf_size = 0;
    std::vector<uint8_t> buf;
    bool msg_got = false;
    uint32_t msg_id = 0;
    uint32_t next_id = 1;
    size_t msg_len = 0;
    // A port's name, and the connection it has admitted but not yet handed
    // out by accept.
    std::string name;
    int pending_fd = -1;
  };

  // Closes a connection whose peer may not use the port, with a console
  // line; true for an allowed peer.
  static bool peer_allowed(int fd, const Entry& port) {
    ucred cred{};
    platform::PeerCheck check = platform::check_peer(fd, kAllowedUidsProperty, &cred);
    if (check == platform::PeerCheck::kAllowed) return true;
    if (check == platform::PeerCheck::kRefused) {
      console_printf("ipc: connection of uid %u (pid %d) to port %s refused\n", static_cast<unsigned>(cred.uid),
                     static_cast<int>(cred.pid), port.name.c_str());
    } else {
      int e = errno;
      console_printf("ipc: cannot get the peer's credentials, connection to port %s refused [%d(%s)]\n",
                     port.name.c_str(), e, strerror(e));
    }
    ::close(fd);
    return false;
  }

  // Takes waiting connections until one of an allowed peer is pending, so
  // that a refused peer never takes a handle nor wakes the application.
  // False when none is left waiting; an accept failure other than that is
  // left for accept to report.
  static bool admit(Entry& port) {
    while (port.pending_fd < 0) {
      int fd = accept4(port.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
      if (peer_allowed(fd, port)) port.pending_fd = fd;
    }
    return true;
  }

  static bool peer_gone(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR));
  }

  // MSG only while a message is really waiting: after a hang-up the socket
  // reads as end of file, which is no message.
  static uint32_t events_of(const Entry& e, short revents) {
    if (e.is_port) {
      uint32_t bits = 0;
      if (revents & POLLIN) bits |= IPC_EVENT_READY;
      if (revents & (POLLERR | POLLHUP | POLLNVAL)) bits |= IPC_EVENT_ERROR;
      return bits;
    }
    uint32_t bits = 0;
    bool hup = revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL);
    if (hup) bits |= IPC_EVENT_HUP;
    if ((revents & POLLIN) && !e.msg_got) {
      char probe;
      ssize_t n = recv(e.fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC);
      if (n > 0 || (n == 0 && !hup)) bits |= IPC_EVENT_MSG;
    } else if ((revents & POLLIN) && e.msg_got) {
      bits |= IPC_EVENT_MSG;
    }
    return bits;
  }

  Entry* entry(handle_t h) {
    if (h < 0 || static_cast<size_t>(h) >= entries_.size() || entries_[static_cast<size_t>(h)].fd < 0) return nullptr;
    return &entries_[static_cast<size_t>(h)];
  }

  // Handles count from 1, the lowest free one first.
  handle_t add(Entry e) {
    if (entries_.empty()) entries_.resize(1);
    for (size_t i = 1; i < entries_.size(); ++i) {
      if (entries_[i].fd < 0) {
        entries_[i] = std::move(e);
        return static_cast<handle_t>(i);
      }
    }
    if (entries_.size() > kMaxHandles) return ERR_NO_RESOURCES;
    entries_.push_back(std::move(e));
    return static_cast<handle_t>(entries_.size() - 1);
  }

  std::vector<Entry> entries_;
  size_t next_ = 0;
};

SocketIpc& socket_ipc() {
  static SocketIpc ipc;
  return ipc;
}

std::atomic<IpcBackend*> g_backend{nullptr};

IpcBackend& backend() {
  IpcBackend* b = g_backend.load();
  return b ? *b : socket_ipc();
}

void reset_ipc() {
  g_backend.store(nullptr);
  socket_ipc().close_all();
}

[[maybe_unused]] const bool g_registered = register_reset(&reset_ipc);

}  // namespace

void set_ipc_backend(IpcBackend* b) { g_backend.store(b); }

handle_t port_create(const char* name, uint32_t num_recv_bufs, size_t recv_buf_size, uint32_t flags) {
  return backend().port_create(name, num_recv_bufs, recv_buf_size, flags);
}
int wait_any(uevent* ev, uint32_t timeout_ms) { return backend().wait_any(ev, timeout_ms); }
handle_t accept(handle_t port, uuid* peer) { return backend().accept(port, peer); }
int get_msg(handle_t channel, ipc_msg_info* info) { return backend().get_msg(channel, info); }
int read_msg(handle_t channel, uint32_t msg_id, uint32_t offset, ipc_msg* msg) {
  return backend().read_msg(channel, msg_id, offset, msg);
}
int send_msg(handle_t channel, ipc_msg* msg) { return backend().send_msg(channel, msg); }
int put_msg(handle_t channel, uint32_t msg_id) { return backend().put_msg(channel, msg_id); }
int close(handle_t handle) { return backend().close(handle); }

}  // namespace teeos
