/*
 * Estimates head angles from seven 2-D landmarks by fitting a fixed 3-D face model to them.
 * solvePose copies the points, derives a camera from them and calls solvePNP, whose rotation
 * matrix sloveAngle turns into degrees. solvePNP describes the model by four control points, finds
 * their camera positions as a mix of the four weakest singular vectors, tries three starting
 * guesses for that mix and keeps the rotation with the smallest reprojection error. The steps hand
 * results on through FA_EPNP_PARA and arena blocks, so they must run in the order solvePNP gives.
 * Each function releases its blocks through the first one it took, after their last use.
 */
#include "libfacealign/src/fasolvepose.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "libfacealign/src/error.h"

namespace faln {

namespace {

constexpr const char* kFile = "libfacealign/src/fasolvepose.cpp";
// Used in two ways: jacobiSweeps scales it by the row lengths, while anySingular compares it with
// the singular values as they are, so there the scale of the matrix matters.
constexpr float kSingularLimit = 1.1920929e-06f;
constexpr int kMaxQrRows = 64;

// Takes `count` zero-filled floats: a singular solve then leaves zeros, not
// whatever an earlier call left in the arena.
int takeFloats(Memblock* mb, float** out, int count) {
  void* block = nullptr;
  int rc = mbMalloc(mb, &block, static_cast<unsigned>(count) * sizeof(float), 1);
  *out = static_cast<float*>(block);
  return rc;
}

// Callers pass the first block they took and free no later one separately, so a new takeFloats
// call belongs after the existing ones.
void giveBack(Memblock* mb, float** first) {
  mbFree(mb, reinterpret_cast<void**>(first));
}

// Hands rc back so that a caller can log and return in one statement; line is the caller's own
// __LINE__.
int innerFailed(int rc, const char* function, int line) {
  faError(rc, function, "Inner function failed.", kFile, line);
  return rc;
}

// Both old values are read before either row is written, since each new value needs both.
void rotateRows(float* ri, float* rj, int len, float c, float s) {
  for (int k = 0; k < len; ++k) {
    float a = ri[k], b = rj[k];
    ri[k] = c * a + s * b;
    rj[k] = -s * a + c * b;
  }
}

float squaredLength(const float* row, int len) {
  float sum = 0.f;
  for (int k = 0; k < len; ++k) sum += row[k] * row[k];
  return sum;
}

// One-sided Jacobi sweeps over the rows of At until no pair is rotated.
void jacobiSweeps(float* At, float* W, float* V, int m, int n) {
  // An upper bound only: the loop ends earlier, after the first sweep that rotates nothing.
  int sweeps = m > 30 ? m : 30;
  for (int sweep = 0; sweep < sweeps; ++sweep) {
    bool rotated = false;
    for (int i = 0; i < n - 1; ++i) {
      for (int j = i + 1; j < n; ++j) {
        float* ri = At + i * m;
        float* rj = At + j * m;
        float a = W[i], b = W[j];
        float p = 0.f;
        for (int k = 0; k < m; ++k) p += ri[k] * rj[k];
        // p is the dot product of the two rows, and a and b are their squared lengths, so this
        // asks whether the rows are already orthogonal relative to their size. The product is
        // taken in double to keep it from overflowing or vanishing in float. A zero row gives 0 <=
        // 0 and is skipped, which also keeps gamma above zero below.
        if (std::fabs(p) <= kSingularLimit * std::sqrt(static_cast<double>(a) * b)) continue;
        p *= 2.f;
        // Picks the rotation that makes the pair orthogonal. Rows (2, 0) and (1, 0) have a = 4, b
        // = 1 and dot product 2, so p = 4, beta = 3, gamma = 5, c = 0.894 and s = 0.447; the rows
        // become (2.236, 0) and (0, 0). The branch on the sign of beta makes the square root work
        // on a sum of two non-negative terms, so no digits cancel and the divisor is not zero.
        float beta = a - b, gamma = hypot(p, beta), c, s;
        if (beta < 0.f) {
          s = std::sqrt((gamma - beta) / 2.f / gamma);
          c = p / (2.f * gamma * s);
        } else {
          c = std::sqrt((gamma + beta) / (2.f * gamma));
          s = p / (2.f * gamma * c);
        }
        rotateRows(ri, rj, m, c, s);
        // V takes the same rotation as At, which is what keeps the product of the factors equal to
        // A.
        rotateRows(V + i * n, V + j * n, n, c, s);
        // The lengths are measured afresh because later pairs in the same sweep use them.
        W[i] = squaredLength(ri, m);
        W[j] = squaredLength(rj, m);
        rotated = true;
      }
    }
    if (!rotated) break;
  }
}

// Selection sort that moves the rows of At and V with their value. Later code depends on the
// order: compute_L_6x10 and compute_ccs_pcs read the weakest vectors from the last rows, and svd
// completes zero rows after the non-zero ones.
void sortDecreasing(float* At, float* W, float* V, int m, int n) {
  for (int i = 0; i < n - 1; ++i) {
    int best = i;
    for (int k = i + 1; k < n; ++k)
      if (W[k] > W[best]) best = k;
    if (best == i) continue;
    swap(&W[i], &W[best]);
    for (int k = 0; k < m; ++k) swap(&At[i * m + k], &At[best * m + k]);
    for (int k = 0; k < n; ++k) swap(&V[i * n + k], &V[best * n + k]);
  }
}

float sumAbs(const float* v, int len) {
  float sum = 0.f;
  for (int k = 0; k < len; ++k) sum += std::fabs(v[k]);
  return sum;
}

// Removes from v its projections on the `count` unit rows before it; true
// when enough of v is left to normalise.
bool orthogonalise(float* v, const float* rows, int count, int m) {
  float before = std::sqrt(squaredLength(v, m));
  for (int r = 0; r < count; ++r) {
    const float* u = rows + r * m;
    float t = 0.f;
    for (int k = 0; k < m; ++k) t += v[k] * u[k];
    for (int k = 0; k < m; ++k) v[k] -= t * u[k];
  }
  // The strict comparison makes a zero v fail, as 0 > 0 is false, so completeRow never divides by
  // the length of such a row.
  return std::sqrt(squaredLength(v, m)) > 1e-3f * before;
}

// A row with no singular value of its own is completed to an orthonormal
// set: first (1/m, -1/m, ...), and when that lies in the span of the rows
// before it, the first unit vector that does not.
void completeRow(float* At, int row, int m) {
  // Rows before this one must already have unit length, which holds because svd goes through them
  // in rising order. For m = 3 the first trial is (1/3, -1/3, 1/3).
  float* v = At + row * m;
  for (int k = 0; k < m; ++k) v[k] = (k & 1) ? -1.f / m : 1.f / m;
  // The loop condition does the work: it orthogonalises the current trial in place, and the body
  // replaces a trial that failed with the next unit vector.
  for (int unit = 0; !orthogonalise(v, At, row, m) && unit < m; ++unit) {
    for (int k = 0; k < m; ++k) v[k] = k == unit ? 1.f : 0.f;
  }
  float scale = 1.f / sumAbs(v, m);
  for (int k = 0; k < m; ++k) v[k] *= scale;
  float norm = std::sqrt(squaredLength(v, m));
  for (int k = 0; k < m; ++k) v[k] /= norm;
}

bool anySingular(const float* W, int n) {
  for (int k = 0; k < n; ++k)
    if (W[k] < kSingularLimit) return true;
  return false;
}

// Columns `cols` of the 6 x 10 matrix L, as a 6 x count matrix.
void pickColumns(const float* L, const int* cols, int count, float* out) {
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < count; ++c) out[r * count + c] = L[r * 10 + cols[c]];
}

// Solves the 6 x count system of the L columns, through the arena.
int solveColumns(FA_EPNP_PARA* p, const float* L, const float* rho, const int* cols,
                 int count, float* b) {
  // A singular system still returns 0 and leaves b as it was, so the callers set b to zero first.
  float* sub = nullptr;
  int rc = takeFloats(p->mb, &sub, 6 * count);
  if (rc != 0) return rc;
  pickColumns(L, cols, count, sub);
  rc = solveLinear(p->mb, sub, 6, count, rho, 1, b);
  giveBack(p->mb, &sub);
  return rc;
}

// The first two betas of approximations 2 and 3: magnitudes from b0 and b2,
// the sign of beta0 from b1.
void firstTwoBetas(const float* b, float* betas) {
  // b holds beta0 squared, beta0 * beta1 and beta1 squared. With b = (4, -6, 9) the roots are 2
  // and 3, and the negative product turns beta0 into -2. When b[0] is negative the whole solution
  // is taken with the opposite sign; when b[2] disagrees in sign with b[0], beta1 becomes 0.
  if (b[0] < 0.f) {
    betas[0] = std::sqrt(-b[0]);
    betas[1] = b[2] < 0.f ? std::sqrt(-b[2]) : 0.f;
  } else {
    betas[0] = std::sqrt(b[0]);
    betas[1] = b[2] > 0.f ? std::sqrt(b[2]) : 0.f;
  }
  if (b[1] < 0.f) betas[0] = -betas[0];
}

float det3(const float* R) {
  return R[0] * R[4] * R[8] + R[1] * R[5] * R[6] + R[2] * R[3] * R[7] -
         R[2] * R[4] * R[6] - R[1] * R[3] * R[8] - R[0] * R[5] * R[7];
}

// The six pairs of control points. compute_L_6x10 and compute_rho both walk this table, so row r
// means the same pair on both sides of the system.
const int kPairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};

}  // namespace

