/*
 * Owns the daemon's parts and ties them together: storage, the log pipes built from the
 * configuration, the control socket and the listeners for CP state. Requests and state events
 * arrive on the poll loop, are matched to a pipe by CP type, and are carried out there. Setting
 * changes go to the live pipe as well as to the configuration, which is then saved. init() must
 * come before run(), and teardown goes from the users of the pipes to the pipes themselves,
 * because clients, transactions and listeners still refer to them.
 */
#include "modem_log/src/control/log_controller.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <list>

#include "modem_log/src/control/client_manager.h"
#include "modem_log/src/storage/convey_workshop.h"
#include "modem_log/src/storage/cp_directory.h"
#include "modem_log/src/storage/cp_storage.h"
#include "modem_log/src/runtime/dm_log.h"
#include "modem_log/src/pipes/ext_gnss_log_handler.h"
#include "modem_log/src/pipes/log_pipe_handler.h"
#include "modem_log/src/storage/media_storage.h"
#include "platform/clock.h"
#include "platform/device_root.h"
#include "platform/server_signals.h"
#include "modem_log/src/pipes/pm_sensorhub_log_handler.h"
#include "modem_log/src/pipes/trans_wcn_last_log.h"
#include "modem_log/src/pipes/wan_modem_log_handler.h"

namespace {

constexpr unsigned kMiB = 1048576;

// The CP memory image that a cellular modem's dump falls back on.
const char* dump_mem_path(CpType type) {
  switch (type) {
    case CT_WCDMA:
      return "/proc/cpw/mem";
    case CT_TD:
      return "/proc/cpt/mem";
    // The remaining cellular types, CT_3MODE to CT_5MODE, share one image.
    default:
      return "/proc/cptl/mem";
  }
}

// The power-on period of the modem log, seconds of boot time.
constexpr unsigned kPowerOnPeriodS = 120;

// The stop request's descriptor on the poll loop. The descriptor is the
// signal handler's, never closed here.
class StopWatch : public FdHandler {
 public:
  StopWatch(int fd, Multiplexer* multiplexer, LogController* ctrl) : FdHandler(fd, multiplexer), ctrl_(ctrl) {}
  ~StopWatch() override {
    // Leaves the loop while the descriptor is still known, then clears fd_ so that nothing later
    // in the destruction acts on a descriptor owned elsewhere.
    multiplexer_->unregister_fd(this);
    fd_ = -1;
  }
  void process(int) override { ctrl_->stop(); }

 private:
  LogController* ctrl_;
};

}  // namespace

LogController::LogController() = default;

// Also runs after stop(), which has already emptied most of this: the pointers are null and the
// lists empty by then, so the repeated steps do nothing.
LogController::~LogController() {
  // Clients and listeners first: they cancel their transactions and leave
  // the pipes' notifiers, which must still be there.
  delete cli_mgr_;
  cli_mgr_ = nullptr;
  delete_listeners();
  delete_global_transactions();
  for (LogPipeHandler* p : pipes_) delete p;
  pipes_.clear();
  if (rate_fd_ >= 0) ::close(rate_fd_);
  rate_fd_ = -1;
  delete workshop_;
  workshop_ = nullptr;
  delete stop_watch_;
  stop_watch_ = nullptr;
}

// Only a storage failure is fatal, since the workshop and the pipes are built on stor_mgr_. A
// missing control socket, state listener or rate file is tolerated, and the result is still 0.
int LogController::init(LogConfig* config) {
  set_config(config);
  if (stor_mgr_.init("", "", true, config->external_stor(), &multiplexer_) != 0) {
    ALOGE("%s: init storage manager error [%d(%s)]\n", "init", errno, strerror(errno));
    return -1;
  }
  workshop_ = new ConveyWorkshop(&stor_mgr_, &multiplexer_);
  workshop_->init();

  for (const LogConfig::ConfigEntry& entry : config->get_conf()) {
    // Null means that the entry gets no pipe, so pipes_ holds no null pointers and the loops over
    // it need no check.
    if (LogPipeHandler* pipe = create_handler(entry)) pipes_.push_back(pipe);
  }

  cli_mgr_ = new ClientManager(this, &multiplexer_, kMaxClients);
  if (cli_mgr_->init("dravmodem") != 0) {
    delete cli_mgr_;
    cli_mgr_ = nullptr;
  }

  // Comes after the pipes are made, because the modem listener looks up the cellular pipe and is
  // not created without one.
  modem_state_ = init_state_handler("modemd");
  wcn_state_ = init_wcn_state_handler("wcnd", "WCN-CP2-EXCEPTION");

  if (open_ratefile() != 0) ALOGE("%s: init rate_statistic file error [%d(%s)]\n", "init", errno, strerror(errno));
  return 0;
}

