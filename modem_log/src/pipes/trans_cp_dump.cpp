/*
 * Saves a CP's memory dump from the borrowed diagnostic device into a file on the current medium.
 * execute() borrows the device, opens the file, subscribes to storage loss and sets a timer;
 * process() then writes each read to the file until the end mark appears. Every way out of a
 * running dump goes through stop_reading(), which drops the timer and the subscription and gives
 * the device back. The dump file is held by a weak reference, so it can vanish between reads and
 * is locked anew for each use.
 */
#include "modem_log/src/pipes/trans_cp_dump.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>

#include "modem_log/src/storage/cp_directory.h"
#include "modem_log/src/storage/cp_set_directory.h"
#include "modem_log/src/storage/cp_storage.h"
#include "modem_log/src/runtime/data_buffer.h"
#include "modem_log/src/pipes/diag_device_handler.h"
#include "modem_log/src/runtime/dm_log.h"
#include "modem_log/src/pipes/log_pipe_handler.h"
#include "modem_log/src/runtime/multiplexer.h"
#include "modem_log/src/runtime/parse_utils.h"
#include "platform/device_root.h"

namespace {

void empty(DataBuffer& buffer) {
  buffer.data_start = 0;
  buffer.data_len = 0;
}

}  // namespace

// ---- TransCpDump ----

TransCpDump::TransCpDump(LogPipeHandler* pipe, Type type, CpStorage& storage, const tm& t, const char* prefix)
    : TransDiagDevice(pipe, type), pipe_(pipe), storage_(storage), time_(t), prefix_(prefix) {}

TransCpDump::~TransCpDump() { close_dump_file(); }

// The name is built from the time passed to the constructor: tm_year 124, tm_mon 0 and tm_mday 9
// at 14:05:07 give prefix_20240109-140507.dmp. The part after the prefix takes 20 characters, so a
// prefix of up to 43 fits the buffer; snprintf cuts a longer name at its end.
bool TransCpDump::open_dump_file() {
  char name[64];
  snprintf(name, sizeof name, "%s_%04d%02d%02d-%02d%02d%02d.dmp", prefix_.c_str(), time_.tm_year + 1900,
           time_.tm_mon + 1, time_.tm_mday, time_.tm_hour, time_.tm_min, time_.tm_sec);
  dump_file_ = storage_.create_file(name, LogFile::LT_DUMP, StorageManager::MT_CURRENT);
  if (dump_file_.expired()) {
    ALOGE("%s: open dump file %s failed [%d(%s)]\n", "open_dump_file", name, errno, strerror(errno));
    return false;
  }
  return true;
}

// Uses the same time as the .dmp file, so the files of one dump can be matched by name. The caller
// gets a locked pointer and closes the file itself; dump_file_ is not touched.
LogFilePtr TransCpDump::open_dump_mem_file(const char* part) {
  char name[64];
  snprintf(name, sizeof name, "%s_%s_%04d%02d%02d-%02d%02d%02d.mem", prefix_.c_str(), part, time_.tm_year + 1900,
           time_.tm_mon + 1, time_.tm_mday, time_.tm_hour, time_.tm_min, time_.tm_sec);
  LogFilePtr f = storage_.create_file(name, LogFile::LT_DUMP, StorageManager::MT_CURRENT).lock();
  if (!f) ALOGE("%s: open dump mem file %s failed [%d(%s)]\n", "open_dump_mem_file", name, errno, strerror(errno));
  return f;
}

void TransCpDump::close_dump_file() {
  if (LogFilePtr f = dump_file_.lock()) f->close();
  dump_file_.reset();
}

void TransCpDump::remove_dump_file() {
  // The local pointer keeps the file object alive while its directory drops it.
  if (LogFilePtr f = dump_file_.lock()) {
    f->close();
    if (CpDirectory* d = f->dir()) d->remove(f);
  }
  dump_file_.reset();
}

bool TransCpDump::dump_file_on(unsigned storage_id) const {
  LogFilePtr f = dump_file_.lock();
  // A file that is already gone counts as a hit, since the dump cannot go on without it either
  // way.
  if (!f) return true;
  CpDirectory* d = f->dir();
  return d && d->set() && d->set()->storage_id() == storage_id;
}

