/*
 * Moves filled I/Q buffers from a memory-mapped driver into segment files, using two threads. The
 * poll-loop side creates and closes files and releases buffers, while a storage thread does the
 * copying; they exchange single bytes over a socket pair. One cycle runs from process() through
 * kCmdSave to process_save() on the thread, then back through kRespSaved to
 * process_stor_response(), which rearms polling. The storage thread never touches state_ or
 * seg_list_; cur_file_ and saved_ are shared under mutex_.
 */
#include "modem_log/src/pipes/wcdma_iq_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "modem_log/src/storage/cp_directory.h"
#include "modem_log/src/storage/cp_set_directory.h"
#include "modem_log/src/storage/cp_storage.h"
#include "modem_log/src/runtime/dm_log.h"
#include "modem_log/src/pipes/log_pipe_handler.h"
#include "modem_log/src/runtime/multiplexer.h"
#include "platform/clock.h"
#include "platform/bounded_read.h"
#include "platform/device_root.h"
#include "platform/iq_mem.h"

// Before C++17 a static constexpr array passed to a function also needs this definition outside
// the class.
constexpr const char WcdmaIqManager::kDevice[];
constexpr const char WcdmaIqManager::kSizeFile[];

namespace {

// Both ends of the socket pair are non-blocking, so a full socket gives -1 here instead of a wait.
int write_byte(int fd, uint8_t b) {
  ssize_t n;
  do {
    n = ::write(fd, &b, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1 ? 0 : -1;
}

}  // namespace

// ---- notifier ----

WcdmaIqManager::SaveIqNotifier::SaveIqNotifier(int fd, WcdmaIqManager* mgr)
    : FdHandler(fd, mgr->multiplexer()), mgr_(mgr) {}

void WcdmaIqManager::SaveIqNotifier::process(int) {
  uint8_t buf[64];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // With the non-blocking socket, EAGAIN ends the loop once it is drained; a blocking one would
    // hang the poll loop here.
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) mgr_->process_stor_response(buf[i]);
  }
}

int WcdmaIqManager::SaveIqNotifier::send_command(int cmd) { return write_byte(fd_, static_cast<uint8_t>(cmd)); }

