// Keypoint extraction: a difference-of-Gaussian scale space of two octaves,
// extrema refined to sub-sample positions, a contrast and an edge test,
// orientations from a gradient histogram, and 4 x 4 x 8 gradient descriptors
// folded to 64 bytes.
#include <cstring>

#include "fingerprint/service/feature_algorithm.h"
#include "fingerprint/service/feature_layout.h"
#include "fingerprint/service/feature_numeric.h"

namespace fp_feature {

namespace {

// An upper bound on kernel length: blur caps the half-width at (32 - 1) / 2 = 15, so the longest
// kernel has 31 taps and fits the array.
constexpr int kMaxTaps = 32;
constexpr double kPi = 3.14159265;

// Outside indices take the nearest edge sample, so blur repeats the border instead of darkening
// it. The result is a valid index only for size of at least 1.
int clamp_index(int i, int size) {
  if (i < 0) return 0;
  if (i >= size) return size - 1;
  return i;
}

// Rounds halves away from zero.
int near_int(double v) { return v > 0.0 ? static_cast<int>(v + 0.5) : static_cast<int>(v - 0.5); }

double magnitude(double v) { return v < 0.0 ? -v : v; }

// First and second central differences, where x is the column, y the row and s the level.
struct Derivatives {
  double dx, dy, ds, dxx, dyy, dss, dxy, dxs, dys;
};

// A template because Matrix is private to FeatureAlgorithm and cannot be named here. It reads
// level, row and column one step either way, so l must be 1 or 2 in a stack of four differences
// and the sample must lie off the outer frame.
template <typename M>
Derivatives derivatives(const M* d, int l, int r, int c) {
  const M& here = d[l];
  const M& up = d[l + 1];
  const M& down = d[l - 1];
  const double v = here.at(r, c);
  Derivatives g;
  g.dx = (here.at(r, c + 1) - here.at(r, c - 1)) / 2;
  g.dy = (here.at(r + 1, c) - here.at(r - 1, c)) / 2;
  g.ds = (up.at(r, c) - down.at(r, c)) / 2;
  g.dxx = here.at(r, c + 1) + here.at(r, c - 1) - 2 * v;
  g.dyy = here.at(r + 1, c) + here.at(r - 1, c) - 2 * v;
  g.dss = up.at(r, c) + down.at(r, c) - 2 * v;
  g.dxy = (here.at(r + 1, c + 1) - here.at(r + 1, c - 1) - here.at(r - 1, c + 1) + here.at(r - 1, c - 1)) / 4;
  g.dxs = (up.at(r, c + 1) - up.at(r, c - 1) - down.at(r, c + 1) + down.at(r, c - 1)) / 4;
  g.dys = (up.at(r + 1, c) - up.at(r - 1, c) - down.at(r + 1, c) + down.at(r - 1, c)) / 4;
  return g;
}

}  // namespace

// Returns a zeroed view into the work area; offset counts doubles, and the Matrix owns nothing.
// Regions are reused between stages, so taking one wipes what an earlier stage left there. The
// zeroing also matters for the gradient maps, whose outer frame is not written afterwards.
FeatureAlgorithm::Matrix FeatureAlgorithm::take(size_t offset, int rows, int cols) {
  Matrix m;
  m.rows = rows;
  m.cols = cols;
  m.data = area_ + offset;
  std::memset(m.data, 0, static_cast<size_t>(rows) * static_cast<size_t>(cols) * sizeof(double));
  return m;
}

// Separable Gaussian: rows are filtered into scratch, then columns from scratch into dst. The
// scratch must hold rows * cols doubles and overlap neither src nor dst, because both passes read
// neighbours of samples already written. A sigma of 1 gives n = int(3.5) = 3, thus 7 taps.
void FeatureAlgorithm::blur(const Matrix& src, Matrix& dst, double* scratch, double sigma) {
  int n = static_cast<int>(0.5 + 3.0 * sigma);
  if (n > (kMaxTaps - 1) / 2) n = (kMaxTaps - 1) / 2;
  double kernel[kMaxTaps];
  for (int i = 0; i <= n; ++i) {
    const double value = series_exp(-static_cast<double>(i * i) / (2.0 * sigma * sigma));
    kernel[n + i] = value;
    kernel[n - i] = value;
  }
  // Weights that sum to 1 keep a constant area at its value, so differences of two blurs stay near
  // zero there.
  double sum = 0.0;
  for (int k = 0; k <= 2 * n; ++k) sum += kernel[k];
  for (int k = 0; k <= 2 * n; ++k) kernel[k] /= sum;

  const int rows = src.rows;
  const int cols = src.cols;
  Matrix tmp;
  tmp.rows = rows;
  tmp.cols = cols;
  tmp.data = scratch;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      double acc = 0.0;
      for (int k = 0; k <= 2 * n; ++k) acc += kernel[k] * src.at(r, clamp_index(c + k - n, cols));
      tmp.at(r, c) = acc;
    }
  }
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      double acc = 0.0;
      for (int k = 0; k <= 2 * n; ++k) acc += kernel[k] * tmp.at(clamp_index(r + k - n, rows), c);
      dst.at(r, c) = acc;
    }
  }
}

