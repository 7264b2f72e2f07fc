// SAVE_LAST_LOG of the cellular modem: gives the modem's last log 1.5 s to
// arrive, then flushes it to its file.
#pragma once

#include "modem_log/src/runtime/timer_mgr.h"
#include "modem_log/src/storage/transaction.h"

class WanModemLogHandler;

class TransModemLastLog : public TransModem {
 public:
  explicit TransModemLastLog(WanModemLogHandler* handler);
  ~TransModemLastLog() override;

  // 1 waiting; 0 ended (0 when the log is not running, -1 without a timer).
  int execute() override;
  int cancel() override;

 private:
  static void last_log_timeout(void* client);

  WanModemLogHandler* handler_;
  TimerManager::Timer* timer_ = nullptr;
};