// Polls this one descriptor without a timeout, so the calling thread serves no other handler until
// a byte, end of file or an error arrives. EAGAIN only leads back to poll.
int WcdmaIqManager::SaveIqNotifier::wait_response() {
  for (;;) {
    pollfd p = {fd_, POLLIN, 0};
    int r = poll(&p, 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    uint8_t b;
    ssize_t n = ::read(fd_, &b, 1);
    if (n == 1) return b;
    if (n == 0) return -1;
    if (errno != EAGAIN && errno != EINTR) return -1;
  }
}

// ---- manager ----

WcdmaIqManager::WcdmaIqManager(LogPipeHandler* owner)
    : FdHandler(-1, owner->multiplexer()), owner_(owner) {}

WcdmaIqManager::~WcdmaIqManager() {
  // Joins the storage thread while the members it uses still exist.
  stop();
  std::lock_guard<std::mutex> lock(mutex_);
  cur_file_.reset();
  seg_list_.clear();
}

// Works on local variables and sets fd_, map_ and map_size_ only after every step has succeeded,
// so a failure leaves the object unchanged and has just the local descriptor to close.
int WcdmaIqManager::prepare_iq_mem_map() {
  int fd = platform::iq_mem_open(kDevice);
  if (fd < 0) {
    ALOGE("%s: can not open /dev/iq_mem [%d(%s)]\n", "prepare_iq_mem_map", errno, strerror(errno));
    return -1;
  }
  if (platform::iq_mem_set_channel_type(fd, 1) != 0) {
    ::close(fd);
    ALOGE("%s: ioctl CMD_SET_IQ_CH_TYPE error [%d(%s)]\n", "prepare_iq_mem_map", errno, strerror(errno));
    return -1;
  }
  // Read through the bounded reader, as every kernel file: a FIFO put there
  // is not waited for without a writer, and at most its bound with one.
  const std::string size_path = platform::device_path(kSizeFile).str();
  if (access(size_path.c_str(), R_OK) != 0) {
    ALOGE("%s: open %s failed [%d(%s)]\n", "prepare_iq_mem_map", kSizeFile, errno, strerror(errno));
    ::close(fd);
    return -1;
  }
  std::string content;
  const platform::BoundedRead read = platform::read_bounded_file(size_path.c_str(), kSizeFileMax, &content);
  if (read != platform::BoundedRead::kRead) {
    // The log line prints errno, so the too-large result is given a value of its own.
    if (read == platform::BoundedRead::kTooLarge) errno = EFBIG;
    ALOGE("%s: read %s failed [%d(%s)]\n", "prepare_iq_mem_map", kSizeFile, errno, strerror(errno));
    ::close(fd);
    return -1;
  }
  char text[33];
  // Keeps at most 32 characters and leaves room for the terminator that strtoul needs.
  const size_t n = std::min(content.size(), sizeof text - 1);
  memcpy(text, content.data(), n);
  text[n] = '\0';
  ALOGE("%s: read %s: %s\n", "prepare_iq_mem_map", kSizeFile, text);
  // strtoul reports overflow through errno, which it does not clear on success.
  errno = 0;
  char* end = nullptr;
  unsigned long size = strtoul(text, &end, 10);
  // Text after the digits is accepted, so a trailing newline does no harm. Zero is refused, as is
  // a value that would not fit the 32-bit map_size_.
  if (end == text || size == 0 || errno == ERANGE || size > UINT32_MAX) {
    if (!errno) errno = EINVAL;
    ALOGE("%s: csize strtoul failed [%d(%s)]\n", "prepare_iq_mem_map", errno, strerror(errno));
    ::close(fd);
    return -1;
  }
  ALOGE("%s: iq_memsize %#lx\n", "prepare_iq_mem_map", size);
  void* addr = platform::iq_mem_map(kDevice, fd, size);
  if (!addr) {
    ::close(fd);
    ALOGE("%s: mmap error [%d(%s)]\n", "prepare_iq_mem_map", errno, strerror(errno));
    return -1;
  }
  ALOGE("%s: /dev/iq_mem mapped to %p\n", "prepare_iq_mem_map", addr);
  fd_ = fd;
  map_ = static_cast<uint8_t*>(addr);
  map_size_ = static_cast<uint32_t>(size);
  return 0;
}

void WcdmaIqManager::unmap() {
  platform::iq_mem_unmap(map_, map_size_);
  map_ = nullptr;
  map_size_ = 0;
}

int WcdmaIqManager::start_saving_thread() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  notifier_ = new SaveIqNotifier(sv[0], this);
  multiplexer_->register_fd(notifier_, POLLIN);
  // Must be set before the thread starts, because stor_thread() polls it from its first pass.
  thread_sock_ = sv[1];
  try {
    thread_ = std::thread(&WcdmaIqManager::stor_thread, this);
  } catch (const std::exception&) {
    // The base destructor unregisters the notifier and closes sv[0], which leaves only the other
    // end to close here.
    delete notifier_;
    notifier_ = nullptr;
    ::close(thread_sock_);
    thread_sock_ = -1;
    return -1;
  }
  return 0;
}

int WcdmaIqManager::start(CpStorage* storage) {
  if (state_ != IQ_STOPPED || prepare_iq_mem_map() != 0) return -1;
  storage_ = storage;
  if (start_saving_thread() != 0) {
    close();
    unmap();
    storage_ = nullptr;
    return -1;
  }
  // Registered last, when mapping and thread are both ready, so the failure path above has no
  // registration to undo.
  multiplexer_->register_fd(this, POLLIN);
  state_ = IQ_WAITING;
  storage_->subscribe_stor_inactive_evt(this, notify_stor_inactive);
  return 0;
}

// The order matters: the thread is told to exit and joined before its socket, the current file and
// the mapping are taken away, since it may be using all three until then.
int WcdmaIqManager::stop() {
  if (state_ == IQ_STOPPED) return 0;
  storage_->unsubscribe_stor_inactive_evt(this);
  notifier_->send_command(kCmdExit);
  if (thread_.joinable()) thread_.join();
  delete notifier_;
  notifier_ = nullptr;
  ::close(thread_sock_);
  thread_sock_ = -1;
  // After the join saved_ is final, so a copy cut short by the exit is counted with what it really
  // wrote.
  close_current(true);
  storage_ = nullptr;
  platform::iq_mem_set_channel_type(fd_, 0);
  unmap();
  // Unregistered before the close, so that the loop does not poll a closed descriptor.
  multiplexer_->unregister_fd(this);
  close();
  state_ = IQ_STOPPED;
  return 0;
}

// The storage thread holds mutex_ for a whole copy, so callers end the copy first or would wait
// for it here. cur_file_ is a weak reference: if the file has gone, only the reference is reset.
void WcdmaIqManager::close_current(bool count) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (LogFilePtr f = cur_file_.lock()) {
    if (count) f->count_size(saved_, true);
    f->close();
  }
  cur_file_.reset();
}