// Newton steps towards the extremum of a quadratic fitted around the sample. The references level,
// row and col are moved along the way, also when the result is false, so the caller passes copies.
// The starting sample must have neighbours on all sides.
bool FeatureAlgorithm::refine(const Matrix* dog, int octave, int& level, int& row, int& col, keypoint* out) const {
  const int rows = dog[0].rows;
  const int cols = dog[0].cols;
  const int border = params_.border;
  double xc = 0.0, xr = 0.0, xl = 0.0;
  for (int step = 1;; ++step) {
    const Derivatives g = derivatives(dog, level, row, col);
    // Cofactors of the symmetric Hessian in the order x, y, s. Divided by det they form its
    // inverse, and the offset is minus that inverse times the gradient.
    const double c00 = g.dyy * g.dss - g.dys * g.dys;
    const double c01 = g.dys * g.dxs - g.dxy * g.dss;
    const double c02 = g.dxy * g.dys - g.dyy * g.dxs;
    const double c11 = g.dxx * g.dss - g.dxs * g.dxs;
    const double c12 = g.dxy * g.dxs - g.dxx * g.dys;
    const double c22 = g.dxx * g.dyy - g.dxy * g.dxy;
    const double det = g.dxx * c00 + g.dxy * c01 + g.dxs * c02;
    xc = -((c00 / det) * g.dx + (c01 / det) * g.dy + (c02 / det) * g.ds);
    xr = -((c01 / det) * g.dx + (c11 / det) * g.dy + (c12 / det) * g.ds);
    xl = -((c02 / det) * g.dx + (c12 / det) * g.dy + (c22 / det) * g.ds);
    // With less than half a sample to go in all three directions, this sample is the nearest one
    // and the remainder becomes the sub-sample offset.
    if (magnitude(xc) < 0.5 && magnitude(xr) < 0.5 && magnitude(xl) < 0.5) break;
    // A singular Hessian gives offsets that are no number or huge: such a move
    // leaves the level and the scanned area in any case.
    constexpr double kFar = 1e6;
    // Written as a negation so that a NaN, which fails every comparison, is rejected too. It must
    // come before near_int, since converting such a value to int is undefined.
    if (!(magnitude(xc) < kFar && magnitude(xr) < kFar && magnitude(xl) < kFar)) return false;
    // Offsets of 0.5 or more round to at least one full step, so a pass that gets here does move.
    col += near_int(xc);
    row += near_int(xr);
    level += near_int(xl);
    // Levels 0 and 3 lack a neighbour on one side, so derivatives could not be taken there.
    if (level < 1 || level > 2) return false;
    if (row < border || col < border || col >= cols - border || row >= rows - border) return false;
    // The fifth solve must settle; a point still moving then is dropped, which also bounds the
    // loop.
    if (step == 5) return false;
  }
  const Derivatives g = derivatives(dog, level, row, col);
  // Value of the fitted quadratic at the refined position. For a sample of 0.017 with dx 0.02, xc
  // 0.4 and the other terms zero, it is 0.017 + 0.004 = 0.021, which passes.
  const double contrast = dog[level].at(row, col) + 0.5 * (g.dy * xr + g.dx * xc + g.ds * xl);
  if (magnitude(contrast) < 0.02) return false;
  // Brings octave coordinates back to full resolution: in octave 1, column 20 with offset 0.25
  // becomes x = 40.5. The row, col and scale fields stay in octave units, as the gradient maps are
  // indexed with them.
  const double step_size = fast_pow(2.0, octave);
  out->x = (col + xc) * step_size;
  out->y = (row + xr) * step_size;
  out->orientation = 0.0;
  out->scale = fast_pow(2.0, (level + xl) * 0.5);
  out->row = row;
  out->col = col;
  out->octave = octave;
  out->level = level;
  out->level_offset = xl;
  return true;
}