// ---- TransPmModemDump ----

TransPmModemDump::TransPmModemDump(LogPipeHandler* pipe, CpStorage& storage, const tm& t, const char* prefix,
                                   const char* mem_path, const char* end_marker, uint8_t cmd)
    : TransCpDump(pipe, PM_MODEM_DUMP, storage, t, prefix), mem_path_(mem_path), end_marker_(end_marker), cmd_(cmd) {}

// Must be done in this destructor: by the time the base destructor runs, the timer and the
// subscription could no longer be reached through this class. It does nothing unless the dump is
// still executing.
TransPmModemDump::~TransPmModemDump() { cancel(); }

int TransPmModemDump::execute() {
  if (pipe_->start_diag_trans(*this, LogPipeHandler::CWS_DUMP) != 0) {
    ALOGE("%s: start diag handler error [%d(%s)]\n", "execute", errno, strerror(errno));
    on_finished(-1);
    return 0;
  }
  if (!start_dump()) {
    ALOGE("%s: send command error [%d(%s)]\n", "execute", errno, strerror(errno));
    on_finished(-1);
    // The device was already lent, so it has to be given back here; cancel() will not do it,
    // because the state never became TS_EXECUTING.
    pipe_->stop_diag_trans();
    return 0;
  }
  on_executing();
  if (ongoing_cb_) ongoing_cb_(pipe_);
  timer_ = pipe_->multiplexer()->timer_mgr().create_timer(kReadCheckMs, dump_read_check, this);
  return 1;
}

// The subscription comes last, so a false return leaves none behind and execute() only has to
// return the device. A short write of the two command bytes counts as a failure.
bool TransPmModemDump::start_dump() {
  const uint8_t cmd[2] = {cmd_, '\n'};
  ssize_t n = ::write(diag_handler()->fd(), cmd, sizeof cmd);
  if (n != static_cast<ssize_t>(sizeof cmd)) return false;
  if (!open_dump_file()) return false;
  storage_.subscribe_stor_inactive_evt(this, notify_stor_inactive);
  return true;
}

bool TransPmModemDump::check_ending(const DataBuffer& buffer) {
  const uint8_t* p = buffer.buffer + buffer.data_start;
  size_t left = buffer.data_len;
  bool found = false;
  while (left) {
    uint8_t* frame;
    size_t frame_len, used;
    // The marker must fill the frame exactly after its first 8 bytes: a 10-character marker
    // matches only in a frame of 18 bytes. The parser is a member, kept from one read to the next,
    // and all the data is run through it even after a match.
    if (parser_.unescape(p, left, frame, frame_len, used) && frame_len == 8 + end_marker_.size() &&
        !memcmp(frame + 8, end_marker_.data(), end_marker_.size())) {
      found = true;
    }
    p += used;
    left -= used;
  }
  return found;
}

void TransPmModemDump::stop_reading() {
  if (timer_) pipe_->multiplexer()->timer_mgr().del_timer(timer_);
  timer_ = nullptr;
  storage_.unsubscribe_stor_inactive_evt(this);
  pipe_->stop_diag_trans();
}

// The result is 0 only when there is a memory image path and that image was copied; without a path
// nothing is copied and the result is -1. The copy runs before stop_reading(), so the device stays
// borrowed until the images are written.
void TransPmModemDump::fail_stream() {
  int result = mem_path_ && save_dump_file() ? 0 : -1;
  stop_reading();
  finish(result);
}

bool TransPmModemDump::process(DataBuffer& buffer) {
  data_seen_ = true;
  bool end = check_ending(buffer);
  // Taken before empty() sets data_len to 0, as the write result is compared with it below.
  const uint32_t len = buffer.data_len;
  LogFilePtr f = dump_file();
  ssize_t n = f ? f->write(buffer.buffer + buffer.data_start, len, true) : -1;
  empty(buffer);
  // The data is written before the marker is acted on, so the end frame is part of the saved file.
  // If that last write falls short, the dump counts as failed even though the marker was seen.
  if (n == static_cast<ssize_t>(len)) {
    if (!end) return false;
    ALOGE("%s: dump complete\n", "process");
    close_dump_file();
    stop_reading();
    finish(0);
    return true;
  }
  if (f) {
    ALOGE("%s: need to write %lu, write returns %d [%d(%s)]\n", "process", static_cast<unsigned long>(len),
          static_cast<int>(n), errno, strerror(errno));
    remove_dump_file();
  } else {
    ALOGE("%s: dump file no longer exists [%d(%s)]\n", "process", errno, strerror(errno));
  }
  fail_stream();
  return true;
}

