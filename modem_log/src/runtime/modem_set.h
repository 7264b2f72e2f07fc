// A set of CP types named by one request (log collection).
#pragma once

#include "modem_log/src/runtime/cp_type.h"

struct ModemSet {
  unsigned num = 0;  // 0 to 8; 0 means every pipe
  CpType modems[8];
};