// Rejects points on ridges, where one curvature dwarfs the other. With curvature ratio r, tr * tr
// / det is (r + 1)^2 / r: 99 gives about 101.01 and passes, 100 gives 102.01 and fails. Curvatures
// of opposite sign, or a zero one, make det <= 0 and are refused before the division.
bool FeatureAlgorithm::edge_ok(const Matrix& d, int row, int col) {
  const double v = d.at(row, col);
  const double dxx = d.at(row, col + 1) + d.at(row, col - 1) - 2 * v;
  const double dyy = d.at(row + 1, col) + d.at(row - 1, col) - 2 * v;
  const double dxy =
      (d.at(row + 1, col + 1) - d.at(row + 1, col - 1) - d.at(row - 1, col + 1) + d.at(row - 1, col - 1)) / 4;
  const double det = dxx * dyy - dxy * dxy;
  const double tr = dxx + dyy;
  if (det <= 0.0) return false;
  return !(tr * tr / det - 100.0 >= 2.0);
}

// Writes one copy of a keypoint for each strong peak in its gradient histogram, so one key may
// yield several entries or none. The maps hold levels 1 and 2 only, hence the index level - 1.
int FeatureAlgorithm::assign_orientations(const keypoint* keys, int key_count, const Matrix (*maps)[2][2],
                                          keypoint* oriented) {
  int count = 0;
  for (int k = 0; k < key_count; ++k) {
    const keypoint& key = keys[k];
    const Matrix& mag = maps[key.octave][key.level - 1][0];
    const Matrix& ang = maps[key.octave][key.level - 1][1];
    double hist[36] = {};
    // The window reaches three times the weighting width of 1.5 * scale; a scale of 2 gives radius
    // 9.
    const int radius = static_cast<int>(4.5 * key.scale + 0.5);
    const double sigma_w = 1.5 * key.scale;
    for (int i = -radius; i <= radius; ++i) {
      const int r = key.row + i;
      if (r < 1 || r > mag.rows - 2) continue;
      for (int j = -radius; j <= radius; ++j) {
        const int c = key.col + j;
        if (c < 1 || c > mag.cols - 2) continue;
        const double w = series_exp(-static_cast<double>(i * i + j * j) / (2.0 * sigma_w * sigma_w));
        // Bins are centred on multiples of 10 degrees, starting at -pi. Angle 0 gives int(18.5) =
        // 18, and pi gives 36, which wraps to bin 0 because it is the same direction as -pi.
        int bin = static_cast<int>(0.5 + 0.5 * ((ang.at(r, c) + kPi) * 36 / kPi));
        if (bin >= 36) bin = 0;
        hist[bin] += mag.at(r, c) * w;
      }
    }
    for (int pass = 0; pass < 2; ++pass) {
      double before[36];
      // Smoothing reads from a copy, as the circular neighbours would otherwise mix old and new
      // values.
      std::memcpy(before, hist, sizeof hist);
      for (int i = 0; i < 36; ++i) {
        hist[i] = 0.25 * before[(i + 35) % 36] + 0.5 * before[i] + 0.25 * before[(i + 1) % 36];
      }
    }
    double largest = hist[0];
    for (int i = 1; i < 36; ++i) {
      if (hist[i] > largest) largest = hist[i];
    }
    const double threshold = 0.8 * largest;
    for (int i = 0; i < 36; ++i) {
      const double l = hist[(i + 35) % 36];
      const double r = hist[(i + 1) % 36];
      const double h = hist[i];
      // The strict comparisons drop a flat or empty histogram, so its keypoint gets no
      // orientation. They also make l - 2 * h + r negative, which keeps the division below away
      // from zero.
      if (!(h > l && h > r && h >= threshold)) continue;
      // Peak of the parabola through three bins: l = 8, h = 10, r = 9 shifts it by 0.5 * -1 / -3,
      // about 0.17 of a bin towards r. From bin 0 the shift can go below zero, hence the wrap.
      double p = i + 0.5 * (l - r) / (l - 2 * h + r);
      if (p < 0.0) {
        p += 36;
      } else if (p >= 36) {
        p -= 36;
      }
      oriented[count] = key;
      oriented[count].orientation = p * 6.2831853 / 36 - kPi;
      ++count;
      // The output array holds max_keypoints entries; peaks and keys after that are left out.
      if (count == params_.max_keypoints) return count;
    }
  }
  return count;
}