// Runs every 1.5 s and sets itself up again at the end. After a check that saw data, silent checks
// at 1.5, 3 and 4.5 s raise idle_checks_ to 3, and the one at 6 s finds the limit reached and
// gives up on the stream. Any data between two checks sets the count back to 0.
void TransPmModemDump::dump_read_check(void* client) {
  auto* self = static_cast<TransPmModemDump*>(client);
  // This timer has fired, so stop_reading() must not delete it again.
  self->timer_ = nullptr;
  if (self->ongoing_cb_) self->ongoing_cb_(self->pipe_);
  if (self->data_seen_) {
    self->idle_checks_ = 0;
  } else if (self->idle_checks_ == kMaxIdleChecks) {
    LogFilePtr f = self->dump_file();
    ALOGE("%s: read timeout, %lu bytes read [%d(%s)]\n", "dump_read_check",
          static_cast<unsigned long>(f ? f->size() : 0), errno, strerror(errno));
    self->remove_dump_file();
    self->fail_stream();
    return;
  } else {
    ++self->idle_checks_;
  }
  self->data_seen_ = false;
  self->timer_ = self->pipe_->multiplexer()->timer_mgr().create_timer(kReadCheckMs, dump_read_check, self);
}

void TransPmModemDump::notify_stor_inactive(void* client, unsigned storage_id) {
  auto* self = static_cast<TransPmModemDump*>(client);
  if (self->state() != TS_EXECUTING || !self->dump_file_on(storage_id)) return;
  self->storage_.unsubscribe_stor_inactive_evt(self);
  // cancel() removes the file and returns the device; finish() then ends the transaction with -1.
  // The /proc images are not tried on this path.
  self->cancel();
  self->finish(-1);
}

// Only the main memory image decides the result. The two IRAM images are extras, copied where
// their /proc entry exists, and a failure there is just logged.
bool TransPmModemDump::save_dump_file() {
  bool saved = copy_dump_content("memory", mem_path_);
  for (const char* part : {"aon-iram", "pubcp-iram"}) {
    std::string path = std::string("/proc/cptl/") + part;
    if (access(platform::device_path(path), F_OK) == 0) copy_dump_content(part, path.c_str());
  }
  return saved;
}

bool TransPmModemDump::copy_dump_content(const char* part, const char* path) {
  LogFilePtr f = open_dump_mem_file(part);
  if (!f) {
    ALOGE("%s: create %s dump file failed [%d(%s)]\n", "copy_dump_content", part, errno, strerror(errno));
    return false;
  }
  bool ok = f->copy(path, true) == 0;
  f->close();
  if (ok) {
    ALOGE("%s: dump proc memory: %s successfully.\n", "copy_dump_content", path);
  } else {
    ALOGE("%s: dump proc memory: %s failed. [%d(%s)]\n", "copy_dump_content", path, errno, strerror(errno));
  }
  return ok;
}

int TransPmModemDump::cancel() {
  if (state() == TS_EXECUTING) {
    remove_dump_file();
    stop_reading();
    on_canceled();
  }
  return state();
}

// ---- TransExtWcnDump ----

TransExtWcnDump::TransExtWcnDump(LogPipeHandler* pipe, CpStorage& storage, const tm& t, const char* prefix)
    : TransCpDump(pipe, EXT_WCN_DUMP, storage, t, prefix) {}

TransExtWcnDump::~TransExtWcnDump() { cancel(); }

int TransExtWcnDump::execute() {
  if (pipe_->start_diag_trans(*this, LogPipeHandler::CWS_DUMP) != 0) {
    ALOGE("%s: start diag handler error [%d(%s)]\n", "execute", errno, strerror(errno));
    on_finished(-1);
    return 0;
  }
  if (!start()) {
    ALOGE("%s: start ext WCN dump error [%d(%s)]\n", "execute", errno, strerror(errno));
    on_finished(-1);
    pipe_->stop_diag_trans();
    return 0;
  }
  on_executing();
  // One timer covers the whole dump: process() does not restart it, so steady data does not extend
  // the limit.
  timer_ = pipe_->multiplexer()->timer_mgr().create_timer(kReadTimeoutMs, dump_read_timeout, this);
  return 1;
}

