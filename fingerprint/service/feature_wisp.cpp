// The Wisp sensor's own matching chain, template update and merge: pairs
// taken from the template's side, a random consensus of similarity fits, and
// a rotation check against the records' image planes.
#include <cstdint>
#include <cstring>

#include "fingerprint/service/feature_algorithm.h"
#include "fingerprint/service/feature_numeric.h"

namespace fp_feature {

namespace {

// Marks a record without a usable shift in upd_r_; real entries there are squared distances.
constexpr double kUnmatched = 1000000.0;
constexpr int kSide = RecordLayout::kPlaneSide;

int32_t stamp_of(const uint8_t* record) {
  int32_t stamp;
  std::memcpy(&stamp, record, sizeof stamp);
  return stamp;
}

// The plane byte under a record position; a position off the plane (a damaged
// stored record) reads as 0 rather than outside the record.
int plane_byte(const uint8_t* plane, const Point& point) {
  const double row = point.y + 0.5;
  const double col = point.x + 0.5;
  // Written as a negated range test so that a NaN position fails it too, before the casts to int
  // below.
  if (!(row >= 0.0 && row < kSide && col >= 0.0 && col < kSide)) return 0;
  // Positions count y upward while the plane stores its top row first, so y = 0 reads the last
  // row.
  const int r = kSide - 1 - static_cast<int>(row);
  const int c = static_cast<int>(col);
  return plane[r * kSide + c];
}

bool origin_inside(const double* xs, const double* ys, int k) {
  bool inside = false;
  for (int j = 0; j < k; ++j) {
    const int p = j == 0 ? k - 1 : j - 1;
    if ((ys[j] > 0) != (ys[p] > 0)) {
      const double xc = xs[j] + (xs[p] - xs[j]) * (0 - ys[j]) / (ys[p] - ys[j] + 1e-8);
      if (xc > 0) inside = !inside;
    }
  }
  return inside;
}

}  // namespace

int FeatureAlgorithm::wisp_pairs(const uint8_t* record, Point* t_out, Point* p_out) {
  // The probe stands in the template's place, so each pair is (template
  // point, probe point) and de-duplication is keyed on the template side.
  const int n = pair_features(record_, record, pair_probe_, pair_tmpl_);
  return dedup_pairs(pair_probe_, pair_tmpl_, n, t_out, p_out);
}

// Unlike core_update, which tries all its draws and keeps the best, this takes the first
// hypothesis with more than two inliers and then grows it. Returns the consensus size, at least 3,
// or 0. *model must hold a value on entry, because the growth loop counts with it even when no
// draw succeeded.
int FeatureAlgorithm::wisp_consensus(const Point* t, const Point* p, int m, similarity_model* model) {
  const int n = m < kFitPairs ? m : kFitPairs;
  int base = 2;
  for (int h = 0; h < 20; ++h) {
    int three[3];
    // With fewer than three pairs no list can exceed two; the draws still
    // advance the sequence.
    if (!draw_three(n, three)) continue;
    const Point a[3] = {t[three[0]], t[three[1]], t[three[2]]};
    const Point b[3] = {p[three[0]], p[three[1]], p[three[2]]};
    similarity_model hypothesis;
    fit_similarity(a, b, &hypothesis, 3);
    const int listed = count_inliers(hypothesis, t, p, m);
    if (listed > 2) {
      fit_listed(t, p, listed, model);
      base = listed;
      break;
    }
  }
  // Refits to the larger inlier list and counts again until the list stops growing; the 100 rounds
  // are only an upper bound.
  for (int round = 0; round < 100; ++round) {
    const int listed = count_inliers(*model, t, p, m);
    if (listed <= base) break;
    fit_listed(t, p, listed, model);
    base = listed;
  }
  // The consensus pairs are the first `base` entries of inliers_.
  return base == 2 ? 0 : base;
}

// Counts the consensus pairs whose plane bytes differ by the angle the model implies. It reads
// inliers_, so it must run after wisp_consensus for the same pairs and before another count. t is
// looked up in the plane of record_ and p in that of the stored record, the direction in which the
// model was fitted.
int FeatureAlgorithm::wisp_rotation(const uint8_t* record, const Point* t, const Point* p, int k,
                                    const similarity_model& model) const {
  const float angle = fast_atan2(static_cast<float>(model.b), static_cast<float>(model.a));
  // Converts the angle to the units of the plane bytes, 256 to a half turn: a quarter turn, a = 0
  // and b = 1, gives 128.
  const float e = static_cast<float>(static_cast<double>(angle) * 256 / 3.14159265);
  const uint8_t* probe_plane = record_ + layout_.plane1();
  const uint8_t* record_plane = record + layout_.plane1();
  int agreeing = 0;
  for (int i = 0; i < k; ++i) {
    const int pair = inliers_[i];
    int d = plane_byte(probe_plane, t[pair]) - plane_byte(record_plane, p[pair]);
    // The bytes wrap at 256, so nearly opposite ends of the range are close: 252 against 3 gives
    // 249, which becomes -7 and still agrees with a model angle of 0.
    if (d > 240) {
      d -= 256;
    } else if (d < -240) {
      d += 256;
    }
    const float diff = static_cast<float>(d) - e;
    // The tolerance of 7.1111 units is 5 degrees, since 256 units are 180 degrees.
    if (diff > -7.1111 && diff < 7.1111) ++agreeing;
  }
  // One or two agreeing pairs count as none, so a nonzero result is at least 3.
  return agreeing > 2 ? agreeing : 0;
}

bool FeatureAlgorithm::wisp_plane2_agrees(const uint8_t* record, const similarity_model& model) const {
  // Each probe sample is carried by the model onto the record's plane; the
  // differences of the samples that land on it must not spread by more than 50.
  const uint8_t* probe_plane = record_ + layout_.plane2();
  const uint8_t* record_plane = record + layout_.plane2();
  int n = 0;
  double sum = 0.0;
  double squares = 0.0;
  for (int r = 0; r < kSide; ++r) {
    for (int c = 0; c < kSide; ++c) {
      const double x = c;
      const double y = kSide - 1 - r;
      const Point mapped{model.a * x - model.b * y + model.tx, model.b * x + model.a * y + model.ty};
      const double row = mapped.y + 0.5;
      const double col = mapped.x + 0.5;
      // Samples off the plane are skipped here, because plane_byte would return 0 for them and
      // that would enter the statistics as a real difference.
      if (!(row >= 0.0 && row < kSide && col >= 0.0 && col < kSide)) continue;
      const double d = static_cast<double>(probe_plane[r * kSide + c]) - plane_byte(record_plane, mapped);
      sum += d;
      squares += d * d;
      ++n;
    }
  }
  // Without any overlap there is nothing to contradict the model, so the check passes.
  if (n == 0) return true;
  const double mean = sum / n;
  // Subtracting the mean removes a constant offset between the planes: differences of 20 and 60
  // have mean 40 and mean square 2000, so the variance is 400 and the spread 20.
  double variance = squares / n - mean * mean;
  // Rounding can leave a variance of about zero slightly negative, and newton_sqrt does not
  // converge for negative input.
  if (variance < 0.0) variance = 0.0;
  return newton_sqrt(variance) <= 50.0;
}

// Stops at the first record that is accepted, so the trace covers only the records up to that one.
// The score is either a pair count above 10 or, from the full chain, a count of agreeing pairs
// from 3 to 10.
int FeatureAlgorithm::wisp_match(const uint8_t* records, int count) {
  trace_.records = 0;
  if (count <= 0) return 0;
  similarity_model model{0.0, 0.0, 0.0, 0.0};
  for (int i = 0; i < count; ++i) {
    const uint8_t* record = record_at(records, i);
    const int m = wisp_pairs(record, dedup_probe_, dedup_tmpl_);
    trace_.records = i + 1;
    trace_.pairs[i] = m;
    trace_.support[i] = 0;
    if (m == 0) continue;
    // More than 10 unique pairs are accepted as they are, without consensus or plane checks;
    // support stays 0 in the trace.
    if (m > 10) return m;
    // A consensus needs at least three pairs.
    if (m <= 2) continue;
    const int k = wisp_consensus(dedup_probe_, dedup_tmpl_, m, &model);
    trace_.support[i] = k;
    if (k == 0) continue;
    const int agreeing = wisp_rotation(record, dedup_probe_, dedup_tmpl_, k, model);
    if (agreeing == 0) continue;
    if (wisp_plane2_agrees(record, model)) return agreeing;
  }
  return 0;
}

// Returns 1 when the probe was stored and 0 when it was dropped. The shifts are gathered over all
// records first, since the polygon test and the choice of a slot both need the complete set.
int FeatureAlgorithm::wisp_update(uint8_t* records, int* count) {
  const int c = *count;
  if (c <= 0) {
    append(records, count);
    return 1;
  }
  similarity_model model{0.0, 0.0, 0.0, 0.0};
  int64_t total = 0;
  int k = 0;
  for (int i = 0; i < c; ++i) upd_r_[i] = kUnmatched;
  for (int i = 0; i < c; ++i) {
    const uint8_t* record = record_at(records, i);
    total += stamp_of(record);
    const int m = wisp_pairs(record, dedup_probe_, dedup_tmpl_);
    bool enter = m <= 1;
    // wisp_consensus returns 0 or at least 3, so this asks whether a consensus was found.
    if (!enter) enter = wisp_consensus(dedup_probe_, dedup_tmpl_, m, &model) > 1;
    if (!enter) continue;
    upd_x_[k] = model.tx;
    upd_y_[k] = model.ty;
    ++k;
    upd_r_[i] = model.tx * model.tx + model.ty * model.ty;
  }
  // While there is room the probe is added wherever it lies and however old it is; core_update
  // applies its polygon and stamp test before this step.
  if (c <= params_.max_records - 1) {
    append(records, count);
    return 1;
  }
  if (k >= 1 && origin_inside(upd_x_.data(), upd_y_.data(), k)) {
    const int64_t mean = total / params_.max_records;
    if (stamp_of(record_) - mean <= 24) return 0;
    // A probe inside the polygon and new enough may replace record 5 only, and only when that
    // record has a shift below the marker.
    if (upd_r_[5] < kUnmatched) {
      std::memcpy(record_at(records, 5), record_, layout_.size());
      return 1;
    }
    return 0;
  }
  // A probe outside the polygon replaces the nearest matched record from index 5 on; records 0 to
  // 4 are kept in both branches.
  int best = -1;
  for (int j = 5; j < params_.max_records; ++j) {
    if (upd_r_[j] < kUnmatched && (best < 0 || upd_r_[j] < upd_r_[best])) best = j;
  }
  if (best < 0) return 0;
  std::memcpy(record_at(records, best), record_, layout_.size());
  return 1;
}

// Follows the steps of core_merge with wisp_match as the comparison. Returns 1 when the sample
// matched a compared record, whether or not it was appended.
int FeatureAlgorithm::wisp_merge(uint8_t* records, int* count, int threshold) {
  const int t = threshold < 5 ? 5 : threshold;
  const int c = *count;
  if (c <= params_.merge_direct) {
    append(records, count);
    return 0;
  }
  int b = 0;
  for (int i = c - 1;; --i) {
    if (i == c - params_.merge_compared - 1) break;
    // Each call restarts the trace, so after a merge it describes only the last record compared.
    // With t = 5, a score of 6 ends the search and 5 does not.
    b = wisp_match(record_at(records, i), 1);
    if (b > t) break;
    if (i - 1 == 0) break;
  }
  const int c2 = *count;
  // A score equal to t neither counts as a match nor adds the sample to a template of up to 5
  // records.
  if ((c2 <= 5 && b < t) || (c2 >= 6 && c2 <= params_.max_records - 1)) append(records, count);
  return b > t ? 1 : 0;
}

}  // namespace fp_feature
