// Matching of the probe against a template: mutual nearest neighbours of the
// descriptors, de-duplication, and a similarity transform fitted to three
// pairs when too few pairs remain to accept on their number alone.
#include <cstring>

#include "fingerprint/service/feature_algorithm.h"
#include "fingerprint/service/feature_numeric.h"

namespace fp_feature {

namespace {

double magnitude(double v) { return v < 0.0 ? -v : v; }

// Copies bytes because a position inside a record need not be aligned for a direct read.
Point read_point(const uint8_t* p) {
  Point point;
  std::memcpy(&point.x, p, sizeof point.x);
  std::memcpy(&point.y, p + sizeof point.x, sizeof point.y);
  return point;
}

}  // namespace

// Returns nearest over second nearest distance, so a smaller value means a more distinct match.
// For {50, 20, 30} it gives 20 / 30 = 0.67 and index 1, which fails a limit of 0.65. With two
// candidates or fewer it returns 1.0 and leaves best_index unwritten, so callers set it first.
double best_ratio(const int32_t* d, int n, int* best_index) {
  if (n <= 2) return 1.0;
  int32_t best = d[0];
  int32_t second = d[1];
  *best_index = 0;
  if (d[0] > d[1]) {
    best = d[1];
    second = d[0];
    *best_index = 1;
  }
  for (int i = 2; i < n; ++i) {
    // Strict, so the first of equal minima keeps the index and the later one becomes second, which
    // makes the ratio 1.0.
    if (d[i] < best) {
      second = best;
      best = d[i];
      *best_index = i;
    } else if (d[i] <= second) {
      second = d[i];
    }
  }
  // Two equal best distances of 0 are no distinct nearest neighbour.
  if (second == 0) return 1.0;
  return static_cast<double>(best) / static_cast<double>(second);
}

// Least squares fit of a = R * b + t, with R = [x0 -x1; x1 x0]. Each pair adds two equations to
// the 4 by 4 normal equations, whose fifth column is the right side; elimination with row pivoting
// and back substitution then solve them.
double fit_similarity(const Point* a_targets, const Point* b_sources, similarity_model* model, int n) {
  if (n > kFitPairs) n = kFitPairs;
  double m[4][5] = {};
  for (int k = 0; k < n; ++k) {
    const Point& a = a_targets[k];
    const Point& b = b_sources[k];
    const double rows[2][5] = {{b.x, -b.y, 1, 0, a.x}, {b.y, b.x, 0, 1, a.y}};
    for (const auto& row : rows) {
      for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) m[i][j] += row[i] * row[j];
        m[i][4] += row[i] * row[4];
      }
    }
  }
  for (int col = 0; col < 3; ++col) {
    int pivot = col;
    for (int r = col + 1; r < 4; ++r) {
      if (magnitude(m[r][col]) > magnitude(m[pivot][col])) pivot = r;
    }
    if (pivot != col) {
      for (int j = 0; j < 5; ++j) {
        const double t = m[col][j];
        m[col][j] = m[pivot][j];
        m[pivot][j] = t;
      }
    }
    if (magnitude(m[col][col]) < 1e-5) continue;
    for (int r = col + 1; r < 4; ++r) {
      const double factor = m[r][col] / m[col][col];
      for (int j = col; j < 5; ++j) m[r][j] -= factor * m[col][j];
    }
  }
  double x[4];
  if (magnitude(m[3][3]) > 1e-5) {
    // Runs upwards because each row needs the unknowns after it.
    for (int r = 3; r >= 0; --r) {
      double sum = m[r][4];
      for (int j = r + 1; j < 4; ++j) sum -= m[r][j] * x[j];
      x[r] = sum / m[r][r];
    }
  } else {
    // No unique solution, for example when the source points coincide. The huge shift puts
    // image-sized coordinates thousands of samples off, so no pair counts as an inlier.
    x[0] = x[1] = x[2] = x[3] = 10000.0;
  }
  // The scale is divided out and only returned; the model keeps a unit rotation.
  const double scale = newton_sqrt(x[0] * x[0] + x[1] * x[1]);
  model->a = x[0] / scale;
  model->b = x[1] / scale;
  model->tx = x[2];
  model->ty = x[3];
  return scale;
}

// Residuals are squared distances, so limits on them must be squared too.
void similarity_residuals(const similarity_model& model, const Point* a_targets, const Point* b_sources, int n,
                          double* residuals) {
  for (int k = 0; k < n; ++k) {
    const Point& b = b_sources[k];
    const double px = model.a * b.x - model.b * b.y + model.tx;
    const double py = model.b * b.x + model.a * b.y + model.ty;
    const double dy = a_targets[k].y - py;
    const double dx = a_targets[k].x - px;
    residuals[k] = dy * dy + dx * dx;
  }
}

