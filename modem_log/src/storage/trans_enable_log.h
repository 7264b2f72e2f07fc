// Switches the logs of several CPs on. The cellular pipe starts through a
// transaction of its own; the others start at once.
#pragma once

#include <vector>

#include "modem_log/src/storage/transaction.h"

class GlobalTransManager;
class LogPipeOps;

class TransEnableLog : public TransGlobal {
 public:
  explicit TransEnableLog(GlobalTransManager* ctrl);
  ~TransEnableLog() override;

  void add(LogPipeOps* pipe) { pipes_.push_back(pipe); }
  int execute() override;
  int cancel() override;

  static void start_normal_log_result(void* client, Transaction* sub);

 private:
  void set_mode(LogPipeOps* pipe);
  void note_failure(int result);
  void save_config();

  GlobalTransManager* ctrl_;
  std::vector<LogPipeOps*> pipes_;
  LogPipeOps* wan_pipe_ = nullptr;  // the cellular pipe waited for
  Transaction* wan_trans_ = nullptr;
  size_t dealt_ = 0;
  int failure_ = 0;  // the first failure, reported at the end
};