// Builds a 4 x 4 grid of 8-direction histograms, turned to the keypoint's orientation. It writes
// 129 doubles: 128 values and then the kind, from which pack picks the maxima or minima slots.
void FeatureAlgorithm::describe(const keypoint& key, const Matrix (*maps)[2][2], double* values) const {
  const Matrix& mag = maps[key.octave][key.level - 1][0];
  const Matrix& ang = maps[key.octave][key.level - 1][1];
  double hist[4][4][8] = {};
  const double cos_t = series_cos(key.orientation);
  const double sin_t = series_sin(key.orientation);
  const double width = 3 * key.scale;
  // The factor is 2.5 * sqrt(2): half the grid plus half a cell for interpolation, taken along the
  // diagonal so that a turned grid is still covered.
  const int radius = static_cast<int>(0.5 + width * 3.535533905932738);
  // Steps of two visit about a quarter of the samples in the window.
  for (int i = -radius; i <= radius; i += 2) {
    for (int j = -radius; j <= radius; j += 2) {
      // Turns the offset into the keypoint's frame, in units of cells. The signs match gradient
      // angles whose dy points towards smaller rows, as feature_extract computes them; the two
      // must change together.
      const double c_rot = (j * cos_t - i * sin_t) / width;
      const double r_rot = (j * sin_t + i * cos_t) / width;
      // Cell centres lie at 0 to 3, so the keypoint itself falls at 1.5, between cells 1 and 2.
      // Positions down to -1 and up to 4 still share weight with an edge cell.
      const double rbin = r_rot + 1.5;
      const double cbin = c_rot + 1.5;
      if (!(rbin > -1 && rbin < 4 && cbin > -1 && cbin < 4)) continue;
      const int r = key.row + i;
      const int c = key.col + j;
      if (r < 1 || r > mag.rows - 2 || c < 1 || c > mag.cols - 2) continue;
      double a = ang.at(r, c) - key.orientation;
      while (a < 0.0) a += 6.2831853;
      while (a >= 6.2831853) a -= 6.2831853;
      // The factor is 8 / (2 * pi), which turns the relative angle into direction bins.
      const double obin = a * 1.273239544735163;
      const double v = mag.at(r, c) * series_exp(-(r_rot * r_rot + c_rot * c_rot) * 0.125);
      const double r0 = floor_int(rbin);
      const double c0 = floor_int(cbin);
      const double o0 = floor_int(obin);
      const double dr = rbin - r0;
      const double dc = cbin - c0;
      const double dobin = obin - o0;
      int ob0 = static_cast<int>(o0);
      if (ob0 > 7) ob0 -= 8;
      const int ob1 = ob0 == 7 ? 0 : ob0 + 1;
      // Spreads the sample over two rows, two columns and two directions by distance: rbin 1.25
      // gives 0.75 to row 1 and 0.25 to row 2. Shares for cells off the grid are dropped, while
      // directions wrap from 7 to 0.
      for (int ri = 0; ri < 2; ++ri) {
        const int rb = static_cast<int>(r0) + ri;
        if (rb < 0 || rb > 3) continue;
        const double rf = ri == 0 ? 1 - dr : dr;
        for (int ci = 0; ci < 2; ++ci) {
          const int cb = static_cast<int>(c0) + ci;
          if (cb < 0 || cb > 3) continue;
          const double cf = ci == 0 ? 1 - dc : dc;
          hist[rb][cb][ob0] += v * rf * cf * (1 - dobin);
          hist[rb][cb][ob1] += v * rf * cf * dobin;
        }
      }
    }
  }
  double sum = 0.0;
  for (int o = 0; o < 8; ++o) {
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 4; ++c) {
        const double value = hist[r][c][o];
        // The direction is the outer index, so the 16 cells of one direction lie together; the
        // folding in pack depends on this order.
        values[o * 16 + r * 4 + c] = value;
      }
    }
  }
  for (int i = 0; i < 128; ++i) sum += values[i] * values[i];
  // An all-zero descriptor stays zero instead of being divided by zero.
  if (sum != 0.0) {
    const double norm = newton_sqrt(sum);
    for (int i = 0; i < 128; ++i) values[i] /= norm;
  }
  values[128] = key.kind;
}