int LogController::run() { return multiplexer_.run(); }

int LogController::stop_on_signals() {
  // A second call keeps the first watch and reports success.
  if (stop_watch_) return 0;
  const int fd = platform::watch_stop_signals();
  if (fd < 0) {
    ALOGE("%s: cannot watch SIGTERM and SIGINT; they end the daemon at once [%d(%s)]\n", "stop_on_signals", errno,
          strerror(errno));
    return -1;
  }
  stop_watch_ = new StopWatch(fd, &multiplexer_, this);
  multiplexer_.register_fd(stop_watch_, POLLIN);
  return 0;
}

// Reached from StopWatch::process(), so the watch is only taken off the loop here. Deleting it
// would free the object whose method is still running; the destructor does that later.
void LogController::stop() {
  ALOGE("%s: stopping: what was read goes to the files, then the daemon ends\n", "stop");
  // The requests go first: none is answered from a pipe half stopped.
  delete cli_mgr_;
  cli_mgr_ = nullptr;
  // The descriptor stays readable: not polled again in the passes left.
  if (stop_watch_) multiplexer_.unregister_fd(stop_watch_);
  delete_global_transactions();
  stop_all_pipes();
  // Asked for last, once the pipes have been flushed and deleted.
  multiplexer_.stop();
  ALOGE("%s: every pipe's data is in its files\n", "stop");
}

void LogController::delete_global_transactions() {
  std::list<Transaction*> left;
  // The list is moved aside first, so trans_list_ is already empty while the transactions are
  // being destroyed and the loop does not walk a list that changes.
  left.swap(trans_list_);
  for (Transaction* t : left) delete t;
}

