// Stops the WCN log on the WCN pipe's queue, so that a running dump ends
// first.
#pragma once

#include "modem_log/src/storage/transaction.h"

class LogPipeHandler;

class TransStopWcnLog : public TransModem {
 public:
  explicit TransStopWcnLog(LogPipeHandler* pipe);

  // Stops the pipe: 0 done, -1 failed (the result is set either way).
  int execute() override;
  int cancel() override;

 private:
  LogPipeHandler* pipe_;
};
