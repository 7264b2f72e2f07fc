// Template maintenance: enrollment samples join a template through
// feature_merge, and a probe that matched may join or replace a record
// through feature_update, depending on where it lies relative to the matched
// records and how new it is.
#include <cstdint>
#include <cstring>

#include "fingerprint/service/feature_algorithm.h"

namespace fp_feature {

namespace {

constexpr double kUnmatched = 1000000.0;

// The stamp is the record's first four bytes, copied out because a byte pointer promises no
// alignment for an int32_t.
int32_t stamp_of(const uint8_t* record) {
  int32_t stamp;
  std::memcpy(&stamp, record, sizeof stamp);
  return stamp;
}

// Crossing test of the origin against the closed polygon of the k vertices.
bool origin_inside(const double* xs, const double* ys, int k) {
  bool inside = false;
  for (int j = 0; j < k; ++j) {
    const int p = j == 0 ? k - 1 : j - 1;
    // Only an edge whose ends lie on different sides of the x axis can cross it; crossings at
    // positive x toggle the result. A single vertex is its own predecessor and gives false.
    if ((ys[j] > 0) != (ys[p] > 0)) {
      const double xc = xs[j] + (xs[p] - xs[j]) * (0 - ys[j]) / (ys[p] - ys[j] + 1e-8);
      if (xc > 0) inside = !inside;
    }
  }
  return inside;
}

}  // namespace

// Returns 1 when the probe in record_ was stored and 0 when it was dropped.
int FeatureAlgorithm::core_update(uint8_t* records, int* count) {
  const int c = *count;
  if (c == 0) {
    append(records, count);
    return 1;
  }
  // Stamps come from stored records; their sum must not overflow.
  int64_t total = 0;
  int k = 0;
  double tx = 0.0;
  double ty = 0.0;
  for (int i = 0; i < c; ++i) upd_r_[i] = kUnmatched;
  for (int i = 0; i < c; ++i) {
    const uint8_t* record = record_at(records, i);
    total += stamp_of(record);
    const int n = pair_features(record, record_, pair_probe_, pair_tmpl_);
    const int m = dedup_pairs(pair_probe_, pair_tmpl_, n, dedup_probe_, dedup_tmpl_);
    if (m <= 10) {
      tx = 0.0;
      ty = 0.0;
      continue;
    }
    // Hypotheses are drawn from the first kFitPairs pairs only, but their inliers are counted over
    // all m.
    const int draw_n = m < kFitPairs ? m : kFitPairs;
    int best = 0;
    for (int h = 0; h < 30; ++h) {
      int three[3];
      draw_three(draw_n, three);
      const Point a[3] = {dedup_probe_[three[0]], dedup_probe_[three[1]], dedup_probe_[three[2]]};
      const Point b[3] = {dedup_tmpl_[three[0]], dedup_tmpl_[three[1]], dedup_tmpl_[three[2]]};
      similarity_model model;
      fit_similarity(a, b, &model, 3);
      const int listed = count_inliers(model, dedup_probe_, dedup_tmpl_, m);
      // A strict comparison keeps the earliest of equally good hypotheses. The refit must follow
      // its own count_inliers call, because fit_listed is given only the length of the list.
      if (listed > best) {
        best = listed;
        similarity_model refit;
        fit_listed(dedup_probe_, dedup_tmpl_, listed, &refit);
        tx = refit.tx;
        ty = refit.ty;
      }
    }
    // Polygon vertices are packed by k, while upd_r_ stays indexed by record so that the
    // replacement below can find its slot.
    upd_x_[k] = tx;
    upd_y_[k] = ty;
    ++k;
    upd_r_[i] = tx * tx + ty * ty;
  }
  const bool inside = k >= 1 && origin_inside(upd_x_.data(), upd_y_.data(), k);
  const int64_t mean = total / c;
  // A probe inside the polygon must be more than 24 newer than the mean stamp: with a mean of 110,
  // stamp 134 is dropped and 135 goes on.
  if (inside && stamp_of(record_) - mean <= 24) return 0;
  if (c <= params_.max_records - 1) {
    append(records, count);
    return 1;
  }
  // Records 0 to 4 are never replaced; among the rest the smallest squared shift wins, the lower
  // index on a tie.
  int smallest = 5;
  for (int j = 6; j < params_.max_records; ++j) {
    if (upd_r_[j] < upd_r_[smallest]) smallest = j;
  }
  if (upd_r_[smallest] == kUnmatched) return 0;
  std::memcpy(record_at(records, smallest), record_, layout_.size());
  return 1;
}

int FeatureAlgorithm::core_merge(uint8_t* records, int* count, int threshold) {
  const int t = threshold < 5 ? 5 : threshold;
  const int c = *count;
  if (c <= params_.merge_direct) {
    append(records, count);
    return 0;
  }
  int b = 0;
  for (int i = c - 1;; --i) {
    // Compares the newest records first, at most merge_compared of them: with 8 records and a
    // limit of 3, indexes 7, 6 and 5. The check at the end of the loop stops after index 1.
    if (i == c - params_.merge_compared - 1) break;
    const int one = 1;
    b = core_match(record_at(records, i), one);
    if (b > t) break;
    if (i - 1 == 0) break;
  }
  const int c2 = *count;
  // Up to 5 records, a sample joins only when the last score is below t; from 6 until the template
  // is full it joins whatever the score. The return value reports the match, not the append.
  if ((c2 <= 5 && b < t) || (c2 >= 6 && c2 <= params_.max_records - 1)) append(records, count);
  return b > t ? 1 : 0;
}

}  // namespace fp_feature