// Pairs descriptors of one kind. A pair needs to pass the ratio limit from the probe side and from
// the template side, and each must be the other's nearest, so no template descriptor is used
// twice.
int FeatureAlgorithm::record_pairs(const uint8_t* tmpl, const uint8_t* probe, Point* probe_pts, Point* tmpl_pts,
                                   bool kind_max) {
  const int probe_count = record_count(probe, kind_max);
  const int tmpl_count = record_count(tmpl, kind_max);
  const size_t desc = kind_max ? layout_.max_desc() : layout_.min_desc();
  const size_t pos = kind_max ? layout_.max_pos() : layout_.min_pos();
  const size_t stride = static_cast<size_t>(params_.max_keypoints);
  // The whole table comes first, since the check back from the template reads a column across all
  // probe rows.
  for (int p = 0; p < probe_count; ++p) {
    const uint8_t* pd = probe + desc + static_cast<size_t>(p) * 64;
    int32_t* row = dist_ + static_cast<size_t>(p) * stride;
    for (int t = 0; t < tmpl_count; ++t) row[t] = descriptor_distance(pd, tmpl + desc + static_cast<size_t>(t) * 64);
  }
  int pairs = 0;
  for (int p = 0; p < probe_count; ++p) {
    int best_t = 0;
    const double ratio = best_ratio(dist_ + static_cast<size_t>(p) * stride, tmpl_count, &best_t);
    if (!(ratio < params_.ratio)) continue;
    for (int q = 0; q < probe_count; ++q) column_[q] = dist_[static_cast<size_t>(q) * stride + best_t];
    int best_p = 0;
    const double ratio2 = best_ratio(column_.data(), probe_count, &best_p);
    if (!(ratio2 < params_.ratio) || best_p != p) continue;
    probe_pts[pairs] = read_point(probe + pos + static_cast<size_t>(p) * 16);
    tmpl_pts[pairs] = read_point(tmpl + pos + static_cast<size_t>(best_t) * 16);
    ++pairs;
  }
  return pairs;
}

// Maxima and minima are matched apart and stored one after the other, so the outputs need room for
// both. Inputs are template first, outputs probe first.
int FeatureAlgorithm::pair_features(const uint8_t* tmpl, const uint8_t* probe, Point* probe_pts, Point* tmpl_pts) {
  const int maxima = record_pairs(tmpl, probe, probe_pts, tmpl_pts, true);
  return maxima + record_pairs(tmpl, probe, probe_pts + maxima, tmpl_pts + maxima, false);
}

// Keeps the first pair for each distinct x, judged once by probe and once by template points, and
// uses the shorter list, the probe's on a tie. Probe x of 5, 5, 9 against template x of 4, 7, 8
// keeps pairs 0 and 2.
int FeatureAlgorithm::dedup_pairs(const Point* probe_pts, const Point* tmpl_pts, int n, Point* probe_out,
                                  Point* tmpl_out) {
  if (n > params_.max_keypoints) n = params_.max_keypoints;
  auto unique_keys = [n](std::array<Dedup, kMaxKeypoints>& list, const Point* points) {
    for (int k = 0; k < n; ++k) list[k] = Dedup{points[k].x, k};
    int length = n;
    for (int i = 0; i < length; ++i) {
      int kept = i + 1;
      for (int j = i + 1; j < length; ++j) {
        if (list[j].key != list[i].key) list[kept++] = list[j];
      }
      length = kept;
    }
    return length;
  };
  const int length_a = unique_keys(dedup_a_, probe_pts);
  const int length_b = unique_keys(dedup_b_, tmpl_pts);
  const bool use_b = length_b < length_a;
  const std::array<Dedup, kMaxKeypoints>& list = use_b ? dedup_b_ : dedup_a_;
  const int length = use_b ? length_b : length_a;
  for (int k = 0; k < length; ++k) {
    probe_out[k] = probe_pts[list[k].index];
    tmpl_out[k] = tmpl_pts[list[k].index];
  }
  return length;
}

