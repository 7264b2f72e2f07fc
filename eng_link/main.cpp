/*
 * Ignores SIGPIPE first, then hands the whole process to tolvd_main.
 */
#include "eng_link/startup.h"
#include "platform/server_signals.h"

int main() {
  platform::ignore_sigpipe();
  return tolvd_main();
}
