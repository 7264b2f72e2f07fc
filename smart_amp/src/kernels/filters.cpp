// Biquad cascades, FIR and decimating FIR filters, and the filter state fill.
// The ARM entries always shift by 22 (and decimate by 4); the portable
// entries take the shift (and factor) they are given.
#include <string.h>

#include "smart_amp/include/smart_amp.h"
#include "smart_amp/src/kernels/fixed_point.h"

namespace smart_amp {
namespace {

constexpr int kArmShift = 22;
constexpr int kArmFactor = 4;

// Section k + 1 reads section k's output in place. State per section:
// x2, x1, y2, y1; coefficients a2, a1, b2, b1, b0 (feedback terms negated).
void biquad_cascade(const int32_t* in, int32_t* out, int32_t* state, const int32_t* c, int n, int sections,
                    int shift) {
  for (int sec = 0; sec < sections; ++sec, state += 4, c += 5) {
    const int32_t* src = sec == 0 ? in : out;
    int32_t x2 = state[0], x1 = state[1], y2 = state[2], y1 = state[3];
    for (int i = 0; i < n; ++i) {
      int32_t x = src[i];
      int64_t acc = mul64(c[0], y2);
      acc = wadd64(acc, mul64(c[1], y1));
      acc = wadd64(acc, mul64(c[2], x2));
      acc = wadd64(acc, mul64(c[3], x1));
      acc = wadd64(acc, mul64(c[4], x));
      int32_t y = narrow(acc >> shift);
      x2 = x1;
      x1 = x;
      y2 = y1;
      y1 = y;
      out[i] = y;
    }
    state[0] = x2;
    state[1] = x1;
    state[2] = y2;
    state[3] = y1;
  }
}

// Output i sums c[j] s[i + j], s being the state (held = taps - 1 older
// samples) followed by the input: first the terms that fall in the state,
// then those in the input.
int32_t fir_tap_sum(const int32_t* state, int held, const int32_t* in, const int32_t* c, int taps, int i,
                    int shift) {
  int64_t acc = 0;
  int from_state = held - i > 0 ? held - i : 0;
  for (int j = 0; j < from_state; ++j) acc = wadd64(acc, mul64(c[j], state[i + j]));
  for (int j = from_state; j < taps; ++j) acc = wadd64(acc, mul64(c[j], in[i - held + j]));
  return narrow(acc >> shift);
}

void fir(const int32_t* in, int32_t* out, int32_t* state, const int32_t* c, int n, int taps, int shift) {
  if (taps < 1 || n < 1) return;
  int held = taps - 1;
  for (int i = 0; i < n; ++i) out[i] = fir_tap_sum(state, held, in, c, taps, i, shift);
  if (held == 0) return;
  if (n >= held) {
    memcpy(state, in + n - held, sizeof(int32_t) * held);
  } else {
    memmove(state, state + n, sizeof(int32_t) * (held - n));
    memcpy(state + held - n, in, sizeof(int32_t) * n);
  }
}

// The state holds the last taps samples followed by room for the block.
void fir_decim(const int32_t* in, int32_t* out, int32_t* state, const int32_t* c, int factor, int outputs, int taps,
               int shift, bool limit) {
  if (taps < 1 || outputs < 1 || factor < 1) return;
  int block = factor * outputs;
  memcpy(state + taps, in, sizeof(int32_t) * block);
  for (int o = 0; o < outputs; ++o) {
    const int32_t* s = state + factor * o + 1;
    int64_t acc = 0;
    for (int j = 0; j < taps; ++j) acc = wadd64(acc, mul64(c[j], s[j]));
    int32_t y = narrow(acc >> shift);
    if (limit) y = limiter_ISC_C(y, 26);
    out[o] = y;
  }
  memmove(state, state + block, sizeof(int32_t) * taps);
}

}  // namespace
}  // namespace smart_amp

using namespace smart_amp;

extern "C" {

int ARM_biquad_vec_64_ISC_asm(const int32_t* in, int32_t* out, int32_t* state, const int32_t* coefs, int n,
                              int sections, int) {
  return biquad_cascade(in, out, state, coefs, n, sections, kArmShift), 0;
}
int biquad_vec_64_ISC_C(const int32_t* in, int32_t* out, const int32_t* coefs, int32_t* state, int n, int sections,
                        int shift) {
  return biquad_cascade(in, out, state, coefs, n, sections, shift), 0;
}

int ARM_fir_vec_ISC_asm(const int32_t* in, int32_t* out, int32_t* state, const int32_t* coefs, int n, int taps,
                        int) {
  return fir(in, out, state, coefs, n, taps, kArmShift), 0;
}
int fir_vec_ISC_C(const int32_t* in, int32_t* out, const int32_t* coefs, int32_t* state, int n, int taps,
                  int shift) {
  return fir(in, out, state, coefs, n, taps, shift), 0;
}

int ARM_fir_decim_ISC_asm(const int32_t* in, int32_t* out, int32_t* state, const int32_t* coefs, int, int outputs,
                          int taps, int) {
  return fir_decim(in, out, state, coefs, kArmFactor, outputs, taps, kArmShift, false), 0;
}
int fir_decim_ISC_C(const int32_t* in, int32_t* out, const int32_t* coefs, int32_t* state, int outputs, int taps,
                    int factor, int shift) {
  return fir_decim(in, out, state, coefs, factor, outputs, taps, shift, true), 0;
}

// A filter switched on later starts from the current signal. With a single
// sample the older one is taken as 0.
int update_filter_state_ISC_C(const int32_t* x, int32_t* state, int n, int sections) {
  if (n < 1) return 0;
  int32_t older = n >= 2 ? x[n - 2] : 0;
  int32_t newest = x[n - 1];
  for (int s = 0; s < sections; ++s) {
    state[4 * s] = older;
    state[4 * s + 1] = newest;
    state[4 * s + 2] = older;
    state[4 * s + 3] = newest;
  }
  return 0;
}

}  // extern "C"