// Fits template onto probe for each triple until one has more than threshold inliers among all n
// pairs. last_support_ gets the best count seen, also on failure.
int FeatureAlgorithm::triple_consistent(const Point* probe_pts, const Point* tmpl_pts, int n, int threshold) {
  int best = 0;
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n; ++j) {
      for (int k = j + 1; k < n; ++k) {
        const Point a[3] = {probe_pts[i], probe_pts[j], probe_pts[k]};
        const Point b[3] = {tmpl_pts[i], tmpl_pts[j], tmpl_pts[k]};
        similarity_model model;
        fit_similarity(a, b, &model, 3);
        const int count = count_inliers(model, probe_pts, tmpl_pts, n);
        if (count > best) best = count;
        if (count > threshold) {
          last_support_ = best;
          return 1;
        }
      }
    }
  }
  last_support_ = best;
  return 0;
}

int FeatureAlgorithm::count_inliers(const similarity_model& model, const Point* a, const Point* b, int m) {
  similarity_residuals(model, a, b, m, residuals_.data());
  int count = 0;
  for (int k = 0; k < m; ++k) {
    // A squared limit of 3.0 is about 1.73 samples.
    if (residuals_[k] < 3.0) inliers_[count++] = k;
  }
  return count;
}

// Reads the indices the latest count_inliers left in inliers_, so listed must not exceed its
// result.
void FeatureAlgorithm::fit_listed(const Point* a, const Point* b, int listed, similarity_model* model) {
  const int n = listed < kFitPairs ? listed : kFitPairs;
  for (int k = 0; k < n; ++k) {
    fit_a_[k] = a[inliers_[k]];
    fit_b_[k] = b[inliers_[k]];
  }
  fit_similarity(fit_a_.data(), fit_b_.data(), model, n);
}

// One generator step per call, so the number of calls fixes the later sequence. From state 0 the
// next is 123456, u is 1, and m = 3 gives 1.
uint32_t FeatureAlgorithm::draw_below(uint32_t m) {
  sample_state_ = sample_state_ * 1320342312ULL + 123456ULL;
  ++sample_steps_;
  const uint32_t u = static_cast<uint32_t>(sample_state_ >> 16);
  // Below 0 there is no index; the step is still taken.
  if (m == 0) return 0;
  return (u % 1000000U) % m;
}

bool FeatureAlgorithm::draw_three(int n, int out[3]) {
  if (n < 3) {
    // Takes the same three steps as a full draw, so the sequence stays in step.
    for (int i = 0; i < 3; ++i) {
      draw_below(0);
      out[i] = 0;
    }
    return false;
  }
  int list[kFitPairs];
  if (n > kFitPairs) n = kFitPairs;
  for (int i = 0; i < n; ++i) list[i] = i;
  int length = n;
  for (int i = 0; i < 3; ++i) {
    const int h = static_cast<int>(draw_below(static_cast<uint32_t>(length)));
    out[i] = list[h];
    // Closing the gap keeps the three indices distinct.
    for (int j = h; j + 1 < length; ++j) list[j] = list[j + 1];
    --length;
  }
  return true;
}

// Compares the probe in record_ with each template record in turn and returns the pair count of
// the first accepted one, or 0. Above 20 records a fit needs five inliers instead of four.
int FeatureAlgorithm::core_match(const uint8_t* records, int count) {
  trace_.records = 0;
  if (count <= 0) return 0;
  const int threshold = count > 20 ? 4 : 3;
  for (int i = 0; i < count; ++i) {
    const int n = pair_features(record_at(records, i), record_, pair_probe_, pair_tmpl_);
    const int m = dedup_pairs(pair_probe_, pair_tmpl_, n, dedup_probe_, dedup_tmpl_);
    int kept = 0;
    for (int k = 0; k < m; ++k) {
      const Point& p = dedup_probe_[k];
      const Point& t = dedup_tmpl_[k];
      const double dy = p.y - t.y;
      const double dx = p.x - t.x;
      // Drops pairs less than 2 samples apart, so whatever sits at the same place in both images
      // adds nothing. The compaction is in place, which works because kept never passes k.
      if (dy * dy + dx * dx < 4.0) continue;
      dedup_probe_[kept] = p;
      dedup_tmpl_[kept] = t;
      ++kept;
    }
    // The trace is written before the decision, so it includes the accepted record.
    trace_.records = i + 1;
    trace_.pairs[i] = kept;
    trace_.support[i] = 0;
    if (kept == 0) continue;
    // From 13 pairs on, the number alone decides, which also limits the triple search to 12 pairs,
    // or 220 fits.
    if (kept > 12) return kept;
    if (kept > threshold) {
      const int consistent = triple_consistent(dedup_probe_, dedup_tmpl_, kept, threshold);
      trace_.support[i] = last_support_;
      if (consistent == 1) return kept;
    }
  }
  return 0;
}

}  // namespace fp_feature
