/*
 * Moves a CP's log from its device into the CP's storage and keeps device, buffers and
 * transactions in step with the CP's state. A poll event enters process(), which reads into
 * buffer_ and free pool buffers; take_read() hands filled ones to storage_, and a dry pool pauses
 * polling until buf_avail_callback(). start_logging() and process_alive() may come in either
 * order: the one that completes the pair opens the device, and a timer retries a failed open.
 * Diagnostic transactions take over a shared device, or open a second one, between
 * start_diag_trans() and stop_diag_trans().
 */
#include "modem_log/src/pipes/log_pipe_handler.h"

#include <cutils/properties.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <memory>

#include "modem_log/src/storage/copy_dir_to_dir_unit.h"
#include "modem_log/src/storage/cp_directory.h"
#include "modem_log/src/storage/cp_set_directory.h"
#include "modem_log/src/storage/cp_storage.h"
#include "modem_log/src/runtime/data_buffer.h"
#include "modem_log/src/pipes/diag_device_handler.h"
#include "modem_log/src/runtime/dm_log.h"
#include "modem_log/src/pipes/controller_ops.h"
#include "modem_log/src/runtime/multiplexer.h"
#include "platform/clock.h"
#include "platform/device_root.h"
#include "modem_log/src/storage/storage_manager.h"
#include "modem_log/src/runtime/time_utils.h"
#include "modem_log/src/storage/trans_log_convey.h"
#include "modem_log/src/pipes/trans_diag_device.h"

namespace {

constexpr uint64_t kMiB = 1048576;

struct PipeParams {
  unsigned buf_size;
  unsigned buf_count;
  unsigned commit_threshold;
  // Bytes in a buffer at which it goes to the storage. It must stay below buf_size, so that a
  // buffer kept for more data has room: for CT_WCN at least 0x28000 - 0x24000 = 0x4000 bytes.
  unsigned hand_over_threshold;
  bool rate_stat;
  const char* reset_prop;
  const char* save_dump_prop;
};

// A null property name reads as "not set" in prop_is_one(), so CT_GNSS is never taken as about to
// be reset, and CT_WCN, CT_GNSS and CT_PM_SH never ask for a saved dump.
PipeParams params_of(CpType type) {
  switch (type) {
    case CT_WCN:
      return {0x28000, 3, 0x20000, 0x24000, true, "persist.vendor.sys.wcnreset", nullptr};
    case CT_GNSS:
      return {0x1000, 4, 0x1000, 0xC00, false, nullptr, nullptr};
    case CT_PM_SH:
      return {0x800, 2, 0x400, 0x600, false, "persist.vendor.sys.modemreset", nullptr};
    default:  // the cellular modem's types
      return {0x40000, 12, 0x20000, 0x38000, true, "persist.vendor.sys.modemreset",
              "persist.vendor.sys.modem.save_dump"};
  }
}

// Whether a property holds 1, read as an unsigned number of any base.
bool prop_is_one(const char* name) {
  if (!name) return false;
  char value[PROPERTY_VALUE_MAX];
  property_get(name, value, "");
  if (!value[0]) return false;
  char* end = nullptr;
  // Base 0 takes "1", "0x1" and "01" alike; text that does not start with a number gives 0 and so
  // false.
  unsigned long v = strtoul(value, &end, 0);
  return v == 1;
}

timeval time_of_day() {
  timespec ts{};
  platform::clock_gettime(CLOCK_REALTIME, &ts);
  return timeval{ts.tv_sec, static_cast<suseconds_t>(ts.tv_nsec / 1000)};
}

bool local_time(tm& out) {
  timespec ts{};
  if (platform::clock_gettime(CLOCK_REALTIME, &ts) != 0) return false;
  time_t t = ts.tv_sec;
  return localtime_r(&t, &out) != nullptr;
}

}  // namespace