const float kFaceModel[7 * 3] = {
    45.6f,  37.4f,  -37.42f,  //
    18.93f, 38.55f, -41.85f,  //
    -18.93f, 38.55f, -41.85f, //
    -45.6f, 37.4f,  -37.42f,  //
    0.f,    10.83f, -91.82f,  //
    25.52f, -28.98f, -72.15f, //
    -25.52f, -28.98f, -72.15f,
};

float dist2(const float* a, const float* b) {
  float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return dx * dx + dy * dy + dz * dz;
}

float dot(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Scaled so that neither square overflows nor underflows.
float hypot(float a, float b) {
  a = std::fabs(a);
  b = std::fabs(b);
  if (a > b) {
    float r = b / a;
    return a * std::sqrt(1.f + r * r);
  }
  // Here a <= b, so b = 0 means both are zero and the division 0 / 0 is avoided. For 3 and 4, r =
  // 0.75 and the result is 4 * 1.25 = 5.
  if (b > 0.f) {
    float r = a / b;
    return b * std::sqrt(1.f + r * r);
  }
  return 0.f;
}

void swap(float* a, float* b) {
  float t = *a;
  *a = *b;
  *b = t;
}

// Computes the n x n product A^T A of a matrix with the given rows; out must not overlap A, which
// is read throughout.
void mulTransposed(const float* A, float* out, int rows, int n) {
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      float sum = 0.f;
      for (int r = 0; r < rows; ++r) sum += A[r * n + i] * A[r * n + j];
      out[i * n + j] = sum;
    }
  }
}

