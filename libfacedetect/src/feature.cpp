#include "libfacedetect/src/feature.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "libfacedetect/src/report.h"

namespace fd {
namespace {

constexpr const char* kModule = "libfacedetect/src/feature";

constexpr std::array<unsigned char, 256> buildLabels() {
  std::array<unsigned char, 256> t{};
  for (int v = 0; v < 256; ++v) t[v] = uniformLbpLabelOf(v);
  return t;
}

unsigned char* row(const Image& im, int y) { return im.data + static_cast<int64_t>(y) * im.step; }

void zeroFrame(Image& im, int r) { Image_fillMargin(&im, r, r, r, r, 0); }

// Each inner pixel: the sum of its eight neighbours plus 4, shifted right by 3.
void smooth(const Image& src, Image& dst) {
  zeroFrame(dst, 1);
  for (int y = 1; y < src.height - 1; ++y) {
    const unsigned char* a = row(src, y - 1);
    const unsigned char* b = row(src, y);
    const unsigned char* c = row(src, y + 1);
    unsigned char* d = row(dst, y);
    for (int x = 1; x < src.width - 1; ++x) {
      const int sum = a[x - 1] + a[x] + a[x + 1] + b[x - 1] + b[x + 1] + c[x - 1] + c[x] + c[x + 1];
      d[x] = static_cast<unsigned char>((sum + 4) >> 3);
    }
  }
}

void gradient(const Image& g, Image& dst) {
  zeroFrame(dst, 1);
  for (int y = 1; y < g.height - 1; ++y) {
    const unsigned char* a = row(g, y - 1);
    const unsigned char* b = row(g, y);
    const unsigned char* c = row(g, y + 1);
    unsigned char* d = row(dst, y);
    for (int x = 1; x < g.width - 1; ++x) {
      d[x] = static_cast<unsigned char>((std::abs(b[x + 1] - b[x - 1]) + std::abs(c[x] - a[x]) + 1) >> 1);
    }
  }
}

}  // namespace

const std::array<unsigned char, 256> kUniformLbpLabel = buildLabels();

int calcUniformLbpImage(const Image* i_srcImg, Image* o_dstImg, int i_radius) {
  if (!(i_srcImg->height == o_dstImg->height && i_srcImg->width == o_dstImg->width)) {
    return report(FACE_ERR_FAILED, "calcUniformLbpImage",
                  "Assertion: i_srcImg->height == o_dstImg->height && i_srcImg->width == o_dstImg->width failed",
                  kModule, 257);
  }
  if (!(i_radius > 0 && i_radius <= 2)) {
    return report(FACE_ERR_FAILED, "calcUniformLbpImage", "Assertion: i_radius > 0 && i_radius <= 2 failed",
                  kModule, 258);
  }
  const int r = i_radius;
  zeroFrame(*o_dstImg, r);
  for (int y = r; y < i_srcImg->height - r; ++y) {
    const unsigned char* up = row(*i_srcImg, y - r);
    const unsigned char* mid = row(*i_srcImg, y);
    const unsigned char* down = row(*i_srcImg, y + r);
    unsigned char* d = row(*o_dstImg, y);
    for (int x = r; x < i_srcImg->width - r; ++x) {
      const int c = mid[x];
      const int pattern = (up[x - r] > c ? 1 : 0) | (up[x] > c ? 2 : 0) | (up[x + r] > c ? 4 : 0) |
                          (mid[x + r] > c ? 8 : 0) | (down[x + r] > c ? 16 : 0) | (down[x] > c ? 32 : 0) |
                          (down[x - r] > c ? 64 : 0) | (mid[x - r] > c ? 128 : 0);
      d[x] = kUniformLbpLabel[pattern];
    }
  }
  return FACE_OK;
}

int FeatureImage_create(Memblock* mb, FeatureImage** out, const Image* level, int left, int top, int right,
                        int bottom) {
  *out = nullptr;
  const int W = level->width + left + right;
  const int H = level->height + top + bottom;
  const int step = (W + 15) & ~15;
  const int64_t plane = static_cast<int64_t>(H) * step;
  void* record = nullptr;
  int rc = mbMalloc(mb, &record, static_cast<int>(sizeof(FeatureImage)), 0);
  if (rc != FACE_OK) return report(rc, "FeatureImage_create", kInnerFailed, kModule, 417);
  void* labels = nullptr;
  rc = 2 * plane > INT32_MAX ? FACE_ERR_FAILED : mbMalloc(mb, &labels, static_cast<int>(2 * plane), 0);
  if (rc != FACE_OK) {
    mbFree(mb, &record);
    return report(rc, "FeatureImage_create", kInnerFailed, kModule, 423);
  }
  void* grey = nullptr;
  rc = 5 * plane > INT32_MAX ? FACE_ERR_FAILED : mbMalloc(mb, &grey, static_cast<int>(5 * plane), 0);
  if (rc != FACE_OK) {
    mbFree(mb, &record);
    return report(rc, "FeatureImage_create", kInnerFailed, kModule, 428);
  }
  auto* f = static_cast<FeatureImage*>(record);
  for (int k = 0; k < 7; ++k) {
    unsigned char* base = k < 2 ? static_cast<unsigned char*>(labels) + k * plane
                                : static_cast<unsigned char*>(grey) + (k - 2) * plane;
    Image_assign(&f->images[k], base, H, W, step);
  }
  f->padding[0] = left;
  f->padding[1] = top;
  f->padding[2] = right;
  f->padding[3] = bottom;

  Image* im = f->images;
  Image_fillMargin(&im[2], left, top, right, bottom, 0);
  Image inner;
  Image_assign(&inner, row(im[2], top) + left, level->height, level->width, step);
  Image_copy(level, &inner);
  gradient(im[2], im[3]);
  smooth(im[3], im[6]);
  smooth(im[2], im[3]);
  smooth(im[3], im[4]);
  smooth(im[4], im[5]);
  rc = calcUniformLbpImage(&im[2], &im[0], 1);
  if (rc != FACE_OK) {
    mbFree(mb, &record);
    return report(rc, "FeatureImage_create", kInnerFailed, kModule, 464);
  }
  rc = calcUniformLbpImage(&im[2], &im[1], 2);
  if (rc != FACE_OK) {
    mbFree(mb, &record);
    return report(rc, "FeatureImage_create", kInnerFailed, kModule, 465);
  }
  *out = f;
  return FACE_OK;
}

int FeatureImage_release(Memblock* mb, FeatureImage** feature) {
  void* p = *feature;
  int rc = mbFree(mb, &p);
  if (rc == FACE_OK) *feature = nullptr;
  return rc;
}

}  // namespace fd
