#include "libfacedetect/src/detector.h"

namespace fd {

int getDirectionByRoll(int roll) {
  if (roll >= -45 && roll <= 45) return 1;
  if (roll >= 46 && roll <= 135) return 2;
  if (roll >= -135 && roll <= -46) return 8;
  return 4;
}

// Below 20 the sizing divides by zero (0 and 1) or asks for gigabytes for a
// scan that starts at 20 anyway; a negative size would turn into negative
// scales.
int extMinFaceSize(int argument) { return argument < 20 ? 20 : argument; }

int64_t scratchArenaSize(int width, int height, int s) {
  const int64_t m = (static_cast<int64_t>(s) * 921) >> 10;
  const int64_t w = (20 * static_cast<int64_t>(width)) / m;
  const int64_t h = (20 * static_cast<int64_t>(height)) / m;
  return ((w + 22) & ~int64_t{15}) * (9 * h + 63) + 32768;
}

}  // namespace fd

namespace fd {

int getScaleFactorImgPyr(int density) {
  static const int kSteps[kMaxDensity] = {2048, 1448, 1290, 1218, 1176, 1149, 1131, 1117, 1106, 1097, 1091};
  if (density < 1) density = 1;
  if (density > kMaxDensity) density = kMaxDensity;
  return kSteps[density - 1];
}

ScalePhases computeScalePhases(int density, int minSize, int maxSize) {
  ScalePhases p{};
  p.count = density < 1 ? 1 : (density > kMaxDensity ? kMaxDensity : density);
  const int64_t step = getScaleFactorImgPyr(p.count);
  int64_t v = static_cast<int64_t>(minSize) * 51;
  for (int i = 0; i < p.count; ++i) {
    p.start[i] = static_cast<int32_t>(v);
    v = (v * step) >> 10;
  }
  p.maxScale = static_cast<int32_t>(((static_cast<int64_t>(maxSize) * 1085) >> 10) * 51);
  return p;
}

void decidePadding(int width, int height, const int32_t padFlags[4], int autoPad, int32_t padding[4]) {
  if (autoPad != 0) {
    padding[0] = padding[2] = width < 72 ? 3 : 0;
    padding[1] = padding[3] = height < 72 ? 3 : 0;
    return;
  }
  for (int i = 0; i < 4; ++i) padding[i] = padFlags[i] != 0 ? 3 : 0;
}

bool passesContrast(const FeatureImage& f, int x, int y) {
  const Image& grad = f.images[6];
  const Image& smooth = f.images[5];
  auto at = [x, y](const Image& im, int dx, int dy) {
    return im.data[static_cast<int64_t>(y + dy) * im.step + x + dx];
  };
  const int sum = at(grad, 4, 4) + at(grad, 19, 4) + at(grad, 4, 19) + at(grad, 19, 19);
  return sum >= (at(smooth, 11, 11) < 40 ? 20 : 28);
}

FD_FACEINFO candidateFace(int fx, int fy, int padLeft, int padTop, int levelScale, int yaw, int roll) {
  int64_t xl = fx - padLeft;
  int64_t yl = fy - padTop;
  // A profile view's window sits off the face's centre towards its back.
  if (yaw <= -45 || yaw >= 45) {
    const int d = yaw < 0 ? -3 : 3;
    if (roll >= -45 && roll <= 45) {
      xl += d;
    } else if (roll >= 46 && roll <= 134) {
      yl += d;
    } else if (roll >= -134 && roll <= -46) {
      yl -= d;
    } else {
      xl -= d;
    }
  }
  FD_FACEINFO f{};
  f.x = static_cast<int32_t>((levelScale * (xl + 2)) >> 10);
  f.y = static_cast<int32_t>((levelScale * (yl + 2)) >> 10);
  f.width = f.height = static_cast<int32_t>((int64_t{levelScale} * 20) >> 10);
  f.yawAngle = yaw;
  f.rollAngle = roll;
  f.id = -1;
  return f;
}

}  // namespace fd

#include <algorithm>
#include <cstring>

#include "libfacedetect/src/report.h"

namespace fd {

int createSearchMask(Memblock* mb, Image** out, const FaceArray& known, int x0, int y0, int xEnd, int yEnd,
                     int levelScale, int padLeft, int padTop) {
  // One column per grid point: (xEnd - x0) / 3 + 1. The coarser
  // ((n + 1) x 341 >> 10) + 1 falls one short once n reaches 1,026.
  const int maskW = (xEnd - x0) / 3 + 1;
  const int maskH = (yEnd - y0) / 3 + 1;
  int rc = Image_create(mb, out, maskH, maskW, maskW);
  if (rc != FACE_OK) return report(rc, "createSearchMask", kInnerFailed, "libfacedetect/src/detector", 356);
  Image* mask = *out;
  std::memset(mask->data, 0, static_cast<size_t>(maskH) * static_cast<size_t>(maskW));
  const int64_t inv = (int64_t{1} << 20) / levelScale;
  auto cell = [](int64_t v) { return (v * 341) >> 10; };
  for (int i = 0; i < known.count; ++i) {
    const FD_FACEINFO& f = known.items[i].face;
    const int64_t r0 = std::max<int64_t>(0, cell(padTop - y0 - 18 + ((inv * f.y) >> 10)));
    const int64_t r1 = std::min<int64_t>(maskH - 1, cell(padTop - y0 - 6 + ((inv * (int64_t{f.y} + f.height - 1)) >> 10)));
    const int64_t c0 = std::max<int64_t>(0, cell(padLeft - x0 - 18 + ((inv * f.x) >> 10)));
    const int64_t c1 = std::min<int64_t>(maskW - 1, cell(padLeft - x0 - 6 + ((inv * (int64_t{f.x} + f.width - 1)) >> 10)));
    if (r0 > r1 || c0 > c1) continue;
    for (int64_t r = r0; r <= r1; ++r) std::memset(mask->data + r * maskW + c0, 1, static_cast<size_t>(c1 - c0 + 1));
  }
  return FACE_OK;
}

}  // namespace fd
