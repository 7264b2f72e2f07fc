/*
 * Translates between the text of the control socket and the daemon's own types and results.
 * Requests pass through the word lookups, which compare by length because the words are not
 * terminated, and parse_modem_set() builds on them to read a whole list. On the way back, a
 * controller or transaction result is first mapped to a reply code, which send_response() formats
 * and send_text() writes. The functions keep no state between calls.
 */
#include "modem_log/src/control/control_protocol.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "modem_log/src/runtime/dm_log.h"
#include "modem_log/src/storage/log_file.h"
#include "modem_log/src/runtime/parse_utils.h"

namespace {

// Clients' words in CpType order; "AG-DSP" only ever goes out.
const char* const kCpWords[CT_NUMBER] = {"WCDMA", "TD", "TDD-LTE", "FDD-LTE", "5MODE", "WCN", "GNSS", "AG-DSP", "PM_SH"};

}  // namespace

// Controller and transaction results number their failures differently: -2 means a running
// transaction here, but a CP not found in trans_result_to_resp(). A result must go through its own
// table; -7 here becomes "ERROR 11".
ResponseErrorCode ctrl_result_to_resp(int result) {
  switch (result) {
    case 0: return REC_SUCCESS;
    case -2: return REC_IN_TRANSACTION;
    case -3: return REC_LOG_DISABLED;
    case -4: return REC_NO_DATA;
    case -5: return REC_BUSY;
    case -6: return REC_SLEEP_LOG_DISABLED;
    case -7: return REC_CP_NOT_FOUND;
    case -8: return REC_INVAL_PARAM;
    case -9: return REC_NOT_SUPPORTED;
    default: return REC_FAILURE;
  }
}

ResponseErrorCode trans_result_to_resp(int result) {
  switch (result) {
    case 0: return REC_SUCCESS;
    case -2: return REC_CP_NOT_FOUND;
    case -3: return REC_LOG_DISABLED;
    case -4: return REC_SLEEP_LOG_DISABLED;
    case -5: return REC_NO_DATA;
    default: return REC_FAILURE;
  }
}

int send_text(int fd, const char* text, unsigned len) {
  ssize_t n = write(fd, text, len);
  if (n != static_cast<ssize_t>(len)) {
    // The text is a reply line; print it without its line feed.
    ALOGE("%s: resp=%.*s, ret=%d [%d(%s)]\n", "send_response", static_cast<int>(len ? len - 1 : 0), text,
          static_cast<int>(n), errno, strerror(errno));
    return -1;
  }
  return 0;
}

int send_response(int fd, ResponseErrorCode code) {
  char buf[32];
  int len = code == REC_SUCCESS ? snprintf(buf, sizeof buf, "OK\n") : snprintf(buf, sizeof buf, "ERROR %d\n", code);
  return send_text(fd, buf, static_cast<unsigned>(len));
}

CpType get_cp_type(const uint8_t* word, unsigned len) {
  for (int t = 0; t < CT_NUMBER; ++t) {
    if (t == CT_AGDSP) continue;
    // The length is compared first, so "TD" does not match the start of "TDD-LTE" and memcmp stays
    // inside both words.
    if (strlen(kCpWords[t]) == len && !memcmp(word, kCpWords[t], len)) return static_cast<CpType>(t);
  }
  return CT_UNKNOWN;
}

const char* cp_type_word(CpType type) {
  if (type < 0 || type >= CT_NUMBER) return nullptr;
  return kCpWords[type];
}

int put_cp_type(uint8_t* buf, unsigned size, CpType type, unsigned& len) {
  const char* word = cp_type_word(type);
  if (!word) return -1;
  unsigned n = static_cast<unsigned>(strlen(word));
  // An exact fit is enough because no terminator is written: "TDD-LTE" needs 7 bytes. On failure
  // len keeps its old value.
  if (n > size) return -1;
  memcpy(buf, word, n);
  len = n;
  return 0;
}

int get_file_type(const uint8_t* word, unsigned len) {
  return len == 4 && !memcmp(word, "DUMP", 4) ? LogFile::LT_DUMP : 0;
}

int parse_modem_set(const uint8_t* text, unsigned len, ModemSet& set) {
  set.num = 0;
  const uint8_t* end = text + len;
  unsigned tlen;
  while (const uint8_t* tok = get_token(text, static_cast<unsigned>(end - text), tlen)) {
    text = tok + tlen;
    CpType t = get_cp_type(tok, tlen);
    // The full set is tested before anything is stored, so the highest index written is 7.
    if (t == CT_UNKNOWN || set.num == 8) return -1;
    for (unsigned i = 0; i < set.num; ++i) {
      // A repeated word fails the whole list: TD, WCN, TD returns -1 with set.num at 2.
      if (set.modems[i] == t) return -1;
    }
    set.modems[set.num++] = t;
  }
  return 0;
}
