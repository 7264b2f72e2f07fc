#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "face_common/renderer/synthetic_face.h"
#include "face_common/renderer/synthetic_face_paint.h"

namespace {

using namespace facesynth;

// The mean head's seven points, written out here rather than read from the
// renderer, so that the tests judge its projection from outside.
constexpr double kModel[7][3] = {
    {45.6, 37.4, -37.42},  {18.93, 38.55, -41.85},  {-18.93, 38.55, -41.85}, {-45.6, 37.4, -37.42},
    {0.0, 10.83, -91.82},  {25.52, -28.98, -72.15}, {-25.52, -28.98, -72.15},
};

constexpr double kDeg = M_PI / 180.0;

// Rz(roll) Ry(-yaw) Rx(-pitch) diag(-1, -1, 1), from the C library.
void rotation(double yaw, double pitch, double roll, double R[3][3]) {
  const double a = -yaw * kDeg, b = -pitch * kDeg, c = roll * kDeg;
  const double Rx[3][3] = {{1, 0, 0}, {0, std::cos(b), -std::sin(b)}, {0, std::sin(b), std::cos(b)}};
  const double Ry[3][3] = {{std::cos(a), 0, std::sin(a)}, {0, 1, 0}, {-std::sin(a), 0, std::cos(a)}};
  const double Rz[3][3] = {{std::cos(c), -std::sin(c), 0}, {std::sin(c), std::cos(c), 0}, {0, 0, 1}};
  double t[3][3] = {}, u[3][3] = {};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) t[i][j] += Ry[i][k] * Rx[k][j];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) u[i][j] += Rz[i][k] * t[k][j];
  for (int i = 0; i < 3; ++i) {
    R[i][0] = -u[i][0];
    R[i][1] = -u[i][1];
    R[i][2] = u[i][2];
  }
}

FaceLabels render_mean(double yaw, double pitch, double roll, int size = 128, double fov = 60) {
  static const HeadMesh head = build_head(mean_identity());
  RenderParams r;
  r.pose = {yaw, pitch, roll};
  r.fov = fov;
  return place_in_crop(head, r, size);
}

double px(const FaceLabels& f, int i) { return f.points[static_cast<size_t>(2 * i)]; }
double py(const FaceLabels& f, int i) { return f.points[static_cast<size_t>(2 * i + 1)]; }

TEST(SyntheticFaceLandmarks, MeanHeadProjectsTheModelPointsOverAGridOfPoses) {
  for (double yaw = -90; yaw <= 90; yaw += 15)
    for (double pitch = -30; pitch <= 30; pitch += 15)
      for (double roll = -30; roll <= 30; roll += 15) {
        const FaceLabels f = render_mean(yaw, pitch, roll);
        double R[3][3];
        rotation(yaw, pitch, roll, R);
        const Vec3 t = f.translation;
        for (int i = 0; i < 7; ++i) {
          const double* m = kModel[i];
          const double X = R[0][0] * m[0] + R[0][1] * m[1] + R[0][2] * m[2] + t.x;
          const double Y = R[1][0] * m[0] + R[1][1] * m[1] + R[1][2] * m[2] + t.y;
          const double Z = R[2][0] * m[0] + R[2][1] * m[1] + R[2][2] * m[2] + t.z;
          ASSERT_NEAR(px(f, i), f.camera.cx + f.camera.focal * X / Z, 0.002)
              << "p" << i << " yaw " << yaw << " pitch " << pitch << " roll " << roll;
          ASSERT_NEAR(py(f, i), f.camera.cy + f.camera.focal * Y / Z, 0.002)
              << "p" << i << " yaw " << yaw << " pitch " << pitch << " roll " << roll;
        }
        // The angles of the pose solver's formulas give the pose back.
        const double* r = f.rotation.data();
        EXPECT_NEAR(std::atan2(r[7], r[8]) / kDeg, pitch, 1e-9);
        EXPECT_NEAR(-std::asin(r[6]) / kDeg, yaw, 1e-6);
        EXPECT_NEAR(std::atan2(-r[3], -r[0]) / kDeg, roll, 1e-9);
      }
}

