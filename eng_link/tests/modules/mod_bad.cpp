// Test module that must never load: placed only in ways the daemon refuses.
#include <stdio.h>

#include "eng_link/eng_module.h"
#include "eng_link/tests/modules/module_log.h"

namespace {
int at_bad(char*, char* rsp) { return test_module::reply(rsp, "\r\nBAD\r\n", 7); }
}  // namespace

extern "C" __attribute__((visibility("default"))) void register_this_module(struct eng_callback* reg) {
  snprintf(reg->at_cmd, sizeof(reg->at_cmd), "AT+BAD");
  reg->eng_linuxcmd_func = at_bad;
}
