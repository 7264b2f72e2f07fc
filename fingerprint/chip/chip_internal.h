// Shared by the chip libraries only: the driver binding's fields, the
// message prefix, and rules that several models follow alike.
#pragma once

#include <stdint.h>

#include "fingerprint/service/fp_porting.h"

// Every message of the chip layer: "[GLENVARROW][tag][line]" and the text.
#define CHIP_LOG(tag, fmt, ...) tee_log(0, "[GLENVARROW][%s][%d]" fmt, tag, __LINE__, ##__VA_ARGS__)

namespace fpchip {

// Fields of the bound configuration record; 0 while unbound.
int config_ck_period();
int config_interrupt_threshold();
int config_cover_type();
uint8_t config_detect_level();
// The capture level of the driver's current capture context; 0 while unbound.
uint8_t capture_level();
// Clears the driver's background flag, when bound.
void clear_bkg_stored();

// The interrupt-measurement wait of a ck_period: 16 ms at 0; 2^(ck + 5) ms
// from -4 up, capped at kMaxInterruptSleepMs; 1 ms below -4.
constexpr uint32_t kMaxInterruptSleepMs = 8192;
uint32_t interrupt_sleep_for(int ck_period);

// The choice of paraN from the measured candidate (detect counter plus
// threshold), the stored paraN (0: none) and the paraN before the last
// clear (-1: none): a candidate below the stored paraN; else the stored
// paraN; else the candidate when there was none before or it rose by at
// most half the threshold; else the previous paraN, until the jump has
// been refused more than 9 times in a row. retry counts the refusals: an
// accepted candidate sets it to 0, and so does keeping the stored paraN
// when stored_resets_retry is set.
inline int64_t choose_param_n(int64_t candidate, int64_t stored, int64_t previous, int64_t threshold, int& retry,
                              bool stored_resets_retry) {
  constexpr int kRetryLimit = 9;  // refusals before a jump is taken
  if (candidate < stored) {
    retry = 0;
    return candidate;
  }
  if (stored != 0) {
    if (stored_resets_retry) retry = 0;
    return stored;
  }
  if (previous == -1 || candidate - previous <= threshold / 2) {
    retry = 0;
    return candidate;
  }
  // A jump after a clear is taken only when it keeps coming back.
  ++retry;
  return retry <= kRetryLimit ? previous : candidate;
}

// Bytes of a frame transfer for `rows` rows whose lines are `line` bytes
// apart: the rows plus one line, rounded up past the next kilobyte.
inline uint64_t frame_transfer_length(int64_t rows, int64_t line) {
  return static_cast<uint64_t>((line * (rows + 1) + 1024) / 1024 * 1024);
}

}  // namespace fpchip