// Rotates the rows of A^T until they are orthogonal; their lengths are then the singular values
// and their directions the left vectors. U is the working storage, so it must not overlap A. W
// holds squared lengths during the sweeps and true lengths only after them.
void svd(const float* A, float* W, float* U, float* V, int m, int n) {
  float* At = U;  // the rows of A^T become the left vectors in place
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < m; ++k) At[i * m + k] = A[k * n + i];
  for (int i = 0; i < n; ++i) {
    W[i] = squaredLength(At + i * m, m);
    for (int k = 0; k < n; ++k) V[i * n + k] = i == k ? 1.f : 0.f;
  }
  jacobiSweeps(At, W, V, m, n);
  for (int i = 0; i < n; ++i) W[i] = std::sqrt(squaredLength(At + i * m, m));
  sortDecreasing(At, W, V, m, n);
  for (int i = 0; i < n; ++i) {
    // A row of zero length has no direction to normalise, so it gets one that is orthogonal to the
    // rows before it. estimate_R_and_t needs this to obtain a full rotation from a rank-deficient
    // matrix.
    if (W[i] > FLT_MIN) {
      for (int k = 0; k < m; ++k) At[i * m + k] /= W[i];
    } else {
      completeRow(At, i, m);
    }
  }
}

int matInvert(Memblock* mb, const float* A, float* out, int n) {
  return solveLinear(mb, A, n, n, nullptr, n, out);
}

// With b null this is the pseudo-inverse: b is taken as the identity.
int solveLinear(Memblock* mb, const float* A, int m, int n, const float* b, int bcols,
                float* x) {
  float *W = nullptr, *U = nullptr, *V = nullptr, *t = nullptr;
  int rc = takeFloats(mb, &W, n);
  if (rc == 0) rc = takeFloats(mb, &U, n * m);
  if (rc == 0) rc = takeFloats(mb, &V, n * n);
  if (rc == 0) rc = takeFloats(mb, &t, n * bcols);
  if (rc != 0) {
    giveBack(mb, &W);
    return rc;
  }
  svd(A, W, U, V, m, n);
  // The answer is still 0 when the matrix is singular, so a caller can tell only by what it put in
  // x beforehand.
  if (!anySingular(W, n)) {
    for (int k = 0; k < n; ++k)
      for (int c = 0; c < bcols; ++c) {
        float sum = 0.f;
        // With b null, (j == c) supplies the identity, which needs bcols equal to m; matInvert
        // passes n for both.
        for (int j = 0; j < m; ++j) sum += U[k * m + j] * (b ? b[j * bcols + c] : (j == c));
        // t is U b divided by the singular values; the next loop multiplies it by V transposed,
        // which completes x.
        t[k * bcols + c] = sum / W[k];
      }
    for (int i = 0; i < n; ++i)
      for (int c = 0; c < bcols; ++c) {
        float sum = 0.f;
        for (int k = 0; k < n; ++k) sum += V[k * n + i] * t[k * bcols + c];
        x[i * bcols + c] = sum;
      }
  }
  giveBack(mb, &W);
  return 0;
}