// Returns null when the device paths are not known, when the cellular type is not the fitted one,
// or when the type has no pipe of its own. A pipe whose start fails is still returned, so its
// settings stay reachable and it can be started later.
LogPipeHandler* LogController::create_handler(const LogConfig::ConfigEntry& entry) {
  bool same_dev = false;
  std::string log_path, diag_path;
  if (LogConfig::get_dev_paths(entry.type, same_dev, log_path, diag_path) != 0) {
    ALOGE("%s: Can not get log/diag path for %s [%d(%s)]\n", "create_handler", entry.modem_name.c_str(), errno,
          strerror(errno));
    return nullptr;
  }
  LogPipeHandler* pipe = nullptr;
  switch (entry.type) {
    case CT_WCDMA:
    case CT_TD:
    case CT_3MODE:
    case CT_4MODE:
    case CT_5MODE: {
      // Only the modem actually fitted has a pipe.
      if (entry.type != LogConfig::s_wan_modem_type) return nullptr;
      auto* wan = new WanModemLogHandler(this, &multiplexer_, entry, stor_mgr_, dump_mem_path(entry.type), CLASS_MODEM);
      // The saved settings are applied before the start further down, so the pipe begins its work
      // with them in place.
      if (config()->wcdma_iq_enabled(entry.type)) wan->enable_wcdma_iq();
      wan->set_power_on_end(kPowerOnPeriodS);
      wan->set_md_enabled(config()->md_enabled());
      wan->set_md_internal(config()->md_internal());
      wan->set_md_int_quota(static_cast<uint64_t>(config()->md_int_quota()) * kMiB);
      wan->set_md_ext_quota(static_cast<uint64_t>(config()->md_ext_quota()) * kMiB);
      pipe = wan;
      break;
    }
    case CT_WCN:
      pipe = new ExtWcnLogHandler(this, &multiplexer_, entry, stor_mgr_);
      break;
    case CT_GNSS:
      pipe = new ExtGnssLogHandler(this, &multiplexer_, entry, stor_mgr_);
      break;
    case CT_PM_SH:
      pipe = new PmSensorhubLogHandler(this, &multiplexer_, entry, stor_mgr_);
      break;
    default:
      // The cellular modem's pipe is not made yet; the audio DSP has none.
      return nullptr;
  }
  // One device carries both log and diag traffic here; otherwise each gets its own path.
  if (same_dev) {
    ALOGE("%s: CP %s dev %s\n", "create_handler", entry.modem_name.c_str(), log_path.c_str());
    pipe->set_log_diag_dev_path(log_path);
  } else {
    ALOGE("%s: CP %s dev %s %s\n", "create_handler", entry.modem_name.c_str(), log_path.c_str(), diag_path.c_str());
    pipe->set_log_dev_path(log_path);
    pipe->set_diag_dev_path(diag_path);
  }
  // Cellular pipes start in whatever mode is configured other than off, while the other pipes
  // start for the normal mode alone.
  if (entry.type >= CT_WCDMA && entry.type <= CT_5MODE) {
    if (entry.mode != LogConfig::LM_OFF && pipe->start(entry.mode) < 0) {
      ALOGE("%s: start %s log mode %d failed [%d(%s)]\n", "create_handler", entry.modem_name.c_str(), entry.mode,
            errno, strerror(errno));
    }
  } else if (entry.mode == LogConfig::LM_NORMAL && pipe->start(LogConfig::LM_NORMAL) < 0) {
    // An "evt" mode leaves these pipes stopped.
    ALOGE("%s: start %s log failed [%d(%s)]\n", "create_handler", entry.modem_name.c_str(), errno, strerror(errno));
  }
  return pipe;
}

// Gives null when there is no cellular pipe or the service cannot be reached; a handler that fails
// to connect is deleted at once, so the member is either null or connected.
ModemStateHandler* LogController::init_state_handler(const char* serv_name) {
  LogPipeHandler* wan = get_generic_cp(CT_WANMODEM);
  if (!wan) return nullptr;
  auto* h = new ModemStateHandler(this, &multiplexer_, serv_name, wan);
  if (h->init() != 0) {
    ALOGE("%s: connect to %s error [%d(%s)]\n", "init_state_handler", serv_name, errno, strerror(errno));
    delete h;
    return nullptr;
  }
  return h;
}

WcndStateHandler* LogController::init_wcn_state_handler(const char* serv_name, const char* assert_text) {
  auto* h = new WcndStateHandler(this, &multiplexer_, serv_name, assert_text);
  if (h->init() != 0) {
    ALOGE("%s: connect to %s error [%d(%s)]\n", "init_wcn_state_handler", serv_name, errno, strerror(errno));
    delete h;
    return nullptr;
  }
  return h;
}

void LogController::delete_listeners() {
  delete wcn_state_;
  wcn_state_ = nullptr;
  delete modem_state_;
  modem_state_ = nullptr;
}

WanModemLogHandler* LogController::wan_modem() const {
  // The cast relies on create_handler(), which makes a WanModemLogHandler for the fitted cellular
  // type. A null result stays null through it.
  return static_cast<WanModemLogHandler*>(get_generic_cp(CT_WANMODEM));
}

int LogController::open_ratefile() {
  int fd = ::open(platform::device_path(kRateFile), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    ALOGE("%s: creat rate_statistic file error [%d(%s)]\n", "open_ratefile", errno, strerror(errno));
    return -1;
  }
  rate_fd_ = fd;
  ALOGE("%s: creat rate_statistic file ok %d\n", "open_ratefile", fd);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    ALOGE("%s: stat wrong [%d(%s)]\n", "open_ratefile", errno, strerror(errno));
    return -1;
  }
  // The size is checked when the file is opened, and a file at or over the limit is emptied rather
  // than replaced. With O_APPEND the next write then starts at offset 0.
  if (st.st_size >= kRateFileMax && ftruncate(fd, 0) != 0) {
    ALOGE("%s: truncate %s error [%d(%s)]\n", "open_ratefile", kRateFile, errno, strerror(errno));
  }
  return 0;
}

