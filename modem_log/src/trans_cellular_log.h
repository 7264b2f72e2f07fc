// Switching the cellular modem's log on (normal mode) and off, as modem
// transactions on the modem pipe's queue, so that they wait for whatever
// holds the modem's diagnostic device.
#pragma once

#include "transaction.h"

class WanModemLogHandler;

class TransStartNormalLog : public TransModem {
 public:
  explicit TransStartNormalLog(WanModemLogHandler* handler);

  // 0 ended (result 0, or -1 when the log cannot start).
  int execute() override;
  int cancel() override;

 protected:
  TransStartNormalLog(WanModemLogHandler* handler, Type type);

  WanModemLogHandler* handler_;
};

class TransStopCellularLog : public TransStartNormalLog {
 public:
  explicit TransStopCellularLog(WanModemLogHandler* handler);

  // 0 ended (result 0, or -1 when the log cannot stop); -1 not started.
  int execute() override;
};
