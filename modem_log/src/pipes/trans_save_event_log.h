// Exports the modem's event log for one event report: asks the modem on its
// AT channel to dump the log and reads the dump from the log device into an
// exception_ file, until the end marker, a second of silence or 1.5 s in all.
#pragma once

#include <stdint.h>
#include <sys/time.h>

#include <string>

#include "modem_log/src/pipes/device_file_handler.h"
#include "modem_log/src/storage/log_file.h"
#include "modem_log/src/pipes/modem_at_controller.h"
#include "modem_log/src/runtime/time_utils.h"
#include "modem_log/src/runtime/timer_mgr.h"
#include "modem_log/src/storage/transaction.h"

class CpStorage;
class WanModemLogHandler;

class TransSaveEventLog : public TransModem, public DeviceFileHandler {
 public:
  static constexpr unsigned kBufferSize = 0x40000;
  static constexpr unsigned kExportTimeoutMs = 40000;
  static constexpr unsigned kReadTimeMs = 1500;
  static constexpr unsigned kIdleTimeMs = 1000;
  static constexpr const char kEndMarker[] = "EVT LOG END";

  TransSaveEventLog(WanModemLogHandler* handler, CpStorage& storage, int sim, int event, const CalendarTime& time);
  ~TransSaveEventLog() override;

  // 1 reading; 0 ended with -1 (the modem is not working, or the file, the
  // device or the command failed).
  int execute() override;
  int cancel() override;

  // The file begins with a time record of this local time and modem count.
  void set_time_alignment(const timeval& tv, unsigned modem_cnt);

  static void event_log_cmd_result(void* client, ModemAtController::ActionType action, int code);
  static void evt_log_read_timeout(void* client);
  static void data_idle_timeout(void* client);

  int sim() const { return sim_; }
  int event() const { return event_; }
  const std::string& file_name() const { return name_; }

 protected:
  bool process_data(DataBuffer& buf) override;
  // A hung-up device is treated like the idle time-out.
  void process_hangup() override;

 private:
  bool create_file();
  void close_rm_file();
  void on_timeout();
  void delete_timers();
  // Stops reading the device and, once the command has answered too, ends.
  // True when the transaction has ended (it may be gone).
  bool data_over();

  WanModemLogHandler* handler_;
  CpStorage& storage_;
  int sim_;
  int event_;
  CalendarTime time_;
  bool time_aligned_ = false;
  uint8_t time_record_[16] = {0x78, 0x56, 0x34, 0x12};
  TimerManager::Timer* read_timer_ = nullptr;
  TimerManager::Timer* idle_timer_ = nullptr;
  LogFileRef file_;
  std::string name_;
  bool cmd_result_received_ = false;
  int cmd_result_ = 0;
  bool data_over_ = false;
  bool end_marker_seen_ = false;
  unsigned long received_ = 0;
  // The end of the previous read, where the marker may have begun.
  std::string tail_;
};
