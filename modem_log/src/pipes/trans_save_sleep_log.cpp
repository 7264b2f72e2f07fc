/*
 * Borrows the diagnostic device from the pipe for one request and its stream of reply frames.
 * execute() checks the mode and the modem's state, takes the device with start_diag_trans() and
 * lets start() open the file, send the request and arm the timer; process() then parses what
 * arrives until a frame ends the log. The device goes back through stop_diag_trans() before the
 * result is reported, because finish() may delete the object.
 */
#include "modem_log/src/pipes/trans_save_sleep_log.h"

#include <stdio.h>
#include <unistd.h>

#include "modem_log/src/storage/cp_directory.h"
#include "modem_log/src/storage/cp_storage.h"
#include "modem_log/src/runtime/data_buffer.h"
#include "modem_log/src/pipes/diag_device_handler.h"
#include "modem_log/src/runtime/dm_log.h"
#include "modem_log/src/runtime/multiplexer.h"
#include "platform/clock.h"
#include "modem_log/src/pipes/wan_modem_log_handler.h"

TransSaveSleepLog::TransSaveSleepLog(WanModemLogHandler* handler, CpStorage& storage)
    : TransDiagDevice(handler, SAVE_SLEEP_LOG), handler_(handler), storage_(storage) {}

TransSaveSleepLog::~TransSaveSleepLog() {
  cancel();
  file_.reset();
}

int TransSaveSleepLog::execute() {
  if (handler_->get_log_mode() != LogConfig::LM_NORMAL) {
    on_finished(-3);
    return 0;
  }
  if (handler_->work_state() == LogPipeHandler::CWS_NOT_WORKING) {
    on_finished(-4);
    return 0;
  }
  if (handler_->start_diag_trans(*this, LogPipeHandler::CWS_SLEEP_LOG) != 0) {
    ALOGE("%s: start diag handler error [%d(%s)]\n", "execute", errno, strerror(errno));
    on_finished(-1);
    return 0;
  }
  // start() has removed its own file if the write failed, so just the device is left to give back.
  if (start() != 0) {
    ALOGE("%s: send command error [%d(%s)]\n", "execute", errno, strerror(errno));
    handler_->stop_diag_trans();
    on_finished(-1);
    return 0;
  }
  on_executing();
  return 1;
}

bool TransSaveSleepLog::open_file() {
  timespec ts{};
  tm lt{};
  time_t secs;
  // secs is set inside the condition, after the clock call has succeeded and before localtime_r()
  // reads it.
  if (platform::clock_gettime(CLOCK_REALTIME, &ts) != 0 || (secs = ts.tv_sec, !localtime_r(&secs, &lt))) return false;
  char name[64];
  // tm_year counts from 1900 and tm_mon from 0: the values 124 and 2 print as 202403.
  snprintf(name, sizeof name, "md_sleeplog_%04d%02d%02d-%02d%02d%02d.log", lt.tm_year + 1900, lt.tm_mon + 1,
           lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
  file_ = storage_.create_file(name, LogFile::LT_SLEEP_LOG, StorageManager::MT_CURRENT);
  LogFilePtr f = file_.lock();
  if (!f) {
    ALOGE("%s: open sleep log file %s failed [%d(%s)]\n", "open_file", name, errno, strerror(errno));
    return false;
  }
  name_ = f->name();
  return true;
}

void TransSaveSleepLog::close_file() {
  if (LogFilePtr f = file_.lock()) f->close();
  file_.reset();
}

void TransSaveSleepLog::close_rm_file() {
  if (LogFilePtr f = file_.lock()) {
    f->close();
    if (CpDirectory* d = f->dir()) d->remove(f);
  }
  file_.reset();
}

void TransSaveSleepLog::delete_timer() {
  if (timer_) handler_->multiplexer()->timer_mgr().del_timer(timer_);
  timer_ = nullptr;
}

int TransSaveSleepLog::start() {
  if (!open_file()) return -1;
  size_t len = 0;
  // frame() returns a heap array that the caller owns; it is freed before the write is judged, so
  // both outcomes release it.
  uint8_t* req = DiagStreamParser::frame(0, kSleepLogType, 0, nullptr, 0, len);
  ssize_t n;
  do {
    n = ::write(diag_handler()->fd(), req, len);
  } while (n < 0 && errno == EINTR);
  delete[] req;
  // A request written in part counts as failed, since the modem would have an incomplete frame.
  if (n != static_cast<ssize_t>(len)) {
    close_rm_file();
    return -1;
  }
  // Armed last, so a failed start() leaves no timer behind.
  timer_ = handler_->multiplexer()->timer_mgr().create_timer(kReadTimeoutMs, sleep_log_read_timeout, this);
  return 0;
}

void TransSaveSleepLog::end(int result) {
  handler_->stop_diag_trans();
  finish(result);
}

bool TransSaveSleepLog::process(DataBuffer& buffer) {
  // Any input puts the deadline off, even frames of other types: the limit is 3 s of silence, not
  // 3 s in all.
  if (timer_) handler_->multiplexer()->timer_mgr().set_new_due_time(timer_, kReadTimeoutMs);
  const uint8_t* p = buffer.buffer + buffer.data_start;
  size_t left = buffer.data_len;
  int result = 1;  // 1: still reading
  // The loop stops at the first frame that decides the result; bytes after it are dropped.
  while (left && result == 1) {
    uint8_t* frame;
    size_t frame_len, used;
    // parser_ keeps its state between calls, so a frame may be spread over several reads; got is 0
    // while none is complete.
    int got = parser_.unescape(p, left, frame, frame_len, used);
    p += used;
    left -= used;
    // Eight header bytes precede the payload, with the type at 6 and the subtype at 7. A data
    // frame of 108 bytes thus adds 100 to the file.
    if (!got || frame_len < 8 || frame[6] != kSleepLogType) continue;
    switch (frame[7]) {
      case kSubtypeData: {
        LogFilePtr f = file_.lock();
        const size_t n = frame_len - 8;
        if (!f || f->write(frame + 8, n, false) != static_cast<ssize_t>(n)) {
          ALOGE("%s: write sleep log error [%d(%s)]\n", "process", errno, strerror(errno));
          result = -1;
        }
        break;
      }
      case kSubtypeEnd:
        result = 0;
        break;
      case kSubtypeNone:
        result = -5;
        break;
      default:
        result = -1;
        break;
    }
  }
  // The buffer belongs to the device handler, which goes with the device.
  buffer.data_start = 0;
  buffer.data_len = 0;
  if (result == 1) return false;
  delete_timer();
  // A complete log is kept; after an error or a reply without a log the file is removed, unlike
  // after a time-out.
  if (result == 0) {
    close_file();
  } else {
    close_rm_file();
  }
  end(result);
  return true;
}

void TransSaveSleepLog::sleep_log_read_timeout(void* client) {
  auto* self = static_cast<TransSaveSleepLog*>(client);
  // The timer has fired and must not be deleted again by cancel().
  self->timer_ = nullptr;
  ALOGE("%s: read sleep log timeout [%d(%s)]\n", "sleep_log_read_timeout", errno, strerror(errno));
  // What arrived stays.
  self->close_file();
  self->end(-1);
}

int TransSaveSleepLog::cancel() {
  if (state() == TS_EXECUTING) {
    delete_timer();
    close_rm_file();
    handler_->stop_diag_trans();
    on_canceled();
  }
  return state();
}
