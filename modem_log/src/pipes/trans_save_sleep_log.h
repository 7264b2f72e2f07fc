// Asks the cellular modem for its sleep log on the diagnostic device and
// saves the payloads of its sleep-log frames into an md_sleeplog_ file.
#pragma once

#include <string>

#include "modem_log/src/storage/diag_frame.h"
#include "modem_log/src/storage/log_file.h"
#include "modem_log/src/runtime/timer_mgr.h"
#include "modem_log/src/pipes/trans_diag_device.h"

class CpStorage;
class WanModemLogHandler;

class TransSaveSleepLog : public TransDiagDevice {
 public:
  static constexpr uint8_t kSleepLogType = 0x3B;
  static constexpr uint8_t kSubtypeData = 0x64;
  static constexpr uint8_t kSubtypeEnd = 0x01;
  static constexpr uint8_t kSubtypeNone = 0x00;
  static constexpr unsigned kReadTimeoutMs = 3000;

  TransSaveSleepLog(WanModemLogHandler* handler, CpStorage& storage);
  ~TransSaveSleepLog() override;

  // 1 waiting for the modem; 0 ended: -3 the log is not in normal mode,
  // -4 the modem is not working, -1 the request could not be made.
  int execute() override;
  int cancel() override;
  // Frames from the diagnostic device; true once the transaction has ended.
  bool process(DataBuffer& buffer) override;

  static void sleep_log_read_timeout(void* client);

  const std::string& file_name() const { return name_; }

 private:
  int start();
  bool open_file();
  void close_file();
  void close_rm_file();
  void delete_timer();
  // Ends the save: the device goes back to the pipe, then the result.
  void end(int result);

  WanModemLogHandler* handler_;
  CpStorage& storage_;
  DiagStreamParser parser_;
  LogFileRef file_;
  std::string name_;
  TimerManager::Timer* timer_ = nullptr;
};
