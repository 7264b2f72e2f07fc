/*
 * Plays the IPC layer in memory, so that a test can script what a service sees and then read what
 * it did. Scripted steps drive wait_any; a message goes from queue_message through get_msg,
 * read_msg and put_msg, and replies gather in sent_. Each back-end call first asks take_failure
 * whether to answer with a planned error. One mutex guards the private state, and wait_any answers
 * at once instead of blocking.
 */
#include <string.h>
#include <tee/err.h>

#include "platform/tee/testing/tee_testing.h"

namespace tee_testing {

FakeIpc::FakeIpc() { teeos::set_ipc_backend(this); }

FakeIpc::~FakeIpc() { teeos::set_ipc_backend(nullptr); }

void FakeIpc::push_event(teeos::handle_t handle, uint32_t bits) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.push_back(Step{false, teeos::uevent{handle, bits, nullptr}, 0});
}

void FakeIpc::push_wait_failure(int code) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.push_back(Step{true, teeos::uevent{teeos::INVALID_HANDLE, 0, nullptr}, code});
}

void FakeIpc::fail(Op op, teeos::handle_t handle, int code) {
  std::lock_guard<std::mutex> lock(mutex_);
  // These two calls have no handle to match, so the key becomes 0, the value port_create and
  // wait_any pass to take_failure.
  if (op == kPortCreate || op == kWait) handle = 0;
  // Several failures may be planned for the same call and handle; each call uses up one.
  failures_.emplace(std::make_pair(static_cast<int>(op), handle), code);
}

void FakeIpc::add_channel(teeos::handle_t handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_.insert(handle);
}

void FakeIpc::queue_message(teeos::handle_t channel, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_[channel].push_back(bytes);
}

std::vector<FakeIpc::Sent> FakeIpc::sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

std::vector<teeos::handle_t> FakeIpc::closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

std::vector<teeos::handle_t> FakeIpc::accepted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

size_t FakeIpc::calls(Op op) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

std::string FakeIpc::port_name() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return port_name_;
}

size_t FakeIpc::port_buf_size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return port_buf_size_;
}

uint32_t FakeIpc::port_flags() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return port_flags_;
}

bool FakeIpc::channel_open(teeos::handle_t channel) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_.count(channel) != 0;
}

size_t FakeIpc::queued(teeos::handle_t channel) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = messages_.find(channel);
  return it == messages_.end() ? 0 : it->second.size();
}

// Called with the mutex held.
bool FakeIpc::take_failure(Op op, teeos::handle_t handle, int* code) {
  // Counted before the lookup, so calls() includes calls that were made to fail. The count is per
  // op, over all handles.
  ++calls_[op];
  auto it = failures_.find(std::make_pair(static_cast<int>(op), handle));
  if (it == failures_.end()) return false;
  *code = it->second;
  failures_.erase(it);
  return true;
}

teeos::handle_t FakeIpc::port_create(const char* name, uint32_t num_recv_bufs, size_t recv_buf_size, uint32_t flags) {
  std::lock_guard<std::mutex> lock(mutex_);
  int code;
  if (take_failure(kPortCreate, 0, &code)) return code;
  if (!name || !num_recv_bufs || !recv_buf_size) return teeos::ERR_INVALID_ARGS;
  port_name_ = name;
  port_buf_size_ = recv_buf_size;
  port_flags_ = flags;
  port_open_ = true;
  return port_handle;
}

int FakeIpc::wait_any(teeos::uevent* ev, uint32_t) {
  std::lock_guard<std::mutex> lock(mutex_);
  int code;
  // A planned failure goes ahead of the script and leaves its next step in place.
  if (take_failure(kWait, 0, &code)) return code;
  if (script_.empty()) return wait_result_when_done;
  Step s = script_.front();
  script_.pop_front();
  if (s.failure) return s.code;
  *ev = s.ev;
  return teeos::NO_ERROR;
}

teeos::handle_t FakeIpc::accept(teeos::handle_t port, teeos::uuid* peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  int code;
  if (take_failure(kAccept, port, &code)) return code;
  // Needs no scripted event first: each accept on the open port makes a new channel, by default
  // 10, then 11 and so on.
  if (!port_open_ || port != port_handle) return teeos::ERR_BAD_HANDLE;
  teeos::handle_t h = next_channel++;
  open_.insert(h);
  accepted_.push_back(h);
  if (peer) memset(peer, 0, sizeof(*peer));
  return h;
}

