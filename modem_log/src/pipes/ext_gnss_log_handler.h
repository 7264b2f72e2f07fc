// The log pipes of the external GNSS chip and (derived) of the external WCN
// chip: logging is simply switched on and off.
#pragma once

#include "modem_log/src/pipes/log_pipe_handler.h"

class ExtGnssLogHandler : public LogPipeHandler {
 public:
  ExtGnssLogHandler(ControllerOps* ctrl, Multiplexer* multiplexer, const LogConfig::ConfigEntry& entry,
                    StorageManager& stor_mgr);

  // Logging starts whatever the mode asked for.
  int start(LogConfig::LogMode mode) override;
  int stop() override;
  // The GNSS chip's assertions need nothing of its log.
  void process_assert(const tm& t) override;
  Transaction* create_log_collect() override;

 protected:
  ExtGnssLogHandler(ControllerOps* ctrl, Multiplexer* multiplexer, const LogConfig::ConfigEntry& entry,
                    StorageManager& stor_mgr, CpClass cp_class);
};

class ExtWcnLogHandler : public ExtGnssLogHandler {
 public:
  ExtWcnLogHandler(ControllerOps* ctrl, Multiplexer* multiplexer, const LogConfig::ConfigEntry& entry,
                   StorageManager& stor_mgr);

  // Stops logging through the pipe's queue, behind a running dump: 0 done
  // (out holds the finished transaction), 1 queued, -1 failed.
  int stop_log(void* client, Transaction::Callback cb, Transaction*& out) override;
  // Saves the dump the chip sends after its assertion while logging is on.
  void process_assert(const tm& t) override;
  Transaction* create_log_collect() override;

  // Starts the dump on the pipe's queue: 0, or -1 when it cannot start.
  int start_dump(const tm& t);
  static void dump_result(void* client, Transaction* trans);
};