LogPipeHandler* LogController::get_cp(CpType type) const {
  for (LogPipeHandler* p : pipes_) {
    if (p->get_cp_type() == type) return p;
  }
  return nullptr;
}

// CT_WANMODEM stands for whichever cellular modem is fitted and is resolved through
// s_wan_modem_type. Other types must match a pipe exactly, as in get_cp().
LogPipeHandler* LogController::get_generic_cp(CpType type) const {
  if (type == CT_WANMODEM) {
    for (LogPipeHandler* p : pipes_) {
      if (p->get_cp_type() == LogConfig::s_wan_modem_type) return p;
    }
    return nullptr;
  }
  return get_cp(type);
}

size_t LogController::pipe_count() const { return pipes_.size(); }

// The index is not checked: i must be below pipe_count().
LogPipeOps* LogController::pipe_at(size_t i) const { return pipes_[i]; }

void LogController::process_cp_evt(CpType type, CpStateHandler::CpEvent evt) {
  LogPipeHandler* pipe = get_generic_cp(type);
  if (!pipe) {
    ALOGE("%s: unknown MODEM type %d [%d(%s)]\n", "process_cp_evt", type, errno, strerror(errno));
    return;
  }
  switch (evt) {
    case CpStateHandler::CE_RESET:
      pipe->process_reset();
      break;
    case CpStateHandler::CE_ALIVE:
      pipe->process_alive();
      break;
    case CpStateHandler::CE_ASSERT:
    // A blocked CP is treated like an asserted one. The local time taken here is handed to the
    // pipe with the event.
    case CpStateHandler::CE_BLOCKED: {
      timespec ts{};
      tm lt{};
      time_t secs;
      // The comma operator sets secs before localtime_r() reads it, and the conversion is skipped
      // when the clock call has failed.
      if (platform::clock_gettime(CLOCK_REALTIME, &ts) != 0 || (secs = ts.tv_sec, !localtime_r(&secs, &lt))) {
        ALOGE("%s: fail to get system time [%d(%s)]\n", "process_cp_evt", errno, strerror(errno));
        break;
      }
      pipe->process_assert(lt);
      break;
    }
    default:
      ALOGE("%s: unknown event %d [%d(%s)]\n", "process_cp_evt", evt, errno, strerror(errno));
      break;
  }
}

