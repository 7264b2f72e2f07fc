/*
 * Drives the cellular modem's logging: it switches the log mode, answers the modem's alive, assert
 * and event notices, and writes the time and version records at the head of a log file. Work that
 * may have to wait runs as transactions on the pipe's queue, mostly through run_or_queue(), and
 * the result callbacks defined here delete them. Queries and dumps share the diagnostic device, so
 * diag_trans() decides who waits or is cancelled. A log file may open before the modem's time or
 * version is known; their places are then reserved and amended later.
 */
#include "modem_log/src/pipes/wan_modem_log_handler.h"

#include <cutils/properties.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "modem_log/src/storage/cp_directory.h"
#include "modem_log/src/storage/cp_set_directory.h"
#include "modem_log/src/storage/cp_storage.h"
#include "modem_log/src/runtime/data_buffer.h"
#include "modem_log/src/storage/diag_frame.h"
#include "modem_log/src/runtime/dm_log.h"
#include "modem_log/src/pipes/controller_ops.h"
#include "modem_log/src/storage/media_storage.h"
#include "modem_log/src/pipes/modem_parse_lib_save.h"
#include "modem_log/src/runtime/multiplexer.h"
#include "platform/clock.h"
#include "modem_log/src/runtime/time_utils.h"
#include "modem_log/src/pipes/trans_cellular_log.h"
#include "modem_log/src/pipes/trans_cp_dump.h"
#include "modem_log/src/pipes/trans_modem_last_log.h"
#include "modem_log/src/pipes/trans_modem_log_collect.h"
#include "modem_log/src/pipes/trans_save_event_log.h"
#include "modem_log/src/pipes/trans_save_sleep_log.h"
#include "modem_log/src/pipes/trans_wan_modem_ver_query.h"

namespace {

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The modem count now, from a CP time record.
bool modem_count(const time_sync& ts, uint32_t& cnt) {
  long up = platform::uptime_seconds();
  if (up < 0) return false;
  // The count is taken to advance by 1000 a second: with sys_cnt 5000 recorded at uptime 100, an
  // uptime of 103 gives 8000. The arithmetic is unsigned, so it wraps at 32 bits.
  cnt = ts.sys_cnt + (static_cast<uint32_t>(up) - ts.uptime) * 1000u;
  return true;
}

}  // namespace

// Before C++17, constexpr arrays used by address need these definitions outside the class.
constexpr const char WanModemLogHandler::kNoVersion[];
constexpr const char WanModemLogHandler::kEventListName[];

WanModemLogHandler::WanModemLogHandler(ControllerOps* ctrl, Multiplexer* multiplexer,
                                       const LogConfig::ConfigEntry& entry, StorageManager& stor_mgr,
                                       const char* dump_mem_path, CpClass cp_class)
    : LogPipeHandler(ctrl, multiplexer, entry, stor_mgr, cp_class),
      dump_mem_path_(dump_mem_path),
      iq_(this),
      at_(ctrl, multiplexer) {
  get_tty_path();
  auto* ts = new WanModemTimeSyncRefnotify(ctrl, multiplexer);
  time_sync_ = ts;
  // The callback is set before start(), so that the first update finds it.
  ts->set_time_update_callback(this, notify_modem_time_update);
  ts->start();
}

WanModemLogHandler::~WanModemLogHandler() {
  if (LogFilePtr f = event_list_.lock()) f->close();
  event_list_.reset();
  // Cleared first, so that no update reaches a handler that is being destroyed.
  time_sync_->cleanup_time_update_callback();
  delete time_sync_;
  // This transaction is also in the queue; it is taken out here, or the loop below would delete it
  // a second time.
  if (start_evt_trans_) {
    remove(start_evt_trans_);
    start_evt_trans_->cancel();
    delete start_evt_trans_;
    start_evt_trans_ = nullptr;
  }
  unsubscribe_media_change();
  if (power_on_timer_) multiplexer_->timer_mgr().del_timer(power_on_timer_);
  // Queued transactions go while the handler they call on is whole.
  std::list<Transaction*> left;
  // The swap empties the queue before the deletes, so nothing a destructor does to trans_list_ can
  // disturb the loop.
  left.swap(trans_list_);
  for (Transaction* t : left) delete t;
}

void WanModemLogHandler::get_tty_path() {
  // Relies on the order of the CP type constants. Outside the range, or with the property unset,
  // at_ keeps the path it has.
  if (get_cp_type() < CT_WCDMA || get_cp_type() > CT_5MODE) return;
  char value[PROPERTY_VALUE_MAX];
  property_get("ro.vendor.modem.tty", value, "");
  if (!value[0]) return;
  at_.set_path(std::string(value) + "28");
}

// ---- log modes ----

