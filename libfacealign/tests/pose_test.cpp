// The head-pose solver: its linear algebra on matrices with known answers,
// and the pose of exact pinhole projections of the face model, next to
// OpenCV's EPnP on the same points.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "face_common/renderer/synthetic_face.h"
#include "libfacealign/src/fasolvepose.h"
#include "libfacealign/training/epnp_peer.h"

namespace faln {
namespace {

// A handle that holds nothing but the arena the solver draws on.
class Arena {
 public:
  explicit Arena(unsigned bytes) {
    Memblock_init(&h_.arena);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return from the function and so
    // cannot be used in a constructor.
    EXPECT_EQ(Memblock_create(&h_.arena, bytes), 0);
  }
  ~Arena() { Memblock_release(&h_.arena); }
  AlignDetector* handle() { return &h_; }
  Memblock* mb() { return &h_.arena; }
  // True once everything taken from the arena has been given back. The tests check it after
  // successes and refusals alike, since a block left behind would eat into the next solve on the
  // same handle.
  bool empty() const { return h_.arena.top == h_.arena.base; }

 private:
  AlignDetector h_{};
};

using Matrix = std::vector<float>;

// Row-major product of a (rows x inner) and b (inner x cols). The sums build up in place, so out
// has to start at zero.
Matrix multiply(const Matrix& a, const Matrix& b, int rows, int inner, int cols) {
  Matrix out(rows * cols, 0.f);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      for (int k = 0; k < inner; ++k) out[r * cols + c] += a[r * inner + k] * b[k * cols + c];
  return out;
}

// Largest |R R^T - I| over the rows of a rows x len matrix.
float orthonormalError(const float* rowsData, int rows, int len) {
  float worst = 0.f;
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < rows; ++j) {
      // Dot product of rows i and j: 1 is expected on the diagonal and 0 elsewhere.
      float d = 0.f;
      for (int k = 0; k < len; ++k) d += rowsData[i * len + k] * rowsData[j * len + k];
      worst = std::fmax(worst, std::fabs(d - (i == j ? 1.f : 0.f)));
    }
  return worst;
}

// Result of svd for an m x n matrix: W holds n singular values, U the n left vectors as rows of
// length m, V the n right vectors as rows of length n.
struct Svd {
  Matrix W, U, V;
};

Svd decompose(const Matrix& A, int m, int n) {
  Svd s{Matrix(n), Matrix(n * m), Matrix(n * n)};
  svd(A.data(), s.W.data(), s.U.data(), s.V.data(), m, n);
  return s;
}

// A = U^T diag(W) V, with the stored layouts.
Matrix recompose(const Svd& s, int m, int n) {
  Matrix A(m * n, 0.f);
  // Vectors are stored as rows, so component r of left vector k is U[k * m + r]. Each entry sums
  // over the n singular values, and a value of zero hides whatever its vectors hold.
  for (int r = 0; r < m; ++r)
    for (int c = 0; c < n; ++c)
      for (int k = 0; k < n; ++k) A[r * n + c] += s.U[k * m + r] * s.W[k] * s.V[k * n + c];
  return A;
}

TEST(PoseLinearAlgebra, SvdOfRandomMatricesRecomposes) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(-10.f, 10.f);
  for (int m = 3; m <= 14; ++m) {
    // Narrow, half-wide and square shapes: m = 14 gives n = 1, 2, 3, 8 and 14.
    for (int n : {1, 2, 3, m / 2 + 1, m}) {
      if (n > m) continue;
      SCOPED_TRACE(testing::Message() << m << " x " << n);
      Matrix A(m * n);
      for (float& v : A) v = value(rng);
      Svd s = decompose(A, m, n);
      Matrix back = recompose(s, m, n);
      float scale = s.W[0];
      // The allowed error grows with the largest singular value and with n, because float rounding
      // scales with both. W[0] is the largest by the order checked next.
      for (int k = 0; k < m * n; ++k) EXPECT_NEAR(back[k], A[k], 1e-5f * scale * n);
      for (int k = 1; k < n; ++k) EXPECT_GE(s.W[k - 1], s.W[k]);
      EXPECT_LT(orthonormalError(s.U.data(), n, m), 1e-5f);
      EXPECT_LT(orthonormalError(s.V.data(), n, n), 1e-5f);
    }
  }
}

