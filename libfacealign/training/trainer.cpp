// One build's training. Every crop, feature vector, stage product and start
// shape comes from the library's own units, so that the models learn from
// exactly what they will see; only the fits run in floating point.
#include "libfacealign/training/trainer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <numeric>
#include <thread>

#include "libfacealign/src/error.h"
#include "libfacealign/src/facealign.h"
#include "libfacealign/src/models.h"

namespace FA_NS {
namespace {

using fa_training::Sample;
using fa_training::TrainData;
using fa_training::TrainOptions;
using fa_training::TrainReport;
using fa_training::jitteredBox;
using fa_training::uniform;

// Striped work sharing: worker t takes t, t + threads, and so on, so with n = 10 and four threads
// worker 1 runs 1, 5 and 9. Calls run at once in no fixed order, so fn must write to places of its
// own, by i or by the worker number t. With n = 0 one worker starts and calls nothing.
void parallelFor(int n, int threads, const std::function<void(int, int)>& fn) {
  threads = std::max(1, std::min(threads, n));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = t; i < n; i += threads) fn(i, t);
    });
  }
  // The workers hold fn and n by reference, so they must finish before this frame goes away.
  for (auto& th : pool) th.join();
}

// A crop as the library makes it, with the true shape in its coordinates.
struct Crop {
  std::vector<uint8_t> pixels;
  std::vector<double> truth;    // kShapeValues, crop pixels
  std::vector<int32_t> shape;   // current shape, Q3
};

// Borrows the sample's pixels, so s must outlive the result. Rows are packed: the step equals the
// width.
FA_IMAGE imageOf(const Sample& s) {
  return FA_IMAGE{const_cast<uint8_t*>(s.grey.data()), s.width, s.height, s.width};
}

// Image points into the crop of map (crop → image), mirrored when flip.
std::vector<double> toCrop(const Sample& s, const AffineMat& m, int flip) {
  // The map is in Q10, 1024 being 1.0. It runs from crop to image, so the points go through its
  // inverse: first the translation off, then the inverted 2 x 2 part.
  const double a = m.m[0] / 1024.0, b = m.m[1] / 1024.0, tx = m.m[2] / 1024.0;
  const double c = m.m[3] / 1024.0, d = m.m[4] / 1024.0, ty = m.m[5] / 1024.0;
  const double det = a * d - b * c;
  std::vector<double> out(kShapeValues);
  for (int i = 0; i < kPoints; ++i) {
    const double x = s.points[2 * i] - tx, y = s.points[2 * i + 1] - ty;
    // A map that cannot be inverted yields zeros instead of infinities that would spread into the
    // mean and the fits.
    out[2 * i] = det != 0 ? (d * x - b * y) / det : 0;
    out[2 * i + 1] = det != 0 ? (-c * x + a * y) / det : 0;
  }
  // Mirroring the coordinates alone would leave the left eye's index on the right eye. Swapping
  // the pairs as well keeps each index on the side of the crop where the models expect it.
  if (flip != 0) {
    for (int i = 0; i < kPoints; ++i) out[2 * i] = (kCropSize - 1) - out[2 * i];
    for (const auto& p : kMirrorPairs) {
      std::swap(out[2 * p[0]], out[2 * p[1]]);
      std::swap(out[2 * p[0] + 1], out[2 * p[1] + 1]);
    }
  }
  return out;
}

// The current shape is left empty: the caller has to assign it before featuresAt or shapeError
// reads it. A sample without a face gets an all-zero truth, which must not enter a shape fit.
Crop makeCrop(const Sample& s, const AffineMat& map, int flip) {
  Crop c;
  c.pixels.resize(kCropSize * kCropSize);
  Image_t crop{c.pixels.data(), kCropSize, kCropSize, kCropSize};
  const FA_IMAGE image = imageOf(s);
  cropAffinedImage(&image, &crop, &map, flip);
  c.truth = s.face ? toCrop(s, map, flip) : std::vector<double>(kShapeValues, 0);
  return c;
}

// Half-profile faces with positive yaw are mirrored, so one half-profile model serves both
// directions. Frontal crops are not flipped.
int flipOf(const Sample& s, int pose) { return pose == kHalfProfile && s.yaw > 0 ? 1 : 0; }

