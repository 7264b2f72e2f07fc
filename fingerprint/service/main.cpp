#include "fingerprint/service/fp_dispatcher.h"
#include "fingerprint/service/fp_ta_entry.h"
#include "platform/server_signals.h"

int main() {
  // The TEE console never refuses a line; on the host a closed standard
  // error must not end the application either.
  platform::ignore_sigpipe();
#ifdef FP_FACTORY_COMMANDS
  dispatch_serve_factory_commands(true);
#endif
  return fp_ta_main();
}