void qr_solve(float* A, int nr, int nc, float* b, float* X) {
  // The scratch arrays hold one entry per column, and nc <= nr <= 64 keeps the index k inside
  // them.
  if (nr > kMaxQrRows || nc > nr) return;
  float A1[kMaxQrRows], A2[kMaxQrRows];
  for (int k = 0; k < nc; ++k) {
    float eta = 0.f;
    for (int i = k; i < nr; ++i) eta = std::fmax(eta, std::fabs(A[i * nc + k]));
    if (eta == 0.f) {
      A1[k] = A2[k] = 0.f;
      return;
    }
    // Dividing by the largest entry keeps the squares in range; A2 multiplies eta back in.
    float inv = 1.f / eta, sum = 0.f;
    for (int i = k; i < nr; ++i) {
      A[i * nc + k] *= inv;
      sum += A[i * nc + k] * A[i * nc + k];
    }
    float sigma = std::sqrt(sum);
    // Giving sigma the sign of the diagonal entry makes the next addition grow in size instead of
    // cancelling.
    if (A[k * nc + k] < 0.f) sigma = -sigma;
    A[k * nc + k] += sigma;
    // For a column (3, 4), eta = 4 scales it to (0.75, 1), sigma is 1.25 and the head becomes 2.
    // A1 = 2.5 is half the squared length of the reflector (2, 1), and A2 = -5 is the diagonal of
    // R.
    A1[k] = sigma * A[k * nc + k];
    A2[k] = -eta * sigma;
    for (int j = k + 1; j < nc; ++j) {
      float tau = 0.f;
      for (int i = k; i < nr; ++i) tau += A[i * nc + k] * A[i * nc + j];
      tau /= A1[k];
      for (int i = k; i < nr; ++i) A[i * nc + j] -= tau * A[i * nc + k];
    }
  }
  // Applies the stored reflectors to b in the order they were made, which turns b into Q^T b.
  for (int k = 0; k < nc; ++k) {
    float tau = 0.f;
    for (int i = k; i < nr; ++i) tau += A[i * nc + k] * b[i];
    tau /= A1[k];
    for (int i = k; i < nr; ++i) b[i] -= tau * A[i * nc + k];
  }
  // Back substitution from the last unknown. The diagonal comes from A2 because A holds the
  // reflector heads there.
  X[nc - 1] = b[nc - 1] / A2[nc - 1];
  for (int i = nc - 2; i >= 0; --i) {
    float sum = 0.f;
    for (int j = i + 1; j < nc; ++j) sum += A[i * nc + j] * X[j];
    X[i] = (b[i] - sum) / A2[i];
  }
}

int choose_control_points(FA_EPNP_PARA* p) {
  const int n = p->n;
  float* cws = p->cws;
  // Control point 0 is the centroid of the model points.
  for (int k = 0; k < 3; ++k) cws[k] = 0.f;
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k) cws[k] += p->modelPoints[3 * i + k];
  for (int k = 0; k < 3; ++k) cws[k] /= n;

  float *PW0 = nullptr, *PtP = nullptr, *W = nullptr, *U = nullptr, *V = nullptr;
  int rc = takeFloats(p->mb, &PW0, 3 * n);
  if (rc == 0) rc = takeFloats(p->mb, &PtP, 9);
  if (rc == 0) rc = takeFloats(p->mb, &W, 3);
  if (rc == 0) rc = takeFloats(p->mb, &U, 9);
  if (rc == 0) rc = takeFloats(p->mb, &V, 9);
  if (rc != 0) {
    giveBack(p->mb, &PW0);
    return innerFailed(rc, "choose_control_points", __LINE__);
  }
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k) PW0[3 * i + k] = p->modelPoints[3 * i + k] - cws[k];
  mulTransposed(PW0, PtP, n, 3);
  svd(PtP, W, U, V, 3, 3);
  // The other three lie along the principal axes, each at the root-mean-square spread of the
  // points on that axis. Two points at -3 and 3 give W = 18, and sqrt(18 / 2) = 3.
  for (int i = 1; i < 4; ++i) {
    float k = std::sqrt(W[i - 1] / n);
    for (int j = 0; j < 3; ++j) cws[3 * i + j] = cws[j] + k * U[3 * (i - 1) + j];
  }
  giveBack(p->mb, &PW0);
  return 0;
}

