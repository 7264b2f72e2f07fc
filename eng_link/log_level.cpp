// The log-level command of the PC tool: "AT+XETOLVDLOGLEVEL?" reads the log
// sink's level, "AT+XETOLVDLOGLEVEL=<c>" sets it to the character's code
// less that of "0".
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "eng_link/eng_log.h"
#include "eng_link/module_mgr.h"

namespace {

const char kCommand[] = "AT+XETOLVDLOGLEVEL";
constexpr size_t kCommandLen = sizeof(kCommand) - 1;

int answer(char* rsp, const char* text) {
  // The response buffer holds 65,536 bytes; every answer here is short.
  strcpy(rsp, text);
  return static_cast<int>(strlen(rsp));
}

}  // namespace

void EngLog::regCallBack(CModuleMgr* mgr) {
  if (!mgr) return;
  eng_callback reg = CModuleMgr::preset();
  snprintf(reg.at_cmd, sizeof(reg.at_cmd), "%s", kCommand);
  reg.eng_linuxcmd_func = logLevelHandle;
  mgr->internalRegCallBack(&reg, 1);
}

int EngLog::logLevelHandle(char* cmd, char* rsp) {
  if (!rsp) return 0;
  if (!cmd) return answer(rsp, "\r\nERROR\r\n");
  std::string text = handler_text(cmd);
  if (text.size() <= kCommandLen || strncasecmp(text.c_str(), kCommand, kCommandLen)) {
    return answer(rsp, "\r\n+XETOLVDLOGLEVEL: unknown at\r\n");
  }
  char buf[64];
  switch (text[kCommandLen]) {
    case '=':
      if (text.size() == kCommandLen + 1) return answer(rsp, "\r\n+XETOLVDLOGLEVEL: invalid param\r\n");
      setLevel(static_cast<unsigned char>(text[kCommandLen + 1]) - '0');
      snprintf(buf, sizeof(buf), "\r\n+XETOLVDLOGLEVEL: %d\r\n", level());
      return answer(rsp, buf);
    case '?':
      snprintf(buf, sizeof(buf), "\r\n+XETOLVDLOGLEVEL: %d\r\n", level());
      return answer(rsp, buf);
    default:
      return answer(rsp, "\r\n+XETOLVDLOGLEVEL: unknown at\r\n");
  }
}