TEST(SyntheticFaceLandmarks, PoseSenses) {
  const FaceLabels front = render_mean(0, 0, 0);
  auto eye_x = [](const FaceLabels& f) { return (px(f, 0) + px(f, 1) + px(f, 2) + px(f, 3)) / 4; };
  auto eye_y = [](const FaceLabels& f) { return (py(f, 0) + py(f, 1) + py(f, 2) + py(f, 3)) / 4; };
  EXPECT_LT(px(front, 0), px(front, 3)) << "landmark 0 is on the image's left in a frontal view";
  const FaceLabels left = render_mean(-40, 0, 0), right = render_mean(40, 0, 0);
  EXPECT_LT(px(left, 4), eye_x(left));
  EXPECT_GT(px(right, 4), eye_x(right));
  const FaceLabels down = render_mean(0, -20, 0);
  EXPECT_GT(py(down, 4) - eye_y(down), py(front, 4) - eye_y(front));
  const FaceLabels cw = render_mean(0, 0, 20);
  EXPECT_GT(py(cw, 3), py(cw, 0));
}

TEST(SyntheticFaceLandmarks, BoxPlacesEyesAndMouthAsTheCropsExpect) {
  const FaceLabels f = render_mean(0, 0, 0, 128, 10);
  EXPECT_DOUBLE_EQ(f.box_side, 64.0);
  const double s = f.box_side;
  const double ex = (px(f, 0) + px(f, 1) + px(f, 2) + px(f, 3)) / 4;
  const double ey = (py(f, 0) + py(f, 1) + py(f, 2) + py(f, 3)) / 4;
  EXPECT_NEAR(ex, f.box_x + 0.5 * s, 0.01 * s);
  EXPECT_NEAR(ey, f.box_y + 0.2 * s, 0.01 * s);
  EXPECT_NEAR((py(f, 5) + py(f, 6)) / 2, f.box_y + 0.675 * s, 0.01 * s);
  // The box's centre is the crop's.
  EXPECT_DOUBLE_EQ(f.box_x + s / 2, 63.5);
  EXPECT_DOUBLE_EQ(f.box_y + s / 2, 63.5);
}

TEST(SyntheticFaceLandmarks, VisibilityOfTurnedFaces) {
  struct Case {
    double yaw;
    int p0, p3;
  } cases[] = {{-70, kSelfHidden, kVisible}, {70, kVisible, kSelfHidden}, {0, kVisible, kVisible}};
  for (const Case& c : cases) {
    const FaceLabels f = render_mean(c.yaw, 0, 0);
    EXPECT_EQ(f.visibility[0], c.p0) << "yaw " << c.yaw;
    EXPECT_EQ(f.visibility[3], c.p3) << "yaw " << c.yaw;
  }
  const FaceLabels front = render_mean(0, 0, 0);
  for (int i = 0; i < kLandmarks; ++i) EXPECT_EQ(front.visibility[static_cast<size_t>(i)], kVisible) << "p" << i;
}

TEST(SyntheticFaceLandmarks, OutlineAndLipsKeepTheirOrder) {
  const FaceLabels f = render_mean(0, 0, 0);
  // Outline from the image's left temple round the chin to the right temple.
  EXPECT_LT(px(f, 7), px(f, 0));
  EXPECT_GT(px(f, 11), px(f, 3));
  EXPECT_LT(px(f, 8), px(f, 9));
  EXPECT_GT(px(f, 10), px(f, 9));
  EXPECT_GT(py(f, 9), py(f, 8));
  EXPECT_NEAR(px(f, 9), f.camera.cx, 1e-6);
  EXPECT_NEAR(px(f, 7) + px(f, 11), 2 * f.camera.cx, 1e-6);
  // Mirror pairs sit symmetrically about the midline of a frontal face.
  const int pairs[][2] = {{0, 3}, {1, 2}, {5, 6}, {7, 11}, {8, 10}, {12, 16}, {13, 15},
                          {17, 21}, {18, 20}, {22, 24}, {25, 27}};
  for (const auto& p : pairs) {
    EXPECT_NEAR(px(f, p[0]) + px(f, p[1]), 2 * f.camera.cx, 1e-6) << p[0] << "," << p[1];
    EXPECT_NEAR(py(f, p[0]), py(f, p[1]), 1e-6) << p[0] << "," << p[1];
  }
  for (int i = 12; i < 16; ++i) EXPECT_LT(px(f, i), px(f, i + 1)) << "upper outer lip runs left to right";
  for (int i = 17; i < 21; ++i) EXPECT_GT(px(f, i), px(f, i + 1)) << "lower outer lip runs right to left";
  EXPECT_LT(py(f, 14), py(f, 23));
  EXPECT_GT(py(f, 19), py(f, 26));
  EXPECT_NEAR(py(f, 23), py(f, 26), 1e-9) << "inner lips meet while the mouth is closed";
}

