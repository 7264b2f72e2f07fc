// Test support for code that runs on the host TEE layer: an in-memory IPC
// back end with scripted events and failures, a console capture and a
// fingerprint device peer on the device socket.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <tee/fingerprint_device.h>
#include <tee/ipc.h>

namespace tee_testing {

// In-memory IPC. wait_any hands out the scripted events in order and, once
// they are spent, answers wait_result_when_done (a failure, which ends a
// service loop). Channels come from accept (or add_channel); their messages
// are queued by the test. Any call can be made to fail on one handle.
// Installs itself as the back end for as long as it lives.
class FakeIpc : public teeos::IpcBackend {
 public:
  enum Op { kPortCreate, kWait, kAccept, kGetMsg, kReadMsg, kSendMsg, kPutMsg, kClose };

  FakeIpc();
  ~FakeIpc() override;
  FakeIpc(const FakeIpc&) = delete;
  FakeIpc& operator=(const FakeIpc&) = delete;

  // Script.
  void push_event(teeos::handle_t handle, uint32_t bits);
  void push_wait_failure(int code);
  // The next call of op on handle (any handle for kPortCreate and kWait)
  // answers code instead of doing its work. Failures are used once each.
  void fail(Op op, teeos::handle_t handle, int code);
  // A channel as if accepted; accept hands out next_channel and counts up.
  void add_channel(teeos::handle_t handle);
  void queue_message(teeos::handle_t channel, const std::vector<uint8_t>& bytes);

  int wait_result_when_done = -13;
  teeos::handle_t port_handle = 1;
  teeos::handle_t next_channel = 10;

  // What happened.
  struct Sent {
    teeos::handle_t channel;
    std::vector<uint8_t> bytes;
  };
  std::vector<Sent> sent() const;
  std::vector<teeos::handle_t> closed() const;
  std::vector<teeos::handle_t> accepted() const;
  size_t calls(Op op) const;
  std::string port_name() const;
  size_t port_buf_size() const;
  uint32_t port_flags() const;
  bool channel_open(teeos::handle_t channel) const;
  size_t queued(teeos::handle_t channel) const;

  // Back end.
  teeos::handle_t port_create(const char* name, uint32_t num_recv_bufs, size_t recv_buf_size, uint32_t flags) override;
  int wait_any(teeos::uevent* ev, uint32_t timeout_ms) override;
  teeos::handle_t accept(teeos::handle_t port, teeos::uuid* peer) override;
  int get_msg(teeos::handle_t channel, teeos::ipc_msg_info* info) override;
  int read_msg(teeos::handle_t channel, uint32_t msg_id, uint32_t offset, teeos::ipc_msg* msg) override;
  int send_msg(teeos::handle_t channel, teeos::ipc_msg* msg) override;
  int put_msg(teeos::handle_t channel, uint32_t msg_id) override;
  int close(teeos::handle_t handle) override;

 private:
  struct Step {
    bool failure;
    teeos::uevent ev;
    int code;
  };
  bool take_failure(Op op, teeos::handle_t handle, int* code);

  mutable std::mutex mutex_;
  std::deque<Step> script_;
  std::multimap<std::pair<int, teeos::handle_t>, int> failures_;
  std::map<teeos::handle_t, std::deque<std::vector<uint8_t>>> messages_;
  std::map<teeos::handle_t, uint32_t> next_msg_id_;
  std::set<teeos::handle_t> open_;
  std::vector<Sent> sent_;
  std::vector<teeos::handle_t> closed_;
  std::vector<teeos::handle_t> accepted_;
  std::map<int, size_t> calls_;
  std::string port_name_;
  size_t port_buf_size_ = 0;
  uint32_t port_flags_ = 0;
  bool port_open_ = false;
};

// Collects what goes to the TEE console for as long as it lives.
class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  std::string text() const;
  // Each write to the console, as written.
  std::vector<std::string> writes() const;
  bool contains(const std::string& s) const;
  void clear();

 private:
  static void sink(const char* data, size_t len, void* ctx);
  mutable std::mutex mutex_;
  std::vector<std::string> writes_;
};

// A socket prefix of its own for each call, so that cases and runs side by
// side never meet: "<tag>_<pid>_<n>_".
std::string unique_socket_prefix(const char* tag);

// Serves ${DEVICE_SOCKET_PREFIX}fingerprint_device with dev on a thread of
// its own, one connection at a time, until it is destroyed.
class DevicePeer {
 public:
  explicit DevicePeer(teeos::FingerprintDevice& dev);
  ~DevicePeer();
  DevicePeer(const DevicePeer&) = delete;
  DevicePeer& operator=(const DevicePeer&) = delete;
  bool listening() const { return listen_fd_ >= 0; }

 private:
  void run();
  teeos::FingerprintDevice& dev_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace tee_testing
