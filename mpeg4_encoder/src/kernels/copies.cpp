// Moving pixels between frames, the MB cache and the reconstruction.
#include <string.h>

#include "mpeg4_encoder/src/kernels/pixel_kernels.h"

namespace {

// Copies a size x size square row by row, so bytes between the rows of a strided destination keep
// their values. memcpy needs source and destination rows that do not overlap.
void copy_area(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
               int size) {
  for (int y = 0; y < size; ++y, src += src_stride, dst += dst_stride) memcpy(dst, src, size);
}

}  // namespace

void arm_ReadSrcMB_neon(const uint8_t* src_y, const uint8_t* src_uv, Mp4EncMbCache* cache,
                        int32_t stride) {
  copy_area(src_y, stride, cache->mb_pixel.pMBBfrY, 16, 16);
  uint8_t* u = cache->mb_pixel.pMBBfrU;
  uint8_t* v = cache->mb_pixel.pMBBfrV;
  // The source moves on by a whole luma stride per row, while U and V are packed 8 to a row: bytes
  // 6 and 7 of a source row land in u[3] and v[3].
  for (int y = 0; y < 8; ++y, src_uv += stride, u += 8, v += 8) {
    for (int x = 0; x < 8; ++x) {
      u[x] = src_uv[2 * x];
      v[x] = src_uv[2 * x + 1];
    }
  }
}

void arm_CopyRefBlk_neon(const uint8_t* pred, uint8_t* dst, int32_t dst_stride,
                         int32_t pred_stride) {
  copy_area(pred, pred_stride, dst, dst_stride, 8);
}

void arm_copyRefToRecMB_neon(const Mp4EncMbPixel* pred, uint8_t* dst_y, uint8_t* dst_u,
                             uint8_t* dst_v, int32_t stride) {
  copy_area(pred->pMBBfrY, 16, dst_y, stride, 16);
  // Chroma rows lie half a luma stride apart, so stride has to be even.
  copy_area(pred->pMBBfrU, 8, dst_u, stride / 2, 8);
  copy_area(pred->pMBBfrV, 8, dst_v, stride / 2, 8);
}

void arm_AddErrAndRef_neon(uint8_t* dst, const uint8_t* pred, const int32_t* err,
                           int32_t dst_stride, int32_t pred_stride) {
  for (int y = 0; y < 8; ++y, dst += dst_stride, pred += pred_stride, err += 8) {
    for (int x = 0; x < 8; ++x) {
      // 16-bit lanes: the residual's low 16 bits, the sum wrapping in 16 bits.
      const uint16_t sum = static_cast<uint16_t>(pred[x] + static_cast<uint32_t>(err[x]));
      // Reading the sum as signed lets one clamp catch both ends: 250 + 10 = 260 stores 255, and 3
      // - 10 wraps to 65529, reads as -7 and stores 0.
      const int16_t v = static_cast<int16_t>(sum);
      dst[x] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
  }
}
