// The daemon's top object: owns the poll loop that every handler registers
// with, and holds the process-wide configuration.
#pragma once

#include "log_config.h"
#include "multiplexer.h"

class LogController {
 public:
  LogController() = default;
  LogController(const LogController&) = delete;
  LogController& operator=(const LogController&) = delete;

  // 0, or -1 when the daemon cannot work (start-up then exits with 2).
  int init(LogConfig* config);
  // The poll loop, for the rest of the process's life.
  int run();

  LogConfig* config() const { return config_; }
  Multiplexer* multiplexer() { return &multiplexer_; }

 private:
  LogConfig* config_ = nullptr;  // the process-wide one, not owned
  Multiplexer multiplexer_;
};
