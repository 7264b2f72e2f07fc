// Rendered faces through the public calls under the sanitizers, across the
// options: every call succeeds and reports only sound faces; what these runs
// catch is memory and arithmetic faults on real pictures at every size and
// option.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "face_common/renderer/synthetic_face.h"
#include "libfacedetect/include/face_detect.h"

namespace {

// One rendered face, placed in the middle of frames of any size (cut when
// the frame is smaller), on the crop's own ground.
const facesynth::GreyImage& crop() {
  static const facesynth::GreyImage image = [] {
    const facesynth::Identity id = facesynth::make_identity(facesynth::kFirstHeldOutIdentity + 31);
    const facesynth::RenderParams render = facesynth::make_render(5, facesynth::Variation::kMild);
    const facesynth::HeadMesh head = facesynth::build_head(id);
    const facesynth::FaceLabels labels = facesynth::place_in_crop(head, render, 256);
    return facesynth::draw_grey(id, head, render, labels);
  }();
  return image;
}

struct Frame {
  int width, height, step;
  std::vector<uint8_t> px;
  Frame(int w, int h, int pad = 0) : width(w), height(h), step(w + pad) {
    const facesynth::GreyImage& c = crop();
    px.assign(static_cast<size_t>(step) * static_cast<size_t>(h), c.pixels[0]);
    const int ox = (w - c.width) / 2, oy = (h - c.height) / 2;
    for (int y = std::max(0, oy); y < std::min(h, oy + c.height); ++y) {
      for (int x = std::max(0, ox); x < std::min(w, ox + c.width); ++x) {
        px[static_cast<size_t>(y) * static_cast<size_t>(step) + static_cast<size_t>(x)] =
            c.pixels[static_cast<size_t>(y - oy) * static_cast<size_t>(c.width) + static_cast<size_t>(x - ox)];
      }
    }
  }
  FD_IMAGE image() { return FD_IMAGE{px.data(), width, height, step}; }
};

// The faces of the last detection: at most maxFaceNum, square, of a
// score from 0 to 1000, numbered in order.
void expectSoundFaces(FD_DETECTOR h, const FD_OPTION& o) {
  const int count = FdGetFaceCount(h);
  EXPECT_GE(count, 0);
  EXPECT_LE(count, o.maxFaceNum);
  for (int i = 0; i < count; ++i) {
    FD_FACEINFO f;
    ASSERT_EQ(FdGetFaceInfo(h, i, &f), 0);
    EXPECT_EQ(f.width, f.height);
    EXPECT_GE(f.width, 16);
    EXPECT_GE(f.score, 0);
    EXPECT_LE(f.score, 1000);
  }
}

void detect(const FD_OPTION& o, Frame& f, int extMin, int extDirections) {
  FD_DETECTOR h = nullptr;
  ASSERT_EQ(FdCreateDetector(&h, &o), 0);
  FD_IMAGE im = f.image();
  EXPECT_EQ(FdDetectFace(h, &im), 0);
  expectSoundFaces(h, o);
  EXPECT_EQ(FdDetectFaceExt(h, &im, extMin, extDirections), 0);
  expectSoundFaces(h, o);
  FdDeleteDetector(&h);
}

TEST(RenderedFrames, EveryDirectionAndViewOption) {
  Frame f(160, 120);
  FD_OPTION o;
  for (int directions = 1; directions <= 15; ++directions) {
    FdInitOption(&o);
    o.directions = directions;
    detect(o, f, 20, 16 - directions);
  }
  for (int frontal = 0; frontal <= 2; ++frontal) {
    for (int half = 0; half <= 2; ++half) {
      for (int full = 0; full <= 2; ++full) {
        FdInitOption(&o);
        o.directions = 15;
        o.angleFrontal = frontal, o.angleHalfProfile = half, o.angleFullProfile = full;
        detect(o, f, 30, 5);
      }
    }
  }
}

TEST(RenderedFrames, ThreadCountsAndSizes) {
  struct Case {
    int w, h, pad, threads, density;
  };
  for (const Case& c : {Case{64, 64, 0, 1, 5}, Case{97, 131, 3, 2, 9}, Case{640, 480, 0, 3, 3},
                        Case{640, 480, 16, 4, 5}, Case{1920, 1080, 0, 1, 3}}) {
    Frame f(c.w, c.h, c.pad);
    FD_OPTION o;
    FdInitOption(&o);
    o.threadNum = c.threads;
    o.detectDensity = c.density;
    o.directions = 15;
    detect(o, f, 24, 15);
  }
}

}  // namespace