int compute_barycentric_coordinates(FA_EPNP_PARA* p) {
  float CC[9], CCinv[9] = {0};
  const float* cws = p->cws;
  // Columns of CC are control points 1 to 3 relative to point 0. If CC is singular, CCinv stays
  // zero and each point gets the coordinates (1, 0, 0, 0).
  for (int i = 0; i < 3; ++i)
    for (int j = 1; j < 4; ++j) CC[3 * i + j - 1] = cws[3 * j + i] - cws[i];
  int rc = matInvert(p->mb, CC, CCinv, 3);
  if (rc != 0) return innerFailed(rc, "compute_barycentric_coordinates", __LINE__);
  for (int i = 0; i < p->n; ++i) {
    const float* pw = p->modelPoints + 3 * i;
    float* a = p->alphas + 4 * i;
    for (int j = 0; j < 3; ++j)
      a[1 + j] = CCinv[3 * j] * (pw[0] - cws[0]) + CCinv[3 * j + 1] * (pw[1] - cws[1]) +
                 CCinv[3 * j + 2] * (pw[2] - cws[2]);
    // The four weights sum to 1, so the same weights remain valid after any rotation and shift;
    // compute_ccs_pcs relies on that.
    a[0] = 1.f - a[1] - a[2] - a[3];
  }
  return 0;
}

void fill_M(const FA_EPNP_PARA* p, float* M) {
  const float fu = p->intrinsics[0], fv = p->intrinsics[1];
  const float uc = p->intrinsics[2], vc = p->intrinsics[3];
  // Two equations per point, from u = uc + fu * X / Z multiplied out by Z: the weighted sum of fu
  // * x + (uc - u) * z over the control points is 0, and likewise for v. The 12 unknowns are the
  // camera coordinates of the four control points.
  for (int i = 0; i < p->n; ++i) {
    const float* a = p->alphas + 4 * i;
    float u = p->imagePoints[2 * i], v = p->imagePoints[2 * i + 1];
    float* M1 = M + 2 * i * 12;
    float* M2 = M1 + 12;
    for (int j = 0; j < 4; ++j) {
      M1[3 * j] = a[j] * fu;
      M1[3 * j + 1] = 0.f;
      M1[3 * j + 2] = a[j] * (uc - u);
      M2[3 * j] = 0.f;
      M2[3 * j + 1] = a[j] * fv;
      M2[3 * j + 2] = a[j] * (vc - v);
    }
  }
}

void compute_L_6x10(const float* ut, float* L) {
  // N[0] belongs to the smallest singular value. compute_ccs_pcs must pair the betas with the same
  // rows, 11 down to 8.
  const float* N[4] = {ut + 11 * 12, ut + 10 * 12, ut + 9 * 12, ut + 8 * 12};
  for (int r = 0; r < 6; ++r) {
    float dv[4][3];
    for (int k = 0; k < 4; ++k)
      for (int c = 0; c < 3; ++c)
        dv[k][c] = N[k][3 * kPairs[r][0] + c] - N[k][3 * kPairs[r][1] + c];
    float* row = L + 10 * r;
    // Each row expands the squared distance between two control points in products of betas, in
    // the order 00, 01, 11, 02, 12, 22, 03, 13, 23, 33. Mixed products occur twice in the square,
    // hence the factor 2.
    row[0] = dot(dv[0], dv[0]);
    row[1] = 2.f * dot(dv[0], dv[1]);
    row[2] = dot(dv[1], dv[1]);
    row[3] = 2.f * dot(dv[0], dv[2]);
    row[4] = 2.f * dot(dv[1], dv[2]);
    row[5] = dot(dv[2], dv[2]);
    row[6] = 2.f * dot(dv[0], dv[3]);
    row[7] = 2.f * dot(dv[1], dv[3]);
    row[8] = 2.f * dot(dv[2], dv[3]);
    row[9] = dot(dv[3], dv[3]);
  }
}

// Squared distances between the control points in the model; a rigid motion keeps them, so they
// are the right-hand side for L.
void compute_rho(const FA_EPNP_PARA* p, float* rho) {
  for (int r = 0; r < 6; ++r)
    rho[r] = dist2(p->cws + 3 * kPairs[r][0], p->cws + 3 * kPairs[r][1]);
}

int find_betas_approx_1(FA_EPNP_PARA* p, const float* L, const float* rho, float* betas) {
  // These columns hold the products of beta0 with each of the four betas, so the root of the first
  // gives beta0 and a division gives the others. For b[0] = -4 and b[1] = 6, beta0 = 2 and beta1 =
  // -3.
  static const int cols[4] = {0, 1, 3, 6};
  float b[4] = {0};
  int rc = solveColumns(p, L, rho, cols, 4, b);
  if (rc != 0) return rc;
  float sign = b[0] < 0.f ? -1.f : 1.f;
  betas[0] = std::sqrt(sign * b[0]);
  for (int k = 1; k < 4; ++k) betas[k] = betas[0] != 0.f ? sign * b[k] / betas[0] : 0.f;
  return 0;
}

int find_betas_approx_2(FA_EPNP_PARA* p, const float* L, const float* rho, float* betas) {
  static const int cols[3] = {0, 1, 2};
  float b[3] = {0};
  int rc = solveColumns(p, L, rho, cols, 3, b);
  if (rc != 0) return rc;
  firstTwoBetas(b, betas);
  betas[2] = betas[3] = 0.f;
  return 0;
}

