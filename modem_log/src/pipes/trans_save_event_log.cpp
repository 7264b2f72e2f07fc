/*
 * Runs an export as two halves that end independently: the dump read from the log device and the
 * answer to the AT command. execute() creates the file, opens the device, sends the command and
 * starts two timers; process_data() then writes what arrives and looks for the end marker. The
 * half that ends last calls finish(): data_over() and on_timeout() do so if the command has
 * answered, event_log_cmd_result() if the data is over. finish() may delete the object, so no
 * member is touched after it.
 */
#include "modem_log/src/pipes/trans_save_event_log.h"

#include <stdio.h>

#include <algorithm>

#include "modem_log/src/storage/cp_directory.h"
#include "modem_log/src/storage/cp_storage.h"
#include "modem_log/src/runtime/dm_log.h"
#include "modem_log/src/runtime/multiplexer.h"
#include "modem_log/src/pipes/wan_modem_log_handler.h"

// find() takes the array by address, which before C++17 needs this definition outside the class.
constexpr const char TransSaveEventLog::kEndMarker[];

namespace {

// The terminating null is left out, so 11 bytes are searched for.
constexpr size_t kMarkerLen = sizeof TransSaveEventLog::kEndMarker - 1;

// Little-endian whatever the host's order: 0x12345678 is stored as 78 56 34 12, the bytes
// time_record_ begins with.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

TransSaveEventLog::TransSaveEventLog(WanModemLogHandler* handler, CpStorage& storage, int sim, int event,
                                     const CalendarTime& time)
    : TransModem(handler, SAVE_EVENT_LOG),
      DeviceFileHandler(handler->get_log_dev_path(), kBufferSize, handler->controller(), handler->multiplexer()),
      handler_(handler),
      storage_(storage),
      sim_(sim),
      event_(event),
      time_(time) {}

// cancel() acts only on a running export, so a finished one keeps its file.
TransSaveEventLog::~TransSaveEventLog() {
  cancel();
  file_.reset();
  close_unreg();
}

// Fills the 12 bytes after the fixed first word: seconds at 4, microseconds at 8, the modem count
// at 12. It has to come before execute(), which writes the record as soon as the file exists.
void TransSaveEventLog::set_time_alignment(const timeval& tv, unsigned modem_cnt) {
  time_aligned_ = true;
  put32(time_record_ + 4, static_cast<uint32_t>(tv.tv_sec));
  put32(time_record_ + 8, static_cast<uint32_t>(tv.tv_usec));
  put32(time_record_ + 12, modem_cnt);
}

bool TransSaveEventLog::create_file() {
  char name[128];
  // The event is printed in hexadecimal, so event 26 on SIM 0 ends the name in _sim0_1a.log.
  snprintf(name, sizeof name, "exception_%04d%02d%02d-%02d%02d%02d-%03d_sim%d_%x.log", time_.year, time_.mon,
           time_.day, time_.hour, time_.min, time_.sec, time_.msec, sim_, static_cast<unsigned>(event_));
  file_ = storage_.create_file(name, LogFile::LT_OTHER, StorageManager::MT_CURRENT);
  if (LogFilePtr f = file_.lock()) {
    name_ = f->name();
    return true;
  }
  return false;
}

void TransSaveEventLog::close_rm_file() {
  // lock() gives nothing when the file is already gone; then there is nothing to close or remove.
  if (LogFilePtr f = file_.lock()) {
    f->close();
    if (CpDirectory* d = f->dir()) d->remove(f);
  }
  file_.reset();
}

void TransSaveEventLog::delete_timers() {
  TimerManager& tm = multiplexer_->timer_mgr();
  if (read_timer_) tm.del_timer(read_timer_);
  if (idle_timer_) tm.del_timer(idle_timer_);
  read_timer_ = nullptr;
  idle_timer_ = nullptr;
}

int TransSaveEventLog::execute() {
  if (handler_->work_state() != LogPipeHandler::CWS_WORKING) {
    ALOGE("%s: MODEM not working, can not export event log [%d(%s)]\n", "execute", errno, strerror(errno));
    on_finished(-1);
    return 0;
  }
  if (!create_file()) {
    ALOGE("%s: create event log file error [%d(%s)]\n", "execute", errno, strerror(errno));
    on_finished(-1);
    return 0;
  }
  if (time_aligned_) {
    if (LogFilePtr f = file_.lock()) f->write(time_record_, sizeof time_record_, false);
  }
  // The device is open before the command goes out, so that the dump finds a reader. A failure
  // from here on undoes the earlier steps before it is reported.
  if (open_reg() < 0) {
    ALOGE("%s: start diag handler error [%d(%s)]\n", "execute", errno, strerror(errno));
    close_rm_file();
    on_finished(-1);
    return 0;
  }
  if (handler_->at_channel().start_export_evt_log(this, event_log_cmd_result, kExportTimeoutMs) != 0) {
    ALOGE("%s: send event log export AT error [%d(%s)]\n", "execute", errno, strerror(errno));
    close_unreg();
    close_rm_file();
    on_finished(-1);
    return 0;
  }
  TimerManager& tm = multiplexer_->timer_mgr();
  // The read timer is not moved and caps the whole read; the idle timer is put off by each read.
  // With data at 0.3 s and 0.9 s the idle timer would fire at 1.9 s, so the read timer ends it at
  // 1.5 s.
  read_timer_ = tm.create_timer(kReadTimeMs, evt_log_read_timeout, this);
  idle_timer_ = tm.create_timer(kIdleTimeMs, data_idle_timeout, this);
  on_executing();
  return 1;
}

bool TransSaveEventLog::data_over() {
  data_over_ = true;
  delete_timers();
  // Nothing more is read for this export.
  close_unreg();
  // Without the answer the transaction stays executing until event_log_cmd_result() ends it.
  if (!cmd_result_received_) return false;
  int result = cmd_result_ != 0 ? -1 : (end_marker_seen_ ? 0 : -1);
  finish(result);
  return true;
}

bool TransSaveEventLog::process_data(DataBuffer& buf) {
  const uint8_t* data = buf.buffer + buf.data_start;
  const size_t len = buf.data_len;
  if (idle_timer_) multiplexer_->timer_mgr().set_new_due_time(idle_timer_, kIdleTimeMs);
  received_ += len;
  bool over = false;
  LogFilePtr f = file_.lock();
  if (!f) {
    ALOGE("%s: event log file deleted [%d(%s)]\n", "process_data", errno, strerror(errno));
    over = true;
  } else {
    // The search comes after the write, so the marker ends up in the file too.
    ssize_t n = f->write(data, len, false);
    if (n != static_cast<ssize_t>(len)) {
      ALOGE("%s: write event log file error %d [%d(%s)]\n", "process_data", static_cast<int>(n), errno,
            strerror(errno));
      f.reset();
      close_rm_file();
      over = true;
    } else {
      // The marker may straddle two reads: the end of the previous one is
      // searched together with this one.
      std::string window = tail_;
      window.append(reinterpret_cast<const char*>(data), len);
      if (window.find(kEndMarker, 0, kMarkerLen) != std::string::npos) {
        end_marker_seen_ = true;
        f->close();
        f.reset();
        file_.reset();
        over = true;
      } else {
        // Ten bytes are enough, one less than the marker: a read ending in "EVT LOG EN" leaves
        // just the "D" to come.
        tail_ = window.substr(window.size() - std::min(window.size(), kMarkerLen - 1));
      }
    }
  }
  // Emptied before data_over(), which may end the transaction and delete the object.
  buf.data_start = 0;
  buf.data_len = 0;
  if (over) {
    data_over();
    return true;
  }
  return false;
}

void TransSaveEventLog::process_hangup() {
  ALOGE("%s: %s hung up [%d(%s)]\n", "process_hangup", path().c_str(), errno, strerror(errno));
  delete_timers();
  on_timeout();
}

void TransSaveEventLog::evt_log_read_timeout(void* client) {
  auto* self = static_cast<TransSaveEventLog*>(client);
  // A fired timer is forgotten, not deleted, so delete_timers() removes just the other one.
  self->read_timer_ = nullptr;
  self->delete_timers();
  self->on_timeout();
}

void TransSaveEventLog::data_idle_timeout(void* client) {
  auto* self = static_cast<TransSaveEventLog*>(client);
  self->idle_timer_ = nullptr;
  self->delete_timers();
  self->on_timeout();
}

void TransSaveEventLog::on_timeout() {
  // What arrived stays.
  if (LogFilePtr f = file_.lock()) f->close();
  file_.reset();
  data_over_ = true;
  close_unreg();
  if (received_) {
    ALOGE("%s: event log received %lu bytes\n", "on_timeout", received_);
  } else {
    ALOGE("%s: no event log received [%d(%s)]\n", "on_timeout", errno, strerror(errno));
  }
  // The export counts only when the modem said "OK".
  if (cmd_result_received_) finish(cmd_result_ == 0 ? 0 : -1);
}

void TransSaveEventLog::event_log_cmd_result(void* client, ModemAtController::ActionType, int code) {
  auto* self = static_cast<TransSaveEventLog*>(client);
  // cancel() sets the mark and leaves TS_EXECUTING, so a late answer changes nothing.
  if (self->cmd_result_received_ || self->state() != TS_EXECUTING) return;
  self->cmd_result_received_ = true;
  self->cmd_result_ = code;
  if (self->data_over_) self->finish(code != 0 ? -1 : (self->end_marker_seen_ ? 0 : -1));
}

int TransSaveEventLog::cancel() {
  if (TransModem::state() == TS_EXECUTING) {
    delete_timers();
    if (!cmd_result_received_) {
      handler_->at_channel().cancel_trans();
      cmd_result_received_ = true;
    }
    close_rm_file();
    close_unreg();
    on_canceled();
  }
  return TransModem::state();
}