// Per thread: an arena for the feature image.
struct Workspace {
  Memblock mb;
  Workspace() {
    Memblock_init(&mb);
    Memblock_create(&mb, kArenaRequest);
  }
  ~Workspace() { Memblock_release(&mb); }
};

// The feature image lives in the worker's arena just for this call. Putting top back at the end
// lets the next crop reuse the same memory; without it the arena would fill up after some crops.
void featuresAt(Workspace* w, Crop* c, const std::vector<int32_t>& shape, int16_t* out) {
  unsigned char* top = w->mb.top;
  Image_t image{c->pixels.data(), kCropSize, kCropSize, kCropSize};
  FeatureImage* f = nullptr;
  FeatureImage_create(&w->mb, &f, &image);
  const Mat_t s{1, kShapeValues, kShapeQ, const_cast<int32_t*>(shape.data())};
  FeatureVec_calc(f, &s, out);
  // The constant column: 1024 is 1.0 in the Q10 of the feature vector, which gives a fitted row
  // its offset.
  out[kBiasColumn] = 1024;
  w->mb.top = top;
}

// Distance between the midpoints of the two eyes, from points 0 and 1 against 2 and 3. With
// corners at x = 30, 50 and 80, 100 on one level, the midpoints are 40 and 90 and the result is
// 50.
double eyeDistance(const std::vector<double>& t) {
  const double dx = (t[4] + t[6] - t[0] - t[2]) / 2, dy = (t[5] + t[7] - t[1] - t[3]) / 2;
  return std::sqrt(dx * dx + dy * dy);
}

// Mean distance of the points from the truth, as a fraction of the eye distance, so that faces of
// different sizes compare. A mean of 2 pixels at an eye distance of 50 gives 0.04. The floor of
// one pixel keeps a collapsed truth from dividing by zero.
double shapeError(const Crop& c) {
  double sum = 0;
  for (int i = 0; i < kPoints; ++i) {
    const double dx = c.shape[2 * i] / 8.0 - c.truth[2 * i], dy = c.shape[2 * i + 1] / 8.0 - c.truth[2 * i + 1];
    sum += std::sqrt(dx * dx + dy * dy);
  }
  return sum / kPoints / std::max(eyeDistance(c.truth), 1.0);
}

double meanError(const std::vector<Crop>& crops) {
  double sum = 0;
  for (const Crop& c : crops) sum += shapeError(c);
  return crops.empty() ? 0 : sum / crops.size();
}

// Symmetric eigen-decomposition (cyclic Jacobi); eigenvectors as columns.
void jacobi(std::vector<double> a, int n, std::vector<double>* values, std::vector<double>* vectors) {
  // The matrix a was taken by value and is rotated towards diagonal form, while v starts as the
  // identity and gathers the same rotations.
  std::vector<double>& v = *vectors;
  v.assign(static_cast<size_t>(n) * n, 0);
  for (int i = 0; i < n; ++i) v[i * n + i] = 1;
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0;
    for (int p = 0; p < n; ++p)
      for (int q = p + 1; q < n; ++q) off += a[p * n + q] * a[p * n + q];
    // Stops once the squares above the diagonal have all but vanished; the limit is absolute, not
    // relative to the size of the matrix. The sweep count bounds the run if that is not reached.
    if (off < 1e-18) break;
    for (int p = 0; p < n; ++p) {
      for (int q = p + 1; q < n; ++q) {
        if (std::fabs(a[p * n + q]) < 1e-300) continue;
        const double theta = (a[q * n + q] - a[p * n + p]) / (2 * a[p * n + q]);
        // The smaller of the two tangents that zero a[p][q], which keeps the rotation within 45
        // degrees and the iteration stable. Equal diagonal entries give theta = 0 and t = 1,
        // exactly 45 degrees.
        const double t = (theta >= 0 ? 1 : -1) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1), s = t * c;
        // Columns first, then rows: together they make the two-sided rotation that keeps a
        // symmetric and its eigenvalues unchanged. The row pass must read what the column pass
        // wrote.
        for (int k = 0; k < n; ++k) {
          const double akp = a[k * n + p], akq = a[k * n + q];
          a[k * n + p] = c * akp - s * akq;
          a[k * n + q] = s * akp + c * akq;
        }
        for (int k = 0; k < n; ++k) {
          const double apk = a[p * n + k], aqk = a[q * n + k];
          a[p * n + k] = c * apk - s * aqk;
          a[q * n + k] = s * apk + c * aqk;
        }
        // Only columns of v are turned, so column i stays the eigenvector of the value that ends
        // up at a[i][i].
        for (int k = 0; k < n; ++k) {
          const double vkp = v[k * n + p], vkq = v[k * n + q];
          v[k * n + p] = c * vkp - s * vkq;
          v[k * n + q] = s * vkp + c * vkq;
        }
      }
    }
  }
  // The values come out in diagonal order, unsorted; the caller has to rank them.
  values->resize(n);
  for (int i = 0; i < n; ++i) (*values)[i] = a[i * n + i];
}

