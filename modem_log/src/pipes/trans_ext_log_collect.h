// Log collection of one GNSS, WCN or sensor-hub CP: its logs on the other
// media are moved onto the current one, after a running dump has ended.
#pragma once

#include "modem_log/src/storage/transaction.h"

class LogPipeHandler;
class TransLogConvey;

class TransExtLogCollect : public TransModem {
 public:
  ~TransExtLogCollect() override;

  int execute() override;
  int cancel() override;

  static void dump_end_callback(void* client);
  static void log_convey_fin(void* client, Transaction* convey);

 protected:
  TransExtLogCollect(LogPipeHandler* pipe, Type type);

 private:
  // Starts the convey: 1 pending, else finished with its result (0).
  int start_convey();

  LogPipeHandler* pipe_;
  TransLogConvey* convey_ = nullptr;  // owned while it runs
};

class TransExtGnssLogCollect : public TransExtLogCollect {
 public:
  explicit TransExtGnssLogCollect(LogPipeHandler* pipe) : TransExtLogCollect(pipe, EXT_GNSS_LOG_COLLECT) {}
};

class TransExtWcnLogCollect : public TransExtLogCollect {
 public:
  explicit TransExtWcnLogCollect(LogPipeHandler* pipe) : TransExtLogCollect(pipe, EXT_WCN_LOG_COLLECT) {}
};

class TransPmShLogCollect : public TransExtLogCollect {
 public:
  explicit TransPmShLogCollect(LogPipeHandler* pipe) : TransExtLogCollect(pipe, PM_SH_LOG_COLLECT) {}
};
