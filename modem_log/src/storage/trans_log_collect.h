// Collects the logs of several CPs from the other media onto the current
// one, through each pipe's own collection transaction.
#pragma once

#include <vector>

#include "modem_log/src/runtime/modem_set.h"
#include "modem_log/src/storage/transaction.h"

class GlobalTransManager;
class LogPipeOps;

class TransLogCollect : public TransGlobal {
 public:
  TransLogCollect(GlobalTransManager* ctrl, const ModemSet& set);
  ~TransLogCollect() override;

  int execute() override;
  int cancel() override;
  void start_subsys_col(LogPipeOps* pipe);
  Transaction* create_transaction(LogPipeOps* pipe);

  static void log_col_result(void* client, Transaction* sub);

 private:
  void delete_subs();

  GlobalTransManager* ctrl_;
  ModemSet set_;
  std::vector<Transaction*> subs_;
  size_t finished_ = 0;
  size_t failed_ = 0;
};