// Folds descriptors to 64 bytes and writes them with their positions into the current record,
// maxima and minima in separate areas. At most slots - 1 of each kind are stored, in detection
// order, and the return value is the number stored.
int FeatureAlgorithm::pack(const double* descriptors, const keypoint* oriented, int count) {
  const int limit = layout_.slots - 1;
  int32_t stored[2] = {0, 0};  // maxima, minima
  for (int k = 0; k < count; ++k) {
    const double* values = descriptors + static_cast<size_t>(k) * WorkLayout::kDescriptorDoubles;
    const bool maxima = values[128] > 0;
    int32_t& n = stored[maxima ? 0 : 1];
    // Goes on rather than stopping, because the other kind may still have free slots.
    if (n >= limit) continue;
    double folded[64];
    for (int e = 0; e < 16; ++e) {
      // Eight directions become four: 0 and 4 stay alone, 1 to 3 are summed, and 5 to 7 are
      // summed.
      folded[e] = values[e];
      folded[16 + e] = values[16 + e] + values[32 + e] + values[48 + e];
      folded[32 + e] = values[64 + e];
      folded[48 + e] = values[80 + e] + values[96 + e] + values[112 + e];
    }
    double sum = 0.0;
    for (int e = 0; e < 64; ++e) sum += folded[e] * folded[e];
    if (sum != 0.0) {
      const double norm = newton_sqrt(sum);
      for (int e = 0; e < 64; ++e) folded[e] /= norm;
    }
    uint8_t bytes[64];
    for (int e = 0; e < 64; ++e) {
      // A value of 0.25 becomes 128, while 0.5 would give 256 and is capped at 255. The inputs are
      // sums of non-negative weights, so no lower cap is needed.
      const int b = static_cast<int>(0.5 + 512 * folded[e]);
      bytes[e] = static_cast<uint8_t>(b > 255 ? 255 : b);
    }
    const size_t desc = (maxima ? layout_.max_desc() : layout_.min_desc()) + static_cast<size_t>(n) * 64;
    const size_t pos = (maxima ? layout_.max_pos() : layout_.min_pos()) + static_cast<size_t>(n) * 16;
    std::memcpy(record_ + desc, bytes, sizeof bytes);
    const double xy[2] = {oriented[k].x, oriented[k].y};
    std::memcpy(record_ + pos, xy, sizeof xy);
    ++n;
  }
  // The counts go in last, at the offsets where record_count reads them.
  std::memcpy(record_ + 4, &stored[0], sizeof stored[0]);
  std::memcpy(record_ + 8, &stored[1], sizeof stored[1]);
  return stored[0] + stored[1];
}

