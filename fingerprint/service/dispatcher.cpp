#include "fp_dispatcher.h"

// Stands in until the commands are served: every request goes back as it came.
int dispatch(uint32_t command, uint8_t* payload) {
  (void)command;
  (void)payload;
  return 0;
}