TEST(PoseLinearAlgebra, SvdOfDiagonalGivesItsMagnitudesSorted) {
  // Singular values are never negative, so the signs of -7 and -3 must move into the vectors. The
  // diagonal 2, -7, 0.5, -3 therefore comes out as 7, 3, 2, 0.5.
  Matrix A = {2, 0, 0, 0, 0, -7, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, -3};
  Svd s = decompose(A, 4, 4);
  EXPECT_EQ(s.W, (Matrix{7, 3, 2, 0.5f}));
  EXPECT_LT(orthonormalError(s.U.data(), 4, 4), 1e-6f);
}

struct RankCase {
  const char* name;
  Matrix A;
  int m, n, rank;
};

// The second case is built so that (1, -1, 1, -1)/4 lies in the span of the
// first rows, which forces the completion onto a unit vector.
TEST(PoseLinearAlgebra, RankDeficientMatricesCompleteTheLeftVectors) {
  // The last two numbers before the closing brace are n and the rank. The zero matrix has rank 0,
  // so all three of its left vectors have to be made up; in the last case row two is twice row
  // one.
  const RankCase cases[] = {
      {"two equal columns", {1, 1, 2, 2, 3, 3, 4, 4}, 4, 2, 1},
      {"alternating vector in span", {1, 0, -1, 0, 1, 0, -1, 0}, 4, 2, 1},
      {"zero matrix", Matrix(9, 0.f), 3, 3, 0},
      {"rank two of three", {1, 2, 3, 2, 4, 6, 1, 0, 1}, 3, 3, 2},
  };
  for (const RankCase& c : cases) {
    SCOPED_TRACE(c.name);
    Svd s = decompose(c.A, c.m, c.n);
    // Values past the rank must vanish. Their left vectors do not affect the recomposed matrix, so
    // only the orthonormality check below can tell whether they were completed properly.
    for (int k = c.rank; k < c.n; ++k) EXPECT_LT(s.W[k], 1e-5f);
    EXPECT_LT(orthonormalError(s.U.data(), c.n, c.m), 1e-5f);
    Matrix back = recompose(s, c.m, c.n);
    for (int k = 0; k < c.m * c.n; ++k) EXPECT_NEAR(back[k], c.A[k], 1e-5f);
  }
}

TEST(PoseLinearAlgebra, InverseOfIdentityAndOfSingularMatrix) {
  Arena arena(4096);
  Matrix I = {1, 0, 0, 0, 1, 0, 0, 0, 1}, out(9, 0.f);
  EXPECT_EQ(matInvert(arena.mb(), I.data(), out.data(), 3), 0);
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(out[k], I[k], 1e-6f);

  Matrix A = {2, 1, 0, 1, 3, 1, 0, 1, 4};
  EXPECT_EQ(matInvert(arena.mb(), A.data(), out.data(), 3), 0);
  Matrix product = multiply(A, out, 3, 3, 3);
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(product[k], I[k], 1e-5f);

  // Row two is twice row one, so there is no inverse. The call still returns 0 and the output
  // reads all zeros, so the return code alone does not tell a caller that the matrix was singular.
  Matrix singular = {1, 2, 3, 2, 4, 6, 1, 0, 1}, zeros(9, 0.f);
  EXPECT_EQ(matInvert(arena.mb(), singular.data(), zeros.data(), 3), 0);
  EXPECT_EQ(zeros, Matrix(9, 0.f));
  EXPECT_TRUE(arena.empty());
}

TEST(PoseLinearAlgebra, ArenaTooSmallLeavesTheInverseAlone) {
  Arena arena(64);
  // The output starts at 5 so that even a partial write, or one of zeros, would show. The failed
  // call must also give back anything it had already taken.
  Matrix A = {2, 1, 0, 1, 3, 1, 0, 1, 4}, out(9, 5.f);
  EXPECT_EQ(matInvert(arena.mb(), A.data(), out.data(), 3), -1);
  EXPECT_EQ(out, Matrix(9, 5.f));
  EXPECT_TRUE(arena.empty());
}

