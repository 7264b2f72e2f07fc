// Test module with five records through register_this_module_ext. Every
// call is appended to <device root>/data/mod_ext.log.
#include <stdio.h>

#include "eng_link/eng_module.h"
#include "eng_link/tests/modules/module_log.h"

namespace {

using test_module::append;
using test_module::reply;

std::string hex(const char* buf, int len) {
  std::string out;
  char b[4];
  for (int i = 0; i < len; ++i) {
    // The cast keeps bytes from 0x80 up at two digits instead of sign-extending them; two digits,
    // the space and the terminator fill b exactly.
    snprintf(b, sizeof(b), "%02X ", static_cast<unsigned char>(buf[i]));
    out += b;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

int diag_62(char* buf, int len, char* rsp, int) {
  append("mod_ext.log", "diag 62 " + hex(buf, len));
  // Length 0x0A is the 8-byte header plus the payload 00 7E. The last payload byte equals the flag
  // and stands unescaped, so a search for the next 0x7E would end the frame one byte early.
  const char frame[] = {0x7E, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x62, 0x00, 0x00, 0x7E, 0x7E};
  return reply(rsp, frame, sizeof(frame));
}

int diag_38(char* buf, int len, char* rsp, int) {
  append("mod_ext.log", "diag 38 " + hex(buf, len));
  const char frame[] = {0x7E, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x38, 0x00, 0x00, 0x7E};
  return reply(rsp, frame, sizeof(frame));
}

// "AT+PEND" answers pending; the data frames that follow are taken silently.
int at_pend(char* cmd, char* rsp) {
  std::string text = test_module::request_text(cmd);
  append("mod_ext.log", "at " + text);
  // Any other request is still logged above, but leaves rsp untouched.
  if (text.find("AT+PEND") == std::string::npos) return ENG_DIAG_NO_RESPONSE;
  return reply(rsp, "+P: 1\r\n\r\nPENDING\r\n", 18);
}

int at_ok(char* cmd, char* rsp) {
  append("mod_ext.log", "at " + test_module::request_text(cmd));
  return reply(rsp, "OK\r\n", 4);
}

}  // namespace

// Records 0 and 1 are set up with type and subtype, records 2 to 4 with at_cmd. Fields not
// assigned here keep the caller's values, and reg must have room for five records.
extern "C" __attribute__((visibility("default"))) void register_this_module_ext(struct eng_callback* reg, int* num) {
  append("mod_ext.log", "register_this_module_ext");
  reg[0].type = 0x62;
  reg[0].subtype = 0x00;
  reg[0].data_cmd = 0x1234;
  reg[0].eng_diag_func = diag_62;
  reg[1].type = 0x38;
  reg[1].subtype = 0x00;
  reg[1].data_cmd = 5;
  reg[1].also_forward = 1;
  reg[1].eng_diag_func = diag_38;
  snprintf(reg[2].at_cmd, sizeof(reg[2].at_cmd), "AT+PEND");
  reg[2].eng_linuxcmd_func = at_pend;
  snprintf(reg[3].at_cmd, sizeof(reg[3].at_cmd), "AT+XEATCPLOG");
  reg[3].eng_linuxcmd_func = at_ok;
  snprintf(reg[4].at_cmd, sizeof(reg[4].at_cmd), "AT+DIAGOPEN");
  reg[4].eng_linuxcmd_func = at_ok;
  *num = 5;
}
