/*
 * Predicts a macroblock's vector from the vectors already stored in pMbMode for its left, top and
 * top-right neighbours, reducing x and y separately to a median or to the lone neighbour's value.
 */
#include "mpeg4_encoder/src/motion/mv_pred.h"

namespace {

int32_t min2(int32_t a, int32_t b) { return a < b ? a : b; }
int32_t max2(int32_t a, int32_t b) { return a > b ? a : b; }

// One component from the present neighbours (intra and not-coded
// neighbours carry the zero vector).
int32_t predict(bool has_a, int32_t a, bool has_b, int32_t b, bool has_c, int32_t c) {
  // The caller sets has_c only with has_b, so only a can be missing here (first column); it counts
  // as 0, and b = 6, c = 4 then give 4.
  if (has_b && has_c) return Mp4_GetMedianofThree(has_a ? a : 0, b, c);
  // Last column: 0 stands in for the top-right vector.
  if (has_a && has_b) return Mp4_GetMedianofThree(a, b, 0);
  if (has_a) return a;
  if (has_b) return b;
  return 0;
}

}  // namespace

int32_t Mp4_GetMedianofThree(int32_t a, int32_t b, int32_t c) { return max2(min2(a, b), min2(max2(a, b), c)); }

void Mp4Enc_Get16x16MVPred(const Mp4EncVopMode* vop, const Mp4EncMbMode* mb, Mp4EncMotionVector* out) {
  const int32_t nx = vop->mb_num_x;
  const Mp4EncMbMode* here = vop->pMbMode + mb->mb_y * nx + mb->mb_x;
  const bool has_a = mb->mb_x > 0;
  const bool has_b = mb->mb_y > 0 && !mb->first_row_of_range;
  const bool has_c = has_b && mb->mb_x + 1 < nx;
  const Mp4EncMotionVector zero = {0, 0};
  const Mp4EncMotionVector a = has_a ? here[-1].mv : zero;
  const Mp4EncMotionVector b = has_b ? here[-nx].mv : zero;
  const Mp4EncMotionVector c = has_c ? here[-nx + 1].mv : zero;
  out->x = static_cast<int16_t>(predict(has_a, a.x, has_b, b.x, has_c, c.x));
  out->y = static_cast<int16_t>(predict(has_a, a.y, has_b, b.y, has_c, c.y));
}