TEST(PoseLinearAlgebra, LeastSquaresSolvesAConsistentSystem) {
  Arena arena(4096);
  const Matrix x = {1.5f, -2.f, 0.25f, 3.f};
  Matrix A = {1, 2, 0, 1, 0, 1, 3, 2, 4, 0, 1, 1, 2, 2, 2, 0, 1, -1, 0, 3, 5, 1, 1, 1};
  // b is made from x, so the six equations agree and the least-squares answer is x itself, with no
  // residual.
  Matrix b = multiply(A, x, 6, 4, 1);

  Matrix viaSvd(4, 0.f);
  EXPECT_EQ(solveLinear(arena.mb(), A.data(), 6, 4, b.data(), 1, viaSvd.data()), 0);
  // qr_solve gets copies, so that A and b are still intact for the zero-column case below,
  // whatever it does to its arguments.
  Matrix viaQr(4, 0.f), Aq = A, bq = b;
  qr_solve(Aq.data(), 6, 4, bq.data(), viaQr.data());
  for (int k = 0; k < 4; ++k) {
    EXPECT_NEAR(viaSvd[k], x[k], 1e-5f);
    EXPECT_NEAR(viaQr[k], x[k], 1e-5f);
  }

  // With column 2 zero, the third unknown no longer affects the product and has no unique value.
  // The expected outcome is that the result keeps its initial zeros.
  for (int r = 0; r < 6; ++r) A[r * 4 + 2] = 0.f;  // a zero column
  Matrix untouched(4, 0.f);
  qr_solve(A.data(), 6, 4, b.data(), untouched.data());
  EXPECT_EQ(untouched, Matrix(4, 0.f));
}

TEST(PoseLinearAlgebra, SmallVectorOperations) {
  const float a[3] = {1, 2, 3}, b[3] = {4, -2, 0};
  EXPECT_EQ(dot(a, b), 0.f);
  // dist2 is the squared distance, with no root taken: the differences are -3, 4 and 3.
  EXPECT_EQ(dist2(a, b), 9.f + 16.f + 9.f);
  EXPECT_FLOAT_EQ(hypot(3e30f, 4e30f), 5e30f);  // no overflow of the squares
  EXPECT_EQ(hypot(0.f, 0.f), 0.f);
  Matrix A = {1, 2, 3, 4, 5, 6}, out(4);
  // Forms A^T A, 2 x 2 for this 3 x 2 input: 1 + 9 + 25 = 35, 2 + 12 + 30 = 44 and 4 + 16 + 36 =
  // 56.
  mulTransposed(A.data(), out.data(), 3, 2);
  EXPECT_EQ(out, (Matrix{35, 44, 44, 56}));
}

using fa_eval::Angles;
using fa_eval::anglesOf;

// Builds R = Rz Ry Rx upright, row-major, so a model point is turned upright first, then pitched,
// yawed and rolled. Read back through anglesOf, pitch and yaw change sign and roll keeps it: R[6]
// is sin(yaw), which the angle formula negates.
void rotation(double pitchDeg, double yawDeg, double rollDeg, double R[9]) {
  const double d = M_PI / 180, p = pitchDeg * d, y = yawDeg * d, r = rollDeg * d;
  const double Rx[9] = {1, 0, 0, 0, std::cos(p), -std::sin(p), 0, std::sin(p), std::cos(p)};
  const double Ry[9] = {std::cos(y), 0, std::sin(y), 0, 1, 0, -std::sin(y), 0, std::cos(y)};
  const double Rz[9] = {std::cos(r), -std::sin(r), 0, std::sin(r), std::cos(r), 0, 0, 0, 1};
  // An upright frontal face looks at the camera with the model's x and y
  // turned over.
  const double upright[9] = {-1, 0, 0, 0, -1, 0, 0, 0, 1};
  // mul writes out while still reading its inputs, so each product needs an array of its own.
  double a[9], b[9];
  auto mul = [](const double* l, const double* rr, double* out) {
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        out[3 * i + j] = l[3 * i] * rr[j] + l[3 * i + 1] * rr[3 + j] + l[3 * i + 2] * rr[6 + j];
  };
  mul(Rz, Ry, a);
  mul(a, Rx, b);
  mul(b, upright, R);
}