int WanModemLogHandler::start(LogConfig::LogMode mode) {
  if (mode == LogConfig::LM_NORMAL) {
    if (start_logging() != 0) return -1;
    // I/Q saving is an extra: without storage, or if it cannot start, the normal log goes on and
    // start() still succeeds.
    if (iq_enabled_ && (!storage() || iq_.start(storage()) != 0)) {
      ALOGE("%s: start saving WCDMA I/Q error [%d(%s)]\n", "start", errno, strerror(errno));
    }
  } else if (mode == LogConfig::LM_EVENT) {
    if (!storage() && create_storage() != 0) return -1;
    Transaction* t = nullptr;
    // 1 means the transaction is queued or running and init_evt_log_result() will take it. 0 means
    // it has ended, so its result is read and it is deleted here. Below 0, run_or_queue() has
    // already deleted it.
    int r = start_event_log(this, init_evt_log_result, t);
    if (r == 1) {
      start_evt_trans_ = t;
      evt_start_pending_ = true;
    } else if (r < 0) {
      // Nothing to wait for: the next CP alive tries again.
      evt_start_pending_ = true;
    } else {
      if (t->result() != 0) {
        ALOGE("%s: start event log failed [%d(%s)]\n", "start", errno, strerror(errno));
        evt_start_pending_ = true;
      } else {
        set_log_mode(LogConfig::LM_EVENT);
      }
      delete t;
    }
  }
  subscribe_media_change();

  // power_on_end_ is in seconds since boot: with an end of 120 and 45 now, 75 s remain and the
  // timer gets 75000 ms. It is zeroed once used, so a later start() does not open the period
  // again; if the clock fails, it is kept for the next start().
  if (power_on_end_) {
    timespec now{};
    if (platform::clock_gettime(CLOCK_BOOTTIME, &now) != 0) {
      ALOGE("%s: fail to get boot time [%d(%s)]\n", "start", errno, strerror(errno));
    } else {
      long remaining = static_cast<long>(power_on_end_) - static_cast<long>(now.tv_sec);
      power_on_end_ = 0;
      if (remaining >= 1) {
        // During the period files belong to the power-on class and overwriting is off;
        // power_on_stor_finish() ends both.
        set_overwrite(false);
        set_cp_class(CLASS_POWERON);
        power_on_timer_ = multiplexer_->timer_mgr().create_timer(static_cast<unsigned>(remaining) * 1000u,
                                                                 power_on_stor_finish, this);
      }
    }
  }

  // A query under way or a known version is left alone. The log does not depend on the version, so
  // a failure is just recorded, for process_alive() to try again.
  if (ver_state_ == VS_NONE || ver_state_ == VS_FAILED) {
    if (start_ver_query() == 0) {
      ver_state_ = VS_QUERYING;
    } else {
      ALOGE("%s: start MODEM version query error [%d(%s)]\n", "start", errno, strerror(errno));
      ver_state_ = VS_FAILED;
    }
  }
  return 0;
}

int WanModemLogHandler::stop() {
  if (iq_.state() != WcdmaIqManager::IQ_STOPPED && iq_.stop() != 0) {
    ALOGE("%s: stop saving WCDMA I/Q error [%d(%s)]\n", "stop", errno, strerror(errno));
  }
  if (ver_state_ == VS_QUERYING) {
    // A running query gives the diagnostic device back in cancel(); one still waiting is just
    // dropped. The loop has to break after remove(), which invalidates its iterator.
    for (Transaction* t : trans_list_) {
      if (t->category() != Transaction::MODEM ||
          static_cast<TransModem*>(t)->type() != TransModem::WAN_MODEM_VER_QUERY) {
        continue;
      }
      remove(t);
      t->cancel();
      delete t;
      break;
    }
    // Not VS_FAILED, but either state makes the next start() ask again.
    ver_state_ = VS_NONE;
  }
  unsubscribe_media_change();
  return stop_logging();
}

int WanModemLogHandler::pause() {
  flush();
  if (iq_.state() != WcdmaIqManager::IQ_STOPPED) {
    iq_.pause();
    iq_.pre_clear();
  }
  return 0;
}

int WanModemLogHandler::resume() {
  if (iq_.state() != WcdmaIqManager::IQ_STOPPED) iq_.resume();
  // The event mode makes its storage only when it needs one.
  if (get_log_mode() == LogConfig::LM_EVENT && !storage()) create_storage();
  return 0;
}

// The new mode is recorded after the switch, so start() and stop() run while get_log_mode() still
// gives the old one. Event mode has no running log to stop; leaving it closes the AT channel
// instead, which ends the reports.
void WanModemLogHandler::change_log_mode(LogConfig::LogMode mode) {
  const LogConfig::LogMode cur = get_log_mode();
  if (mode == cur) return;
  switch (mode) {
    case LogConfig::LM_NORMAL:
      if (at_.is_open()) at_.close_unreg();
      start(LogConfig::LM_NORMAL);
      break;
    case LogConfig::LM_OFF:
      if (at_.is_open()) at_.close_unreg();
      if (cur == LogConfig::LM_NORMAL) stop();
      break;
    case LogConfig::LM_EVENT:
      // The AT channel stays open: the reports come on it.
      if (cur == LogConfig::LM_NORMAL) stop();
      break;
  }
  set_log_mode(mode);
}

