// The controller's transaction queue for operations that concern several
// processors: enable log, disable log and log collection. The controller
// provides its pipes, its configuration and its flush.
#pragma once

#include <stddef.h>

#include "modem_log/src/runtime/cp_type.h"
#include "modem_log/src/storage/log_config.h"
#include "modem_log/src/storage/log_pipe_ops.h"
#include "modem_log/src/runtime/modem_set.h"
#include "modem_log/src/storage/transaction.h"

class TransEnableLog;
class TransDisableLog;
class TransLogCollect;

class GlobalTransManager : public TransactionManager {
 public:
  GlobalTransManager() = default;

  LogConfig* config() const { return config_; }
  void set_config(LogConfig* config) { config_ = config; }

  virtual size_t pipe_count() const = 0;
  virtual LogPipeOps* pipe_at(size_t i) const = 0;
  // Flushes every running log pipe.
  virtual int flush() = 0;

  // The pipe whose CP type is exactly type; null when there is none.
  LogPipeOps* get_cp(CpType type) const;
  // As get_cp, with CT_WANMODEM meaning the fitted cellular modem.
  LogPipeOps* get_generic_cp(CpType type) const;

  int enable_log(const CpType* types, unsigned num, Transaction::Callback cb, void* client, TransEnableLog*& out);
  int disable_log(const CpType* types, unsigned num, Transaction::Callback cb, void* client, TransDisableLog*& out);
  int start_log_collect(const ModemSet& set, Transaction::Callback cb, void* client, TransLogCollect*& out);
  // Runs t at once when nothing is queued, else queues it: 0 (done, t is
  // the caller's), 1 (pending or queued) or negative (t deleted).
  int start_global(Transaction* t);

  // After the base behaviour, starts what waited behind the finished one.
  void trans_finished(Transaction* trans) override;

 private:
  LogConfig* config_ = nullptr;
};