// Projects the model with the nose tip on the optical axis, at the depth
// where the landmarks' own focal-length rule gives back the true focal
// length, so the solver's camera is the generating camera.
FA_SHAPE project(const double R[9], double f, double uc, double vc) {
  const float* P = kFaceModel;
  // Fills out with the seven points projected at focal length 1 and returns |dx| + |dy| between
  // points 0 and 5. Coordinates are taken relative to point 4, the nose tip, which therefore lands
  // at (0, 0) at any depth.
  auto ratio = [&](double depth, double out[14]) {
    for (int i = 0; i < 7; ++i) {
      double w[3] = {P[3 * i] - P[12], P[3 * i + 1] - P[13], P[3 * i + 2] - P[14]};
      double X = R[0] * w[0] + R[1] * w[1] + R[2] * w[2];
      double Y = R[3] * w[0] + R[4] * w[1] + R[5] * w[2];
      double Z = R[6] * w[0] + R[7] * w[1] + R[8] * w[2] + depth;
      out[2 * i] = X / Z;
      out[2 * i + 1] = Y / Z;
    }
    return std::fabs(out[0] - out[10]) + std::fabs(out[1] - out[11]);
  };
  // Bisects for the depth where that sum is 1/6. A larger sum means the face is too near, so lo
  // moves up. In pixels the sum is then f / 6, about 3333 for a focal length of 20000.
  double lo = 200, hi = 1e5, q[14];
  for (int k = 0; k < 200; ++k) {
    double mid = 0.5 * (lo + hi);
    (ratio(mid, q) > 1.0 / 6 ? lo : hi) = mid;
  }
  // q still holds the last midpoint tried, so it is filled again for the depth settled on.
  ratio(lo, q);
  FA_SHAPE shape{};
  for (int i = 0; i < 7; ++i) {
    // Landmarks are whole pixels, so this rounding is the only error added to the exact
    // projection.
    shape.points[2 * i] = static_cast<int32_t>(std::lround(uc + f * q[2 * i]));
    shape.points[2 * i + 1] = static_cast<int32_t>(std::lround(vc + f * q[2 * i + 1]));
  }
  return shape;
}

// A long focal length keeps the rounding harmless: half a pixel in 20000 is about 0.0014 degrees.
// The nose tip lands exactly on (kCu, kCv).
constexpr double kFocal = 20000, kCu = 4000, kCv = 3000;

TEST(HeadPose, ExactProjectionsGiveTheirAnglesBack) {
  // One arena serves all 343 poses, so the empty check inside the loop catches a leak at the pose
  // that causes it.
  Arena arena(12288);
  for (int pitch = -30; pitch <= 30; pitch += 10)
    for (int yaw = -30; yaw <= 30; yaw += 10)
      for (int roll = -30; roll <= 30; roll += 10) {
        SCOPED_TRACE(testing::Message() << pitch << " " << yaw << " " << roll);
        double R[9];
        rotation(pitch, yaw, roll, R);
        // The expected angles are read from R and not taken from the loop variables, because pitch
        // and yaw come back with the opposite sign.
        Angles want = anglesOf(R);
        FA_SHAPE shape = project(R, kFocal, kCu, kCv);
        FA_POSE pose{};
        ASSERT_EQ(solvePose(arena.handle(), &shape, &pose), 0);
        // Both sides are cut to whole degrees, so two nearly equal angles on either side of a
        // whole number differ by one.
        EXPECT_NEAR(pose.pitch, want.pitch, 1.0);
        EXPECT_NEAR(pose.yaw, want.yaw, 1.0);
        EXPECT_NEAR(pose.roll, want.roll, 1.0);
        EXPECT_TRUE(arena.empty());
      }
}