// Mean and principal components of the true crop shapes.
void fitShapeModel(const std::vector<Crop>& crops, Mat16Data* mean, Mat16Data* mirror, Mat16Data* basis) {
  // The covariance built below is a plain sum, not divided by the number of crops. That scales the
  // eigenvalues alike and changes neither their order nor the vectors, which are all that is used.
  const int n = kShapeValues;
  std::vector<double> mu(n, 0);
  for (const Crop& c : crops)
    for (int i = 0; i < n; ++i) mu[i] += c.truth[i] / crops.size();
  std::vector<double> cov(static_cast<size_t>(n) * n, 0);
  for (const Crop& c : crops)
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) cov[i * n + j] += (c.truth[i] - mu[i]) * (c.truth[j] - mu[j]);
  std::vector<double> values, vectors;
  jacobi(cov, n, &values, &vectors);
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  // Largest variance first. The stable sort keeps equal values in column order, so that ties do
  // not make the model vary.
  std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return values[x] > values[y]; });
  *mean = Mat16Data{1, n, kShapeQ, {}};
  for (int i = 0; i < n; ++i) mean->data.push_back(static_cast<int16_t>(std::lround(mu[i] * 8)));
  std::vector<int32_t> m(mean->data.begin(), mean->data.end());
  // Mirrors the mean after rounding, not before, so that the two stored shapes match to the last
  // Q3 unit.
  mirrorShapeValues(m.data(), kCropSize, kShapeQ);
  *mirror = Mat16Data{1, n, kShapeQ, std::vector<int16_t>(m.begin(), m.end())};
  *basis = Mat16Data{n, kEigenvectors, kBasisQ, std::vector<int16_t>(static_cast<size_t>(n) * kEigenvectors)};
  for (int e = 0; e < kEigenvectors; ++e) {
    const int col = order[e];
    int big = 0;
    for (int i = 0; i < n; ++i)
      if (std::fabs(vectors[i * n + col]) > std::fabs(vectors[big * n + col])) big = i;
    // An eigenvector's sign is arbitrary. Making its largest component positive settles it, so the
    // stored basis does not depend on how the rotations happened to fall.
    const double sign = vectors[big * n + col] < 0 ? -1 : 1;
    // One row per shape value, one column per component. The vectors have unit length, so no entry
    // exceeds 4096 in magnitude and the cast to 16 bits cannot overflow.
    for (int i = 0; i < n; ++i) basis->data[i * kEigenvectors + e] = static_cast<int16_t>(std::lround(sign * vectors[i * n + col] * 4096));
  }
}