TEST(SyntheticFaceIdentity, SeedsAreRepeatableAndDistinct) {
  const Identity a = make_identity(7), b = make_identity(7), c = make_identity(8);
  EXPECT_EQ(a.shape, b.shape);
  EXPECT_EQ(a.skin, b.skin);
  EXPECT_NE(a.shape, c.shape);
  const HeadMesh ha = build_head(a), hb = build_head(b);
  ASSERT_EQ(ha.vertices.size(), hb.vertices.size());
  for (size_t i = 0; i < ha.vertices.size(); ++i) {
    ASSERT_EQ(ha.vertices[i].x, hb.vertices[i].x);
    ASSERT_EQ(ha.vertices[i].z, hb.vertices[i].z);
  }
  const RenderParams r1 = make_render(3, Variation::kFull), r2 = make_render(3, Variation::kFull);
  EXPECT_EQ(r1.pose.yaw, r2.pose.yaw);
  EXPECT_NE(make_render(4, Variation::kFull).pose.yaw, r1.pose.yaw);
}

TEST(SyntheticFaceFrame, TurnsCarryPixelsAndLabelsAlong) {
  RenderRequest rq;
  rq.variation = Variation::kMild;
  rq.smile = 0.0;
  rq.roll = 100.0 - 90.0;
  const Rendered upright = render_frame(make_identity(kFirstHeldOutIdentity + 5), 2, 64, 48, 1, 24, rq);
  for (int degrees : {90, 180, 270}) {
    Rendered r = upright;
    turn_rendered(&r, degrees);
    int w = upright.image.width, h = upright.image.height;
    // Follow one quarter turn at a time: (x, y) goes to (h - 1 - y, x).
    auto where = [&](double x, double y, double* tx, double* ty) {
      int ww = w, hh = h;
      *tx = x;
      *ty = y;
      for (int k = 0; k < degrees / 90; ++k) {
        const double nx = hh - 1 - *ty, ny = *tx;
        *tx = nx;
        *ty = ny;
        std::swap(ww, hh);
      }
    };
    ASSERT_EQ(r.image.width, degrees == 180 ? w : h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        double tx, ty;
        where(x, y, &tx, &ty);
        for (int c = 0; c < 3; ++c)
          ASSERT_EQ(r.image.pixels[(static_cast<size_t>(ty) * r.image.width + static_cast<size_t>(tx)) * 3 + c],
                    upright.image.pixels[(static_cast<size_t>(y) * w + x) * 3 + c]);
      }
    const FaceLabels& a = upright.faces[0].labels;
    const FaceLabels& b = r.faces[0].labels;
    const double rolls[] = {100.0, -170.0, -80.0};
    EXPECT_NEAR(b.pose.roll, rolls[degrees / 90 - 1], 1e-9) << degrees;
    EXPECT_EQ(b.pose.yaw, a.pose.yaw);
    for (int i = 0; i < 7; ++i) {
      double tx, ty;
      where(a.points[static_cast<size_t>(2 * i)], a.points[static_cast<size_t>(2 * i + 1)], &tx, &ty);
      EXPECT_NEAR(b.points[static_cast<size_t>(2 * i)], tx, 1e-9);
      EXPECT_NEAR(b.points[static_cast<size_t>(2 * i + 1)], ty, 1e-9);
      // The turned rotation, translation and intrinsics still project the
      // point there.
      const auto& R = b.rotation;
      const Vec3 p = b.rest_points[static_cast<size_t>(i)];
      const double X = R[0] * p.x + R[1] * p.y + R[2] * p.z + b.translation.x;
      const double Y = R[3] * p.x + R[4] * p.y + R[5] * p.z + b.translation.y;
      const double Z = R[6] * p.x + R[7] * p.y + R[8] * p.z + b.translation.z;
      EXPECT_NEAR(b.camera.cx + b.camera.focal * X / Z, tx, 1e-6) << degrees << " p" << i;
      EXPECT_NEAR(b.camera.cy + b.camera.focal * Y / Z, ty, 1e-6) << degrees << " p" << i;
    }
    // The box still holds the eye centre where an upright box does.
    double ex, ey;
    where(a.box_x + a.box_side / 2, a.box_y + a.box_side / 2, &ex, &ey);
    EXPECT_NEAR(b.box_x + b.box_side / 2, ex, 1e-9);
    EXPECT_NEAR(b.box_y + b.box_side / 2, ey, 1e-9);
  }
  Rendered r = upright;
  EXPECT_THROW(turn_rendered(&r, 45), std::invalid_argument);
}

