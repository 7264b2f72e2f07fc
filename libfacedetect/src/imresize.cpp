/*
 * Shrinks an image by bilinear interpolation in fixed point. Tables of source indices and weights
 * are worked out once per axis; each needed source row is then interpolated horizontally into a
 * 16-bit buffer, and two such buffers are blended vertically into each output row. Both passes use
 * weights that sum to 64, so the final shift by 12 removes the two factors together. The
 * destination is allocated before the scratch buffer, which can therefore be freed without losing
 * the result.
 */
#include "libfacedetect/src/imresize.h"

#include <cstdint>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "libfacedetect/src/report.h"

namespace fd {
namespace {

constexpr const char* kModule = "libfacedetect/src/imresize";

// The line buffer: two rows of horizontally interpolated 16-bit samples,
// the weight pairs and the source indices of both directions.
struct BufferBL {
  void* block;
  // rows[0] holds the upper source row of the current pair and rows[1] the one below it.
  uint16_t* rows[2];
  uint8_t* weightsX;
  uint8_t* weightsY;
  int32_t* indexX;
  int32_t* indexY;
};

// Carves one block into six parts. For dstStep 112 and dstH 50, hRound is 64 and the size 1120 +
// 384 = 1504 bytes: the rows start at 0 and 224, the weights at 448 and 672, the indices at 800
// and 1248. A dstStep that is a multiple of 16 keeps each part 16-aligned.
int BufferBL_create(Memblock* mb, BufferBL* buf, int dstStep, int dstH) {
  const int64_t hRound = (dstH + 15) & ~15;
  const int64_t bytes = 10 * static_cast<int64_t>(dstStep) + 6 * hRound;
  buf->block = nullptr;
  int rc = bytes > INT32_MAX ? FACE_ERR_FAILED : mbMalloc(mb, &buf->block, static_cast<int>(bytes), 0);
  if (rc != FACE_OK) return report(rc, "BufferBL_create", kInnerFailed, kModule, 52);
  auto* p = static_cast<unsigned char*>(buf->block);
  buf->rows[0] = reinterpret_cast<uint16_t*>(p);
  buf->rows[1] = reinterpret_cast<uint16_t*>(p + 2 * dstStep);
  buf->weightsX = p + 4 * dstStep;
  buf->weightsY = p + 6 * dstStep;
  buf->indexX = reinterpret_cast<int32_t*>(p + 6 * dstStep + 2 * hRound);
  buf->indexY = reinterpret_cast<int32_t*>(p + 10 * dstStep + 2 * hRound);
  return FACE_OK;
}

// Source index and weight pair of each destination position along one axis.
void fillTable(int srcLen, int dstLen, int32_t* index, uint8_t* weights) {
  const int step = (srcLen << 6) / dstLen;
  // Positions have 6 fraction bits, and this offset lines up pixel centres. Reducing 8 samples to
  // 4 gives step 128 and pos 32, so the first output mixes samples 0 and 1 equally and the next,
  // at 160, samples 2 and 3.
  int pos = (step - 64) / 2;
  for (int i = 0; i < dstLen; ++i) {
    int idx;
    int m;
    if (pos < 0) {
      idx = 0;
      m = 0;
    } else if ((pos >> 6) > srcLen - 2) {
      // Readers also fetch index + 1, so the index stops one short of the last sample, which then
      // takes the full weight. This needs srcLen to be at least 2.
      idx = srcLen - 2;
      m = 64;
    } else {
      idx = pos >> 6;
      m = pos & 63;
    }
    index[i] = idx;
    weights[2 * i] = static_cast<uint8_t>(64 - m);
    weights[2 * i + 1] = static_cast<uint8_t>(m);
    pos += step;
  }
}

// A sum is at most 255 x 64 = 16320, which also fits the signed 16-bit lanes that the SSE2 blend
// multiplies.
void fillRow(const unsigned char* row, const BufferBL& buf, int dstW, uint16_t* out) {
  for (int x = 0; x < dstW; ++x) {
    const int i = buf.indexX[x];
    out[x] = static_cast<uint16_t>(row[i] * buf.weightsX[2 * x] + row[i + 1] * buf.weightsX[2 * x + 1]);
  }
}

}  // namespace

int Image_resize(Memblock* mb, const Image* i_srcImg, Image** o_dstImg, int i_scaleFactor) {
  *o_dstImg = nullptr;
  if (!(i_scaleFactor >= 1024)) {
    return report(FACE_ERR_FAILED, "Image_resize", "Assertion: i_scaleFactor >= FIX_CAST(1) failed", kModule, 309);
  }
  const int width = i_srcImg->width;
  const int height = i_srcImg->height;
  // The Q10 reciprocal of the scale, truncated here and again in the sizes: scale 1536 gives 682,
  // and a width of 300 becomes 199.
  const int64_t inv = (int64_t{1} << 20) / i_scaleFactor;
  const int dstH = static_cast<int>((height * inv) >> 10);
  const int dstW = static_cast<int>((width * inv) >> 10);
  const int dstStep = (dstW + 15) & ~15;
  // Interpolation needs two source pixels along each axis.
  const bool tooSmall = width < 2 || height < 2;
  Image* dst = nullptr;
  int rc = tooSmall ? report(FACE_ERR_FAILED, "Image_create", "Assertion: i_width > 0 && i_height > 0 failed",
                             "libfacedetect/src/imfunc", 40)
                    : Image_create(mb, &dst, dstH, dstW, dstStep);
  if (rc != FACE_OK) return report(rc, "Image_resize", kInnerFailed, kModule, 316);
  BufferBL buf;
  rc = BufferBL_create(mb, &buf, dstStep, dstH);
  if (rc != FACE_OK) {
    Image_release(mb, &dst);
    return report(rc, "Image_resize", kInnerFailed, kModule, 319);
  }
  fillTable(width, dstW, buf.indexX, buf.weightsX);
  fillTable(height, dstH, buf.indexY, buf.weightsY);

  // Below any index, so the first row fills both buffers.
  int previous = -2;
  [[maybe_unused]] const bool vec = vectorRows();
  for (int y = 0; y < dstH; ++y) {
    const int r = buf.indexY[y];
    if (r != previous) {
      const unsigned char* src = i_srcImg->data + static_cast<int64_t>(r) * i_srcImg->step;
      // Moving down one source row makes the old lower row the new upper one, so only one row is
      // computed. If the index has not changed, both buffers are reused as they are.
      if (r == previous + 1) {
        std::swap(buf.rows[0], buf.rows[1]);
        fillRow(src + i_srcImg->step, buf, dstW, buf.rows[1]);
      } else {
        fillRow(src, buf, dstW, buf.rows[0]);
        fillRow(src + i_srcImg->step, buf, dstW, buf.rows[1]);
      }
      previous = r;
    }
    const int t = buf.weightsY[2 * y + 1];
    unsigned char* out = dst->data + static_cast<int64_t>(y) * dst->step;
    int x = 0;
#if defined(__SSE2__)
    // Pairs (first, second) times (64 - t, t) in 32 bits, 16 pixels a step;
    // the packing saturates at 255 as the scalar code clamps.
    const __m128i weights = _mm_set1_epi32(static_cast<int>((static_cast<uint32_t>(t) << 16) | static_cast<uint32_t>(64 - t)));
    const __m128i round = _mm_set1_epi32(2048);
    auto blend = [&](__m128i first, __m128i second) {
      const __m128i lo = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(first, second), weights), round), 12);
      const __m128i hi = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(first, second), weights), round), 12);
      return _mm_packs_epi32(lo, hi);
    };
    for (; vec && x + 16 <= dstW; x += 16) {
      const __m128i* f = reinterpret_cast<const __m128i*>(buf.rows[0] + x);
      const __m128i* sec = reinterpret_cast<const __m128i*>(buf.rows[1] + x);
      const __m128i a = blend(_mm_loadu_si128(f), _mm_loadu_si128(sec));
      const __m128i b = blend(_mm_loadu_si128(f + 1), _mm_loadu_si128(sec + 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(a, b));
    }
#endif
    for (; x < dstW; ++x) {
      // 2048 is half of 4096 and rounds to nearest. With 6400 in both rows, which is 100 x 64, and
      // t 32, the sum is 411648 and the result 100.
      const int v = (t * buf.rows[1][x] + (64 - t) * buf.rows[0][x] + 2048) >> 12;
      out[x] = static_cast<unsigned char>(v > 255 ? 255 : v);
    }
  }
  // Must come after the last row; the destination lies below this block and survives.
  mbFree(mb, &buf.block);
  *o_dstImg = dst;
  return FACE_OK;
}

}  // namespace fd