TEST(HeadPose, FrontalFaceAndItsRotationInTheImage) {
  Arena arena(12288);
  double R[9];
  rotation(0, 0, 0, R);
  FA_SHAPE shape = project(R, kFocal, kCu, kCv);
  // Starts away from zero, so the zeros expected below must have been written by the solver.
  FA_POSE pose{9, 9, 9};
  ASSERT_EQ(solvePose(arena.handle(), &shape, &pose), 0);
  EXPECT_EQ(pose.pitch, 0);
  EXPECT_EQ(pose.yaw, 0);
  EXPECT_EQ(pose.roll, 0);

  // Values 8 and 9 are point 4, the nose tip. Turning the landmarks about it in the image should
  // change roll alone.
  const double a = 10 * M_PI / 180, nx = shape.points[8], ny = shape.points[9];
  FA_SHAPE turned = shape;
  for (int i = 0; i < 7; ++i) {
    double dx = shape.points[2 * i] - nx, dy = shape.points[2 * i + 1] - ny;
    turned.points[2 * i] = static_cast<int32_t>(std::lround(nx + std::cos(a) * dx - std::sin(a) * dy));
    turned.points[2 * i + 1] =
        static_cast<int32_t>(std::lround(ny + std::sin(a) * dx + std::cos(a) * dy));
  }
  ASSERT_EQ(solvePose(arena.handle(), &turned, &pose), 0);
  // Truncation can turn 9.99 into 9, so both are accepted. The sign is left open here.
  EXPECT_TRUE(std::abs(pose.roll) == 9 || std::abs(pose.roll) == 10) << pose.roll;
  EXPECT_LE(std::abs(pose.pitch), 1);
  EXPECT_LE(std::abs(pose.yaw), 1);
}

TEST(HeadPose, AnglesAreTruncatedTowardZero) {
  // Truncation is told apart from its neighbours by -12.9: both flooring and rounding would give
  // -13.
  const struct {
    double roll;
    int want;
  } cases[] = {{12.9, 12}, {-12.9, -12}, {0.4, 0}};
  for (const auto& c : cases) {
    // roll = atan2(-r10, -r00): an upright face turned in the image plane.
    const double a = c.roll * M_PI / 180;
    // The last row (0, 0, 1) keeps pitch and yaw at zero, so only roll varies.
    const float R[9] = {static_cast<float>(-std::cos(a)), 0, 0,
                        static_cast<float>(-std::sin(a)), 1, 0,
                        0, 0, 1};
    FA_POSE pose{};
    ASSERT_EQ(sloveAngle(R, &pose), 0);
    EXPECT_EQ(pose.roll, c.want) << c.roll;
  }
}