TEST(SyntheticFaceIdentity, SiblingsResembleTheirIdentityYetAreTheirOwn) {
  double to_sibling = 0, to_stranger = 0;
  for (uint64_t k = 0; k < 20; ++k) {
    const uint64_t of = kFirstHeldOutIdentity + 100 + k, seed = kFirstHeldOutIdentity + 200 + k;
    const Identity parent = make_identity(of), sibling = make_sibling(seed, of), stranger = make_identity(seed);
    EXPECT_EQ(make_sibling(seed, of).shape, sibling.shape);
    EXPECT_NE(sibling.shape, parent.shape);
    EXPECT_EQ(sibling.hair, parent.hair);
    for (size_t i = 0; i < parent.shape.size(); ++i) {
      to_sibling += (sibling.shape[i] - parent.shape[i]) * (sibling.shape[i] - parent.shape[i]);
      to_stranger += (stranger.shape[i] - parent.shape[i]) * (stranger.shape[i] - parent.shape[i]);
    }
  }
  EXPECT_LT(to_sibling, 0.5 * to_stranger);
  // The head cache must not hand a sibling the head of the identity that
  // shares its seed.
  const uint64_t seed = kFirstHeldOutIdentity + 300;
  const Rendered own = render_crop(make_identity(seed), 1, 48, RenderRequest{});
  const Rendered sib = render_crop(make_sibling(seed, kFirstHeldOutIdentity + 301), 1, 48, RenderRequest{});
  EXPECT_NE(own.faces[0].labels.points, sib.faces[0].labels.points);
}

TEST(SyntheticFaceIdentity, AdultShapesSpreadLikeFaces) {
  std::vector<double> widths;
  int infants = 0;
  const int n = 400;
  for (int s = 0; s < n; ++s) {
    const Identity id = make_identity(kFirstHeldOutIdentity + static_cast<uint64_t>(s));
    if (id.age < 2.0) ++infants;
    if (id.age < 18.0) continue;
    const HeadMesh h = build_head(id);
    widths.push_back(h.landmarks[0].x - h.landmarks[3].x);
    // Landmarks stay on the face's side of the model and in their order.
    EXPECT_GT(h.landmarks[0].x, h.landmarks[1].x);
    EXPECT_GT(h.landmarks[1].x, 0.0);
    EXPECT_GT(h.landmarks[4].y, h.landmarks[5].y);
  }
  double mean = 0, var = 0;
  for (double w : widths) mean += w;
  mean /= widths.size();
  for (double w : widths) var += (w - mean) * (w - mean);
  const double sd = std::sqrt(var / widths.size());
  std::printf("outer eye corners: %.1f mm apart, sd %.1f mm over %zu adults; %d infants in %d\n", mean, sd,
              widths.size(), infants, n);
  EXPECT_NEAR(mean, 91.2, 2.0);
  EXPECT_GT(sd, 3.5);
  EXPECT_LT(sd, 7.0);
  EXPECT_GT(infants, n / 20);
  EXPECT_LT(infants, n / 5);
}

TEST(SyntheticFaceIdentity, RendersStayInsideTheirRanges) {
  struct Case {
    Variation v;
    double yaw, pitch, roll;
  } cases[] = {{Variation::kFull, 90, 30, 30}, {Variation::kMild, 15, 15, 10}};
  for (const Case& c : cases)
    for (uint64_t s = 0; s < 500; ++s) {
      const RenderParams r = make_render(s, c.v);
      ASSERT_LE(std::fabs(r.pose.yaw), c.yaw);
      ASSERT_LE(std::fabs(r.pose.pitch), c.pitch);
      ASSERT_LE(std::fabs(r.pose.roll), c.roll);
      ASSERT_GE(r.fov, 50.0);
      ASSERT_LE(r.fov, 80.0);
    }
}

}  // namespace

