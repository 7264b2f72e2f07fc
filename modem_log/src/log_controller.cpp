/*
 * Stores the configuration pointer, then hands control to the poll loop.
 */
#include "log_controller.h"

int LogController::init(LogConfig* config) {
  config_ = config;
  return 0;
}

int LogController::run() { return multiplexer_.run(); }