void WanModemLogHandler::power_on_stor_finish(void* client) {
  auto* self = static_cast<WanModemLogHandler*>(client);
  // The timer has fired, so the destructor must not delete it.
  self->power_on_timer_ = nullptr;
  ALOGE("%s: power on period is arrived\n", "power_on_stor_finish");
  // The order matters: the flush puts buffered data into the power-on file, stopping the storage
  // closes that file, and only then does the class change. With the class set first, the remaining
  // data would be counted to the wrong one.
  self->flush();
  ALOGE("%s: flush over\n", "power_on_stor_finish");
  // The current file closes; the next data opens one in the modem class.
  if (CpStorage* s = self->storage()) s->stop();
  ALOGE("%s: storage stop over\n", "power_on_stor_finish");
  self->set_cp_class(CLASS_MODEM);
  bool overwrite = false;
  // If the setting cannot be read, overwriting stays off, so that old logs are kept.
  if (self->controller()->get_log_overwrite(self->get_cp_type(), overwrite) != 0) overwrite = false;
  self->set_overwrite(overwrite);
  ALOGE("%s: power_on_stor_finish over\n", "power_on_stor_finish");
}

void WanModemLogHandler::subscribe_media_change() {
  // Without storage there is nothing to subscribe to, and the flag stays clear so that a later
  // start() can try again. The flag also prevents a second subscription when start() runs twice.
  if (media_subscribed_ || !storage()) return;
  storage()->subscribe_media_change_event(media_change_notify, this);
  media_subscribed_ = true;
}

void WanModemLogHandler::unsubscribe_media_change() {
  if (!media_subscribed_) return;
  if (storage()) storage()->unsubscribe_media_change_event(this);
  // Cleared even when the storage is gone, so that a new storage can be subscribed to.
  media_subscribed_ = false;
}

void WanModemLogHandler::media_change_notify(void* client) {
  auto* self = static_cast<WanModemLogHandler*>(client);
  if (MediaStorage* ms = self->stor_mgr().get_media_stor()) {
    // The library goes into this modem's directory in the modem class, whatever class the handler
    // is logging to at the moment.
    CpSetDirectory* set = ms->prepare_cp_set(CLASS_MODEM);
    bool created = false;
    CpDirectory* dir = set ? set->prepare_cp_dir(self->get_cp_type(), created) : nullptr;
    if (dir) {
      auto* t = new ModemParseLibrarySave(self->convey_manager(), self, dir);
      t->set_client(self, parse_lib_result);
      // With 1 the convey manager is running it and parse_lib_result() deletes it later. Otherwise
      // it is deleted here, through the same callback if it failed, so that the failure is logged.
      if (self->convey_manager()->start_trans(t) != 1) {
        // Ended at once: nothing to save, or a failure, which is reported.
        if (t->result() != 0) parse_lib_result(self, t);
        else delete t;
      }
    }
  }
  ALOGE("%s: media changed\n", "media_change_notify");
}

void WanModemLogHandler::parse_lib_result(void*, Transaction* trans) {
  if (trans->result() != 0) {
    ALOGE("%s: Modem parse lib save failed [%d(%s)]\n", "parse_lib_result", errno, strerror(errno));
  }
  delete trans;
}

// ---- transactions ----

int WanModemLogHandler::run_or_queue(Transaction* t, Transaction*& out) { return run_or_queue(t, !trans_empty(), out); }

// The result says who owns t. With 1 it is in the queue and reports through its callback; with 0
// it has ended and the caller must read the result from out and delete it; below 0 it is deleted
// here and out is left unset.
int WanModemLogHandler::run_or_queue(Transaction* t, bool wait, Transaction*& out) {
  if (wait) {
    add(t);
    out = t;
    return 1;
  }
  int r = t->execute();
  if (r == 1) add(t);
  if (r >= 0) {
    out = t;
    return r;
  }
  delete t;
  return r;
}

int WanModemLogHandler::start_event_log(void* client, Transaction::Callback cb, Transaction*& out) {
  auto* t = new TransStartEventLog(this);
  t->set_client(client, cb);
  int r = run_or_queue(t, out);
  // trans_finished() opens the list for a start that ends later; event_list_open() keeps a second
  // call from opening it twice.
  if (r == 0) open_event_list();
  return r;
}

void WanModemLogHandler::open_event_list() {
  if (event_list_open() || !storage()) return;
  // Appended to across runs.
  event_list_ = storage()->create_file(kEventListName, LogFile::LT_OTHER, StorageManager::MT_CURRENT, O_APPEND);
  // Without the list the events are still saved; just their lines are missing.
  if (event_list_.expired()) {
    ALOGE("%s: create %s error [%d(%s)]\n", "open_event_list", kEventListName, errno, strerror(errno));
  }
}

void WanModemLogHandler::trans_finished(Transaction* trans) {
  // The category is checked before the cast, since type() belongs to TransModem and the queue can
  // hold other kinds.
  if (trans->category() == Transaction::MODEM &&
      static_cast<TransModem*>(trans)->type() == TransModem::START_EVENT_LOG) {
    if (trans->result() != 0) {
      at_.unregister_events();
    } else {
      at_.register_events(this, modem_event_notify);
      open_event_list();
    }
  }
  // Comes last, and trans is not used after it, since passing on the result may delete it.
  LogPipeHandler::trans_finished(trans);
}