// Cholesky solve of (A + λI) x = b, A symmetric positive semi-definite.
std::vector<double> ridgeSolve(std::vector<double> a, std::vector<double> b, int n, double lambda) {
  // Works on its own copies of a and b. The lower triangle of a becomes the factor L, and the
  // upper one is not read, so a need only be filled below the diagonal.
  for (int i = 0; i < n; ++i) a[i * n + i] += lambda;
  for (int j = 0; j < n; ++j) {
    double d = a[j * n + j];
    for (int k = 0; k < j; ++k) d -= a[j * n + k] * a[j * n + k];
    // Rounding can push the pivot of a nearly singular matrix to zero or below; the floor keeps
    // the root real and the divisions finite.
    d = std::sqrt(std::max(d, 1e-12));
    a[j * n + j] = d;
    for (int i = j + 1; i < n; ++i) {
      double s = a[i * n + j];
      for (int k = 0; k < j; ++k) s -= a[i * n + k] * a[j * n + k];
      a[i * n + j] = s / d;
    }
  }
  // Forward substitution through L, then back substitution through its transpose, both overwriting
  // b. The second loop reads L down its columns, as a[k * n + i].
  for (int i = 0; i < n; ++i) {
    double s = b[i];
    for (int k = 0; k < i; ++k) s -= a[i * n + k] * b[k];
    b[i] = s / a[i * n + i];
  }
  for (int i = n - 1; i >= 0; --i) {
    double s = b[i];
    for (int k = i + 1; k < n; ++k) s -= a[k * n + i] * b[k];
    b[i] = s / a[i * n + i];
  }
  return b;
}

// The normal equations of the features: exact in 64-bit integers.
std::vector<int64_t> gram(const std::vector<int16_t>& x, int rows, int threads) {
  // Each row index i goes to one worker, which writes that row alone, so no lock is needed. Rows
  // get shorter as i grows, and the striping of parallelFor spreads the long ones over the
  // workers.
  const int d = kFeatureColumns;
  std::vector<int64_t> g(static_cast<size_t>(d) * d, 0);
  parallelFor(d, threads, [&](int i, int) {
    int64_t* gi = &g[static_cast<size_t>(i) * d];
    for (int r = 0; r < rows; ++r) {
      const int16_t* xr = &x[static_cast<size_t>(r) * d];
      const int32_t xi = xr[i];
      if (xi == 0) continue;
      // Fills the upper triangle only; the loop after the workers copies it below the diagonal. A
      // product of two 16-bit values is at most 2^30, so it fits 32 bits before it joins the
      // 64-bit sum.
      for (int j = i; j < d; ++j) gi[j] += xi * xr[j];
    }
  });
  for (int i = 0; i < d; ++i)
    for (int j = 0; j < i; ++j) g[static_cast<size_t>(i) * d + j] = g[static_cast<size_t>(j) * d + i];
  return g;
}

// One sparse row fitted to y by ridge least squares on the columns that
// correlate best with it, the bias always among them; scale turns the fit's
// units into the stored values'. Gaps above 255 are bridged by zero entries,
// the rest of the row padded.
void fitRow(const std::vector<int64_t>& g, const std::vector<int16_t>& x, const std::vector<double>& y, int rows,
            int entries, double ridge, double scale, int16_t* values, uint8_t* deltas) {
  const int d = kFeatureColumns;
  std::vector<double> xty(d, 0);
  for (int r = 0; r < rows; ++r) {
    const int16_t* xr = &x[static_cast<size_t>(r) * d];
    for (int j = 0; j < d; ++j) xty[j] += xr[j] * y[r];
  }
  std::vector<int> order(d);
  std::iota(order.begin(), order.end(), 0);
  std::vector<double> rank(d);
  for (int j = 0; j < d; ++j) {
    const double gjj = static_cast<double>(g[static_cast<size_t>(j) * d + j]);
    // The length of y is the same for all columns, so leaving it out does not change the ranking.
    // A column that is zero in every row has no length to divide by and goes last.
    rank[j] = gjj > 0 ? std::fabs(xty[j]) / std::sqrt(gjj) : -1;
  }
  rank[kBiasColumn] = 1e300;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return rank[a] > rank[b]; });
  // A bridge covers 255 columns, so reaching column c takes at most c / 255 of them. That many
  // entries are set aside before columns are chosen, and entries must be larger than this reserve
  // for the row to fit.
  const int bridges = kBiasColumn / 255 + 1;
  // More columns than a few per sample only fit noise (and cost a cubic
  // solve), so small training sets use fewer.
  int k = std::max(1, std::min(entries - bridges, 4 * rows));
  while (k > 1 && rank[order[k - 1]] <= 0) --k;
  std::vector<int> cols(order.begin(), order.begin() + k);
  // The stored deltas are unsigned steps forward from the previous column, so the chosen columns
  // must be in ascending order.
  std::sort(cols.begin(), cols.end());
  std::vector<double> a(static_cast<size_t>(k) * k), b(k);
  double diag = 0;
  for (int i = 0; i < k; ++i) {
    for (int j = 0; j < k; ++j) a[i * k + j] = static_cast<double>(g[static_cast<size_t>(cols[i]) * d + cols[j]]);
    b[i] = xty[cols[i]];
    diag += a[i * k + i] / k;
  }
  // Scaling the ridge by the mean diagonal makes its strength independent of the number of rows
  // and the size of the features. The tiny constant keeps the matrix positive definite even with a
  // ridge of zero.
  const std::vector<double> w = ridgeSolve(a, b, k, ridge * diag + 1e-9);
  std::memset(values, 0, sizeof(int16_t) * entries);
  std::memset(deltas, 0, entries);
  int at = 0, column = 0;
  for (int i = 0; i < k; ++i) {
    // A gap of 600 is written as 255, 255 and 90, the first two with value 0 from the memset.
    // Zeroed entries at the end of the row stay on the last column and add nothing.
    while (cols[i] - column > 255) {
      deltas[at++] = 255;
      column += 255;
    }
    deltas[at] = static_cast<uint8_t>(cols[i] - column);
    column = cols[i];
    // Clamped, because a weight too large for 16 bits would otherwise change sign in the cast.
    const double v = std::lround(w[i] * scale);
    values[at++] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, v)));
  }
}