// Runs the stages in an order fixed by the work area, where later regions reuse earlier ones. A
// kind of 0 keeps both sorts of extrema; 1 or -1 keeps only that sort.
int FeatureAlgorithm::feature_extract(const uint8_t* image, int rows, int cols, int stamp, int kind) {
  if (!initialised()) return -1;
  // Clearing and stamping come before the image checks, so a later early return leaves a record
  // with zero counts and not the previous probe.
  std::memset(record_, 0, layout_.size());
  std::memcpy(record_, &stamp, sizeof stamp);
  extract_trace_ = ExtractTrace{};
  // The regions are sized for the model's largest image; anything else is a
  // caller's error and must not write past them.
  if (image == nullptr || rows <= 0 || cols <= 0 ||
      static_cast<long long>(rows) * cols > static_cast<long long>(params_.max_samples)) {
    return -1;
  }
  const WorkLayout work(plane_, params_.max_keypoints);

  Matrix img = take(work.image(), rows, cols);
  for (int q = 0; q < rows; ++q) {
    // Turns the image upside down: matrix row 0 is the image's last row, so stored y values count
    // from there.
    for (int r = 0; r < cols; ++r) img.at(q, r) = image[static_cast<size_t>(rows - 1 - q) * cols + r];
  }
  double lo = img.at(0, 0);
  double hi = img.at(0, 0);
  for (int q = 0; q < rows; ++q) {
    for (int r = 0; r < cols; ++r) {
      const double v = img.at(q, r);
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
  }
  // A flat image has no structure to find, and its scaling would divide by 0.
  if (hi == lo) return 0;

  Matrix normalised = take(work.normalised(), rows, cols);
  for (int q = 0; q < rows; ++q) {
    // Scaling to 0..1 ties the contrast limits 0.01 and 0.02 to the image's own range.
    for (int r = 0; r < cols; ++r) normalised.at(q, r) = (img.at(q, r) - lo) / (hi - lo);
  }
  Matrix initial = take(work.initial(), rows, cols);
  blur(normalised, initial, area_ + work.initial_scratch(), newton_sqrt(1.0));

  double sigma[5];
  sigma[0] = 1.0;
  const double k = fast_pow(2.0, 0.5);
  for (int j = 1; j <= 4; ++j) {
    const double t = fast_pow(k, j - 1);
    // Blur widths add as squares, so this is the extra blur that takes width t to k * t. With k =
    // sqrt(2) the steps are about 1, 1.41, 2 and 2.83, and level j ends at width 2^(j/2).
    sigma[j] = newton_sqrt((k * t) * (k * t) - t * t);
  }

  Matrix gauss[2][5];
  const int octave_rows[2] = {rows, rows / 2};
  const int octave_cols[2] = {cols, cols / 2};
  gauss[0][0] = take(work.gauss(0, 0), rows, cols);
  std::memcpy(gauss[0][0].data, initial.data, static_cast<size_t>(rows) * cols * sizeof(double));
  for (int j = 1; j <= 4; ++j) {
    gauss[0][j] = take(work.gauss(0, j), rows, cols);
    blur(gauss[0][j - 1], gauss[0][j], area_ + work.gauss_scratch(0, j), sigma[j]);
  }
  gauss[1][0] = take(work.gauss(1, 0), octave_rows[1], octave_cols[1]);
  for (int i = 0; i < octave_rows[1]; ++i) {
    // Level 2 has width 2, so every second sample of it has width 1 again, the same start as
    // octave 0. Halving rounds down, so 2 * i and 2 * j stay inside for odd sizes.
    for (int j = 0; j < octave_cols[1]; ++j) gauss[1][0].at(i, j) = gauss[0][2].at(2 * i, 2 * j);
  }
  for (int j = 1; j <= 4; ++j) {
    gauss[1][j] = take(work.gauss(1, j), octave_rows[1], octave_cols[1]);
    blur(gauss[1][j - 1], gauss[1][j], area_ + work.gauss_scratch(1, j), sigma[j]);
  }

  Matrix dog[2][4];
  for (int o = 0; o < 2; ++o) {
    for (int i = 0; i < 4; ++i) {
      dog[o][i] = take(work.dog(o, i), octave_rows[o], octave_cols[o]);
      const size_t samples = static_cast<size_t>(octave_rows[o]) * octave_cols[o];
      for (size_t s = 0; s < samples; ++s) dog[o][i].data[s] = gauss[o][i + 1].data[s] - gauss[o][i].data[s];
    }
  }

  keypoint* keys = reinterpret_cast<keypoint*>(area_ + work.keys());
  int key_count = 0;
  const int border = params_.border;
  bool full = false;
  for (int o = 0; o < 2 && !full; ++o) {
    for (int l = 1; l <= 2 && !full; ++l) {
      const Matrix& d = dog[o][l];
      if (d.rows <= params_.min_level_size || d.cols <= params_.min_level_size) continue;
      ++extract_trace_.levels_scanned;
      for (int r = border; r <= d.rows - border - 1 && !full; ++r) {
        for (int c = border; c <= d.cols - border - 1 && !full; ++c) {
          const double v = d.at(r, c);
          // A cheap first gate, at half the limit refine applies. It also excludes v == 0, so the
          // sign below decides the kind.
          if (!(magnitude(v) > 0.01)) continue;
          bool extremum = true;
          for (int dl = -1; dl <= 1 && extremum; ++dl) {
            for (int dr = -1; dr <= 1 && extremum; ++dr) {
              for (int dc = -1; dc <= 1; ++dc) {
                const double u = dog[o][l + dl].at(r + dr, c + dc);
                // Ties are allowed, which lets the sample be compared with itself and keeps
                // plateaus.
                if (v > 0 ? u > v : u < v) {
                  extremum = false;
                  break;
                }
              }
            }
          }
          if (!extremum) continue;
          const int point_kind = v > 0 ? 1 : -1;
          if (kind != 0 && kind != point_kind) continue;
          // Copies, because refine moves them and the scan must continue from its own position.
          int level = l;
          int row = r;
          int col = c;
          keypoint point;
          if (!refine(dog[o], o, level, row, col, &point)) continue;
          // The edge test uses the refined sample, while the kind comes from the sign of the
          // scanned one.
          if (edge_ok(dog[o][level], row, col)) {
            point.kind = point_kind;
            keys[key_count++] = point;
          }
          if (key_count == params_.max_keypoints) full = true;
        }
      }
    }
  }

  // The gradient maps take the place of the differences.
  Matrix maps[2][2][2];
  // The differences are overwritten from here on, so the scan must be finished; the gradients come
  // from the blurred levels, which are still intact.
  for (int o = 0; o < 2; ++o) {
    for (int l = 1; l <= 2; ++l) {
      Matrix& mag = maps[o][l - 1][0];
      Matrix& ang = maps[o][l - 1][1];
      mag = take(work.gradient(o, l, 0), octave_rows[o], octave_cols[o]);
      ang = take(work.gradient(o, l, 1), octave_rows[o], octave_cols[o]);
      const Matrix& g = gauss[o][l];
      // The outer frame lacks neighbours and keeps the zeros from take; the readers of the maps
      // skip it.
      for (int r = 1; r <= g.rows - 2; ++r) {
        for (int c = 1; c <= g.cols - 2; ++c) {
          const double dx = g.at(r, c + 1) - g.at(r, c - 1);
          const double dy = g.at(r - 1, c) - g.at(r + 1, c);
          mag.at(r, c) = newton_sqrt(dx * dx + dy * dy);
          ang.at(r, c) = fast_atan2(static_cast<float>(dy), static_cast<float>(dx));
        }
      }
    }
  }
  extract_trace_.keypoints = key_count;
  if (key_count == 0) return 0;

  // Oriented keypoints and descriptors take the place of the image and the pyramids.
  keypoint* oriented = reinterpret_cast<keypoint*>(area_ + work.oriented());
  // Needs the keys and maps intact, but no longer the blurred levels.
  const int oriented_count = assign_orientations(keys, key_count, maps, oriented);
  for (int i = 0; i < oriented_count; ++i) {
    // Counts are taken before pack applies its slot limit, so they can exceed what the record
    // holds.
    ++(oriented[i].kind > 0 ? extract_trace_.oriented_max : extract_trace_.oriented_min);
  }
  if (oriented_count == 0) return 0;
  double* descriptors = area_ + work.descriptors();
  for (int i = 0; i < oriented_count; ++i) {
    describe(oriented[i], maps, descriptors + static_cast<size_t>(i) * WorkLayout::kDescriptorDoubles);
  }
  return pack(descriptors, oriented, oriented_count);
}

}  // namespace fp_feature
