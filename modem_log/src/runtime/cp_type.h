// Processor types whose logs the daemon handles.
#pragma once

// The numbering is shared with the control protocol and with the PC link
// daemon, so the values must not change.
enum CpType {
  CT_UNKNOWN = -1,
  CT_WCDMA = 0,
  CT_TD = 1,
  CT_3MODE = 2,  // TDD-LTE
  CT_4MODE = 3,  // FDD-LTE
  CT_5MODE = 4,
  CT_WCN = 5,
  CT_GNSS = 6,
  CT_AGDSP = 7,
  CT_PM_SH = 8,
  CT_NUMBER = 9,
  // Stands for whichever cellular modem type the phone actually has.
  CT_WANMODEM = 10,
};