struct StageStats {
  // Runs on across both poses and all their cascades, so it ends as the maximum of the whole
  // build.
  int64_t largest = 0;
};

// The features of every crop at its current shape, one row each.
std::vector<int16_t> featureRows(std::vector<Crop>* crops, int threads) {
  std::vector<int16_t> x(crops->size() * kFeatureColumns);
  // One arena for each worker number that parallelFor can hand out. This needs threads to be at
  // least 1, since a worker 0 runs in any case.
  std::vector<Workspace> spaces(threads);
  parallelFor(static_cast<int>(crops->size()), threads, [&](int i, int t) {
    featuresAt(&spaces[t], &(*crops)[i], (*crops)[i].shape, &x[static_cast<size_t>(i) * kFeatureColumns]);
  });
  return x;
}

// One stage through the library's products, with the 32-bit sums watched.
void applyStage(const SparseMat16_t& stage, const Mat16_t& basis, const int16_t* features, std::vector<int32_t>* shape,
                StageStats* stats) {
  std::vector<int16_t> f(features, features + kFeatureColumns);
  const Mat16_t fv{1, kFeatureColumns, 10, f.data()};
  int32_t params[kEigenvectors];
  Mat_t p{1, kEigenvectors, 10, params};
  SparseMat16_multiplyVector16(&stage, &fv, &p);
  // Repeats the stage's sums in 64 bits purely to record their size; the shape is moved by the
  // library's product above. Summing the deltas recovers the columns that fitRow encoded.
  for (int r = 0; r < stage.rows; ++r) {
    int64_t sum = 0;
    int column = 0;
    for (int k = 0; k < stage.cols; ++k) {
      column += stage.deltas[r * stage.cols + k];
      sum += int64_t{stage.values[r * stage.cols + k]} * f[column];
    }
    stats->largest = std::max(stats->largest, sum < 0 ? -sum : sum);
  }
  // The parameters go through the basis to a Q3 step for each coordinate, which is added to the
  // caller's shape in place.
  int32_t step[kShapeValues];
  Mat_t st{1, kShapeValues, kShapeQ, step};
  Mat16_multiplyVector(&basis, &p, &st);
  Mat_t s{1, kShapeValues, kShapeQ, shape->data()};
  Vector_add(&s, &st);
}