namespace {

TEST(SyntheticFaceFrame, NearerFaceCoversTheLandmarksBehindIt) {
  const Identity a = mean_identity(), b = make_identity(5);
  const HeadMesh ha = build_head(a), hb = build_head(b);
  const Camera cam = make_camera(320, 240, 60);
  // The far face is small; the near one, three times its size, stands over
  // its right half (the image's right).
  std::vector<PlacedFace> faces{{&a, &ha, place_on_camera(ha, Pose{}, cam, 120, 120, 40)},
                                {&b, &hb, place_on_camera(hb, Pose{}, cam, 175, 120, 120)}};
  const FaceLabels before = faces[0].labels;
  for (int i = 0; i < kLandmarks; ++i) ASSERT_EQ(before.visibility[static_cast<size_t>(i)], kVisible) << i;
  ASSERT_GT(before.translation.z, faces[1].labels.translation.z);
  // The near face's silhouette passes over the far face about its temple
  // and jaw points (the cheek bulges a little further); landmarks clear of
  // that band are either side of it.
  const double lo = std::min(faces[1].labels.points[2 * 7], faces[1].labels.points[2 * 8]) - 10;
  const double hi = std::max(faces[1].labels.points[2 * 7], faces[1].labels.points[2 * 8]) + 2;
  draw_faces(&faces, cam, 1, Variation::kMild);
  int covered = 0, clear = 0;
  for (int i = 0; i < kLandmarks; ++i) {
    const double x = before.points[static_cast<size_t>(2 * i)];
    if (x > lo && x < hi) continue;
    EXPECT_EQ(faces[0].labels.visibility[static_cast<size_t>(i)], x >= hi ? kCovered : kVisible) << "p" << i;
    ++(x >= hi ? covered : clear);
  }
  EXPECT_GE(covered, 2);
  EXPECT_GE(clear, 2);
  for (int i = 0; i < kLandmarks; ++i) EXPECT_EQ(faces[1].labels.visibility[static_cast<size_t>(i)], kVisible) << i;
}

TEST(SyntheticFaceFrame, BoxesLandWhereAsked) {
  const HeadMesh h = build_head(mean_identity());
  const Camera cam = make_camera(640, 480, 70);
  struct Case {
    double x, y, side;
  } cases[] = {{100, 80, 24}, {500, 300, 200}, {320, 240, 64}};
  for (const Case& c : cases) {
    const FaceLabels l = place_on_camera(h, Pose{10, -5, 20}, cam, c.x, c.y, c.side);
    EXPECT_NEAR(l.box_side, c.side, 1e-9);
    EXPECT_NEAR(l.box_x + l.box_side / 2, c.x, 1e-9);
    EXPECT_NEAR(l.box_y + l.box_side / 2, c.y, 1e-9);
  }
}

}  // namespace

