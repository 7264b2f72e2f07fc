/*
 * Finds tokens and patterns in byte text and reads decimal numbers from it. Tokens and matches are
 * returned as pointers into the caller's data, and output arguments are written only on success.
 */
#include "modem_log/src/runtime/parse_utils.h"

#include <string.h>

namespace {

// Adds one digit to a 32-bit value; false when the value would overflow.
bool accumulate(unsigned& value, uint8_t digit) {
  unsigned d = digit - '0';
  // Tested before multiplying, so nothing wraps: after 429496729 the digit 5 still fits, while 6
  // lowers the limit to 429496728 and is refused.
  if (value > (0xFFFFFFFFu - d) / 10) return false;
  value = value * 10 + d;
  return true;
}

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

}  // namespace

// Relies on a terminating zero byte; the overload with a length also stops at its end.
const uint8_t* get_token(const uint8_t* data, unsigned& tlen) {
  while (*data && is_white_space(*data)) ++data;
  if (!*data) return nullptr;
  const uint8_t* end = data + 1;
  while (*end && !is_white_space(*end)) ++end;
  tlen = static_cast<unsigned>(end - data);
  return data;
}

const uint8_t* get_token(const uint8_t* data, unsigned len, unsigned& tlen) {
  const uint8_t* end = data + len;
  while (data < end && is_white_space(*data)) ++data;
  if (data == end || !*data) return nullptr;
  const uint8_t* p = data + 1;
  while (p < end && *p && !is_white_space(*p)) ++p;
  tlen = static_cast<unsigned>(p - data);
  return data;
}

const uint8_t* find_str(const uint8_t* data, unsigned len, const uint8_t* pat, unsigned pat_len) {
  if (pat_len > len) return nullptr;
  if (!pat_len) return data;
  // Last position where the pattern still fits: offset 3 for length 5 and pattern length 2.
  const uint8_t* last = data + (len - pat_len);
  for (const uint8_t* p = data; p <= last; ++p) {
    if (*p == *pat && !memcmp(p, pat, pat_len)) return p;
  }
  return nullptr;
}

// Every byte must be a digit; a length of zero succeeds with 0.
int parse_number(const uint8_t* data, unsigned len, unsigned& num) {
  unsigned value = 0;
  for (unsigned i = 0; i < len; ++i) {
    if (!is_digit(data[i]) || !accumulate(value, data[i])) return -1;
  }
  num = value;
  return 0;
}

// Stops at the first non-digit: "12,7" gives num 12 and used 2.
int parse_number(const uint8_t* data, unsigned len, unsigned& num, unsigned& used) {
  if (!len || !is_digit(data[0])) return -1;
  unsigned value = 0;
  unsigned i = 0;
  for (; i < len && is_digit(data[i]); ++i) {
    if (!accumulate(value, data[i])) return -1;
  }
  num = value;
  used = i;
  return 0;
}
