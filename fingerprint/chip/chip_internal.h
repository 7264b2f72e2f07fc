// Shared by the chip libraries only: the driver binding's fields, the
// message prefix, and rules that several models follow alike.
#pragma once

#include <stdint.h>

#include "fp_porting.h"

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

// Bytes of a frame transfer for `rows` rows whose lines are `line` bytes
// apart: the rows plus one line, rounded up past the next kilobyte.
inline uint64_t frame_transfer_length(int64_t rows, int64_t line) {
  return static_cast<uint64_t>((line * (rows + 1) + 1024) / 1024 * 1024);
}

}  // namespace fpchip