namespace {

Rendered render_mean_with(RenderRequest rq, uint64_t seed = 1, int size = 128) {
  rq.yaw = rq.yaw.value_or(0);
  rq.pitch = rq.pitch.value_or(0);
  rq.roll = rq.roll.value_or(0);
  rq.variation = Variation::kMild;
  rq.draw.mask = true;
  return render_crop(mean_identity(), seed, size, rq);
}

int count_part(const GreyImage& mask, int part) {
  int n = 0;
  for (uint8_t p : mask.pixels) n += p == part;
  return n;
}

TEST(SyntheticFaceExpression, SmileLiftsAndWidensTheMouthAndShowsItsInside) {
  RenderRequest calm, smile;
  calm.smile = 0;
  smile.smile = 1;
  const Rendered a = render_mean_with(calm), b = render_mean_with(smile);
  const FaceLabels& la = a.faces[0].labels;
  const FaceLabels& lb = b.faces[0].labels;
  for (int i : {5, 6}) EXPECT_LT(py(lb, i), py(la, i) - 0.5) << "p" << i << " rises";
  EXPECT_GT(px(lb, 6) - px(lb, 5), 1.1 * (px(la, 6) - px(la, 5)));
  EXPECT_EQ(count_part(a.mask, kPartMouth), 0);
  EXPECT_GT(count_part(b.mask, kPartMouth), 0);
  EXPECT_GT(count_part(a.mask, kPartEye), 0);
  // The box stays where the head at rest puts it.
  EXPECT_EQ(la.box_side, lb.box_side);
}

TEST(SyntheticFaceExpression, ClosedEyesAndOpenMouth) {
  RenderRequest shut, open;
  shut.eyes_closed = 1;
  open.mouth_open = 1;
  const Rendered a = render_mean_with(shut), b = render_mean_with(open);
  EXPECT_EQ(count_part(a.mask, kPartEye), 0);
  EXPECT_GT(count_part(b.mask, kPartMouth), 20);
  const FaceLabels& l = b.faces[0].labels;
  // The lower inner lip leaves the upper one; the corners stay together.
  EXPECT_GT(py(l, 26) - py(l, 23), 3.0);
  const FaceLabels& closed = a.faces[0].labels;
  EXPECT_NEAR(py(closed, 26), py(closed, 23), 1e-6);
}

TEST(SyntheticFaceOccluders, CoveredLandmarksAndTheirParts) {
  struct Case {
    const char* name;
    std::optional<Glasses> glasses;
    std::optional<Occluder> occluder;
    std::vector<int> covered;
  } cases[] = {
      {"dark glasses", Glasses::kDark, Occluder::kNone, {0, 1, 2, 3}},
      {"clear glasses", Glasses::kClear, Occluder::kNone, {}},
      {"mask", Glasses::kNone, Occluder::kMask, {4, 5, 6}},
      {"fringe", Glasses::kNone, Occluder::kFringe, {0, 1, 2, 3}},
      {"hat", Glasses::kNone, Occluder::kHat, {}},
  };
  for (const Case& c : cases) {
    RenderRequest rq;
    rq.glasses = c.glasses;
    rq.occluder = c.occluder;
    const Rendered r = render_mean_with(rq);
    const FaceLabels& l = r.faces[0].labels;
    for (int i : c.covered) EXPECT_EQ(l.visibility[static_cast<size_t>(i)], kCovered) << c.name << " p" << i;
    if (c.covered.empty()) {
      for (int i = 0; i < 7; ++i) EXPECT_EQ(l.visibility[static_cast<size_t>(i)], kVisible) << c.name << " p" << i;
    }
    const bool occluding = c.glasses != Glasses::kNone || c.occluder != Occluder::kNone;
    EXPECT_EQ(count_part(r.mask, kPartOccluder) > 0, occluding && c.occluder != Occluder::kFringe) << c.name;
  }
}

// The green discs painted on the surface at the landmarks, found in the
// picture alone, sit where the labels say. The camera stands back (a narrow
// field of view) and the head turns a little: seen from close or from the
// side, a disc on curved skin (the nose tip, the lips) has its centroid off
// its centre by perspective and by the skin turning away, up to a pixel and
// a half at this size, whatever the labels.
TEST(SyntheticFacePaintedLandmarks, DiscCentresAreTheLabelledPoints) {
  int checked = 0;
  for (uint64_t id = 1000000; id < 1000004; ++id)
    for (uint64_t seed = 0; seed < 3; ++seed) {
      RenderRequest rq;
      rq.variation = Variation::kMild;
      rq.draw.paint_landmarks = true;
      rq.fov = 20;
      rq.yaw = 4.0 * (static_cast<double>(seed) - 1.0);
      rq.pitch = 3.0 * (static_cast<double>(id % 3) - 1.0);
      rq.roll = 5.0 * (static_cast<double>(id % 2) * 2.0 - 1.0);
      const Rendered r = render_crop(make_identity(id), seed, 256, rq);
      const FaceLabels& l = r.faces[0].labels;
      const auto& px_ = r.image.pixels;
      for (int i = 0; i < kLandmarks; ++i) {
        if ((i >= 7 && i < 12) || l.visibility[static_cast<size_t>(i)] != kVisible) continue;
        double nearest = 1e9;
        for (int j = 0; j < kLandmarks; ++j)
          if (j != i) nearest = std::min(nearest, std::hypot(px(l, i) - px(l, j), py(l, i) - py(l, j)));
        if (nearest < 6) continue;
        // Weights from the linear light of the green above the other two.
        double sw = 0, sx = 0, sy = 0;
        for (int y = static_cast<int>(py(l, i)) - 5; y <= static_cast<int>(py(l, i)) + 5; ++y)
          for (int x = static_cast<int>(px(l, i)) - 5; x <= static_cast<int>(px(l, i)) + 5; ++x) {
            if (x < 0 || y < 0 || x >= 256 || y >= 256 || std::hypot(x - px(l, i), y - py(l, i)) > 4.5) continue;
            const uint8_t* c = &px_[3 * (static_cast<size_t>(y) * 256 + x)];
            const double g = c[1] / 255.0, o = std::max(c[0], c[2]) / 255.0;
            const double w = std::max(0.0, g * g - o * o - 0.02);
            sw += w;
            sx += w * x;
            sy += w * y;
          }
        ASSERT_GT(sw, 0) << "identity " << id << " render " << seed << " p" << i;
        // The lower lip rolls out and under: the skin below its edge turns
        // away and hides part of the disc there; the inner eye corners lie
        // in the hollow beside the nose, which hides a sliver of theirs.
        const double within = i >= 17 && i <= 21 ? 1.5 : (i == 1 || i == 2 ? 0.75 : 0.5);
        EXPECT_NEAR(sx / sw, px(l, i), within) << "identity " << id << " render " << seed << " p" << i;
        EXPECT_NEAR(sy / sw, py(l, i), within) << "identity " << id << " render " << seed << " p" << i;
        ++checked;
      }
    }
  EXPECT_GT(checked, 150);
}

}  // namespace

