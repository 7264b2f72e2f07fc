// MB activity, SADs with an early stop at a limit, and residual forming.
#include <stdlib.h>

#include "mpeg4_encoder/src/kernels/pixel_kernels.h"
#include "mpeg4_encoder/src/kernels/sad_variants.h"

namespace {

// SAD of an 8-row half: columns 0-7 into left, 8-15 into right. At most
// 64 x 255 per half, so int sums cannot overflow.
void half_sad(const uint8_t* src, const uint8_t* ref, int32_t stride, uint32_t* left,
              uint32_t* right) {
  int l = 0, r = 0;
  for (int y = 0; y < 8; ++y, src += 16, ref += stride) {
    for (int x = 0; x < 8; ++x) l += abs(src[x] - ref[x]);
    for (int x = 8; x < 16; ++x) r += abs(src[x] - ref[x]);
  }
  *left = static_cast<uint32_t>(l);
  *right = static_cast<uint32_t>(r);
}

}  // namespace

int32_t mp4enc_sad16x16_portable(const uint8_t* src, const uint8_t* ref, int32_t stride,
                                 int32_t* blk_sad, int32_t limit) {
  // As unsigned, a negative limit becomes a huge one, so -1 lets the whole SAD complete.
  const uint32_t lim = static_cast<uint32_t>(limit);
  uint32_t b0, b1, b2, b3;
  half_sad(src, ref, stride, &b0, &b1);
  const uint32_t top = b0 + b1;
  if (top >= lim) return kMp4EncSadLimitHit;
  half_sad(src + 8 * 16, ref + 8 * stride, stride, &b2, &b3);
  // top is below lim here, so the subtraction cannot wrap. With a limit of 1000 and a top half of
  // 400, a bottom half of 600 returns 1000 and one of 601 stops.
  if (b2 + b3 > lim - top) return kMp4EncSadLimitHit;
  // Written only after both tests, so a rejected candidate leaves the caller's block SADs as they
  // were.
  blk_sad[0] = static_cast<int32_t>(b0);
  blk_sad[1] = static_cast<int32_t>(b1);
  blk_sad[2] = static_cast<int32_t>(b2);
  blk_sad[3] = static_cast<int32_t>(b3);
  return static_cast<int32_t>(top + b2 + b3);
}

Mp4EncSadFn mp4enc_sad16x16_selected() {
  // A function-local static is initialised once, even when threads race to the first call, so the
  // CPU query is not repeated for each SAD.
  static const Mp4EncSadFn selected = [] {
    const Mp4EncSadFn sse2 = mp4enc_sad16x16_sse2();
    return sse2 ? sse2 : mp4enc_sad16x16_portable;
  }();
  return selected;
}

int32_t arm_GetMBA_neon(const uint8_t* src) {
  int sum = 0;
  for (int i = 0; i < 256; ++i) sum += src[i];
  // The sum is at most 256 * 255, so the mean fits 8 bits. It truncates: 128 samples of 10 and 128
  // of 21 average 15.5, use 15, and give an activity of 128 * 5 + 128 * 6 = 1408.
  const uint8_t mean = static_cast<uint8_t>(sum >> 8);
  int activity = 0;
  for (int i = 0; i < 256; ++i) activity += abs(src[i] - mean);
  return activity;
}

int32_t arm_GetSad16x16_neon(const uint8_t* src, const uint8_t* ref, int32_t stride,
                             int32_t* blk_sad, int32_t limit) {
  return mp4enc_sad16x16_selected()(src, ref, stride, blk_sad, limit);
}

int32_t arm_GetSad16x16_RefMB_neon(const uint8_t* src, const uint8_t* pred, int32_t* blk_sad,
                                   int32_t limit) {
  return mp4enc_sad16x16_selected()(src, pred, 16, blk_sad, limit);
}

int32_t arm_computeErrAndSad_neon(int32_t* err, const uint8_t* src, const uint8_t* pred) {
  int32_t sad = 0;
  // Both areas are packed 8 to a row, so one run over 64 samples covers them; the sum is at most
  // 16320.
  for (int i = 0; i < 64; ++i) {
    err[i] = src[i] - pred[i];
    sad += abs(err[i]);
  }
  return sad;
}

void arm_computeOneBlockErr_neon(int32_t* err, const uint8_t* src, const uint8_t* pred,
                                 int32_t /*unused*/) {
  // The pixel pointers step over a 16-wide MB row while err stays packed, so this works on one 8 x
  // 8 quarter of an MB.
  for (int y = 0; y < 8; ++y, src += 16, pred += 16, err += 8) {
    for (int x = 0; x < 8; ++x) err[x] = src[x] - pred[x];
  }
}