LogPipeHandler::LogPipeHandler(ControllerOps* ctrl, Multiplexer* multiplexer, const LogConfig::ConfigEntry& entry,
                               StorageManager& stor_mgr, CpClass cp_class)
    : FdHandler(-1, multiplexer),
      controller_(ctrl),
      convey_mgr_(new CpConveyManager),
      name_(entry.modem_name),
      type_(entry.type),
      internal_limit_(entry.internal_limit * kMiB),
      external_limit_(entry.external_limit * kMiB),
      file_size_(entry.file_size * kMiB),
      overwrite_(entry.overwrite),
      stor_mgr_(stor_mgr),
      cp_class_(cp_class) {
  PipeParams p = params_of(type_);
  buf_size_ = p.buf_size;
  buf_count_ = p.buf_count;
  commit_threshold_ = p.commit_threshold;
  hand_over_threshold_ = p.hand_over_threshold;
  rate_stat_on_ = p.rate_stat;
  reset_prop_ = p.reset_prop;
  save_dump_prop_ = p.save_dump_prop;
  // Slot 0 is for the buffer being filled and the rest for free pool buffers, so CT_WCN with 3
  // buffers gets 4 slots. Sized once here, the arrays are merely overwritten by each read.
  read_bufs_.assign(buf_count_ + 1, nullptr);
  read_iov_.assign(buf_count_ + 1, iovec{});
}

LogPipeHandler::~LogPipeHandler() {
  // Queued transactions may still call on the pipe while they go.
  std::list<Transaction*> left;
  // Emptying the member first keeps a transaction that calls back from changing the list being
  // walked.
  left.swap(trans_list_);
  for (Transaction* t : left) delete t;
  TimerManager& tm = multiplexer_->timer_mgr();
  tm.del_timer(reopen_log_dev, this);
  if (rate_timer_) tm.del_timer(rate_timer_);
  // On a shared device this handler unregisters the pipe's own descriptor, so it goes before the
  // base destructor ends the pipe's hold on it.
  delete diag_handler_;
  if (storage_) {
    // The pipe that is going reads nothing more, whatever comes back.
    storage_->set_buf_avail_callback(nullptr, nullptr);
    // The buffer is the storage's, so it goes back before the storage is deleted.
    if (buffer_) storage_->free_buffer(buffer_);
    stor_mgr_.delete_storage(storage_);
  }
  delete convey_mgr_;
}