void WanModemLogHandler::flush() {
  // The event list is a file of its own beside the log, so the pipe's flush does not cover it.
  if (LogFilePtr f = event_list_.lock()) f->flush();
  LogPipeHandler::flush();
}

// Handles one report: a line in the event list, then an export of the event log. The line is
// written even if the export is dropped because the queue is full, so the list shows reports that
// have no file.
void WanModemLogHandler::modem_event_notify(void* client, int sim, int event) {
  auto* self = static_cast<WanModemLogHandler*>(client);
  ALOGE("%s: MODEM event %d SIM %d\n", "modem_event_notify", event, sim);
  if (self->get_log_mode() != LogConfig::LM_EVENT) {
    ALOGE("%s: MODEM not in event log state [%d(%s)]\n", "modem_event_notify", errno, strerror(errno));
    return;
  }
  if (!self->storage() && self->create_storage() != 0) return;
  timeval tnow{};
  CalendarTime ct{};
  if (get_calendar_time(tnow, ct) != 0) {
    ALOGE("%s: get calendar time error [%d(%s)]\n", "modem_event_notify", errno, strerror(errno));
    return;
  }
  // Taken before this report's own transaction is added, and counts whatever is queued, not just
  // event exports.
  const size_t n = self->trans_count();
  if (LogFilePtr list = self->event_list_.lock()) {
    char line[128];
    int len = snprintf(line, sizeof line, "%04d-%02d-%02d %02d:%02d:%02d.%03d %d SIM%d %d%s\n", ct.year, ct.mon,
                       ct.day, ct.hour, ct.min, ct.sec, ct.msec, ct.lt_diff, sim, event,
                       n >= kMaxPendingEvents ? " (event queue full)" : "");
    if (len > 0) {
      // snprintf() returns the length the text would have had, which can exceed the buffer; the
      // limit is the 127 characters that fit before the null.
      list->write(line, std::min(static_cast<size_t>(len), sizeof line - 1), false);
      // Reports are rare: each line reaches the file at once.
      list->flush();
    }
  }
  if (n >= kMaxPendingEvents) {
    ALOGE("%s: too many pending transactions, drop this event [%d(%s)]\n", "modem_event_notify", errno,
          strerror(errno));
    return;
  }
  auto* t = new TransSaveEventLog(self, *self->storage(), sim, event, ct);
  t->set_client(self, event_log_result);
  unsigned cnt = 0;
  // Without a modem count the record would be meaningless, so the file then goes without one.
  if (self->get_cur_modem_cnt(cnt) == 0) {
    timeval local = tnow;
    // The record holds local time: lt_diff is the offset in seconds, so 28800 is added for a zone
    // 8 hours ahead.
    local.tv_sec += ct.lt_diff;
    t->set_time_alignment(local, cnt);
  }
  // The device and the AT channel serve one export at a time; with others queued this one waits
  // its turn.
  if (n != 0) {
    self->add(t);
    return;
  }
  if (t->execute() == 1) {
    self->add(t);
    return;
  }
  // An export that ended in execute() is not in the queue, so it is deleted here and
  // event_log_result() has no part in it.
  delete t;
  ALOGE("%s: start event log trans error [%d(%s)]\n", "modem_event_notify", errno, strerror(errno));
}

void WanModemLogHandler::event_log_result(void* client, Transaction* trans) {
  (void)client;
  auto* t = static_cast<TransSaveEventLog*>(trans);
  if (t->result() != 0) {
    ALOGE("%s: event %d (SIM %d) log save failed [%d(%s)]\n", "event_log_result", t->event(), t->sim(), errno,
          strerror(errno));
  }
  delete t;
}

void WanModemLogHandler::init_evt_log_result(void* client, Transaction* trans) {
  auto* self = static_cast<WanModemLogHandler*>(client);
  if (!self->evt_start_pending_ || !self->start_evt_trans_) {
    ALOGE("%s: start event result when no trans [%d(%s)]\n", "init_evt_log_result", errno, strerror(errno));
    return;
  }
  // When the start had to wait, event mode is entered here and not in start(), so reports are
  // ignored until the modem has accepted it.
  if (trans->result() != 0) {
    ALOGE("%s: init event log failed [%d(%s)]\n", "init_evt_log_result", errno, strerror(errno));
  } else {
    ALOGE("%s: init event log successful\n", "init_evt_log_result");
    self->set_log_mode(LogConfig::LM_EVENT);
  }
  delete trans;
  // The pointer is cleared because the transaction is gone; the destructor and process_alive()
  // both test it.
  self->start_evt_trans_ = nullptr;
  self->evt_start_pending_ = false;
}

int WanModemLogHandler::start_normal_log(void* client, Transaction::Callback cb, Transaction*& out) {
  auto* t = new TransStartNormalLog(this);
  t->set_client(client, cb);
  return run_or_queue(t, out);
}