// Fits the stages of one cascade in turn; stages past `fitted` stay zero.
std::vector<SparseData> fitCascade(std::vector<Crop>* crops, const Mat16Data& basisData, int stages, int fitted,
                                   const int* entries, const TrainOptions& o, StageStats* stats,
                                   std::string* log) {
  const Mat16_t basis{basisData.rows, basisData.cols, basisData.Q, const_cast<int16_t*>(basisData.data.data())};
  std::vector<SparseData> out;
  const int n = static_cast<int>(crops->size());
  for (int s = 0; s < stages; ++s) {
    SparseData stage;
    stage.rows = kEigenvectors;
    stage.cols = entries[s];
    stage.Q = kStageQ;
    stage.values.assign(static_cast<size_t>(kEigenvectors) * entries[s], 0);
    stage.deltas.assign(static_cast<size_t>(kEigenvectors) * entries[s], 0);
    if (s < fitted) {
      // Features are taken again at the shapes the earlier stages left, so each fitted stage
      // learns the error that remains. The same rows serve the fit and the applying below, so the
      // shapes must not move in between.
      const std::vector<int16_t> x = featureRows(crops, o.threads);
      const std::vector<int64_t> g = gram(x, n, o.threads);
      std::vector<std::vector<double>> y(kEigenvectors, std::vector<double>(n));
      for (int i = 0; i < n; ++i) {
        const Crop& c = (*crops)[i];
        for (int e = 0; e < kEigenvectors; ++e) {
          double p = 0;
          // Projects the remaining error, in pixels, on component e. An error of 2 pixels in one
          // coordinate whose basis entry is 2048, or 0.5, gives p = 1 and a target of 1024.
          for (int v = 0; v < kShapeValues; ++v) p += basis.data[v * kEigenvectors + e] / 4096.0 * (c.truth[v] - c.shape[v] / 8.0);
          y[e][i] = p * 1024;
        }
      }
      parallelFor(kEigenvectors, o.threads, [&](int e, int) {
        // Targets and features are both in units of 1/1024, so a fitted weight is a plain ratio,
        // stored times 64: 0.5 becomes 32.
        fitRow(g, x, y[e], n, entries[s], o.ridge, 64.0, &stage.values[static_cast<size_t>(e) * entries[s]],
               &stage.deltas[static_cast<size_t>(e) * entries[s]]);
      });
      const SparseMat16_t sm{stage.rows, stage.cols, stage.Q, stage.values.data(), stage.deltas.data()};
      // Applied in a plain loop because stats is shared by all crops. This also moves the shapes
      // to where the next stage, or the caller, picks them up.
      for (int i = 0; i < n; ++i) applyStage(sm, basis, &x[static_cast<size_t>(i) * kFeatureColumns], &(*crops)[i].shape, stats);
      char line[128];
      std::snprintf(line, sizeof line, "  stage %d: error %.4f\n", s, meanError(*crops));
      *log += line;
    }
    out.push_back(std::move(stage));
  }
  return out;
}

// The applying half of fitCascade, for crops that took no part in the fit. Their shapes must be
// set to the starting shape first; a stage left at zero moves nothing.
void runCascade(std::vector<Crop>* crops, const Mat16Data& basisData, const std::vector<SparseData>& stages, int threads,
                StageStats* stats) {
  const Mat16_t basis{basisData.rows, basisData.cols, basisData.Q, const_cast<int16_t*>(basisData.data.data())};
  for (const SparseData& st : stages) {
    const std::vector<int16_t> x = featureRows(crops, threads);
    const SparseMat16_t sm{st.rows, st.cols, st.Q, const_cast<int16_t*>(st.values.data()),
                           const_cast<uint8_t*>(st.deltas.data())};
    for (size_t i = 0; i < crops->size(); ++i) applyStage(sm, basis, &x[i * kFeatureColumns], &(*crops)[i].shape, stats);
  }
}

}  // namespace