namespace {

TEST(SyntheticFaceSequence, FacesKeepTheirIdentitiesAndMoveSmoothly) {
  const std::vector<Rendered> seq = render_sequence(1000007, 6, 160, 120, RenderRequest{});
  ASSERT_EQ(seq.size(), 6u);
  for (size_t f = 1; f < seq.size(); ++f) {
    ASSERT_EQ(seq[f].faces.size(), seq[0].faces.size());
    EXPECT_NE(seq[f].image.pixels, seq[f - 1].image.pixels);
    for (size_t i = 0; i < seq[f].faces.size(); ++i) {
      EXPECT_EQ(seq[f].faces[i].identity.seed, seq[0].faces[i].identity.seed);
      EXPECT_GE(seq[f].faces[i].identity.seed, kFirstHeldOutIdentity);
      // Equal steps: the box moves by the same amount each frame.
      const FaceLabels &a = seq[f - 1].faces[i].labels, &b = seq[f].faces[i].labels;
      const FaceLabels& first = seq[0].faces[i].labels;
      const FaceLabels& second = seq[1].faces[i].labels;
      EXPECT_NEAR(b.box_x + b.box_side / 2 - (a.box_x + a.box_side / 2),
                  second.box_x + second.box_side / 2 - (first.box_x + first.box_side / 2), 1e-6);
    }
  }
}

// People pass behind posts and furniture: the landmarks there are covered,
// and the mask shows an occluder over them.
TEST(SyntheticFaceSequence, FacesPassBehindThingsInFront) {
  RenderRequest rq;
  rq.draw.mask = true;
  int covered = 0;
  for (uint64_t scene = 1; scene <= 3; ++scene)
    for (const Rendered& frame : render_sequence(scene, 4, 320, 240, rq)) {
      ASSERT_EQ(frame.mask.pixels.size(), 320u * 240u);
      for (const FaceRecord& face : frame.faces) {
        // Glasses and occluders of the face's own cover landmarks too.
        if (face.labels.glasses != Glasses::kNone || face.labels.occluder != Occluder::kNone) continue;
        for (int i = 0; i < kLandmarks; ++i) {
          if (face.labels.visibility[static_cast<size_t>(i)] != kCovered) continue;
          const int x = static_cast<int>(std::lround(px(face.labels, i))), y = static_cast<int>(std::lround(py(face.labels, i)));
          covered += frame.mask.pixels[static_cast<size_t>(y) * 320 + static_cast<size_t>(x)] == kPartOccluder;
        }
      }
    }
  std::printf("%d landmarks behind things in front\n", covered);
  EXPECT_GT(covered, 10);
}

// Now and then a picture shows a person with a new haircut, or with facial
// hair grown or shaved off; who they are stays.
TEST(SyntheticFaceIdentity, HairAndFacialHairChangeNowAndThen) {
  int draws = 0, haircuts = 0, shaves = 0;
  std::optional<std::pair<uint64_t, uint64_t>> changed;  // identity, render
  for (uint64_t id = 1000000; id < 1000020; ++id) {
    const Identity person = make_identity(id);
    for (uint64_t render = 0; render < 200; ++render) {
      const Identity shown = restyle(person, render);
      ++draws;
      EXPECT_EQ(shown.seed, person.seed);
      EXPECT_EQ(shown.shape, person.shape);
      EXPECT_EQ(shown.skin, person.skin);
      haircuts += shown.hair_style != person.hair_style;
      if (shown.facial_hair != person.facial_hair) {
        ++shaves;
        EXPECT_GE(person.age, 17.0) << id;
      }
      if (shown.hair_style != person.hair_style && !changed) changed = std::make_pair(id, render);
    }
  }
  EXPECT_GT(haircuts, draws / 50);
  EXPECT_LT(haircuts, draws / 15);
  EXPECT_GT(shaves, 0);
  EXPECT_LT(shaves, draws / 15);
  for (uint64_t render = 0; render < 50; ++render)
    EXPECT_EQ(restyle(mean_identity(), render).hair_style, HairStyle::kShort);
  // A crop shows the person as restyled for its render.
  ASSERT_TRUE(changed);
  const Rendered r = render_crop(make_identity(changed->first), changed->second, 48, RenderRequest{});
  EXPECT_NE(r.faces[0].identity.hair_style, make_identity(changed->first).hair_style);
}

}  // namespace