// A copy may finish just before the stop reaches the thread. The socket then holds kRespSaved
// followed by kRespAck, and reading up to the acknowledgement keeps the stale byte from reaching
// process_stor_response() later.
void WcdmaIqManager::wait_ack() {
  for (;;) {
    int r = notifier_->wait_response();
    if (r == kRespAck || r < 0) return;
  }
}

int WcdmaIqManager::pause() {
  switch (state_) {
    case IQ_STOPPED:
      return -1;
    case IQ_WAITING:
      del_events(POLLIN);
      break;
    case IQ_SAVING:
      del_events(POLLIN);
      notifier_->send_command(kCmdStop);
      wait_ack();
      // The part written before the stop stays in the file and is counted.
      close_current(true);
      break;
    default:
      break;
  }
  state_ = IQ_PAUSED;
  return 0;
}

int WcdmaIqManager::resume() {
  if (state_ == IQ_STOPPED) return -1;
  if (state_ == IQ_PAUSED) {
    add_events(POLLIN);
    // Hands back a buffer that filled during the pause, or whose copy the pause cut short, without
    // saving it.
    platform::iq_mem_release(fd_);
    state_ = IQ_WAITING;
  }
  return 0;
}

void WcdmaIqManager::pre_clear() { seg_list_.clear(); }

bool WcdmaIqManager::gen_iq_file_name(std::string& name) const {
  timespec ts{};
  tm lt{};
  time_t secs;
  // The comma expression sets secs before localtime_r reads it, and runs only if the clock could
  // be read.
  if (platform::clock_gettime(CLOCK_REALTIME, &ts) != 0 || (secs = ts.tv_sec, !localtime_r(&secs, &lt))) return false;
  char suffix[80];
  snprintf(suffix, sizeof suffix, "_wiq_%04d%02d%02d-%02d%02d%02d.bin", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
           lt.tm_hour, lt.tm_min, lt.tm_sec);
  name = owner_->name() + suffix;
  return true;
}

// Called with mutex_ held. Room is made first: with 60 entries the oldest is deleted, leaving 59,
// and process() appends the new file only once its save command has been sent. An entry whose file
// has already gone is just dropped.
LogFileRef WcdmaIqManager::create_seg_file() {
  while (seg_list_.size() >= kMostFiles) {
    if (LogFilePtr old = seg_list_.front().lock()) {
      if (CpDirectory* d = old->dir()) d->remove(old);
    }
    seg_list_.pop_front();
  }
  std::string name;
  if (!gen_iq_file_name(name)) return LogFileRef();
  return storage_->create_file(name, LogFile::LT_IQ, StorageManager::MT_CURRENT);
}

void WcdmaIqManager::process(int events) {
  int ready = platform::iq_mem_buffer_ready(fd_, events);
  if (ready < 0) {
    // Polling a device that has gone would report it for ever.
    ALOGE("%s: %s hung up [%d(%s)]\n", "process", kDevice, errno, strerror(errno));
    del_events(POLLIN);
    return;
  }
  if (!ready) return;
  LogFileRef file;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cur_file_ = create_seg_file();
    file = cur_file_;
  }
  if (file.expired()) {
    // Without a file this buffer is given up; the state stays IQ_WAITING and POLLIN stays on, so
    // the next buffer gets a new attempt.
    platform::iq_mem_release(fd_);
    ALOGE("%s: create WCDMA I/Q file error [%d(%s)]\n", "process", errno, strerror(errno));
    return;
  }
  if (notifier_->send_command(kCmdSave) != 0) {
    // The thread will not copy anything, so the file just created is taken back and removed.
    LogFilePtr f;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      f = cur_file_.lock();
      cur_file_.reset();
    }
    if (f) {
      f->close();
      if (CpDirectory* d = f->dir()) d->remove(f);
    }
    platform::iq_mem_release(fd_);
    return;
  }
  // The thread may already be copying, but its answer is read by this side later, when the state
  // is IQ_SAVING.
  seg_list_.push_back(file);
  state_ = IQ_SAVING;
  // Keeps the same buffer from being taken up a second time while it is being copied.
  del_events(POLLIN);
}

void WcdmaIqManager::stor_thread() {
  for (;;) {
    pollfd p = {thread_sock_, POLLIN, 0};
    if (poll(&p, 1, -1) <= 0 || !(p.revents & POLLIN)) continue;
    uint8_t cmd;
    if (::read(thread_sock_, &cmd, 1) != 1) continue;
    switch (cmd) {
      case kCmdStop:
        // No copy is running at this point, yet wait_ack() blocks until it gets this byte.
        write_byte(thread_sock_, kRespAck);
        break;
      case kCmdSave:
        if (process_save() == 0) return;
        break;
      case kCmdExit:
        return;
      default:
        break;
    }
  }
}