std::vector<uint8_t> trainModels(const TrainData& data, const TrainOptions& o, TrainReport* report) {
  ModelFile file = placeholderModels();
  StageStats stats;
  std::string& log = report->text;
  char line[256];
  for (int pose = 0; pose < 2; ++pose) {
    const std::vector<Sample>& samples = pose == kFrontal ? data.frontal : data.halfProfile;
    const char* name = pose == kFrontal ? "frontal" : "half-profile";
    // Each pose has its own random sequence, drawn from in the loops below and not in the workers,
    // so the thread count does not alter the samples. Adding or reordering a draw changes
    // everything after it.
    uint64_t rng = o.seed * 7919 + pose;
    // Box crops, jittered as a detector's boxes are.
    std::vector<Crop> crops;
    for (const Sample& s : samples) {
      FA_FACEINFO face = jitteredBox(s, &rng, false);
      AffineMat map;
      boxCropMap(&face, &map);
      crops.push_back(makeCrop(s, map, flipOf(s, pose)));
    }
    // Must come before both cascades of this pose: they start from its mean and project on its
    // basis.
    fitShapeModel(crops, &file.mean[pose], &file.mirror[pose], &file.basis[pose]);
    if (pose == kFrontal) {
      const auto& m = file.mean[pose].data;
      // Four Q3 values are averaged and turned into pixels in one division, 4 * 8 = 32.
      std::snprintf(line, sizeof line, "frontal mean: eye centre (%.1f, %.1f), mouth corners (%.1f, %.1f) (%.1f, %.1f)\n",
                    (m[0] + m[2] + m[4] + m[6]) / 32.0, (m[1] + m[3] + m[5] + m[7]) / 32.0, m[10] / 8.0,
                    m[11] / 8.0, m[12] / 8.0, m[13] / 8.0);
      log += line;
    }
    for (Crop& c : crops) c.shape.assign(file.mean[pose].data.begin(), file.mean[pose].data.end());
    const double start = meanError(crops);
    std::snprintf(line, sizeof line, "%s detect cascade (%zu faces): mean start error %.4f\n", name, crops.size(), start);
    log += line;
    // Leaves the crops at their final detected shapes, which the score's training further down
    // takes as its positives.
    file.detect[pose] = fitCascade(&crops, file.basis[pose], kDetectStages, o.detectStages,
                                   kEntryCounts.detect[pose], o, &stats, &log);
    if (pose == kFrontal) {
      report->meanStartError = start;
      report->detectError = meanError(crops);
    }

    // Track: start shapes from the true shape moved by a small similarity.
    BoundModels bound;
    // Bound after this pose's mean and basis are in place, since initTrackShape below is given
    // bound.shape[pose].
    bindModels(&file, &bound);
    Memblock mb;
    Memblock_init(&mb);
    Memblock_create(&mb, 1 << 16);
    std::vector<Crop> track;
    for (const Sample& s : samples) {
      const std::vector<double> t(s.points.begin(), s.points.end());
      const double de = eyeDistance(t);
      // Stands in for the motion between two frames: up to 5 degrees of turn, 5 percent of scale
      // and a shift of 5 percent of the eye distance. At 60 pixels between the eyes the shift
      // reaches 3 pixels along each axis, and the noise added per point 1.2.
      const double angle = uniform(&rng, -5, 5) * 3.14159265358979323846 / 180, scale = 1 + uniform(&rng, -0.05, 0.05);
      const double sx = uniform(&rng, -0.05, 0.05) * de, sy = uniform(&rng, -0.05, 0.05) * de;
      // The turn and the scale are about the centre of the four eye corners, not of the whole
      // shape.
      const double cx = (t[0] + t[2] + t[4] + t[6]) / 4, cy = (t[1] + t[3] + t[5] + t[7]) / 4;
      FaShape prev{};
      for (int i = 0; i < kPoints; ++i) {
        const double x = t[2 * i] - cx, y = t[2 * i + 1] - cy;
        const double nx = uniform(&rng, -0.02, 0.02) * de, ny = uniform(&rng, -0.02, 0.02) * de;
        prev.points[2 * i] = static_cast<int32_t>(std::lround(cx + sx + scale * (std::cos(angle) * x - std::sin(angle) * y) + nx));
        prev.points[2 * i + 1] =
            static_cast<int32_t>(std::lround(cy + sy + scale * (std::sin(angle) * x + std::cos(angle) * y) + ny));
      }
      const int flip = flipOf(s, pose);
      AffineMat map;
      // A face whose crop map fails is left out, so track may hold fewer crops than samples. Its
      // random numbers are already drawn, so the faces after it are unaffected.
      if (trackCropMap(&prev, pose == kFrontal ? 1 : 0, flip, &map) != kOk) continue;
      Crop c = makeCrop(s, map, flip);
      FaShape start{};
      Mat_t working{};
      RegressContext ctx{&mb, &bound.shape[pose], nullptr, nullptr, nullptr, &working, 0};
      initTrackShape(&ctx, &prev, &map, flip, getAsmEigNumForTrackInit(), &start);
      c.shape.assign(start.points, start.points + kShapeValues);
      track.push_back(std::move(c));
    }
    Memblock_release(&mb);
    std::snprintf(line, sizeof line, "%s track cascade: start error %.4f\n", name, meanError(track));
    log += line;
    file.track[pose] = fitCascade(&track, file.basis[pose], kTrackStages, o.trackStages, kEntryCounts.track[pose], o,
                                  &stats, &log);

    // Score: aligned faces against off-face boxes and face-free crops.
    std::vector<Crop> negatives;
    for (const Sample& s : samples) {
      FA_FACEINFO face = jitteredBox(s, &rng, true);
      AffineMat map;
      boxCropMap(&face, &map);
      negatives.push_back(makeCrop(s, map, flipOf(s, pose)));
    }
    for (const Sample& s : data.faceFree) {
      FA_FACEINFO face = jitteredBox(s, &rng, false);
      AffineMat map;
      boxCropMap(&face, &map);
      // A background has no yaw to decide the flip, so the low bit of the generator's state does,
      // read without advancing it.
      negatives.push_back(makeCrop(s, map, pose == kHalfProfile ? static_cast<int>(rng & 1) : 0));
    }
    for (Crop& c : negatives) c.shape.assign(file.mean[pose].data.begin(), file.mean[pose].data.end());
    // Negatives go through the finished detect cascade first, so the score learns from shapes
    // settled on non-faces and not from the untouched mean.
    runCascade(&negatives, file.basis[pose], file.detect[pose], o.threads, &stats);
    // Positives first: the targets and the counts below tell the two kinds apart by i <
    // crops.size() alone.
    std::vector<Crop> all = crops;
    all.insert(all.end(), negatives.begin(), negatives.end());
    const std::vector<int16_t> x = featureRows(&all, o.threads);
    const std::vector<int64_t> g = gram(x, static_cast<int>(all.size()), o.threads);
    std::vector<double> y(all.size());
    // The score is a least-squares fit to +256 and -256 through the same fitRow as the stages,
    // with a single output row.
    for (size_t i = 0; i < all.size(); ++i) y[i] = i < crops.size() ? 256 : -256;
    SparseData svm;
    svm.rows = 1;
    svm.cols = kEntryCounts.svm[pose];
    svm.Q = kSvmQ;
    svm.values.assign(svm.cols, 0);
    svm.deltas.assign(svm.cols, 0);
    fitRow(g, x, y, static_cast<int>(all.size()), svm.cols, o.ridge, 8192.0, svm.values.data(), svm.deltas.data());
    // Scores as the library computes them.
    const SparseMat16_t sm{1, svm.cols, svm.Q, svm.values.data(), svm.deltas.data()};
    // Counts how many land on the right side of 30, judged on the library's fixed-point result, so
    // the rounding of the stored weights is included.
    int posOk = 0, negOk = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      Mat16_t fv{1, kFeatureColumns, 10, const_cast<int16_t*>(&x[i * kFeatureColumns])};
      int32_t v = 0;
      Mat_t out{1, 1, 7, &v};
      SparseMat16_multiplyVector16(&sm, &fv, &out);
      if (i < crops.size()) posOk += v >= 30;
      else negOk += v < 30;
    }
    std::snprintf(line, sizeof line, "%s score: %.3f of faces at 30 or more, %.3f of negatives below\n", name,
                  static_cast<double>(posOk) / crops.size(), static_cast<double>(negOk) / negatives.size());
    log += line;
    file.svm[pose] = std::move(svm);
  }
  report->largestSum = stats.largest;
  // Covers the sums of the cascade stages that went through applyStage; the score's products are
  // not measured.
  report->wrapped = stats.largest > INT32_MAX;
  std::snprintf(line, sizeof line, "largest stage sum magnitude: %lld (%s)\n", static_cast<long long>(stats.largest),
                report->wrapped ? "WRAPS" : "no wrap");
  log += line;
  return writeModelFile(file);
}

}  // namespace FA_NS