namespace {

TEST(SyntheticFaceFrame, HeadsFromBehindAreNotFaces) {
  const Rendered r = render_frame(make_identity(3), 9, 320, 240, 1, 0, RenderRequest{}, 3);
  ASSERT_EQ(r.faces.size(), 4u);
  EXPECT_TRUE(r.faces[0].is_face);
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_FALSE(r.faces[i].is_face);
    EXPECT_GT(std::fabs(r.faces[i].labels.pose.yaw), 120.0);
    EXPECT_LE(std::fabs(r.faces[i].labels.pose.yaw), 180.0);
    // The nose tip and the mouth face away from the camera.
    for (int p : {4, 14, 19}) EXPECT_NE(r.faces[i].labels.visibility[static_cast<size_t>(p)], kVisible) << i << " p" << p;
  }
  const std::string row = labels_row("f", 1, r.faces[1]);
  EXPECT_EQ(row.rfind("f\t1\t" + std::to_string(r.faces[1].identity.seed) + "\t0\t", 0), 0u) << row.substr(0, 40);
}

// The noise keeps the lattice values of its last cell and reuses those a
// neighbouring cell shares: a walk that steps into every neighbour, jumps
// away, changes seed and comes back must read exactly what a fresh cell
// reads at each point.
TEST(SyntheticFaceNoise, KeptCellsGiveTheValuesOfFreshOnes) {
  struct Step {
    uint64_t seed;
    double x, y, z;
  } const steps[] = {
      {5, 0.3, 0.4, 0.5},    {5, 1.3, 0.4, 0.5},   {5, 1.3, 1.4, 0.5},   {5, 1.3, 1.4, 1.5},  {5, 0.2, 1.4, 1.5},
      {5, 0.2, 0.1, 1.5},    {5, 0.2, 0.1, 0.9},   {5, -0.7, -0.6, 0.9}, {5, 0.1, 0.2, -0.3}, {5, 1.9, 1.8, 0.7},
      {5, 7.5, -3.2, 2.2},   {6, 7.6, -3.1, 2.2},  {5, 8.4, -3.1, 2.2},  {5, 8.4, -3.1, 2.4}, {5, -2.5, 4.5, -6.5},
      {5, -1.5, 4.5, -6.5},  {5, -2.5, 4.5, -6.5}, {6, -2.5, 3.5, -6.5}, {6, -2.5, 3.5, -5.5},
  };
  NoiseCell kept;
  NoiseCell1 kept1;
  for (const Step& s : steps) {
    NoiseCell fresh;
    EXPECT_EQ(value_noise(s.seed, s.x, s.y, s.z, &kept), value_noise(s.seed, s.x, s.y, s.z, &fresh))
        << s.seed << " " << s.x << " " << s.y << " " << s.z;
    NoiseCell1 fresh1;
    EXPECT_EQ(noise1(s.seed, s.x, &kept1), noise1(s.seed, s.x, &fresh1)) << s.seed << " " << s.x;
  }
}

}  // namespace