TEST(HeadPose, RefusalsLeaveThePoseUntouched) {
  Arena arena(12288);
  FA_SHAPE coincident{};
  // With every point in one place the distance that gives the focal length is zero, and so no
  // camera can be formed.
  for (int k = 0; k < 14; ++k) coincident.points[k] = 50;
  // The temporary array lives until the end of the full expression, so the pointer stays valid
  // throughout the call to project.
  FA_SHAPE good = project(std::array<double, 9>{-1, 0, 0, 0, -1, 0, 0, 0, 1}.data(), kFocal,
                          kCu, kCv);
  Arena tiny(256);
  const struct {
    const char* name;
    AlignDetector* handle;
    FA_SHAPE* shape;
    // False passes a null pose pointer instead of the local one.
    bool pose;
    int code;
  } cases[] = {
      {"null handle", nullptr, &good, true, -4},
      {"null shape", arena.handle(), nullptr, true, -3},
      {"null pose", arena.handle(), &good, false, -3},
      {"coincident points", arena.handle(), &coincident, true, -1},
      {"arena too small", tiny.handle(), &good, true, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Three different non-zero values, so that overwriting, clearing or swapping any field would
    // show.
    FA_POSE pose{7, 8, 9};
    EXPECT_EQ(solvePose(c.handle, c.shape, c.pose ? &pose : nullptr), c.code);
    EXPECT_EQ(pose.pitch, 7);
    EXPECT_EQ(pose.yaw, 8);
    EXPECT_EQ(pose.roll, 9);
  }
  EXPECT_TRUE(arena.empty());
  EXPECT_TRUE(tiny.empty());
}

// OpenCV's EPnP on the same points, model and intrinsics.
TEST(HeadPose, AgreesWithOpenCvEpnp) {
  Arena arena(12288);
  for (int pitch = -30; pitch <= 30; pitch += 10)
    for (int yaw = -30; yaw <= 30; yaw += 10)
      for (int roll = -30; roll <= 30; roll += 10) {
        SCOPED_TRACE(testing::Message() << pitch << " " << yaw << " " << roll);
        double Rg[9];
        rotation(pitch, yaw, roll, Rg);
        FA_SHAPE shape = project(Rg, kFocal, kCu, kCv);
        // The peer derives its camera from the same landmarks and truncates its angles the same
        // way, so what is compared is the pose solution itself.
        Angles peer;
        ASSERT_TRUE(fa_eval::epnpAngles(shape, &peer));
        FA_POSE pose{};
        ASSERT_EQ(solvePose(arena.handle(), &shape, &pose), 0);
        EXPECT_NEAR(pose.pitch, peer.pitch, 1.0);
        EXPECT_NEAR(pose.yaw, peer.yaw, 1.0);
        EXPECT_NEAR(pose.roll, peer.roll, 1.0);
      }
}

// The renderer's mean head: its landmarks 0-6 are the solver's seven model
// points, so its labels against its render angles check the solver's axes,
// signs, angle formulas and point order, not its camera rule.
struct RenderPose {
  // Yaw comes first here, whereas rotation() takes pitch first.
  int yaw, pitch, roll;
};

std::vector<RenderPose> renderPoses() {
  std::vector<RenderPose> poses;
  // Yaw stops at 60, well inside the 90 degrees where asin folds back and pitch and roll can no
  // longer be told apart. The grid has 9 x 5 x 5 = 225 poses.
  for (int yaw = -60; yaw <= 60; yaw += 15)
    for (int pitch = -30; pitch <= 30; pitch += 15)
      for (int roll = -30; roll <= 30; roll += 15) poses.push_back({yaw, pitch, roll});
  return poses;
}

void expectAngles(const float R[9], const facesynth::Pose& want) {
  FA_POSE pose{};
  // A failed ASSERT leaves only this helper, so the caller's loop goes on to its next pose.
  ASSERT_EQ(sloveAngle(R, &pose), 0);
  EXPECT_NEAR(pose.pitch, want.pitch, 1.0);
  EXPECT_NEAR(pose.yaw, want.yaw, 1.0);
  EXPECT_NEAR(pose.roll, want.roll, 1.0);
}

TEST(HeadPose, RenderedMeanHeadWithTheTrueCameraGivesTheRenderAngles) {
  const facesynth::HeadMesh head = facesynth::build_head(facesynth::mean_identity());
  const facesynth::Camera camera = facesynth::make_camera(640, 480, 60);
  Arena arena(12288);
  // Off the optical axis, where a camera centred on the nose would see the
  // head turned.
  for (const RenderPose& c : renderPoses()) {
    SCOPED_TRACE(testing::Message() << "yaw " << c.yaw << " pitch " << c.pitch << " roll " << c.roll);
    const facesynth::Pose truth{double(c.yaw), double(c.pitch), double(c.roll)};
    const facesynth::FaceLabels labels = facesynth::place_on_camera(head, truth, camera, 430, 170, 160);
    // K is focal x, focal y, centre x, centre y. Handing it straight to solvePNP bypasses the
    // focal length guessed from the landmarks.
    float points[14], K[4] = {float(camera.focal), float(camera.focal), float(camera.cx), float(camera.cy)}, R[9];
    for (int k = 0; k < 14; ++k) points[k] = static_cast<float>(labels.points[k]);
    ASSERT_EQ(solvePNP(arena.handle(), kFaceModel, points, K, 7, R), 0);
    expectAngles(R, truth);
  }
  EXPECT_TRUE(arena.empty());
}

TEST(HeadPose, ProjectionWithTheLandmarksOwnCameraGivesTheRotationBack) {
  Arena arena(12288);
  for (const RenderPose& c : renderPoses()) {
    SCOPED_TRACE(testing::Message() << "yaw " << c.yaw << " pitch " << c.pitch << " roll " << c.roll);
    const facesynth::Pose truth{double(c.yaw), double(c.pitch), double(c.roll)};
    // This rotation follows the renderer's own conventions, so the solver should return truth
    // directly, without the sign changes that rotation() brings.
    const std::array<double, 9> R = facesynth::pose_rotation(truth);
    FA_SHAPE shape = project(R.data(), kFocal, kCu, kCv);
    FA_POSE pose{};
    ASSERT_EQ(FaSolvePose(arena.handle(), &shape, &pose), 0);
    EXPECT_NEAR(pose.pitch, truth.pitch, 1.0);
    EXPECT_NEAR(pose.yaw, truth.yaw, 1.0);
    EXPECT_NEAR(pose.roll, truth.roll, 1.0);
  }
}

}  // namespace
}  // namespace faln