int find_betas_approx_3(FA_EPNP_PARA* p, const float* L, const float* rho, float* betas) {
  static const int cols[5] = {0, 1, 2, 3, 4};
  float b[5] = {0};
  int rc = solveColumns(p, L, rho, cols, 5, b);
  if (rc != 0) return rc;
  firstTwoBetas(b, betas);
  // b[3] is beta0 * beta2, so the sign of beta0 must be settled by firstTwoBetas before this
  // division.
  betas[2] = betas[0] != 0.f ? b[3] / betas[0] : 0.f;
  betas[3] = 0.f;
  return 0;
}

void compute_A_and_b_gauss_newton(const float* L, const float* rho, const float* betas,
                                  float* A, float* b) {
  const float b0 = betas[0], b1 = betas[1], b2 = betas[2], b3 = betas[3];
  for (int i = 0; i < 6; ++i) {
    const float* l = L + 10 * i;
    float* a = A + 4 * i;
    // Row i of A holds the derivatives of the distance equation by each beta, and b[i] is what the
    // equation still misses at the current betas.
    a[0] = 2 * l[0] * b0 + l[1] * b1 + l[3] * b2 + l[6] * b3;
    a[1] = l[1] * b0 + 2 * l[2] * b1 + l[4] * b2 + l[7] * b3;
    a[2] = l[3] * b0 + l[4] * b1 + 2 * l[5] * b2 + l[8] * b3;
    a[3] = l[6] * b0 + l[7] * b1 + l[8] * b2 + 2 * l[9] * b3;
    b[i] = rho[i] - (l[0] * b0 * b0 + l[1] * b0 * b1 + l[2] * b1 * b1 + l[3] * b0 * b2 +
                     l[4] * b1 * b2 + l[5] * b2 * b2 + l[6] * b0 * b3 + l[7] * b1 * b3 +
                     l[8] * b2 * b3 + l[9] * b3 * b3);
  }
}

void gauss_newton(const float* L, const float* rho, float* betas) {
  for (int iter = 0; iter < 5; ++iter) {
    // Built anew in each round, because the betas have moved and qr_solve overwrites both A and b.
    float A[24], b[6], X[4] = {0};
    compute_A_and_b_gauss_newton(L, rho, betas, A, b);
    qr_solve(A, 6, 4, b, X);  // a singular step leaves X zero: no correction
    for (int k = 0; k < 4; ++k) betas[k] += X[k];
  }
}

void compute_ccs_pcs(FA_EPNP_PARA* p, const float* betas, const float* ut) {
  for (int k = 0; k < 12; ++k) p->ccs[k] = 0.f;
  for (int i = 0; i < 4; ++i) {
    const float* v = ut + 12 * (11 - i);
    for (int k = 0; k < 12; ++k) p->ccs[k] += betas[i] * v[k];
  }
  for (int i = 0; i < p->n; ++i) {
    const float* a = p->alphas + 4 * i;
    float* pc = p->pcs + 3 * i;
    for (int c = 0; c < 3; ++c)
      pc[c] = a[0] * p->ccs[c] + a[1] * p->ccs[3 + c] + a[2] * p->ccs[6 + c] +
              a[3] * p->ccs[9 + c];
  }
  // A singular vector has no fixed sign, so the solution may come out behind the camera. The depth
  // of the first point decides, and the control points and all points flip together.
  if (p->pcs[2] < 0.f) {
    for (int k = 0; k < 12; ++k) p->ccs[k] = -p->ccs[k];
    for (int k = 0; k < 3 * p->n; ++k) p->pcs[k] = -p->pcs[k];
  }
}

int estimate_R_and_t(FA_EPNP_PARA* p, float* R, float* t) {
  float pc0[3] = {0}, pw0[3] = {0};
  for (int i = 0; i < p->n; ++i)
    for (int c = 0; c < 3; ++c) {
      pc0[c] += p->pcs[3 * i + c];
      pw0[c] += p->modelPoints[3 * i + c];
    }
  for (int c = 0; c < 3; ++c) {
    pc0[c] /= p->n;
    pw0[c] /= p->n;
  }
  float *ABt = nullptr, *W = nullptr, *U = nullptr, *V = nullptr;
  int rc = takeFloats(p->mb, &ABt, 9);
  if (rc == 0) rc = takeFloats(p->mb, &W, 3);
  if (rc == 0) rc = takeFloats(p->mb, &U, 9);
  if (rc == 0) rc = takeFloats(p->mb, &V, 9);
  if (rc != 0) {
    giveBack(p->mb, &ABt);
    return innerFailed(rc, "estimate_R_and_t", __LINE__);
  }
  for (int i = 0; i < p->n; ++i)
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c)
        ABt[3 * r + c] += (p->pcs[3 * i + r] - pc0[r]) * (p->modelPoints[3 * i + c] - pw0[c]);
  svd(ABt, W, U, V, 3, 3);
  // The rotation closest to the point pairs is the product of the left and right vectors, both
  // stored as rows here.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      R[3 * i + j] = U[i] * V[j] + U[3 + i] * V[3 + j] + U[6 + i] * V[6 + j];
  // A negative determinant means a mirror image; negating one row makes it a rotation. This must
  // precede the next step, as t is computed from R and carries the model centroid onto the camera
  // centroid.
  if (det3(R) < 0.f)
    for (int j = 6; j < 9; ++j) R[j] = -R[j];
  for (int i = 0; i < 3; ++i) t[i] = pc0[i] - dot(R + 3 * i, pw0);
  giveBack(p->mb, &ABt);
  return 0;
}