// Opens without polling; the caller registers the descriptor. On failure fd_ keeps its value.
int LogPipeHandler::open() {
  int fd = ::open(platform::device_path(log_dev_path_), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  fd_ = fd;
  return fd;
}

void LogPipeHandler::close_device() {
  if (fd_ < 0) return;
  // Unregistered while still open: once closed, the number may be given to another file.
  multiplexer_->unregister_fd(this);
  close();
}

void LogPipeHandler::add_reopen_timer() {
  TimerManager& tm = multiplexer_->timer_mgr();
  // Removing a pending timer first leaves at most one retry waiting, however often this is called.
  tm.del_timer(reopen_log_dev, this);
  tm.add_timer(kReopenDelayMs, reopen_log_dev, this);
}

bool LogPipeHandler::read_allowed() const {
  // A diagnostic transaction on a shared device takes every byte.
  return !(shared_dev_ && cp_state_ >= CWS_DUMP);
}

// Returns 0 even when the device does not open, as the timer tries again. With a CP that is not
// working it just notes the mode and prepares the storage, and process_alive() opens the device
// later.
int LogPipeHandler::start_logging() {
  enabled_ = LogConfig::LM_NORMAL;
  if (cp_state_ == CWS_WORKING && fd_ < 0) {
    if (open() < 0) {
      ALOGE("%s: open %s error [%d(%s)]\n", "start_logging", log_dev_path_.c_str(), errno, strerror(errno));
      add_reopen_timer();
    } else {
      multiplexer_->register_fd(this, POLLIN);
    }
  }
  if (!storage_ && create_storage() != 0) {
    ALOGE("%s: create_storage error [%d(%s)]\n", "start_logging", errno, strerror(errno));
  }
  if (storage_) {
    // A buffer still held from before may contain data, so it is kept.
    if (!buffer_) buffer_ = storage_->get_buffer();
    storage_->set_buf_avail_callback(this, buf_avail_callback);
  }
  if (rate_stat_on_ && !rate_timer_) {
    rate_start_ = time_of_day();
    rate_bytes_ = 0;
    rate_timer_ = multiplexer_->timer_mgr().create_timer(kRatePeriodMs, data_rate_stat, this);
  }
  return 0;
}

int LogPipeHandler::stop_logging() {
  // The held data is written out before the storage is stopped.
  flush();
  if (storage_) storage_->stop();
  // With the mode off, reading() is false, so a late callback neither reopens the device nor polls
  // it.
  enabled_ = LogConfig::LM_OFF;
  // The handler may share fd_, so it goes before the device is closed. The transaction is told it
  // has none; diag_trans_ stays set, and stop_diag_trans() can still finish its work.
  if (diag_handler_) {
    delete diag_handler_;
    diag_handler_ = nullptr;
    if (diag_trans_) diag_trans_->set_diag_handler(nullptr);
  }
  close_device();
  TimerManager& tm = multiplexer_->timer_mgr();
  tm.del_timer(reopen_log_dev, this);
  if (rate_timer_) {
    tm.del_timer(rate_timer_);
    rate_timer_ = nullptr;
  }
  return 0;
}

void LogPipeHandler::process(int events) {
  if (!buffer_) {
    // The pipe stops reading only while the I/O thread still holds the
    // buffers, not merely because its report is still in the socket.
    if (storage_) buffer_ = storage_->get_buffer_collecting();
    if (!buffer_) {
      ALOGE("%s: no buffer for %s [%d(%s)]\n", "process", name_.c_str(), errno, strerror(errno));
      // Data left waiting would wake poll again at once. buf_avail_callback() turns polling back
      // on.
      del_events(POLLIN);
      return;
    }
    // What the finished batch set off may have closed the device.
    if (fd_ < 0) return;
  }
  // One poll event drains the device while the pool has room: one readv()
  // fills the current buffer's rest and then the free buffers, so a fast
  // device is read in few calls and its data goes out in one batch.
  for (;;) {
    const int count = gather_read_buffers();
    ssize_t n = ::readv(fd_, read_iov_.data(), count);
    if (n <= 0) {
      // Slot 0 is buffer_ and stays with the pipe; the buffers borrowed for this read go back,
      // last taken first.
      for (int i = count - 1; i > 0; --i) storage_->free_buffer(read_bufs_[i]);
      read_failed(n, events);
      return;
    }
    if (rate_stat_on_) rate_bytes_ += static_cast<uint32_t>(n);
    // Compared with the room before take_read() changes the buffers.
    const bool drained = static_cast<size_t>(n) < read_room_;
    take_read(static_cast<size_t>(n), count);
    // A shorter read emptied the device; with the pool dry, the next poll
    // event says whether data waits.
    if (drained || fd_ < 0) return;
    // The read filled all the room, so more may wait. With no buffer left the pipe returns, and
    // the next event starts at the check on top.
    if (!buffer_ && !(buffer_ = storage_->get_buffer())) return;
  }
}

// Lays out one read: the rest of buffer_ first, so the stream stays in order, then the free
// buffers. Returns the number of slots used, at least 1, and leaves their total size in
// read_room_.
int LogPipeHandler::gather_read_buffers() {
  read_bufs_[0] = buffer_;
  read_iov_[0] = {buffer_->buffer + buffer_->data_start + buffer_->data_len, buffer_->free_space()};
  read_room_ = read_iov_[0].iov_len;
  int count = 1;
  // The count taken beforehand bounds the loop, so no more buffers are requested than the pool
  // reported free.
  for (size_t free = storage_ ? storage_->free_buffers() : 0; free && count < static_cast<int>(read_bufs_.size());
       --free) {
    DataBuffer* b = storage_->get_buffer();
    read_bufs_[count] = b;
    read_iov_[count] = {b->buffer + b->data_start, b->free_space()};
    read_room_ += read_iov_[count].iov_len;
    ++count;
  }
  return count;
}

// Shares n read bytes out over the buffers in the order readv() filled them. With CT_WCN and three
// empty buffers of 0x28000, a read of 0x30000 puts 0x28000 into the first, which is handed over,
// and 0x8000 into the second, which stays as buffer_; the third goes back unused.
void LogPipeHandler::take_read(size_t n, int count) {
  // Hand-overs made from here to release_commits() are held together as one batch.
  storage_->hold_commits();
  int i = 0;
  for (; i < count && n; ++i) {
    DataBuffer* b = read_bufs_[i];
    const uint32_t got = static_cast<uint32_t>(std::min(n, read_iov_[i].iov_len));
    n -= got;
    // A buffer kept after a refused hand-over goes back: the next one holds
    // the newer data.
    if (buffer_ && buffer_ != b) storage_->free_buffer(buffer_);
    // hand_over() works on buffer_, so it must name this buffer first.
    buffer_ = b;
    b->data_len += got;
    if (b->data_len >= hand_over_threshold_) hand_over();
  }
  // Untouched buffers return in the order they were taken from the pool.
  for (int k = count - 1; k >= i; --k) storage_->free_buffer(read_bufs_[k]);
  storage_->release_commits();
}

// On success the storage has the buffer and buffer_ is null. When refused, the pipe keeps the
// buffer but drops its bytes, so reading can go on.
void LogPipeHandler::hand_over() {
  if (storage_->write(buffer_) == 0) {
    buffer_ = nullptr;
    return;
  }
  ALOGE("%s: enqueue CP %s log error, %u bytes discarded [%d(%s)]\n", "process", name_.c_str(), buffer_->data_len,
        errno, strerror(errno));
  buffer_->data_start = 0;
  buffer_->data_len = 0;
}

void LogPipeHandler::read_failed(ssize_t n, int events) {
  if (!n) {
    // A hung-up device reads 0 for ever: polling it again would spin.
    ALOGE("%s: read %s returns 0 [%d(%s)]\n", "process", log_dev_path_.c_str(), errno, strerror(errno));
    device_failed();
    return;
  }
  // Nothing is lost: the device is still polled, and the next event reads again.
  if (errno == EINTR) return;
  if (errno == EAGAIN || errno == ENODATA) {
    // A hang-up counts only once nothing is left to read, so the device's last bytes are taken
    // first.
    if (events & (POLLHUP | POLLERR)) {
      ALOGE("%s: %s hung up (events %#x)\n", "process", log_dev_path_.c_str(), static_cast<unsigned>(events));
      device_failed();
    }
    return;
  }
  ALOGE("%s: read %s error [%d(%s)]\n", "process", log_dev_path_.c_str(), errno, strerror(errno));
  device_failed();
}

bool LogPipeHandler::reading() const { return enabled_ == LogConfig::LM_NORMAL; }

void LogPipeHandler::device_failed() {
  close_device();
  // Outside the normal mode the device stays closed and no retry is armed.
  if (reading()) add_reopen_timer();
}

void LogPipeHandler::buf_avail_callback(void* client) {
  auto* self = static_cast<LogPipeHandler*>(client);
  // Polling resumes only if the pipe still wants data: by now logging may be off, the device
  // closed, or a diagnostic transaction reading it.
  if (self->reading() && self->fd_ >= 0 && self->read_allowed()) self->add_events(POLLIN);
}

void LogPipeHandler::reopen_log_dev(void* client) {
  auto* self = static_cast<LogPipeHandler*>(client);
  // Things may have changed since the timer was set. While the CP is not working no new timer is
  // armed, since process_alive() opens the device itself.
  if (!self->reading() || self->cp_state_ != CWS_WORKING || self->fd_ >= 0) return;
  if (self->open() < 0) {
    self->add_reopen_timer();
    return;
  }
  self->multiplexer_->register_fd(self, POLLIN);
  ALOGE("%s: %s opened\n", "reopen_log_dev", self->log_dev_path_.c_str());
}

// Gives up buffer_ in every case: an empty one returns to the pool, a filled one is written, and a
// refused one is cleared and returned. process() fetches a new one when data comes.
void LogPipeHandler::flush() {
  if (!storage_) return;
  if (buffer_) {
    if (!buffer_->data_len) {
      storage_->free_buffer(buffer_);
    } else if (storage_->write(buffer_) != 0) {
      buffer_->data_start = 0;
      buffer_->data_len = 0;
      storage_->free_buffer(buffer_);
    }
    buffer_ = nullptr;
  }
  storage_->flush();
}

void LogPipeHandler::data_rate_stat(void* client) {
  auto* self = static_cast<LogPipeHandler*>(client);
  self->rate_timer_ = nullptr;
  int fd = self->controller_->rate_fd();
  // Without a file for the rates the measuring ends here; with rate_timer_ null, the next
  // start_logging() begins it again.
  if (fd < 0) return;
  timeval now = time_of_day();
  int elapsed_ms = now - self->rate_start_;
  // Bytes per second: 5000000 bytes in 2500 ms give 2000000.0. A clock set back makes the time
  // negative, and the rate is then 0.
  double rate = elapsed_ms > 0 ? self->rate_bytes_ / (elapsed_ms / 1000.0) : 0.0;
  ALOGE("%s: %s rate %f\n", "data_rate_stat", self->name_.c_str(), rate);
  tm lt{};
  time_t secs = now.tv_sec;
  localtime_r(&secs, &lt);
  // Formatted whole, however long: a cut line would lose its line feed and
  // run into the next one.
  char line[50];
  std::string big;
  const char* fmt = "%04d%02d%02d-%02d%02d%02d---%s rate %f\n";
  int len = snprintf(line, sizeof line, fmt, lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min,
                     lt.tm_sec, self->name_.c_str(), rate);
  const char* text = line;
  // len leaves out the ending zero, so a text of exactly 50 characters already needs the larger
  // string.
  if (len >= static_cast<int>(sizeof line)) {
    big.resize(static_cast<size_t>(len) + 1);
    snprintf(&big[0], big.size(), fmt, lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min,
             lt.tm_sec, self->name_.c_str(), rate);
    text = big.c_str();
  }
  if (len > 0) {
    ssize_t n = ::write(fd, text, static_cast<size_t>(len));
    if (n < 0) {
      ALOGE("%s: write fail [%d(%s)]\n", "data_rate_stat", errno, strerror(errno));
    } else if (n < len) {
      ALOGE("%s: write had lost %d [%d(%s)]\n", "data_rate_stat", len - static_cast<int>(n), errno, strerror(errno));
    }
  }
  // The next period begins at the moment this one was measured to, so the time spent writing the
  // line belongs to it.
  self->rate_start_ = now;
  self->rate_bytes_ = 0;
  self->rate_timer_ = self->multiplexer_->timer_mgr().create_timer(kRatePeriodMs, data_rate_stat, self);
}

// Marks the CP as working in any mode and returns 1 even when the device does not open, as the
// retry timer then takes over.
int LogPipeHandler::process_alive() {
  // Only the normal mode reads the device; the cellular modem's event mode
  // reads it per event report.
  if (reading() && fd_ < 0) {
    // The open is tried right here, so a waiting retry is dropped.
    multiplexer_->timer_mgr().del_timer(reopen_log_dev, this);
    if (open() >= 0) {
      multiplexer_->register_fd(this, POLLIN);
    } else {
      add_reopen_timer();
    }
  }
  cp_state_ = CWS_WORKING;
  return 1;
}

void LogPipeHandler::process_reset() {
  if (storage_) storage_->stop();
}

// Closes the device first, so nothing new arrives, and then writes out what is held. The mode is
// untouched: if logging is on, process_alive() opens the device again.
void LogPipeHandler::close_on_assert() {
  close_device();
  flush();
  cp_state_ = CWS_NOT_WORKING;
}

void LogPipeHandler::end_dump() {
  close_on_assert();
  notify_dump_end();
}

bool LogPipeHandler::will_be_reset() const { return prop_is_one(reset_prop_); }

bool LogPipeHandler::shall_save_dump() const { return prop_is_one(save_dump_prop_); }

void LogPipeHandler::set_wcn_dump_prop() { property_set("persist.vendor.sys.wcnlog.result", "1"); }

// One device now serves both log and diagnostics, so start_diag_trans() will lend out fd_ instead
// of opening a path.
void LogPipeHandler::set_log_diag_dev_path(const std::string& path) {
  log_dev_path_ = path;
  shared_dev_ = true;
  diag_dev_path_.clear();
}

int LogPipeHandler::create_storage() {
  storage_ = stor_mgr_.create_storage(*this, buf_size_, buf_count_, commit_threshold_);
  if (!storage_) {
    ALOGE("%s: create %s CpStorage failed [%d(%s)]\n", "create_storage", name_.c_str(), errno, strerror(errno));
    return -1;
  }
  // The storage was created with this pipe as its owner, which is why the cast back is valid.
  storage_->set_new_log_callback([](CpStorageOwner* owner, LogFile* file) {
    static_cast<LogPipeHandler*>(owner)->on_new_log_file(file);
  });
  return 0;
}

void LogPipeHandler::on_new_log_file(LogFile*) {}

// The base does its own work on the ended transaction before the waiting ones get their turn.
void LogPipeHandler::trans_finished(Transaction* trans) {
  TransactionManager::trans_finished(trans);
  run_waiting();
}

// Takes ownership of dump. Only an execute() result of 1, a dump under way, puts it on the queue;
// any other result, or a diagnostic transaction already active, deletes it and returns -1 without
// calling cb from here.
int LogPipeHandler::run_dump(TransDiagDevice* dump, Transaction::Callback cb) {
  dump->set_client(this, cb);
  if (diag_trans() || dump->execute() != 1) {
    delete dump;
    return -1;
  }
  add(dump);
  return 0;
}

int LogPipeHandler::start_diag_trans(TransDiagDevice& trans, CpWorkState state) {
  // One transaction at a time may hold the diagnostic device.
  if (diag_handler_) return -1;
  DiagDeviceHandler* h;
  if (shared_dev_) {
    h = new DiagDeviceHandler(fd_, &trans, controller_, multiplexer_);
    // The pipe stops polling the shared device, or it would compete with the transaction for the
    // same bytes.
    del_events(POLLIN);
  } else {
    h = new DiagDeviceHandler(diag_dev_path_, &trans, controller_, multiplexer_);
    if (h->open() < 0) {
      delete h;
      ALOGE("%s: open %s error [%d(%s)]\n", "start_diag_trans", diag_dev_path_.c_str(), errno, strerror(errno));
      return -1;
    }
  }
  // The transaction knows its handler before polling can bring it any data.
  trans.set_diag_handler(h);
  multiplexer_->register_fd(h, POLLIN);
  diag_handler_ = h;
  diag_trans_ = &trans;
  // On a shared device a state from CWS_DUMP up also makes read_allowed() false, so a freed buffer
  // does not turn log polling back on.
  cp_state_ = state;
  return 0;
}

// Undoes start_diag_trans(); a second call finds no transaction and does nothing.
void LogPipeHandler::stop_diag_trans() {
  if (!diag_trans_) return;
  delete diag_handler_;
  diag_handler_ = nullptr;
  diag_trans_->set_diag_handler(nullptr);
  if (shared_dev_ && fd_ >= 0) add_events(POLLIN);
  // A dumped CP counts as not working until process_alive(); after other transactions it works on.
  // The type is read here, so diag_trans_ is cleared last.
  cp_state_ = diag_trans_->type() == TransModem::PM_MODEM_DUMP ? CWS_NOT_WORKING : CWS_WORKING;
  diag_trans_ = nullptr;
}

// Builds one move unit for each directory the storage manager lists for this type and starts them
// as one transaction. The result is that of start_trans().
int LogPipeHandler::start_log_convey(void* client, Transaction::Callback cb, TransLogConvey*& out) {
  std::vector<CpDirectory*> dirs;
  stor_mgr_.sync_cp_directory(type_, dirs);
  std::vector<TransLogConvey::UnitPtr> units;
  for (CpDirectory* d : dirs) {
    ALOGE("%s: dir: %s\n", "start_log_convey", d->path().c_str());
    // A directory that belongs to no set has no storage to name as its source.
    uint32_t src_id = d->set() ? d->set()->storage_id() : ConveyUnitBase::kNoStorage;
    units.emplace_back(
        new MoveDirToDirUnit(&stor_mgr_, type_, cp_class_, d, src_id, nullptr, ConveyUnitBase::kNoStorage));
  }
  auto* t = new TransLogConvey(convey_mgr_, TransModem::LOG_CONVEY, controller_->workshop());
  t->set_client(client, cb);
  // Set before the start, so the caller has the transaction whatever start_trans() returns.
  out = t;
  t->add_units(std::move(units));
  ALOGE("%s: number of transaction is %d\n", "start_log_convey", static_cast<int>(convey_mgr_->trans_count()));
  return convey_mgr_->start_trans(t);
}

void LogPipeHandler::cancel_log_convey(TransLogConvey* trans) { convey_mgr_->cancel_trans(trans); }

// Copies the files one by one and stops at the first failure; those already copied stay. Returns
// 0, -8 for a path that is not absolute, or -1 for any other failure, an empty list included.
int LogPipeHandler::copy_files(LogFile::LogType type, const std::vector<std::string>& paths) {
  tm lt{};
  if (!local_time(lt)) return -1;
  char suffix[64];
  snprintf(suffix, sizeof suffix, "_%04d%02d%02d-%02d%02d%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
           lt.tm_hour, lt.tm_min, lt.tm_sec);
  if (!storage_ && create_storage() != 0) {
    ALOGE("%s: create storage error. [%d(%s)]\n", "copy_files", errno, strerror(errno));
    return -1;
  }
  if (paths.empty()) return -1;

  for (const std::string& path : paths) {
    // Checked before each file, as the copies made so far have used up space.
    if (storage_->check_quota(StorageManager::MT_CURRENT) < 0) {
      ALOGE("%s: No space left for copying files. [%d(%s)]\n", "copy_files", errno, strerror(errno));
      return -1;
    }
    // Only absolute paths name a file of the phone.
    if (path.empty() || path[0] != '/') {
      ALOGE("%s: File: %s path is not valid. [%d(%s)]\n", "copy_files", path.c_str(), errno, strerror(errno));
      return -8;
    }
    // The file is checked and copied through one descriptor: a link or a
    // device swapped in meanwhile is never read.
    int src = ::open(platform::device_path(path), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    // O_NOFOLLOW has already refused a link as the last part of the path, and O_NONBLOCK keeps a
    // FIFO from blocking the open until it is turned away here.
    if (src < 0 || fstat(src, &st) != 0 || !S_ISREG(st.st_mode)) {
      ALOGE("%s: %s is not a regular file. [%d(%s)]\n", "copy_files", path.c_str(), errno, strerror(errno));
      if (src >= 0) ::close(src);
      return -1;
    }
    std::string base = path.substr(path.rfind('/') + 1);
    size_t dot = base.rfind('.');
    // The time goes before the last extension: "a.b.txt" becomes "a.b", the suffix and ".txt". A
    // name without a dot gets it at the end.
    std::string name = dot == std::string::npos ? base + suffix : base.substr(0, dot) + suffix + base.substr(dot);
    LogFilePtr f = storage_->create_file(name, type, StorageManager::MT_CURRENT).lock();
    if (!f) {
      ALOGE("%s: Destination file: %s creation is failed. [%d(%s)]\n", "copy_files", name.c_str(), errno,
            strerror(errno));
      ::close(src);
      return -1;
    }
    bool ok = true;
    uint64_t copied = 0;
    std::unique_ptr<uint8_t[]> chunk(new uint8_t[65536]);
    for (;;) {
      ssize_t n = ::read(src, chunk.get(), 65536);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      ssize_t w = f->write_data(chunk.get(), static_cast<size_t>(n));
      if (w > 0) copied += static_cast<uint64_t>(w);
      // A short write fails the copy too, since the file would have a gap.
      if (w != n) {
        ok = false;
        break;
      }
    }
    ::close(src);
    // What was written is counted even if the copy broke off, before the incomplete file is
    // removed below.
    f->count_size(copied, false);
    if (!ok) {
      ALOGE("%s: Copy %s to %s failed. [%d(%s)]\n", "copy_files", path.c_str(), name.c_str(), errno, strerror(errno));
      if (CpDirectory* d = f->dir()) d->remove(f);
      return -1;
    }
    f->close();
  }
  return 0;
}
