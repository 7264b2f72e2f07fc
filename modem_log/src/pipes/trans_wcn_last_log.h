// Saves the WCN log of the last second: the WCN pipe reads on for 1 s and
// is then flushed to its file.
#pragma once

#include "modem_log/src/runtime/timer_mgr.h"
#include "modem_log/src/storage/transaction.h"

class ControllerOps;
class LogPipeHandler;

class TransWcnLastLog : public TransGlobal {
 public:
  static constexpr unsigned kLastLogMs = 1000;

  TransWcnLastLog(ControllerOps* ctrl, LogPipeHandler* pipe);
  ~TransWcnLastLog() override;

  int execute() override;
  int cancel() override;

  static void last_log_timeout(void* client);

 private:
  ControllerOps* ctrl_;
  LogPipeHandler* pipe_;
  TimerManager::Timer* timer_ = nullptr;
};