float reprojection_error(const FA_EPNP_PARA* p, const float* R, const float* t) {
  const float fu = p->intrinsics[0], fv = p->intrinsics[1];
  const float uc = p->intrinsics[2], vc = p->intrinsics[3];
  float sum = 0.f;
  for (int i = 0; i < p->n; ++i) {
    const float* pw = p->modelPoints + 3 * i;
    float Xc = dot(R, pw) + t[0], Yc = dot(R + 3, pw) + t[1], Zc = dot(R + 6, pw) + t[2];
    float du = p->imagePoints[2 * i] - (uc + fu * Xc / Zc);
    // A zero depth makes the sum infinite or not a number, and solvePNP then passes the candidate
    // over.
    float dv = p->imagePoints[2 * i + 1] - (vc + fv * Yc / Zc);
    sum += du * du + dv * dv;
  }
  return sum;
}

int compute_R_and_t(FA_EPNP_PARA* p, const float* ut, const float* betas, float* R,
                    float* t, float* error) {
  // ccs and pcs are shared by the candidates and overwritten each time; only R, t and the error
  // are kept per candidate.
  compute_ccs_pcs(p, betas, ut);
  int rc = estimate_R_and_t(p, R, t);
  if (rc != 0) return innerFailed(rc, "compute_R_and_t", __LINE__);
  *error = reprojection_error(p, R, t);
  return 0;
}

namespace {

// The arena blocks of one solve, taken in this order and given back at once.
struct PnpBlocks {
  float *cws, *ccs, *alphas, *pcs, *M, *MtM, *W, *U, *V, *L, *rho, *betas, *errors, *Rs, *ts;
};

int takePnpBlocks(Memblock* mb, int n, PnpBlocks* b) {
  float** order[] = {&b->cws, &b->ccs, &b->alphas, &b->pcs, &b->M,      &b->MtM, &b->W, &b->U,
                     &b->V,   &b->L,   &b->rho,    &b->betas, &b->errors, &b->Rs,  &b->ts};
  // Entries match the pointer list by position, so change both together. For n = 7, M takes 14
  // rows of 12, or 168 floats. cws must stay first, because solvePNP releases the set through it.
  const int sizes[] = {12, 12, 4 * n, 3 * n, 2 * n * 12, 144, 12, 144, 144, 60, 6, 12, 3, 27, 9};
  for (size_t k = 0; k < sizeof(sizes) / sizeof(sizes[0]); ++k) {
    int rc = takeFloats(mb, order[k], sizes[k]);
    if (rc != 0) return rc;
  }
  return 0;
}

int candidate(FA_EPNP_PARA* p, const PnpBlocks& b, int k) {
  using Approx = int (*)(FA_EPNP_PARA*, const float*, const float*, float*);
  static const Approx approx[3] = {find_betas_approx_1, find_betas_approx_2,
                                   find_betas_approx_3};
  // Candidate k owns slot k in betas, Rs, ts and errors; M, L, rho and the singular vectors are
  // computed once and only read here.
  float* betas = b.betas + 4 * k;
  int rc = approx[k](p, b.L, b.rho, betas);
  if (rc != 0) return rc;
  gauss_newton(b.L, b.rho, betas);
  return compute_R_and_t(p, b.U, betas, b.Rs + 9 * k, b.ts + 3 * k, b.errors + k);
}

}  // namespace

