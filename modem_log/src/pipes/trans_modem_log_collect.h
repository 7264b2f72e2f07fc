// The cellular modem's part of a log collection: after a running dump has
// ended, and in normal mode after 1.5 s for the last log to arrive and a
// flush, the modem's log directories on the other media are moved onto the
// current one.
#pragma once

#include "modem_log/src/runtime/timer_mgr.h"
#include "modem_log/src/storage/transaction.h"

class TransLogConvey;
class WanModemLogHandler;

class TransModemLogCollect : public TransModem {
 public:
  static constexpr unsigned kFlushWaitMs = 1500;

  explicit TransModemLogCollect(WanModemLogHandler* handler);
  ~TransModemLogCollect() override;

  // 1 waiting (dump, flush timer or conveyance); 0 ended with the
  // conveyance's result.
  int execute() override;
  int cancel() override;

  static void dump_end_callback(void* client);
  static void log_flush_callback(void* client);
  static void log_convey_fin(void* client, Transaction* convey);

 private:
  // 1 pending, or 0 ended with the conveyance's result (recorded).
  int start_convey();
  // From a callback: conveys, and ends now when that ended at once.
  void convey_or_finish();

  WanModemLogHandler* handler_;
  TransLogConvey* convey_ = nullptr;  // owned while it runs
  TimerManager::Timer* timer_ = nullptr;
};
