/*
 * Finds faces by sliding a window over a pyramid of scales. The driver turns the parameters into
 * phase start scales, builds one pyramid per phase in the scratch arena and hands over its levels
 * one by one. The level scan pads the level, visits grid points three pixels apart, and lets only
 * windows that pass the mask, the contrast test and some model's screen reach the full evaluation.
 * Accepted windows are mapped back to image coordinates and collected in the detector's face
 * array, which the driver empties first and post-processes once at the end.
 */
#include "libfacedetect/src/scan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "libfacedetect/src/classifier.h"
#include "libfacedetect/src/detector_record.h"
#include "libfacedetect/src/feature.h"
#include "libfacedetect/src/report.h"

namespace fd {
namespace {

constexpr const char* kModule = "libfacedetect/src/detector";
constexpr int kLineMaskAlloc = 356;
constexpr int kLineOneScalePlanes = 523;
constexpr int kLineOneScaleMask = 531;
constexpr int kLineOneScaleFreeMask = 572;
constexpr int kLineOneScaleFreePlanes = 573;
constexpr int kLinePyramid = 797;
constexpr int kLineScanLevel = 805;
constexpr int kLineFreePyramid = 808;
constexpr int kSmallestLevelSide = 18;

}  // namespace

int getScaleFactorImgPyr(int density) {
  static const int kSteps[kMaxDensity] = {2048, 1448, 1290, 1218, 1176, 1149, 1131, 1117, 1106, 1097, 1091};
  if (density < 1) density = 1;
  if (density > kMaxDensity) density = kMaxDensity;
  return kSteps[density - 1];
}

// For smallest size 40 and density 3 the starts are 2040, 2569 and 3236: 40 x 51, then twice times
// 1290 >> 10. The count is clamped here as in the step table, so start never overruns.
ScalePhases computeScalePhases(int density, int minSize, int maxSize) {
  ScalePhases p{};
  p.count = density < 1 ? 1 : (density > kMaxDensity ? kMaxDensity : density);
  const int64_t step = getScaleFactorImgPyr(p.count);
  // 51 is 1024 / 20 rounded down: at this scale a face of minSize measures about 20 level pixels,
  // the box side that candidateFace uses.
  int64_t v = static_cast<int64_t>(minSize) * 51;
  // A start beyond 32 bits (a smallest size in the millions) stays above
  // every largest scale rather than wrapping to a small one.
  for (int i = 0; i < p.count; ++i) {
    p.start[i] = static_cast<int32_t>(v < INT32_MAX ? v : INT32_MAX);
    v = (v * step) >> 10;
  }
  // The largest size is widened by about 6 percent: 100 becomes 105, and 105 x 51 gives 5355.
  p.maxScale = static_cast<int32_t>(((static_cast<int64_t>(maxSize) * 1085) >> 10) * 51);
  return p;
}

void decidePadding(int width, int height, const int32_t padFlags[4], int autoPad, int32_t padding[4]) {
  // Automatic padding ignores the flags and treats opposite sides alike: a level 60 wide and 80
  // high gets 3 pixels left and right, none above or below.
  if (autoPad != 0) {
    padding[0] = padding[2] = width < 72 ? 3 : 0;
    padding[1] = padding[3] = height < 72 ? 3 : 0;
    return;
  }
  for (int i = 0; i < 4; ++i) padding[i] = padFlags[i] != 0 ? 3 : 0;
}

// Sums four samples near the window's corners from one plane and asks for 28, or only 20 where the
// sample near the centre of the other plane is below 40. It costs five reads, so it runs before
// any model does.
bool passesContrast(const FeatureImage& f, int x, int y) {
  const Image& grad = f.images[6];
  const Image& smooth = f.images[5];
  auto at = [x, y](const Image& im, int dx, int dy) {
    return im.data[static_cast<int64_t>(y + dy) * im.step + x + dx];
  };
  const int sum = at(grad, 4, 4) + at(grad, 19, 4) + at(grad, 4, 19) + at(grad, 19, 19);
  return sum >= (at(smooth, 11, 11) < 40 ? 20 : 28);
}

// Takes the padding off, then scales a box of 20 level pixels that starts 2 pixels inside the
// window. With fx 10, padLeft 3 and scale 2048 a frontal view gives x = 2 x (7 + 2) = 18 and width
// 40; yaw 60 at roll 0 moves x to 24. The roll decides which axis and sign the 3 pixel shift
// takes.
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

namespace fd {

int createSearchMask(Memblock* mb, Image** out, const FaceArray& known, int x0, int y0, int xEnd, int yEnd,
                     int levelScale, int padLeft, int padTop) {
  // One column per grid point: (xEnd - x0) / 3 + 1. The coarser
  // ((n + 1) x 341 >> 10) + 1 falls one short once n reaches 1,026.
  const int maskW = (xEnd - x0) / 3 + 1;
  const int maskH = (yEnd - y0) / 3 + 1;
  int rc = Image_create(mb, out, maskH, maskW, maskW);
  if (rc != FACE_OK) return report(rc, "createSearchMask", kInnerFailed, kModule, kLineMaskAlloc);
  Image* mask = *out;
  std::memset(mask->data, 0, static_cast<size_t>(maskH) * static_cast<size_t>(maskW));
  // The inverse scale in Q10: 2048 gives 512, so image coordinates are halved into level
  // coordinates.
  const int64_t inv = (int64_t{1} << 20) / levelScale;
  // Divides by three with a multiply and shift, a hair low: 60 gives 19.
  auto cell = [](int64_t v) { return (v * 341) >> 10; };
  for (int i = 0; i < known.count; ++i) {
    const FD_FACEINFO& f = known.items[i].face;
    // For a face at y 100 with height 80, scale 2048, no padding and y0 1, r0 comes from 50 - 19 =
    // 31, cell 10, and r1 from 89 - 7 = 82, cell 27. Windows starting in those rows are skipped.
    // The columns work the same way.
    const int64_t r0 = std::max<int64_t>(0, cell(padTop - y0 - 18 + ((inv * f.y) >> 10)));
    const int64_t r1 = std::min<int64_t>(maskH - 1, cell(padTop - y0 - 6 + ((inv * (int64_t{f.y} + f.height - 1)) >> 10)));
    const int64_t c0 = std::max<int64_t>(0, cell(padLeft - x0 - 18 + ((inv * f.x) >> 10)));
    const int64_t c1 = std::min<int64_t>(maskW - 1, cell(padLeft - x0 - 6 + ((inv * (int64_t{f.x} + f.width - 1)) >> 10)));
    // A face off this grid leaves an empty range; its negative length would turn into a huge size
    // in the memset.
    if (r0 > r1 || c0 > c1) continue;
    for (int64_t r = r0; r <= r1; ++r) std::memset(mask->data + r * maskW + c0, 1, static_cast<size_t>(c1 - c0 + 1));
  }
  return FACE_OK;
}

}  // namespace fd

namespace fd {

int Detector_detectOneScale(Detector* d, const PyramidLevel* level, const DetectParam* param) {
  Memblock* mb = &d->scratchArena;
  int32_t pad[4];
  decidePadding(level->image.width, level->image.height, param->padFlags, param->autoPad, pad);
  FeatureImage* f = nullptr;
  int rc = FeatureImage_create(mb, &f, &level->image, pad[0], pad[1], pad[2], pad[3]);
  if (rc != FACE_OK) return report(rc, "Detector_detectOneScale", kInnerFailed, kModule, kLineOneScalePlanes);
  Classifier* views = d->activeViews;
  // Screen and evaluation get only a model and a window pointer, so the active views must be given
  // this level's planes before the scan.
  Classifier_setImage(views, f);
  const int W = f->images[0].width;
  const int H = f->images[0].height;
  const int step = f->images[0].step;
  const int xEnd = W - kWindowSide;
  const int yEnd = H - kWindowSide;
  Image* mask = nullptr;
  // A padded level smaller than the window has no position to scan, but still goes through the
  // releases below.
  if (xEnd >= 0 && yEnd >= 0) {
    // Starting at 1 lets the search one pixel around each grid point cover column 0 as well: 1, 4,
    // 7 cover 0 to 8. If the level is exactly one window wide, 0 is the sole position.
    const int x0 = W > kWindowSide ? 1 : 0;
    const int y0 = H > kWindowSide ? 1 : 0;
    if (param->knownFaces != nullptr && param->knownFaces->count > 0) {
      rc = createSearchMask(mb, &mask, *param->knownFaces, x0, y0, xEnd, yEnd, level->scale, pad[0], pad[1]);
      if (rc != FACE_OK) {
        FeatureImage_release(mb, &f);
        return report(rc, "Detector_detectOneScale", kInnerFailed, kModule, kLineOneScaleMask);
      }
    }
    const uint8_t* origin = f->images[0].data;
    int noted[kMaxModels];
    for (int Y = y0; Y <= yEnd; Y += 3) {
      const uint8_t* maskRow = mask != nullptr ? mask->data + static_cast<int64_t>((Y - y0) / 3) * mask->step : nullptr;
      for (int X = x0; X <= xEnd; X += 3) {
        if (maskRow != nullptr && maskRow[(X - x0) / 3] != 0) continue;
        if (!passesContrast(*f, X, Y)) continue;
        const uint8_t* window = origin + static_cast<int64_t>(Y) * step + X;
        int count = 0;
        // Notes which views pass the cheap screen at the grid point; only those are evaluated at
        // the fine positions around it.
        for (int m = 0; m < views->count; ++m) {
          if (HidModel_screen(views->models[m], window)) noted[count++] = m;
        }
        if (count == 0) continue;
        // The 3 x 3 neighbourhoods of grid points three apart do not overlap, so no fine position
        // is evaluated twice. The clamps keep windows inside the padded planes.
        for (int fy = std::max(Y - 1, 0); fy <= std::min(Y + 1, yEnd); ++fy) {
          for (int fx = std::max(X - 1, 0); fx <= std::min(X + 1, xEnd); ++fx) {
            const uint8_t* w = origin + static_cast<int64_t>(fy) * step + fx;
            for (int n = 0; n < count; ++n) {
              const HidModel* model = views->models[noted[n]];
              int32_t sum = 0;
              if (!HidModel_evaluate(model, w, &sum)) continue;
              FD_FACEINFO face = candidateFace(fx, fy, pad[0], pad[1], level->scale, model->yaw, model->roll);
              face.score = HidModel_score(model, sum);
              FaceArray_addFace(d->faceArray, face);
              // The first accepting view in model order takes the position, so it adds one
              // candidate at most.
              break;
            }
          }
        }
      }
    }
  }
  rc = Image_release(mb, &mask);
  if (rc != FACE_OK) return report(rc, "Detector_detectOneScale", kInnerFailed, kModule, kLineOneScaleFreeMask);
  rc = FeatureImage_release(mb, &f);
  if (rc != FACE_OK) return report(rc, "Detector_detectOneScale", kInnerFailed, kModule, kLineOneScaleFreePlanes);
  return FACE_OK;
}

int Detector_singleThread(Detector* d, const Image* image, const DetectParam* param) {
  Memblock* mb = &d->scratchArena;
  FaceArray_clear(d->faceArray);
  const ScalePhases phases = computeScalePhases(param->density, param->minSize, param->maxSize);
  for (int i = 0; i < phases.count; ++i) {
    ImagePyramid* pyramid = nullptr;
    int rc = ImagePyramid_create(mb, &pyramid, image, phases.start[i], phases.maxScale, kSmallestLevelSide);
    if (rc != FACE_OK) return report(rc, "Detector_singleThread", kInnerFailed, kModule, kLinePyramid);
    // Later phases start at larger scales: they come out empty too.
    if (pyramid == nullptr) break;
    for (int j = 0; j < pyramid->count; ++j) {
      rc = Detector_detectOneScale(d, &pyramid->levels[j], param);
      if (rc != FACE_OK) {
        ImagePyramid_release(mb, &pyramid);
        return report(rc, "Detector_singleThread", kInnerFailed, kModule, kLineScanLevel);
      }
    }
    rc = ImagePyramid_release(mb, &pyramid);
    if (rc != FACE_OK) return report(rc, "Detector_singleThread", kInnerFailed, kModule, kLineFreePyramid);
  }
  // Done once over all phases, since the same face can be found at neighbouring scales of
  // different phases.
  FaceArray_postProcess(d->faceArray, param->scoreThreshold, param->maxFaceNum, param->minNeighbours);
  return FACE_OK;
}

}  // namespace fd