int WanModemLogHandler::stop_log(void* client, Transaction::Callback cb, Transaction*& out) {
  auto* t = new TransStopCellularLog(this);
  t->set_client(client, cb);
  // A version query alone in the queue does not hold the stop up.
  if (trans_count() == 1) {
    Transaction* q = trans_list().front();
    if (q->category() == Transaction::MODEM &&
        static_cast<TransModem*>(q)->type() == TransModem::WAN_MODEM_VER_QUERY) {
      remove(q);
      q->cancel();
      delete q;
      ver_state_ = VS_NONE;
      ALOGE("%s: MODEM version query cancelled\n", "stop_log");
    }
  }
  return run_or_queue(t, out);
}

int WanModemLogHandler::save_sleep_log(void* client, Transaction::Callback cb, Transaction*& out) {
  // Here -1 comes without a transaction: out is not set and the callback will not be called.
  if (!storage() && create_storage() != 0) return -1;
  // The wait depends on the device alone, not on the whole queue, so the save can run beside
  // transactions that do not use the device.
  auto* t = new TransSaveSleepLog(this, *storage());
  t->set_client(client, cb);
  // It waits for whatever holds the diagnostic device.
  return run_or_queue(t, diag_trans() != nullptr, out);
}

Transaction* WanModemLogHandler::create_log_collect() { return new TransModemLogCollect(this); }

int WanModemLogHandler::save_last_log(void* client, Transaction::Callback cb, Transaction*& out) {
  auto* t = new TransModemLastLog(this);
  t->set_client(client, cb);
  return run_or_queue(t, out);
}

// ---- version ----

int WanModemLogHandler::start_ver_query() {
  auto* q = new TransWanModemVerQuery(this);
  q->set_client(this, modem_ver_result);
  // With the device taken the query waits in the queue, which counts as started. If it fails at
  // once, it is deleted without a callback, and the caller sets ver_state_ from the -1.
  if (diag_trans()) {
    add(q);
    return 0;
  }
  if (q->execute() == 1) {
    add(q);
    return 0;
  }
  delete q;
  return -1;
}

void WanModemLogHandler::modem_ver_result(void* client, Transaction* trans) {
  auto* self = static_cast<WanModemLogHandler*>(client);
  auto* q = static_cast<TransWanModemVerQuery*>(trans);
  if (q->result() != 0) {
    self->ver_state_ = VS_FAILED;
    ALOGE("%s: query MODEM software version failed [%d(%s)]\n", "modem_ver_result", errno, strerror(errno));
  } else {
    // Copied, because the reply goes when the transaction is deleted below.
    self->version_ = q->reply();
    self->ver_state_ = VS_KNOWN;
    // The reply is not terminated: it is printed with its length.
    ALOGE("%s: WAN MODEM ver: %.*s\n", "modem_ver_result", static_cast<int>(self->version_.size()),
          reinterpret_cast<const char*>(self->version_.data()));
    CpStorage* s = self->storage();
    // A file opened before the version was known holds a reserved area to fill. With no file open
    // nothing is lost: on_new_log_file() writes the known version into the next one.
    if (s && !s->current_file().expired() && !self->ver_in_file_) {
      self->correct_ver_info();
      self->ver_in_file_ = true;
    }
  }
  delete trans;
}

void WanModemLogHandler::fill_smp_header(uint8_t* buf, size_t len, uint8_t byte6, uint8_t byte7) {
  ::fill_smp_header(buf, static_cast<uint16_t>(len), byte6, byte7);
}

// Builds the version record in the format of the log around it: an SMP frame when the modem has
// its own log device, a diagnostic frame when the device is shared. A reserve of 0 means no limit.
// Otherwise the record must fit the reserved bytes, and an SMP frame is stretched to fill them.
bool WanModemLogHandler::frame_version_info(const uint8_t* ver, size_t len, unsigned reserve,
                                            std::vector<uint8_t>& out) const {
  if (!shared_device()) {
    const size_t needed = len + kSmpHeaderSize;
    if (reserve && reserve < needed) {
      ALOGE("%s: reserved length %u is less than needed %u [%d(%s)]\n", "frame_version_info", reserve,
            static_cast<unsigned>(needed), errno, strerror(errno));
      return false;
    }
    const size_t total = reserve ? reserve : needed;
    // The fill of spaces turns the unused part of a reserved frame into trailing blanks of the
    // version text.
    out.assign(total, ' ');
    // The two lengths count from different points of the frame: with a total of 100 bytes the
    // header gets 96 and the field at 16 gets 88.
    fill_smp_header(out.data(), total - 4, 0x01, 0x9D);
    put32(&out[12], 0xFFFFFFFFu);
    put16(&out[16], static_cast<uint32_t>(total - 12));
    out[18] = 0;
    out[19] = 0;
    if (len) memcpy(&out[kSmpHeaderSize], ver, len);
    return true;
  }
  size_t frame_len = 0;
  uint8_t* frame = DiagStreamParser::frame(0xFFFFFFFFu, 0, 0, ver, len, frame_len);
  // Checked after framing, since escaping can make the frame longer than the text and its header.
  if (reserve && reserve < frame_len) {
    ALOGE("%s: reserved length %u is less than needed %u [%d(%s)]\n", "frame_version_info", reserve,
          static_cast<unsigned>(frame_len), errno, strerror(errno));
    // frame() hands over a heap array, so both ways out have to free it.
    delete[] frame;
    return false;
  }
  out.assign(frame, frame + frame_len);
  delete[] frame;
  return true;
}

