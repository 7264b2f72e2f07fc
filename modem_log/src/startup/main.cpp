// dravmodem: the modem log daemon. Started by the platform without arguments.
#include "modem_log/src/storage/log_config.h"
#include "modem_log/src/control/log_controller.h"
#include "modem_log/src/startup/startup.h"
#include "platform/server_signals.h"

namespace {
// The process-wide configuration and controller; the controller refers to
// the configuration, which therefore outlives it.
LogConfig g_log_config;
LogController g_log_controller;
}  // namespace

int main() {
  // Before its first log line, which a DEVICE_LOG FIFO's reader may no
  // longer read.
  platform::ignore_sigpipe();
  return dravmodem_main(g_log_controller, g_log_config);
}
