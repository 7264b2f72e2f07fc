// Bass enhancement: harmonics of the low band, made by a non-linear shaping
// curve, high-passed, compressed and added to the dry signal.
#include "smart_amp/src/algorithm/bass_enhancement.h"

#include "smart_amp/include/smart_amp.h"
#include "smart_amp/src/algorithm/channel_state.h"
#include "smart_amp/src/kernels/fixed_point.h"

namespace smart_amp {
namespace {

constexpr int32_t kBassMax = 4194303;
constexpr int32_t kBassMin = -4194304;

}  // namespace

// The curve interpolated at a Q21 sample; a sample beyond the table takes the
// end entry (the low bits of such a sample say nothing about the curve).
int32_t bass_shape(int32_t y) {
  int32_t index = (y >> 15) + 128;
  if (index < 0) return BassEn_NLD_data[0];
  if (index > 255) return BassEn_NLD_data[255];
  int32_t f = y & 0x7FFF;
  return wadd(smulls(BassEn_NLD_data[index], 0x8000 - f, 15), smulls(BassEn_NLD_data[index + 1], f, 15));
}

}  // namespace smart_amp

using namespace smart_amp;

extern "C" {

int UCL_block_fix(const int32_t* in, int32_t* gains, int32_t* state, int n) {
  if (n <= 0 || !in || !gains || !state) return 0;
  int32_t a = *state;
  for (int i = 0; i < n; ++i) {
    uint32_t level = uabs(in[i]);
    int b = static_cast<int>((level > 4194303u ? 4194303u : level) >> 14);
    int32_t c = BassEn_cs_data[b];
    if (a < c) a = wadd(smulls(4194, c, 22), smulls(4190110, a, 22));  // rising: slow
    else a = wadd(smulls(419430, c, 22), smulls(3774874, a, 22));
    gains[i] = a;
  }
  *state = a;
  return 0;
}

int BassEn_enable(ISC_CHANNEL* ch, const int32_t* in, int32_t* out) {
  if (!ch || !ch->state || !in || !out) return -1;
  isc_channel_state& s = *ch->state;
  BassState& b = s.bass;
  for (int k = 0; k < kBlock; ++k) b.dry[k] = in[k] >> 5;
  ARM_biquad_vec_64_ISC_asm(b.dry, b.shaped, b.bp_state, b.bp_coefs, kBlock, 1, 22);
  for (int k = 0; k < kBlock; ++k) b.shaped[k] = bass_shape(b.shaped[k]);
  ARM_biquad_vec_64_ISC_asm(b.shaped, b.shaped, b.hp_state, b.hp_coefs, kBlock, 1, 22);
  UCL_block_fix(b.shaped, b.gains, &b.compressor_gain, kBlock);
  for (int k = 0; k < kBlock; ++k) {
    int32_t h = smulls(b.shaped[k], s.para.bass_gain, 2);
    int64_t v = int64_t{b.dry[k]} + smulls(h, b.gains[k], 22);
    v = v > kBassMax ? kBassMax : v < kBassMin ? kBassMin : v;
    out[k] = static_cast<int32_t>(v) * 16;
  }
  return 0;
}

}  // extern "C"
