// The steady-tone detector: a tone whose block maxima and minima stay within
// a tolerance over n segments of g blocks must not drive the impedance
// estimate.
#include <string.h>

#include "smart_amp/include/smart_amp.h"
#include "smart_amp/src/algorithm/channel_state.h"
#include "smart_amp/src/kernels/fixed_point.h"

namespace smart_amp {
namespace {

int64_t abs64(int64_t v) { return v < 0 ? -v : v; }

void push(int32_t* history, int length, int32_t value) {
  memmove(history, history + 1, sizeof(int32_t) * (length - 1));
  history[length - 1] = value;
}

int count_close(const int32_t* seg, int n, int64_t tolerance) {
  int count = 0;
  for (int i = 0; i + 1 < n; ++i) count += abs64(int64_t{seg[i]} - seg[n - 1]) < tolerance;
  return count;
}

}  // namespace
}  // namespace smart_amp

using namespace smart_amp;

extern "C" int tone_dect_ISC(ISC_CHANNEL* ch, const int32_t* in) {
  if (!ch || !ch->state || !in) return -1;
  ToneState& t = ch->state->tone;
  int g = t.seg_len, n = t.segments;
  if (n < 1 || g < 1) {  // not configured
    t.steady = 0;
    return 0;
  }
  int length = g * n;
  push(t.block_max, length, ARM_max_ISC_asm(in, kBlock));
  push(t.block_min, length, ARM_min_ISC_asm(in, kBlock));
  for (int i = 0; i < n; ++i) {
    t.seg_max[i] = ARM_max_ISC_asm(t.block_max + i * g, g);
    t.seg_min[i] = ARM_min_ISC_asm(t.block_min + i * g, g);
  }
  int64_t tmax = abs64(smulls(t.seg_max[n - 1], t.tolerance, 10));
  int64_t tmin = abs64(smulls(t.seg_min[n - 1], t.tolerance, 10));
  int count = count_close(t.seg_max, n, tmax) + count_close(t.seg_min, n, tmin);
  t.steady = count == 2 * (n - 1) ? 1 : 0;
  return 0;
}
