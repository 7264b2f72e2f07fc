#include <signal.h>

#include "fp_ta_entry.h"

int main() {
  // The TEE console never refuses a line; on the host a closed standard
  // error must not end the application either.
  signal(SIGPIPE, SIG_IGN);
  return fp_ta_main();
}