// Writes a placeholder large enough for the real version later. The SMP form is one frame padded
// to kSmpReserve.
void WanModemLogHandler::frame_noversion_and_reserve(std::vector<uint8_t>& out) const {
  const auto* text = reinterpret_cast<const uint8_t*>(kNoVersion);
  const size_t len = sizeof kNoVersion - 1;
  if (!shared_device()) {
    frame_version_info(text, len, kSmpReserve, out);
    return;
  }
  frame_version_info(text, len, 0, out);
  // 0x7E is the byte that delimits diagnostic frames, so the filler adds no frame of its own and a
  // parser can pass over it.
  out.resize(kDiagReserve, 0x7E);
}

// Overwrites the placeholder in the current file. It relies on reserved_len_ from
// on_new_log_file(): the record may not be longer, or it would run into the log data behind it.
void WanModemLogHandler::correct_ver_info() {
  CpStorage* s = storage();
  DataBuffer* buf = s->get_buffer();
  if (!buf) {
    ALOGE("%s: No buffer for correcting MODEM version info [%d(%s)]\n", "correct_ver_info", errno, strerror(errno));
    return;
  }
  std::vector<uint8_t> frame;
  // Cut to a fixed maximum, so that a very long version text still has a chance to fit the
  // reserved area.
  const size_t len = std::min(version_.size(), kMaxCorrectedVersion);
  if (!frame_version_info(version_.data(), len, reserved_len_, frame) || frame.size() > buf->buf_size) {
    ALOGE("%s: fail to correct modem version information [%d(%s)]\n", "correct_ver_info", errno, strerror(errno));
    s->free_buffer(buf);
    return;
  }
  memcpy(buf->buffer, frame.data(), frame.size());
  buf->data_start = 0;
  buf->data_len = static_cast<uint32_t>(frame.size());
  // The version record comes right after the time record, in the order on_new_log_file() writes
  // them.
  buf->dst_offset = static_cast<int32_t>(kTimestampSize);
  // If the amendment is accepted the buffer passes to the storage; if not, it is still ours and
  // has to be freed.
  if (!s->amend_current_file(buf)) {
    s->free_buffer(buf);
    ALOGE("%s: amend_current_file MODEM version error [%d(%s)]\n", "correct_ver_info", errno, strerror(errno));
  }
}

// ---- time alignment ----

bool WanModemLogHandler::make_timestamp(const time_sync& ts, uint8_t out[kTimestampSize]) {
  timespec now{};
  uint32_t cnt;
  // Both sources are read before out is touched, so a failure leaves the caller's bytes as they
  // were.
  if (platform::clock_gettime(CLOCK_REALTIME, &now) != 0 || !modem_count(ts, cnt)) return false;
  put32(out, kTimestampMagic);
  // Local time, as in the event log's record: the zone's offset for this moment is added to the
  // UTC seconds. Nanoseconds become microseconds, so 42000000 is stored as 42000.
  put32(out + 4, static_cast<uint32_t>(now.tv_sec + get_timezone_diff(now.tv_sec)));
  put32(out + 8, static_cast<uint32_t>(now.tv_nsec / 1000));
  put32(out + 12, cnt);
  return true;
}

int WanModemLogHandler::get_cur_modem_cnt(unsigned& cnt) const {
  time_sync ts;
  uint32_t c;
  if (!time_sync_->get_time_sync_info(ts) || !modem_count(ts, c)) return -1;
  cnt = c;
  return 0;
}

// Writes the first kTimestampSize bytes of a file. If the modem's time is unknown they are zeros,
// so that what follows keeps its offset and notify_modem_time_update() can fill them in later.
void WanModemLogHandler::save_timestamp(LogFile* file) {
  uint8_t rec[kTimestampSize] = {};
  time_sync ts;
  if (time_sync_->get_time_sync_info(ts) && make_timestamp(ts, rec)) {
    timestamp_pending_ = false;
  } else {
    memset(rec, 0, sizeof rec);
    timestamp_pending_ = true;
    ALOGE("%s: Wan modem timestamp is not available. [%d(%s)]\n", "save_timestamp", errno, strerror(errno));
  }
  ssize_t n = file->write_raw(rec, sizeof rec);
  if (n < static_cast<ssize_t>(sizeof rec)) {
    ALOGE("%s: write timestamp fail. [%d(%s)]\n", "save_timestamp", errno, strerror(errno));
  }
  // write_raw() is paired with add_size() so that the file's size includes the record, even one
  // written in part.
  if (n > 0) file->add_size(static_cast<uint64_t>(n));
}

