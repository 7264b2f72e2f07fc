// Switches the logs of several CPs off. The cellular and the WCN pipe stop
// through transactions of their own, possibly both at once; the others stop
// at once.
#pragma once

#include <vector>

#include "modem_log/src/storage/transaction.h"

class GlobalTransManager;
class LogPipeOps;

class TransDisableLog : public TransGlobal {
 public:
  explicit TransDisableLog(GlobalTransManager* ctrl);
  ~TransDisableLog() override;

  void add(LogPipeOps* pipe) { pipes_.push_back(pipe); }
  int execute() override;
  int cancel() override;

  static void stop_cellular_log_result(void* client, Transaction* sub);
  static void stop_wcn_log_result(void* client, Transaction* sub);

 private:
  struct Wait {
    LogPipeOps* pipe = nullptr;
    Transaction* trans = nullptr;
  };

  // Starts one asynchronous stop; false when the pipe was dealt with at once.
  bool start_stop(LogPipeOps* pipe, Transaction::Callback cb, Wait& wait);
  void stop_result(Wait& wait, Transaction* sub);
  void set_mode(LogPipeOps* pipe);
  void note_failure(int result);
  void save_config();

  GlobalTransManager* ctrl_;
  std::vector<LogPipeOps*> pipes_;
  Wait wan_;
  Wait wcn_;
  size_t dealt_ = 0;
  int failure_ = 0;  // the first failure, reported at the end
};