int WcdmaIqManager::process_save() {
  uint32_t offset = 0, length = 0;
  if (platform::iq_mem_get_buf_info(fd_, offset, length) != 0) {
    ALOGE("%s: ioctl CMD_GET_IQ_BUF_INFO error [%d(%s)]\n", "process_save", errno, strerror(errno));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Otherwise close_current() would count the size of the previous buffer.
      saved_ = 0;
    }
    // Sent on failure too, because this response is what takes the other side out of IQ_SAVING and
    // releases the buffer.
    write_byte(thread_sock_, kRespSaved);
    return 1;
  }
  int stopped_by = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t remaining = length;
    // The sum is made in 64 bits: offset 0xfffff000 plus length 0x2000 would wrap to 0x1000 in 32
    // bits and pass the test.
    if (static_cast<uint64_t>(offset) + length > map_size_) {
      // The driver named memory outside the mapping: nothing is copied.
      ALOGE("%s: buffer at %#x of %u bytes outside the mapping of %u bytes [%d(%s)]\n", "process_save", offset,
            length, map_size_, EINVAL, strerror(EINVAL));
      remaining = 0;
      length = 0;
    }
    const uint8_t* src = map_ + offset;
    // A 25 MiB buffer goes out as 10, 10 and 5 MiB. A stop seen after the first chunk leaves 15
    // MiB remaining and saved_ at 10 MiB.
    while (remaining > 0) {
      LogFilePtr f = cur_file_.lock();
      if (!f) break;
      const size_t chunk = std::min<size_t>(remaining, kChunkSize);
      ssize_t n = f->write_raw(src, chunk);
      if (n > 0) {
        src += n;
        remaining -= static_cast<uint32_t>(n);
      }
      // A short or failed write ends the copy; what was written before still counts.
      if (n != static_cast<ssize_t>(chunk)) break;
      uint8_t cmd;
      // The read does not block, so without a pending command the copy goes on. Commands are
      // looked at between chunks, which bounds the wait of a stop to the chunk being written.
      if (::read(thread_sock_, &cmd, 1) == 1 && (cmd == kCmdExit || cmd == kCmdStop)) {
        stopped_by = cmd;
        break;
      }
    }
    saved_ = length - remaining;
  }
  // stop() joins the thread and reads no answer.
  if (stopped_by == kCmdExit) return 0;
  write_byte(thread_sock_, stopped_by == kCmdStop ? kRespAck : kRespSaved);
  return 1;
}

void WcdmaIqManager::process_stor_response(int resp) {
  // Only this combination completes a cycle. Any other byte or state is logged and leaves file,
  // state and buffer as they are.
  if (resp == kRespSaved && state_ == IQ_SAVING) {
    ALOGE("%s: WCDMA I/Q saved\n", "process_stor_response");
    close_current(true);
    add_events(POLLIN);
    state_ = IQ_WAITING;
    platform::iq_mem_release(fd_);
    return;
  }
  if (resp == kRespSaved) {
    ALOGE("%s: IQST_SAVED received in state %d [%d(%s)]\n", "process_stor_response", state_, errno, strerror(errno));
    return;
  }
  ALOGE("%s: response %d received in state %d [%d(%s)]\n", "process_stor_response", resp, state_, errno,
        strerror(errno));
}

void WcdmaIqManager::notify_stor_inactive(void* client, unsigned storage_id) {
  auto* self = static_cast<WcdmaIqManager*>(client);
  if (self->state_ != IQ_SAVING) return;
  // Read without the mutex, which the storage thread holds for a whole copy:
  // only this thread changes which file is current.
  LogFilePtr f = self->cur_file_.lock();
  CpDirectory* d = f ? f->dir() : nullptr;
  // A copy going to a different medium is left running.
  if (d && d->set() && d->set()->storage_id() == storage_id) self->clear_iq_files();
}

// Resembles pause() for a running copy, but ends in IQ_WAITING with the buffer released. The size
// is not counted, and the segment list is forgotten without deleting the files. The
// acknowledgement must come before close_current(), which needs the mutex the copy holds.
void WcdmaIqManager::clear_iq_files() {
  notifier_->send_command(kCmdStop);
  wait_ack();
  close_current(false);
  seg_list_.clear();
  platform::iq_mem_release(fd_);
  add_events(POLLIN);
  state_ = IQ_WAITING;
}
