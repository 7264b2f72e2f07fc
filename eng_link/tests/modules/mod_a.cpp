// Test module: one record, "AT+TEST".
#include <stdio.h>

#include "eng_link/eng_module.h"
#include "eng_link/tests/modules/module_log.h"

namespace {
// reply() copies raw bytes and adds no terminator, so the count must match the literal: 2 + 8 + 2
// is 12.
int at_test(char*, char* rsp) { return test_module::reply(rsp, "\r\n+TEST: 1\r\n", 12); }
}  // namespace

extern "C" __attribute__((visibility("default"))) void register_this_module(struct eng_callback* reg) {
  snprintf(reg->at_cmd, sizeof(reg->at_cmd), "AT+TEST");
  reg->eng_linuxcmd_func = at_test;
}