void WanModemLogHandler::on_new_log_file(LogFile* file) {
  save_timestamp(file);
  std::vector<uint8_t> head;
  // A known version needs no spare room, so the reserve is 0 and the frame gets its exact size.
  if (ver_state_ == VS_KNOWN && frame_version_info(version_.data(), version_.size(), 0, head)) {
    ver_in_file_ = true;
  } else {
    ALOGE("%s: no MODEM version when log file is created\n", "on_new_log_file");
    frame_noversion_and_reserve(head);
    ver_in_file_ = false;
    // Kept for correct_ver_info(), which may not write past this length.
    reserved_len_ = static_cast<unsigned>(head.size());
  }
  ssize_t n = file->write_raw(head.data(), head.size());
  if (n > 0) file->add_size(static_cast<uint64_t>(n));
}

// Fills in the time record that save_timestamp() had to leave empty. The record pairs the present
// time with the present count, so it is valid although it is written after the file was opened.
void WanModemLogHandler::notify_modem_time_update(void* client, const time_sync& ts) {
  auto* self = static_cast<WanModemLogHandler*>(client);
  if (self->get_log_mode() != LogConfig::LM_NORMAL) return;
  CpStorage* s = self->storage();
  if (!s || s->current_file().expired()) {
    ALOGE("%s: No modem log file when modem time sync info is received.\n", "notify_modem_time_update");
    return;
  }
  // A file that has its time record keeps it; later updates serve the files still to come.
  if (!self->timestamp_pending_) {
    ALOGE("%s: New Time sync notification but current log file have timestamp. [%d(%s)]\n",
          "notify_modem_time_update", errno, strerror(errno));
    return;
  }
  uint8_t rec[kTimestampSize];
  if (!make_timestamp(ts, rec)) return;
  DataBuffer* buf = s->get_buffer();
  if (!buf) {
    ALOGE("%s: no buffer to correct WAN MODEM time alignment info [%d(%s)]\n", "notify_modem_time_update", errno,
          strerror(errno));
    return;
  }
  memcpy(buf->buffer, rec, sizeof rec);
  buf->data_start = 0;
  buf->data_len = sizeof rec;
  buf->dst_offset = 0;
  // As in correct_ver_info(), the buffer is freed here only if the storage did not take it. The
  // mark is cleared on success alone, so the next update tries again.
  if (s->amend_current_file(buf)) {
    self->timestamp_pending_ = false;
    ALOGE("%s: WAN MODEM time stamp is corrected.\n", "notify_modem_time_update");
  } else {
    s->free_buffer(buf);
    ALOGE("%s: amend_current_file error [%d(%s)]\n", "notify_modem_time_update", errno, strerror(errno));
  }
}

// ---- CP events ----

int WanModemLogHandler::process_alive() {
  LogPipeHandler::process_alive();
  time_sync_->on_modem_alive();
  // start() leaves the mark set when the modem could not take the command. A start still under way
  // is not repeated.
  if (evt_start_pending_ && !start_evt_trans_) {
    Transaction* t = nullptr;
    int r = start_event_log(this, init_evt_log_result, t);
    if (r == 1) {
      start_evt_trans_ = t;
    } else {
      if (r == 0) delete t;
      evt_start_pending_ = false;
    }
  }
  // A version query that failed or was dropped is tried again each time the modem comes alive,
  // provided a log is running or about to start.
  if ((get_log_mode() != LogConfig::LM_OFF || evt_start_pending_) &&
      (ver_state_ == VS_NONE || ver_state_ == VS_FAILED)) {
    if (start_ver_query() == 0) {
      ver_state_ = VS_QUERYING;
    } else {
      ALOGE("%s: start MODEM version query error [%d(%s)]\n", "process_alive", errno, strerror(errno));
      ver_state_ = VS_FAILED;
    }
  }
  return 1;
}

// Decides what an assertion leaves behind. The assert state and the minidump are saved in each log
// mode; the full memory dump needs a running log and the dump setting. A modem that is not working
// just gets the end notice, and an assertion during a dump is ignored.
void WanModemLogHandler::process_assert(const tm& t) {
  if (work_state() == CWS_NOT_WORKING) {
    ALOGE("%s: assertion got when MODEM nonfunctional\n", "process_assert");
    notify_dump_end();
    return;
  }
  if (work_state() == CWS_DUMP) {
    ALOGW("%s: assertion got when dumping\n", "process_assert");
    return;
  }
  save_zelm_and_minidump(t);
  const bool save = shall_save_dump();
  ALOGE("%s: wan modem state is %d, cp log is %s, dump mode is %s\n", "process_assert", work_state(),
        get_log_mode() == LogConfig::LM_NORMAL ? "enabled" : "disabled", save ? "on" : "off");
  if (get_log_mode() != LogConfig::LM_OFF && save) {
    ALOGE("%s: modem memory will be saved\n", "process_assert");
    // Sent before the dump starts, so that the start notice precedes anything the dump reports. If
    // the dump starts, dump_result() calls end_dump(); if it cannot, that is done here.
    notify_dump_start();
    if (save_dump(t) != 0) {
      ALOGE("%s: fail to save memory dump [%d(%s)]\n", "process_assert", errno, strerror(errno));
      end_dump();
    }
  } else {
    end_dump();
  }
  time_sync_->on_modem_assert();
}