bool TransExtWcnDump::start() {
  if (!open_dump_file()) {
    ALOGE("%s: open dump file failed! [%d(%s)]\n", "start", errno, strerror(errno));
    return false;
  }
  storage_.subscribe_stor_inactive_evt(this, notify_stor_inactive);
  return true;
}

// Searches in two steps, first across the border to the earlier data, then within this read. If
// one read ends in "hollin_mem" and the next begins with "dump_finish", only the joint of tail and
// new data holds the whole text.
bool TransExtWcnDump::end_text_in(const uint8_t* data, size_t len) {
  const unsigned text_len = sizeof kEndText - 1;
  const auto* text = reinterpret_cast<const uint8_t*>(kEndText);
  bool found = false;
  if (!tail_.empty()) {
    // Only where the text would straddle the two reads.
    std::string joint = tail_;
    // The text has 21 characters, and a straddling match has at least one of them in the tail, so
    // 20 new bytes are enough.
    joint.append(reinterpret_cast<const char*>(data), std::min<size_t>(len, text_len - 1));
    found = find_str(reinterpret_cast<const uint8_t*>(joint.data()), static_cast<unsigned>(joint.size()), text,
                     text_len) != nullptr;
  }
  if (!found) found = find_str(data, static_cast<unsigned>(len), text, text_len) != nullptr;
  // What a later read may complete: the last bytes of the data so far.
  tail_.append(reinterpret_cast<const char*>(data), len);
  // Keeps at most 20 bytes, one less than the text. Since the tail is appended to and not
  // replaced, a text spread over several very short reads is still found.
  if (tail_.size() > text_len - 1) tail_.erase(0, tail_.size() - (text_len - 1));
  return found;
}

void TransExtWcnDump::stop_reading() {
  if (timer_) pipe_->multiplexer()->timer_mgr().del_timer(timer_);
  timer_ = nullptr;
  storage_.unsubscribe_stor_inactive_evt(this);
  pipe_->stop_diag_trans();
}

bool TransExtWcnDump::process(DataBuffer& buffer) {
  const uint8_t* data = buffer.buffer + buffer.data_start;
  const uint32_t len = buffer.data_len;
  LogFilePtr f = dump_file();
  // A vanished file gives -1, which differs from any length and so takes the same path as a failed
  // write.
  ssize_t n = f ? f->write(data, len, true) : -1;
  int result;
  if (n == static_cast<ssize_t>(len)) {
    bool end = end_text_in(data, len);
    empty(buffer);
    if (!end) return false;
    close_dump_file();
    result = 0;
  } else {
    empty(buffer);
    ALOGE("%s: write dump file error, %d of %u bytes [%d(%s)]\n", "process", static_cast<int>(n), len, errno,
          strerror(errno));
    remove_dump_file();
    result = -1;
  }
  stop_reading();
  finish(result);
  return true;
}

void TransExtWcnDump::dump_read_timeout(void* client) {
  auto* self = static_cast<TransExtWcnDump*>(client);
  self->timer_ = nullptr;
  ALOGE("%s: ext WCN read dump timeout [%d(%s)]\n", "dump_read_timeout", errno, strerror(errno));
  self->remove_dump_file();
  self->stop_reading();
  self->finish(-1);
}

void TransExtWcnDump::notify_stor_inactive(void* client, unsigned storage_id) {
  auto* self = static_cast<TransExtWcnDump*>(client);
  // Loss of another storage location does not concern this dump, so it goes on.
  if (self->state() != TS_EXECUTING || !self->dump_file_on(storage_id)) return;
  self->storage_.unsubscribe_stor_inactive_evt(self);
  self->cancel();
  self->finish(-1);
}

int TransExtWcnDump::cancel() {
  if (state() == TS_EXECUTING) {
    remove_dump_file();
    stop_reading();
    on_canceled();
  }
  return state();
}
