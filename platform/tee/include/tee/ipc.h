// IPC of the trusted application: one port that clients connect to, one
// channel per connection, one message per request.
//
// In the program a port is an abstract SOCK_SEQPACKET socket named
// ${DEVICE_SOCKET_PREFIX} plus the port name, each accepted connection is a
// channel and one datagram is one message. Only peers whose user id is
// listed (comma-separated) in the property
// ro.vendor.fingerprint_ta.allowed_uids are admitted, by default root, the
// system user (1000) and the application's own user; a refused peer is closed
// with a console line before it takes a handle or wakes the application.
// Unit tests put an in-memory back end in its place (set_ipc_backend).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace teeos {

using handle_t = int32_t;

constexpr handle_t INVALID_HANDLE = -1;
constexpr uint32_t INFINITE_TIME = UINT32_MAX;

// Event bits reported by wait_any.
enum : uint32_t {
  IPC_EVENT_READY = 0x1,
  IPC_EVENT_ERROR = 0x2,
  IPC_EVENT_HUP = 0x4,
  IPC_EVENT_MSG = 0x8,
  IPC_EVENT_SEND_UNBLOCKED = 0x10,
};

// Port flag that admits normal-world (non-secure) clients.
constexpr uint32_t IPC_PORT_ALLOW_NS_CONNECT = 0x2;

struct uevent {
  handle_t handle;
  uint32_t event;
  void* cookie;
};

struct uuid {
  uint8_t bytes[16];
};

struct ipc_msg_info {
  uint32_t id;
  size_t len;
  uint32_t num_handles;
};

struct iovec_t {
  void* base;
  size_t len;
};

struct ipc_msg {
  uint32_t num_iov;
  iovec_t* iov;
  uint32_t num_handles;
  handle_t* handles;
};

// Returns the port handle, or a negative code (ERR_ALREADY_EXISTS when the
// name is served already).
handle_t port_create(const char* name, uint32_t num_recv_bufs, size_t recv_buf_size, uint32_t flags);
// Waits for one event on any handle; 0 with *ev filled, or a negative code.
int wait_any(uevent* ev, uint32_t timeout_ms);
// A new channel handle for a waiting connection, or a negative code.
handle_t accept(handle_t port, uuid* peer);
// Describes the next message of the channel without taking it: 0, or
// ERR_NO_MSG when none is waiting.
int get_msg(handle_t channel, ipc_msg_info* info);
// Copies the message from offset into the vectors; bytes copied or a
// negative code (ERR_TOO_BIG for a message longer than the port's buffer).
int read_msg(handle_t channel, uint32_t msg_id, uint32_t offset, ipc_msg* msg);
// Sends the vectors as one message; bytes sent or a negative code.
int send_msg(handle_t channel, ipc_msg* msg);
// Retires the message got by get_msg.
int put_msg(handle_t channel, uint32_t msg_id);
int close(handle_t handle);

// What the calls above run on.
class IpcBackend {
 public:
  virtual ~IpcBackend() = default;
  virtual handle_t port_create(const char* name, uint32_t num_recv_bufs, size_t recv_buf_size,
                               uint32_t flags) = 0;
  virtual int wait_any(uevent* ev, uint32_t timeout_ms) = 0;
  virtual handle_t accept(handle_t port, uuid* peer) = 0;
  virtual int get_msg(handle_t channel, ipc_msg_info* info) = 0;
  virtual int read_msg(handle_t channel, uint32_t msg_id, uint32_t offset, ipc_msg* msg) = 0;
  virtual int send_msg(handle_t channel, ipc_msg* msg) = 0;
  virtual int put_msg(handle_t channel, uint32_t msg_id) = 0;
  virtual int close(handle_t handle) = 0;
};

// Test seam: routes the calls to backend until reset (nullptr restores the
// socket back end).
void set_ipc_backend(IpcBackend* backend);

}  // namespace teeos
