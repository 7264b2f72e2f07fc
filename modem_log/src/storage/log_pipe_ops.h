// A log pipe as the controller's transactions see it. Every log pipe
// implements these; the cellular and WCN pipes also stop (and the cellular
// pipe starts) asynchronously, through transactions of their own queue.
#pragma once

#include <string>

#include "modem_log/src/runtime/cp_type.h"
#include "modem_log/src/storage/log_config.h"
#include "modem_log/src/storage/transaction.h"

class LogPipeOps : public TransactionManager {
 public:
  virtual CpType get_cp_type() const = 0;
  virtual LogConfig::LogMode get_log_mode() const = 0;
  virtual const std::string& get_log_dev_path() const = 0;
  virtual int start(LogConfig::LogMode mode) = 0;
  virtual int stop() = 0;

  // Result convention of transactions: 0 done (out holds the finished
  // transaction, which the caller deletes), 1 pending (the callback comes
  // later with it), negative failed (nothing in out).
  virtual int start_normal_log(void* client, Transaction::Callback cb, Transaction*& out);
  virtual int stop_log(void* client, Transaction::Callback cb, Transaction*& out);
  // The log collection transaction of this pipe's CP, not yet started;
  // null when the CP has none.
  virtual Transaction* create_log_collect();
};