int FakeIpc::get_msg(teeos::handle_t channel, teeos::ipc_msg_info* info) {
  std::lock_guard<std::mutex> lock(mutex_);
  int code;
  if (take_failure(kGetMsg, channel, &code)) return code;
  if (!open_.count(channel)) return teeos::ERR_BAD_HANDLE;
  auto& q = messages_[channel];
  if (q.empty()) return teeos::ERR_NO_MSG;
  // Gives the front message a new id on each call and leaves it in the queue. Only the latest id
  // works in read_msg and put_msg: after two calls that gave 1 and 2, id 1 is refused.
  info->id = ++next_msg_id_[channel];
  info->len = q.front().size();
  info->num_handles = 0;
  return teeos::NO_ERROR;
}

int FakeIpc::read_msg(teeos::handle_t channel, uint32_t msg_id, uint32_t offset, teeos::ipc_msg* msg) {
  std::lock_guard<std::mutex> lock(mutex_);
  int code;
  if (take_failure(kReadMsg, channel, &code)) return code;
  if (!open_.count(channel)) return teeos::ERR_BAD_HANDLE;
  auto& q = messages_[channel];
  if (q.empty() || msg_id != next_msg_id_[channel]) return teeos::ERR_INVALID_ARGS;
  const std::vector<uint8_t>& m = q.front();
  // port_buf_size_ is 0 until port_create succeeds, so on a channel made by add_channel alone any
  // message that is not empty is too big.
  if (m.size() > port_buf_size_) return teeos::ERR_TOO_BIG;
  if (offset > m.size()) return teeos::ERR_INVALID_ARGS;
  size_t pos = offset;
  // Spreads the bytes over the buffers in order: a 10-byte message read from offset 2 into buffers
  // of 5 and 8 copies 5, then 3, and returns 8. If the buffers are too small, the rest can be read
  // with a higher offset, as the message stays queued.
  for (uint32_t i = 0; i < msg->num_iov && pos < m.size(); ++i) {
    size_t take = msg->iov[i].len < m.size() - pos ? msg->iov[i].len : m.size() - pos;
    memcpy(msg->iov[i].base, m.data() + pos, take);
    pos += take;
  }
  return static_cast<int>(pos - offset);
}

int FakeIpc::send_msg(teeos::handle_t channel, teeos::ipc_msg* msg) {
  std::lock_guard<std::mutex> lock(mutex_);
  int code;
  if (take_failure(kSendMsg, channel, &code)) return code;
  if (!open_.count(channel)) return teeos::ERR_BAD_HANDLE;
  Sent s{channel, {}};
  // Joins the buffers, so that sent() holds one byte string per message however the caller split
  // it.
  for (uint32_t i = 0; i < msg->num_iov; ++i) {
    const uint8_t* b = static_cast<const uint8_t*>(msg->iov[i].base);
    s.bytes.insert(s.bytes.end(), b, b + msg->iov[i].len);
  }
  sent_.push_back(s);
  return static_cast<int>(s.bytes.size());
}

int FakeIpc::put_msg(teeos::handle_t channel, uint32_t msg_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  int code;
  if (take_failure(kPutMsg, channel, &code)) return code;
  if (!open_.count(channel)) return teeos::ERR_BAD_HANDLE;
  auto& q = messages_[channel];
  if (q.empty() || msg_id != next_msg_id_[channel]) return teeos::ERR_INVALID_ARGS;
  q.pop_front();
  return teeos::NO_ERROR;
}

int FakeIpc::close(teeos::handle_t handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  int code;
  if (take_failure(kClose, handle, &code)) return code;
  // Recorded before the handle is checked, so closed() also lists attempts on unknown handles. A
  // planned failure returns earlier: it is not listed and the handle stays open.
  closed_.push_back(handle);
  if (port_open_ && handle == port_handle) {
    port_open_ = false;
    return teeos::NO_ERROR;
  }
  if (!open_.erase(handle)) return teeos::ERR_BAD_HANDLE;
  // Messages still queued go with the channel, so queued() then answers 0.
  messages_.erase(handle);
  return teeos::NO_ERROR;
}

}  // namespace tee_testing
