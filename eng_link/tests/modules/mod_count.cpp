// Test module with both entry symbols: "AT+ONE" as its single record, then
// an array of "AT+R<i>" records whose reported count comes from the
// environment variable MOD_COUNT (default 2). Each array record that a test
// names in MOD_LONG gets an at_cmd of 32 characters without a zero.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "eng_link/eng_module.h"
#include "eng_link/tests/modules/module_log.h"

namespace {
int at_one(char*, char* rsp) { return test_module::reply(rsp, "ONE\r\n", 5); }
int at_r(char*, char* rsp) { return test_module::reply(rsp, "R\r\n", 3); }
}  // namespace

extern "C" __attribute__((visibility("default"))) void register_this_module(struct eng_callback* reg) {
  snprintf(reg->at_cmd, sizeof(reg->at_cmd), "AT+ONE");
  reg->eng_linuxcmd_func = at_one;
}

extern "C" __attribute__((visibility("default"))) void register_this_module_ext(struct eng_callback* reg, int* num) {
  for (int i = 0; i < ENG_MODULE_EXT_MAX; ++i) {
    snprintf(reg[i].at_cmd, sizeof(reg[i].at_cmd), "AT+R%d", i);
    reg[i].eng_linuxcmd_func = at_r;
  }
  if (getenv("MOD_LONG")) memset(reg[0].at_cmd, 'L', sizeof(reg[0].at_cmd));
  const char* count = getenv("MOD_COUNT");
  *num = count ? atoi(count) : 2;
}
