// Words and codes of the control socket: the CP words clients name, the
// "ERROR %d" codes, how controller and transaction results become replies,
// and the reply writer.
#pragma once

#include <stdint.h>

#include "modem_log/src/runtime/cp_type.h"
#include "modem_log/src/runtime/modem_set.h"

enum ResponseErrorCode {
  REC_SUCCESS = 0,
  REC_UNKNOWN_REQ = 1,
  REC_INVAL_PARAM = 2,
  REC_FAILURE = 3,
  REC_IN_TRANSACTION = 4,
  REC_LOG_DISABLED = 5,
  REC_NO_DATA = 6,
  REC_BUSY = 7,
  REC_SLEEP_LOG_DISABLED = 8,
  REC_UNKNOWN_CP_TYPE = 9,
  REC_NOT_SUPPORTED = 10,
  REC_CP_NOT_FOUND = 11,
};

// Results of the controller's setting operations.
enum ControllerResult {
  LCR_SUCCESS = 0,
  LCR_ERROR = -1,
  LCR_IN_TRANSACTION = -2,
  LCR_PARAM_INVALID = -8,
  LCR_CP_NONEXISTENT = -7,
};

// A controller result as a reply code (0 is "OK").
ResponseErrorCode ctrl_result_to_resp(int result);
// A transaction result as a reply code (0 is "OK").
ResponseErrorCode trans_result_to_resp(int result);

// Writes "OK\n" for 0, else "ERROR %d\n", in one write: 0, or -1 (logged)
// when not every byte went out.
int send_response(int fd, ResponseErrorCode code);
// Writes a whole text in one write: 0, or -1 (logged).
int send_text(int fd, const char* text, unsigned len);

// The CP type of a word clients send, or CT_UNKNOWN. "AG-DSP" is only ever
// written, never accepted.
CpType get_cp_type(const uint8_t* word, unsigned len);
// Writes the word of a type (no terminator) and its length: 0, or -1 when
// there is no room or the type has no word.
int put_cp_type(uint8_t* buf, unsigned size, CpType type, unsigned& len);
// The word of a type, or null.
const char* cp_type_word(CpType type);

// LogFile::LT_DUMP for exactly "DUMP", else 0.
int get_file_type(const uint8_t* word, unsigned len);

// Every remaining token a recognised CP word, all different, at most 8:
// 0 with the set, or -1. The number of words taken is stored either way.
int parse_modem_set(const uint8_t* text, unsigned len, ModemSet& set);
