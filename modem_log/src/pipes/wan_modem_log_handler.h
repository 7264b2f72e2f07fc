// The log pipe of the cellular (WAN) modem. Besides what every pipe does, it
// writes a time-alignment record and the modem version at the head of every
// modem log file and corrects both in place when they come later, switches the
// modem log between its modes through a queue of modem transactions, saves the
// IPC driver state, the trace buffer, the mini dump and the memory dump when
// the modem asserts, puts the log of the first two minutes after boot into
// the poweron class, exports the modem's event log for each event report in
// the event mode, saves sleep logs and the parse library, and runs the WCDMA
// I/Q capture.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "modem_log/src/pipes/log_pipe_handler.h"
#include "modem_log/src/pipes/modem_at_controller.h"
#include "modem_log/src/runtime/time_utils.h"
#include "modem_log/src/pipes/wan_modem_time_sync.h"
#include "modem_log/src/pipes/wcdma_iq_manager.h"

class TransWanModemVerQuery;

// The time-alignment record at the head of every modem log file and mini
// dump (16 bytes, little-endian).
struct modem_timestamp {
  uint32_t magic;     // 0x12345678
  uint32_t sec;       // AP local time in seconds (UTC plus the zone's offset)
  uint32_t usec;
  uint32_t sys_cnt;   // the modem count at that instant
};

class WanModemLogHandler : public LogPipeHandler {
 public:
  enum VersionState { VS_NONE = 0, VS_QUERYING = 1, VS_KNOWN = 2, VS_FAILED = 3 };

  static constexpr uint32_t kTimestampMagic = 0x12345678;
  static constexpr size_t kTimestampSize = 16;
  // Placeholder sizes for a version not known yet: the SMP form, and the
  // largest escaped frame of a 200-byte version.
  static constexpr unsigned kSmpReserve = 220;
  static constexpr unsigned kDiagReserve = 418;
  // A correction carries at most this much of the version.
  static constexpr size_t kMaxCorrectedVersion = 200;
  static constexpr const char kNoVersion[] = "(unavailable)";
  static constexpr unsigned kLastLogWaitMs = 1500;
  static constexpr const char kEventListName[] = "event_list.txt";
  // An event report is exported only while fewer transactions wait.
  static constexpr size_t kMaxPendingEvents = 20;

  WanModemLogHandler(ControllerOps* ctrl, Multiplexer* multiplexer, const LogConfig::ConfigEntry& entry,
                     StorageManager& stor_mgr, const char* dump_mem_path, CpClass cp_class);
  ~WanModemLogHandler() override;

  // LM_NORMAL or LM_EVENT: 0, or -1 when logging or the storage cannot start.
  int start(LogConfig::LogMode mode) override;
  int stop() override;
  // Around a clearing of the log tree: the data read so far goes first.
  int pause() override;
  int resume() override;
  void process_assert(const tm& t) override;
  int process_alive() override;
  void on_new_log_file(LogFile* file) override;
  // The event list first, then the log.
  void flush() override;
  // Every transaction of the queue ends here.
  void trans_finished(Transaction* trans) override;
  Transaction* create_log_collect() override;

  // Modem transactions: 0 ended at once (out holds it, the caller deletes
  // it), 1 pending or queued (the callback comes with it), negative failed.
  int start_event_log(void* client, Transaction::Callback cb, Transaction*& out);
  int start_normal_log(void* client, Transaction::Callback cb, Transaction*& out) override;
  int stop_log(void* client, Transaction::Callback cb, Transaction*& out) override;
  int save_sleep_log(void* client, Transaction::Callback cb, Transaction*& out);
  int save_last_log(void* client, Transaction::Callback cb, Transaction*& out);

  void change_log_mode(LogConfig::LogMode mode);
  int enable_wcdma_iq();
  int disable_wcdma_iq();
  bool wcdma_iq_enabled() const { return iq_enabled_; }
  ModemAtController& at_channel() { return at_; }
  LogFileRef event_list() const { return event_list_; }

