// Brine chip library: reference-control and dummy-reference calibration,
// the interrupt parameter, the factory tests and the column correlation.
#include "fingerprint/chip/brine_state.h"
#include "fingerprint/chip/chip_internal.h"
#include "fingerprint/chip/fp_chip.h"

using fpbrine::g_state;
using fpbrine::kModel;

namespace {

// Finds the reference control by a search, and hands the other calibrations and factory tests to
// the shared fpchip routines with this chip's model and state. The search ends early when its
// setup fails, there is no frame, or the frame does not pass at 0. Otherwise the value found gets
// a final frame, whose pixel sum shifted by 12, a mean over 4096 pixels, goes to refctrl_conclude.
int calc_refctrl() {
  g_state.previous_param_n = -1;
  int rc = fpchip::refctrl_begin(kModel, g_state);
  if (rc != 0) return rc;
  uint8_t* frame = fpchip::refctrl_frame();
  if (!frame) return FP_ERR_DARK;
  if (!fpchip::refctrl_passes(kModel, frame, 0)) return fpchip::refctrl_dark_at_zero();
  fpchip::CoarseSums sums;
  const int lo = fpchip::coarse_fine_search(kModel, frame, &sums);
  fpchip::refctrl_final_frame(kModel, frame, lo);
  const int mean = static_cast<int>(fpchip::pixel_sum(kModel, frame) >> 12);
  return fpchip::refctrl_conclude(kModel, g_state, lo, mean);
}

}  // namespace

int fpbrine_calc_init_parameters() {
  int result = calc_refctrl();
  // Set on failure too, so the mode is kReset whatever result is returned.
  g_state.mode_state = fpchip::kReset;
  return result;
}

int fpbrine_calc_refdmy(int target) { return fpchip::calc_refdmy(kModel, g_state, target); }

int fpbrine_calc_interrupt_parameters() { return fpchip::calc_interrupt_parameters(kModel, g_state); }

int fpbrine_clear_interrupt_parameters() { return fpchip::clear_interrupt_parameters(g_state); }

int fpbrine_deadpix_factory_test() { return fpchip::deadpix_factory_test(kModel, g_state); }

int fpbrine_interrupt_factory_test_pre() { return fpchip::interrupt_factory_test_pre(kModel, g_state); }

int fpbrine_interrupt_factory_test() { return fpchip::interrupt_factory_test(kModel); }

int fpbrine_column_correlation(const uint8_t* a, const uint8_t* b) {
  int sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  for (int i = 0; i < FPBRINE_ROWS; ++i) {
    sx += a[i];
    sy += b[i];
    sxx += a[i] * a[i];
    syy += b[i] * b[i];
    sxy += a[i] * b[i];
  }
  // The 64 stands for the row count and must agree with FPBRINE_ROWS.
  int vx = sxx - sx * sx / 64;
  int vy = syy - sy * sy / 64;
  int cov = sxy - sx * sy / 64;
  // A variance below 16 leaves nothing to divide by.
  if ((vx >> 4) <= 0 || (vy >> 4) <= 0) return -16384;
  // The squared correlation scaled to 16384: vx = vy = cov = 1600 gives 128 * 128. Both factors
  // share cov's sign, so -16384 can only mean a flat column.
  return ((cov * 8) / (vx >> 4)) * ((cov * 8) / (vy >> 4));
}