void WanModemLogHandler::save_zelm_and_minidump(const tm& t) {
  // With the log off there may be no storage yet, so it is made for the assertion.
  if (!storage() && create_storage() != 0) {
    ALOGE("%s: fail to create storage [%d(%s)]\n", "save_zelm_and_minidump", errno, strerror(errno));
    return;
  }
  controller_->save_assert_state(storage(), t);
  if (md_enabled_) save_minidump(t);
}

void WanModemLogHandler::save_minidump(const tm& t) {
  char name[80];
  snprintf(name, sizeof name, "minidump_%04d%02d%02d-%02d%02d%02d.bin", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
           t.tm_hour, t.tm_min, t.tm_sec);
  ALOGE("%s: save to %s\n", "save_minidump", name);
  const StorageManager::MediaType mt = md_internal_ ? StorageManager::MT_INTERNAL : StorageManager::MT_CURRENT;
  // The quota belongs to the medium chosen above, internal or current, and is checked before the
  // file is created.
  if (storage()->check_minidump_quota(mt, md_internal_ ? md_int_quota_ : md_ext_quota_) < 0) {
    ALOGE("%s: no space for mini dump [%d(%s)]\n", "save_minidump", errno, strerror(errno));
    return;
  }
  LogFilePtr f = storage()->create_file(name, LogFile::LT_MINIDUMP, mt).lock();
  if (!f) {
    ALOGE("%s: create mini dump file %s failed [%d(%s)]\n", "save_minidump", name, errno, strerror(errno));
    return;
  }
  time_sync ts;
  uint8_t rec[kTimestampSize];
  // Unlike in a log file, no place is kept when the time is unknown: nothing amends a minidump
  // later, so it then starts with the dump itself.
  if (time_sync_->get_time_sync_info(ts) && make_timestamp(ts, rec)) {
    ssize_t n = f->write_raw(rec, sizeof rec);
    if (n < static_cast<ssize_t>(sizeof rec)) {
      ALOGE("%s: write timestamp fail. [%d(%s)]\n", "save_minidump", errno, strerror(errno));
    }
    if (n > 0) f->add_size(static_cast<uint64_t>(n));
  } else {
    ALOGE("%s: Wan modem timestamp is not available. [%d(%s)]\n", "save_minidump", errno, strerror(errno));
  }
  const char* src = get_cp_type() == CT_WCDMA ? "/proc/cpw/mini_dump"
                    : get_cp_type() == CT_TD  ? "/proc/cpt/mini_dump"
                                              : "/proc/cptl/mini_dump";
  int r = f->copy(src, false);
  f->close();
  if (r != 0) {
    ALOGE("%s: save mini dump error [%d(%s)]\n", "save_minidump", errno, strerror(errno));
    // A partial copy is removed, so a minidump that stays was copied without an error.
    if (CpDirectory* d = f->dir()) d->remove(f);
  }
}

int WanModemLogHandler::save_dump(const tm& t) {
  // A dump does not wait for the device: the transaction holding it is taken off the queue and
  // cancelled, which gives the device back before start_dump().
  if (TransDiagDevice* cur = diag_trans()) {
    remove(cur);
    cur->cancel();
    // Its owner learns that it failed, not that it succeeded.
    cur->mark_finished(-1);
    // The callback takes over the transaction and deletes it; without one it has no other owner.
    // For a version query this leads to VS_FAILED, so process_alive() asks again later.
    if (cur->callback()) {
      cur->notify_result();
    } else {
      delete cur;
    }
  }
  return start_dump(t);
}

int WanModemLogHandler::start_dump(const tm& t) {
  if (!storage() && create_storage() != 0) {
    ALOGE("%s: fail to create storage [%d(%s)]\n", "start_dump", errno, strerror(errno));
    return -1;
  }
  auto* d = new TransPmModemDump(this, *storage(), t, "md", dump_mem_path_, "\nmodem_memdump_finish", '3');
  d->set_ongoing_callback(ongoing_report);
  return run_dump(d, dump_result);
}

void WanModemLogHandler::dump_result(void* client, Transaction* trans) {
  auto* self = static_cast<WanModemLogHandler*>(client);
  // Runs for a failed dump as well, so the pipe leaves the dump state either way.
  self->end_dump();
  ALOGE("%s: %s dump %s\n", "dump_result", self->name().c_str(), trans->result() ? "failed" : "succeeded");
  delete trans;
}

void WanModemLogHandler::ongoing_report(LogPipeHandler* pipe) { pipe->notify_dump_ongoing(); }

// ---- I/Q ----

int WanModemLogHandler::enable_wcdma_iq() {
  // Just sets the mark; saving begins when start() next enters normal mode.
  iq_enabled_ = true;
  return 0;
}

int WanModemLogHandler::disable_wcdma_iq() {
  if (!iq_enabled_) return 0;
  // I/Q is saved in normal mode alone, so in the others clearing the mark is enough. If the stop
  // fails the mark stays, and the call can be repeated.
  if (get_log_mode() == LogConfig::LM_NORMAL && iq_.stop() != 0) return -1;
  iq_enabled_ = false;
  return 0;
}