// Tries the four sources independently, so one failure does not cost the others. The result is -1
// if a copy failed; a file that could not be created is skipped without changing the result.
int LogController::save_zelm_dump(CpStorage* storage, const tm& t) {
  static const struct {
    const char* prefix;  // also the name in the failure message
    const char* source;
  } kParts[] = {
      {"smsg", "/d/zelm/smsg"},
      {"sbuf", "/d/zelm/sbuf"},
      {"sblock", "/d/zelm/sblock"},
      {"mailbox", "/d/zelm/mbox"},
  };
  int ret = 0;
  for (const auto& part : kParts) {
    // tm counts years from 1900 and months from 0, so tm_year 124 and tm_mon 2 on the 5th at
    // 14:23:07 give "smsg_20240305-142307.log".
    char name[64];
    snprintf(name, sizeof name, "%s_%04d%02d%02d-%02d%02d%02d.log", part.prefix, t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    // create_file() hands out a weak reference; the locked pointer keeps the file object alive
    // through the copy and the removal.
    LogFilePtr f = storage->create_file(name, LogFile::LT_ZELM, StorageManager::MT_CURRENT).lock();
    if (!f) continue;
    if (f->copy(part.source, false) != 0) {
      ALOGE("%s: save ZELM %s info failed [%d(%s)]\n", "save_zelm_dump", part.prefix, errno, strerror(errno));
      // A failed copy is taken out of its directory, so no partial file is left among the logs.
      if (CpDirectory* d = f->dir()) d->remove(f);
      ret = -1;
      continue;
    }
    f->close();
  }
  return ret;
}

void LogController::save_assert_state(CpStorage* storage, const tm& t) {
  // The result is not looked at, so the ETB is still saved when part of this step fails.
  save_zelm_dump(storage, t);
  save_etb(storage, t);
}

int LogController::save_etb(CpStorage* storage, const tm& t) {
  static const char kEtb[] = "/dev/tmc_etb";
  if (access(platform::device_path(kEtb), R_OK) != 0) {
    // A device node that does not exist is passed over silently; other access errors are logged.
    // Both return -1.
    if (errno != ENOENT) ALOGE("%s: open %s error [%d(%s)]\n", "save_etb", kEtb, errno, strerror(errno));
    return -1;
  }
  // The quota is checked before a file is created, so a refusal leaves nothing to remove.
  if (storage->check_quota(StorageManager::MT_CURRENT) != 0) return -1;
  char name[64];
  snprintf(name, sizeof name, "etb_%04d%02d%02d-%02d%02d%02d.log", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
           t.tm_hour, t.tm_min, t.tm_sec);
  LogFilePtr f = storage->create_file(name, LogFile::LT_OTHER, StorageManager::MT_CURRENT).lock();
  if (!f) return -1;
  if (f->copy(kEtb, false) != 0) {
    if (CpDirectory* d = f->dir()) d->remove(f);
    ALOGE("%s: save ETB info failed [%d(%s)]\n", "save_etb", errno, strerror(errno));
    return -1;
  }
  // An empty trace counts as success, but its file is removed rather than kept at zero bytes.
  if (!f->size()) {
    if (CpDirectory* d = f->dir()) d->remove(f);
    ALOGE("%s: ETB info size is 0\n", "save_etb");
    return 0;
  }
  f->close();
  return 0;
}

int LogController::start_event_log(CpType type, Transaction::Callback cb, void* client, Transaction*& out) {
  LogPipeHandler* pipe = get_cp(type);
  // The range test protects the cast below: only the cellular types have a WanModemLogHandler
  // behind them.
  if (!pipe || type < CT_WCDMA || type > CT_5MODE) return -1;
  return static_cast<WanModemLogHandler*>(pipe)->start_event_log(client, cb, out);
}

int LogController::save_wcn_last_log(Transaction::Callback cb, void* client, TransWcnLastLog*& out) {
  LogPipeHandler* pipe = get_cp(CT_WCN);
  if (!pipe) return -1;
  auto* t = new TransWcnLastLog(this, pipe);
  t->set_client(client, cb);
  int r = start_global(t);
  // out is set only when the start was accepted, so after a negative result the caller must not
  // use it.
  if (r >= 0) out = t;
  return r;
}

LogConfig::LogMode LogController::get_log_state(CpType type) const {
  LogPipeHandler* p = get_cp(type);
  // A CP without a pipe reads as off, not as an error.
  return p ? p->get_log_mode() : LogConfig::LM_OFF;
}

// op names the calling operation in the log line. The setters below ignore the result: a failed
// save leaves the new setting in force for the running daemon and is merely logged.
int LogController::save_config(const char* op) {
  if (config()->save() != 0) {
    ALOGE("%s: save config file failed [%d(%s)]\n", op, errno, strerror(errno));
    return -1;
  }
  return 0;
}

// A request for the state already set succeeds without a pipe or a save. Otherwise the cellular
// pipe must exist before anything changes, so -7, answered as "ERROR 11", leaves the configuration
// untouched.
int LogController::enable_md() {
  if (config()->md_enabled()) return 0;
  WanModemLogHandler* wan = wan_modem();
  if (!wan) return -7;
  wan->set_md_enabled(true);
  config()->enable_md(true);
  save_config("enable_md");
  return 0;
}

int LogController::disable_md() {
  if (!config()->md_enabled()) return 0;
  WanModemLogHandler* wan = wan_modem();
  if (!wan) return -7;
  wan->set_md_enabled(false);
  config()->enable_md(false);
  save_config("disable_md");
  return 0;
}

int LogController::mini_dump() { return -1; }

int LogController::get_log_file_size(CpType type, unsigned& size) const {
  LogPipeHandler* p = get_cp(type);
  if (!p) return -7;
  // Whole MiB, rounded down: a limit of 1572864 bytes is reported as 1.
  size = static_cast<unsigned>(p->get_log_file_size() / kMiB);
  return 0;
}

int LogController::set_log_file_size(CpType type, unsigned size) {
  LogPipeHandler* p = get_cp(type);
  if (!p) {
    ALOGE("%s: Not supported cp type [%d(%s)]\n", "set_log_file_size", errno, strerror(errno));
    return -7;
  }
  // Widened before the multiplication: 4096 MiB is 4294967296 bytes, which would wrap to 0 in 32
  // bits.
  p->set_log_file_size(static_cast<uint64_t>(size) * kMiB);
  config()->set_cp_log_file_size(type, size);
  save_config("set_log_file_size");
  return 0;
}

int LogController::get_log_overwrite(CpType type, bool& enabled) const {
  // The pipe is looked up only to tell whether the CP exists; the value itself comes from the
  // configuration.
  if (!get_cp(type)) return -7;
  config()->get_cp_log_overwrite(type, enabled);
  return 0;
}

int LogController::set_log_overwrite(CpType type, bool enable) {
  LogPipeHandler* p = get_cp(type);
  if (!p) {
    // Answered like every setting of a CP without pipe: nothing was set.
    ALOGE("%s: Not supported cp type [%d(%s)]\n", "set_log_overwrite", errno, strerror(errno));
    return -7;
  }
  p->set_overwrite(enable);
  config()->set_cp_log_overwrite(type, enable);
  // The file is written only if the configuration reports a change.
  if (config()->dirty()) save_config("set_log_overwrite");
  return 0;
}

bool LogController::use_external_storage() const { return config()->external_stor(); }

// Concerns the storage manager and not one pipe, so it works without a modem and has no -7 result.
int LogController::active_external_storage(bool enable) {
  if (enable == config()->external_stor()) return 0;
  stor_mgr_.enable_media(StorageManager::MT_EXTERNAL, enable);
  config()->enable_ext_stor(enable);
  save_config("active_external_storage");
  return 0;
}

bool LogController::get_md_int_stor() const { return config()->md_internal(); }

int LogController::set_md_int_stor(bool internal) {
  if (internal == config()->md_internal()) return 0;
  WanModemLogHandler* wan = wan_modem();
  if (!wan) return -7;
  wan->set_md_internal(internal);
  config()->set_md_internal(internal);
  save_config("set_md_int_stor");
  return 0;
}

int LogController::get_cp_log_size(CpType type, StorageManager::MediaType mt, unsigned& size) {
  LogPipeHandler* p = get_cp(type);
  if (!p) return -7;
  uint64_t bytes = mt == StorageManager::MT_INTERNAL ? p->get_internal_limit() : p->get_external_limit();
  // A limit of 0 means that none is set, and the capacity of the medium is reported in its place.
  // size is left alone only when the CP has no pipe.
  if (!bytes) {
    ALOGE("%s: sz == 0, get real size instead of 0\n", "get_cp_log_size");
    // A medium never taken into use has no root to measure: 0.
    MediaStorage* ms = stor_mgr_.get_media_stor(mt);
    if (ms && !ms->root().empty()) bytes = ms->get_capacity_size();
  }
  size = static_cast<unsigned>(bytes / kMiB);
  ALOGE("%s: size: %zu\n", "get_cp_log_size", static_cast<size_t>(size));
  return 0;
}

// Takes MiB for one medium; the pipe is given bytes and the configuration keeps MiB. A size of 0
// is stored as given, and get_cp_log_size() then answers with the capacity.
int LogController::set_cp_log_size(CpType type, StorageManager::MediaType mt, unsigned size) {
  LogPipeHandler* p = get_cp(type);
  if (!p) return -7;
  if (mt == StorageManager::MT_INTERNAL) {
    p->set_internal_limit(static_cast<uint64_t>(size) * kMiB);
  } else if (mt == StorageManager::MT_EXTERNAL) {
    p->set_external_limit(static_cast<uint64_t>(size) * kMiB);
  }
  config()->set_cp_storage_limit(type, mt, size);
  save_config("set_cp_log_size");
  return 0;
}

int LogController::enable_wcdma_iq(CpType type) {
  // Types with other pipe classes are turned away here, before the lookup and the cast to
  // WanModemLogHandler.
  if (type >= CT_WCN && type <= CT_PM_SH) {
    ALOGE("%s: enable WCDMA I/Q on wrong CP %d [%d(%s)]\n", "enable_wcdma_iq", type, errno, strerror(errno));
    return -1;
  }
  LogPipeHandler* p = get_cp(type);
  if (!p) return -7;
  int r = static_cast<WanModemLogHandler*>(p)->enable_wcdma_iq();
  // The configuration follows only after the pipe has accepted the change, so a refusal is passed
  // on and nothing is saved.
  if (r) return r;
  config()->enable_iq(type, IT_WCDMA);
  if (config()->dirty()) config()->save();
  return 0;
}

int LogController::disable_wcdma_iq(CpType type) {
  if (type >= CT_WCN && type <= CT_PM_SH) {
    ALOGE("%s: disable WCDMA I/Q on wrong CP %d [%d(%s)]\n", "disable_wcdma_iq", type, errno, strerror(errno));
    return -1;
  }
  LogPipeHandler* p = get_cp(type);
  if (!p) return -7;
  int r = static_cast<WanModemLogHandler*>(p)->disable_wcdma_iq();
  if (r) return r;
  config()->disable_iq(type, IT_WCDMA);
  if (config()->dirty()) config()->save();
  return 0;
}

int LogController::copy_cp_files(CpType type, LogFile::LogType file_type, const std::vector<std::string>& paths) {
  LogPipeHandler* p = get_cp(type);
  if (!p) return -7;
  return p->copy_files(file_type, paths);
}

// Every pipe is checked before the first is paused, so a refusal with -2, answered as "ERROR 4",
// leaves all of them running undisturbed.
int LogController::clear_log() {
  for (LogPipeHandler* p : pipes_) {
    if (p->work_state() > LogPipeHandler::CWS_WORKING) return -2;
  }
  std::vector<LogPipeHandler*> paused;
  for (LogPipeHandler* p : pipes_) {
    if (p->get_log_mode() == LogConfig::LM_NORMAL) {
      p->pause();
      // Remembers which pipes were paused here, so that those in another mode are not resumed by
      // mistake at the end.
      paused.push_back(p);
      ALOGE("%s: clear_log(): pause log,cp_type = %d\n", "clear_log", p->get_cp_type());
    }
  }
  // The workshop works on stor_mgr_, so it is cleared before the storage beneath it, and both
  // while the normal logs are paused.
  workshop_->clear();
  ALOGE("%s: clear_log(): workshop clear\n", "clear_log");
  stor_mgr_.clear();
  ALOGE("%s: clear_log(): stor_mgr clear\n", "clear_log");
  for (LogPipeHandler* p : paused) {
    p->resume();
    ALOGE("%s: clear_log(): resume log,cp_type = %d\n", "clear_log", p->get_cp_type());
  }
  return 0;
}

int LogController::flush() {
  for (LogPipeHandler* p : pipes_) {
    // Pipes in other modes are skipped, unlike in stop_all_pipes(), which flushes whatever the
    // mode.
    if (p->get_log_mode() == LogConfig::LM_NORMAL) p->flush();
  }
  return 0;
}

// All pipes are flushed and their storage stopped before the first one is deleted. Clients and
// transactions must be gone already, as stop() arranges, because they may refer to these pipes.
void LogController::stop_all_pipes() {
  // The modem listener follows the modem pipe's events: it goes first.
  delete_listeners();
  for (LogPipeHandler* p : pipes_) {
    p->flush();
    // A pipe may have no storage, in which case the flush is all it gets.
    if (CpStorage* s = p->storage()) s->stop();
  }
  // Deleting the pipes deletes their writers, whose I/O threads end.
  for (LogPipeHandler* p : pipes_) delete p;
  // With the list empty, later lookups return null instead of a deleted pipe.
  pipes_.clear();
}
