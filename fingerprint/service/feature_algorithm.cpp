#include "fingerprint/service/feature_algorithm.h"

#include <cstring>
#include <tee/heap.h>

#include "fingerprint/service/feature_layout.h"

namespace fp_feature {

FeatureAlgorithm::FeatureAlgorithm(const FeatureParams& params) : params_(params) {
  layout_.slots = params.slots;
  layout_.planes = params.wisp_chain;
  plane_ = static_cast<size_t>(params.max_samples);
}

FeatureAlgorithm::~FeatureAlgorithm() { feature_free(); }

int FeatureAlgorithm::feature_init() {
  if (initialised()) return 0;
  const WorkLayout work(plane_, params_.max_keypoints);
  // The parameters must leave room for every region; a table error must not
  // turn into writes past the work area.
  if (params_.max_keypoints > kMaxKeypoints || params_.max_keypoints < 2 * (params_.slots - 1) ||
      work.bytes_needed() > params_.work_area_bytes || !work.descriptors_fit() ||
      params_.max_records > MatchTrace::kMaxRecords) {
    return -1;
  }
  const size_t points = static_cast<size_t>(params_.max_keypoints);
  // The work area and the current record, then the matching buffers; the
  // first failure ends the attempt, and feature_free releases what was taken.
  if (area_ == nullptr) area_ = static_cast<double*>(teeos::heap_alloc(params_.work_area_bytes));
  if (area_ == nullptr) return -1;
  if (record_ == nullptr) record_ = static_cast<uint8_t*>(teeos::heap_calloc(1, layout_.size()));
  if (record_ == nullptr) return -1;
  Point** arrays[] = {&pair_probe_, &pair_tmpl_, &dedup_probe_, &dedup_tmpl_};
  for (Point** array : arrays) {
    if (*array == nullptr) *array = static_cast<Point*>(teeos::heap_alloc(points * sizeof(Point)));
    if (*array == nullptr) return -1;
  }
  if (dist_ == nullptr) dist_ = static_cast<int32_t*>(teeos::heap_alloc(points * points * sizeof(int32_t)));
  if (dist_ == nullptr) return -1;
  return 0;
}

int FeatureAlgorithm::feature_free() {
  teeos::heap_free(area_);
  teeos::heap_free(record_);
  teeos::heap_free(pair_probe_);
  teeos::heap_free(pair_tmpl_);
  teeos::heap_free(dedup_probe_);
  teeos::heap_free(dedup_tmpl_);
  teeos::heap_free(dist_);
  area_ = nullptr;
  record_ = nullptr;
  pair_probe_ = pair_tmpl_ = dedup_probe_ = dedup_tmpl_ = nullptr;
  dist_ = nullptr;
  return 0;
}

int FeatureAlgorithm::clamp_count(int32_t count) const {
  // A stored record is outside data: its counts never send a read past its
  // descriptor slots.
  if (count < 0) return 0;
  if (count > layout_.slots - 1) return layout_.slots - 1;
  return count;
}

int FeatureAlgorithm::record_count(const uint8_t* record, bool maxima) const {
  int32_t count;
  std::memcpy(&count, record + (maxima ? 4 : 8), sizeof count);
  return clamp_count(count);
}

void FeatureAlgorithm::append(uint8_t* records, int* count) {
  std::memcpy(record_at(records, *count), record_, layout_.size());
  *count += 1;
}

int FeatureAlgorithm::feature_match(const uint8_t* records, const int* count) {
  trace_.records = 0;
  if (!initialised() || records == nullptr || count == nullptr) return 0;
  // More records than a template holds means a damaged template: read only
  // the records that can be there.
  int c = *count;
  if (c > params_.max_records) c = params_.max_records;
  return params_.wisp_chain ? wisp_match(records, c) : core_match(records, c);
}

int FeatureAlgorithm::feature_update(uint8_t* records, int* count) {
  if (!initialised() || records == nullptr || count == nullptr) return 0;
  // A count outside 0..max_records is a damaged template: leave it as it is.
  if (*count < 0 || *count > params_.max_records) return 0;
  return params_.wisp_chain ? wisp_update(records, count) : core_update(records, count);
}

int FeatureAlgorithm::feature_merge(uint8_t* records, int* count, int /*ignored*/, int threshold) {
  if (!initialised() || records == nullptr || count == nullptr) return 0;
  if (*count < 0 || *count > params_.max_records) return 0;
  return params_.wisp_chain ? wisp_merge(records, count, threshold) : core_merge(records, count, threshold);
}

}  // namespace fp_feature
