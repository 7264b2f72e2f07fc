/*
 * Holds the single binding that gives the chip code its configuration, capture context and
 * stored-background flag. The accessors read it afresh on each call and check for null first, so
 * before fp_chip_bind, or after a reset, the configuration values and the level read as 0.
 */
#include <string.h>
#include <tee/reset.h>

#include "fingerprint/chip/chip_internal.h"
#include "fingerprint/chip/fp_chip.h"

namespace {

fp_chip_binding g_binding{};

void reset_binding() { g_binding = fp_chip_binding{}; }

[[maybe_unused]] const bool g_registered = teeos::register_reset(&reset_binding);

// Builds a little-endian value from single bytes, so the offset needs no alignment: 05 01 00 00
// gives 261.
int32_t config_int(size_t offset) {
  if (!g_binding.config) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(g_binding.config) + offset;
  return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

}  // namespace

void fp_chip_bind(const fp_chip_binding* binding) { g_binding = binding ? *binding : fp_chip_binding{}; }

namespace fpchip {

int config_ck_period() { return config_int(FP_CONFIG_CK_PERIOD_OFFSET); }
int config_interrupt_threshold() { return config_int(FP_CONFIG_INTERRUPT_THRESHOLD_OFFSET); }
int config_cover_type() { return config_int(FP_CONFIG_COVER_TYPE_OFFSET); }

uint8_t config_detect_level() {
  if (!g_binding.config) return 0;
  return static_cast<const uint8_t*>(g_binding.config)[FP_CONFIG_DETECT_LEVEL_OFFSET];
}

uint8_t capture_level() {
  if (!g_binding.capture_context || !*g_binding.capture_context) return 0;
  return *static_cast<const uint8_t*>(*g_binding.capture_context);
}

void clear_bkg_stored() {
  if (g_binding.bkg_stored) *g_binding.bkg_stored = 0;
}

// The wait doubles with each step: ck_period 3 gives 2^8 = 256 ms and -4 gives 2 ms, with
// kMaxInterruptSleepMs as the ceiling.
uint32_t interrupt_sleep_for(int ck_period) {
  if (ck_period == 0) return 16;
  if (ck_period < -4) return 1;
  // From ck_period 27 up the power no longer fits 32 bits.
  int shift = ck_period + 5;
  if (shift >= 14) return kMaxInterruptSleepMs;
  uint64_t ms = uint64_t(1) << shift;
  return ms > kMaxInterruptSleepMs ? kMaxInterruptSleepMs : static_cast<uint32_t>(ms);
}

}  // namespace fpchip
