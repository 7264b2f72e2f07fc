// The log pipe of the power-management sensor hub. Its log output is
// switched on and off through /dev/sctl_pm, which may appear only after the
// daemon has started.
#pragma once

#include "modem_log/src/pipes/log_pipe_handler.h"

class PmSensorhubLogHandler : public LogPipeHandler {
 public:
  static constexpr const char kCtrlFile[] = "/dev/sctl_pm";
  static constexpr unsigned kOutputRetryMs = 500;

  PmSensorhubLogHandler(ControllerOps* ctrl, Multiplexer* multiplexer, const LogConfig::ConfigEntry& entry,
                        StorageManager& stor_mgr);
  ~PmSensorhubLogHandler() override;

  int start(LogConfig::LogMode mode) override;
  int stop() override;
  // Saves the hub's memory dump while logging is on.
  void process_assert(const tm& t) override;
  Transaction* create_log_collect() override;

  // Starts the dump on the pipe's queue: 0, or -1 when it cannot start.
  int start_dump(const tm& t);
  static void dump_result(void* client, Transaction* trans);

  // Opens the control file when it is not open: 0, or -1.
  int check_ctrl_file();
  // Writes "log on" or "log off": 0, or -1.
  int log_switch(bool on);

  bool output_retry_pending() const { return output_timer_ != nullptr; }

 private:
  static void enable_output_timer(void* client);

  int ctrl_fd_ = -1;
  TimerManager::Timer* output_timer_ = nullptr;
};