  // The modem count now: 0, or -1 while no CP time record is known.
  int get_cur_modem_cnt(unsigned& cnt) const;
  void get_tty_path();

  // Settings the controller hands over after construction.
  void set_md_enabled(bool enabled) { md_enabled_ = enabled; }
  void set_md_internal(bool internal) { md_internal_ = internal; }
  void set_md_int_quota(uint64_t bytes) { md_int_quota_ = bytes; }
  void set_md_ext_quota(uint64_t bytes) { md_ext_quota_ = bytes; }
  // End of the power-on period, seconds of boot time; 0 none.
  void set_power_on_end(unsigned seconds) { power_on_end_ = seconds; }

  bool md_enabled() const { return md_enabled_; }
  bool md_internal() const { return md_internal_; }
  VersionState version_state() const { return ver_state_; }
  const std::vector<uint8_t>& version() const { return version_; }
  bool timestamp_pending() const { return timestamp_pending_; }
  unsigned reserved_len() const { return reserved_len_; }
  WanModemTimeSync* time_source() const { return time_sync_; }
  const char* dump_mem_path() const { return dump_mem_path_; }

  // The version frame for a file head: the SMP form when log and diagnostic
  // devices are separate, an escaped diagnostic frame when they are one.
  // reserve 0 takes the size needed; false when the frame would not fit.
  bool frame_version_info(const uint8_t* ver, size_t len, unsigned reserve, std::vector<uint8_t>& out) const;
  // The placeholder written while the version is not known.
  void frame_noversion_and_reserve(std::vector<uint8_t>& out) const;
  // Writes bytes 0 to 11 of an SMP header.
  static void fill_smp_header(uint8_t* buf, size_t len, uint8_t byte6, uint8_t byte7);
  // The alignment record for a CP time record, now.
  static bool make_timestamp(const time_sync& ts, uint8_t out[kTimestampSize]);

 private:
  int start_ver_query();
  void save_timestamp(LogFile* file);
  void correct_ver_info();
  void save_zelm_and_minidump(const tm& t);
  void save_minidump(const tm& t);
  int save_dump(const tm& t);
  int start_dump(const tm& t);
  // Runs t at once when nothing is queued, else queues it.
  int run_or_queue(Transaction* t, Transaction*& out);
  // Runs t at once unless wait is set, else queues it.
  int run_or_queue(Transaction* t, bool wait, Transaction*& out);
  void subscribe_media_change();
  void unsubscribe_media_change();

  static void notify_modem_time_update(void* client, const time_sync& ts);
  static void media_change_notify(void* client);
  static void power_on_stor_finish(void* client);
  static void init_evt_log_result(void* client, Transaction* trans);
  static void modem_ver_result(void* client, Transaction* trans);
  static void dump_result(void* client, Transaction* trans);
  static void ongoing_report(LogPipeHandler* pipe);
  static void parse_lib_result(void* client, Transaction* trans);
  static void event_log_result(void* client, Transaction* trans);
  static void modem_event_notify(void* client, int sim, int event);
  // Opens event_list.txt of the current CP directory when it is not open.
  void open_event_list();
  bool event_list_open() const { return !event_list_.expired(); }

  const char* dump_mem_path_;
  WcdmaIqManager iq_;
  bool iq_enabled_ = false;
  bool md_enabled_ = false;
  bool md_internal_ = false;
  uint64_t md_int_quota_ = 0;
  uint64_t md_ext_quota_ = 0;
  bool evt_start_pending_ = false;
  Transaction* start_evt_trans_ = nullptr;  // owned
  WanModemTimeSync* time_sync_ = nullptr;   // owned
  bool timestamp_pending_ = true;
  VersionState ver_state_ = VS_NONE;
  bool ver_in_file_ = false;
  std::vector<uint8_t> version_;
  unsigned reserved_len_ = 0;
  unsigned power_on_end_ = 0;
  TimerManager::Timer* power_on_timer_ = nullptr;
  bool media_subscribed_ = false;
  ModemAtController at_;
  LogFileRef event_list_;
};