int solvePNP(AlignDetector* h, const float* modelPoints, const float* imagePoints,
             const float* intrinsics, int n, float* R) {
  Memblock* mb = &h->arena;
  PnpBlocks b{};
  int rc = takePnpBlocks(mb, n, &b);
  // Built after the blocks are taken, since it copies their pointers.
  FA_EPNP_PARA p{modelPoints, imagePoints, intrinsics, b.alphas, b.pcs, b.cws, b.ccs, mb, n};
  if (rc == 0) rc = choose_control_points(&p);
  if (rc == 0) rc = compute_barycentric_coordinates(&p);
  if (rc == 0) {
    fill_M(&p, b.M);
    // The 12 x 12 product has the same right singular vectors as M, so the size of this svd does
    // not depend on n.
    mulTransposed(b.M, b.MtM, 2 * n, 12);
    svd(b.MtM, b.W, b.U, b.V, 12, 12);
    compute_L_6x10(b.U, b.L);
    compute_rho(&p, b.rho);
  }
  for (int k = 0; k < 3 && rc == 0; ++k) rc = candidate(&p, b, k);
  if (rc != 0) {
    giveBack(mb, &b.cws);
    return innerFailed(rc, "solvePNP", __LINE__);
  }
  // A candidate whose error is not a number is never chosen.
  int best = -1;
  for (int k = 0; k < 3; ++k)
    if (std::isfinite(b.errors[k]) && (best < 0 || b.errors[k] < b.errors[best])) best = k;
  if (best < 0) {
    giveBack(mb, &b.cws);
    faError(-1, "solvePNP", "Assertion: isfinite(error) failed", kFile, __LINE__);
    return -1;
  }
  // Rs lies in the arena, so the result is copied out before the blocks go back.
  std::memcpy(R, b.Rs + 9 * best, 9 * sizeof(float));
  giveBack(mb, &b.cws);
  return 0;
}

void getImagePoint(const FA_SHAPE* shape, float* out) {
  for (int k = 0; k < 14; ++k) out[k] = static_cast<float>(shape->points[k]);
}

void setInternalPara(const float* points, float* intrinsics) {
  // The focal length is six times the city-block distance between landmarks 0 and 5: (10, 20) and
  // (30, 80) give 6 * (20 + 60) = 480. Landmark 4 serves as the image centre.
  float f = 6.f * (std::fabs(points[0] - points[10]) + std::fabs(points[1] - points[11]));
  intrinsics[0] = intrinsics[1] = f;
  intrinsics[2] = points[8];
  intrinsics[3] = points[9];
}

int sloveAngle(const float* R, FA_POSE* pose) {
  // Rounding can push the entry slightly past 1, where asin has no value. R[6] = 0.6 gives 36.87
  // degrees, stored as a yaw of -36.
  float s = R[6] < -1.f ? -1.f : (R[6] > 1.f ? 1.f : R[6]);
  float pitch = static_cast<float>(std::atan2(static_cast<double>(R[7]), R[8])) * 57.2958f;
  float yaw = std::asin(s) * -57.2958f;
  // Both arguments are negated, so roll is 0 when R[3] is 0 and R[0] is negative, not for an
  // identity matrix.
  float roll = static_cast<float>(std::atan2(static_cast<double>(-R[3]), -R[0])) * 57.2958f;
  // Tested before the first write, so pose is never half filled, and before the casts, as
  // converting a non-finite float to int is undefined.
  if (!std::isfinite(pitch) || !std::isfinite(yaw) || !std::isfinite(roll)) return -1;
  pose->pitch = static_cast<int>(pitch);
  pose->yaw = static_cast<int>(yaw);
  pose->roll = static_cast<int>(roll);
  return 0;
}

int solvePose(AlignDetector* h, FA_SHAPE* shape, FA_POSE* pose) {
  if (h == nullptr) {
    faError(-4, "solvePose", "NULL handle", kFile, __LINE__);
    return -4;
  }
  if (shape == nullptr || pose == nullptr) {
    faError(-3, "solvePose", "NULL inputs", kFile, __LINE__);
    return -3;
  }
  Memblock* mb = &h->arena;
  float *intrinsics = nullptr, *R = nullptr, *points = nullptr;
  int rc = takeFloats(mb, &intrinsics, 4);
  if (rc == 0) rc = takeFloats(mb, &R, 9);
  if (rc == 0) rc = takeFloats(mb, &points, 14);
  if (rc != 0) {
    innerFailed(rc, "solvePose", __LINE__);
  } else {
    getImagePoint(shape, points);
    setInternalPara(points, intrinsics);
    // Coinciding landmarks 0 and 5 give a focal length of 0 and end here; the negated form also
    // refuses a value that is not a number.
    if (!(intrinsics[0] > 0.f)) {
      faError(-1, "solvePose", "Assertion: fu > 0 failed", kFile, __LINE__);
      rc = -1;
    } else {
      rc = solvePNP(h, kFaceModel, points, intrinsics, 7, R);
      if (rc != 0) innerFailed(rc, "solvePose", __LINE__);
    }
  }
  // Reads R from the arena, so it has to run before the release below, which success and failure
  // share.
  if (rc == 0 && sloveAngle(R, pose) != 0) {
    faError(-1, "solvePose", "Assertion: isfinite(angle) failed", kFile, __LINE__);
    rc = -1;
  }
  giveBack(mb, &intrinsics);
  return rc;
}

}  // namespace faln
