/*
 * Builds one FeatureAlgorithm per sensor model from a constant parameter row and puts it behind
 * plain functions in that model's namespace. A call such as wisp::feature_match goes through
 * instance(), which constructs the object on first use, to the method of the same name, and its
 * result comes back unchanged. The probe record and the random state stay in that object between
 * calls, so a caller has to extract and match through the same namespace.
 */
#include "fingerprint/service/feature_instances.h"

namespace fp_feature {

// Fields: name, largest image (samples), work area (bytes), keypoints, slots
// per kind, border, smallest scanned level, ratio, records per template,
// records compared and records appended directly by feature_merge, own chain.
// clang-format off
const FeatureParams kWispParams =   {"wisp",   48 * 48,  251904,  120, 60,  4, 8,  0.65, 35, 6, 1, true};
const FeatureParams kBrineParams =  {"brine",  64 * 64,  1048576, 160, 80,  6, 12, 0.65, 32, 5, 2, false};
// The work area is exactly WorkLayout::bytes_needed(): S = 88 * 88 = 7744 and Q = 1936, so 11S +
// 9Q plus 300 keypoints of 8 doubles makes 105008 doubles, or 840064 bytes. A larger image or more
// keypoints needs a new figure here.
const FeatureParams kQuillParams =  {"quill",  88 * 88,  840064,  300, 150, 6, 12, 0.65, 20, 3, 2, false};
// The ratio limit is strict, so distances 60 and 100 (0.6) are too close here but pass at the
// other models' 0.65.
const FeatureParams kSorrelParams = {"sorrel", 112 * 96, 1165312, 400, 200, 6, 12, 0.6,  15, 3, 2, false};
// clang-format on

namespace wisp {
// The language guards the construction against concurrent first calls; nothing here locks the
// calls that follow.
FeatureAlgorithm& instance() {
  static FeatureAlgorithm algorithm(kWispParams);
  return algorithm;
}
int feature_init() { return instance().feature_init(); }
int feature_free() { return instance().feature_free(); }
// This model has no choice of kind, so extraction gets a fixed 0.
int feature_extract(const uint8_t* image, int rows, int cols, int stamp) {
  return instance().feature_extract(image, rows, cols, stamp, 0);
}
int feature_match(const uint8_t* records, const int* count) { return instance().feature_match(records, count); }
int feature_update(uint8_t* records, int* count) { return instance().feature_update(records, count); }
int feature_merge(uint8_t* records, int* count, int ignored, int threshold) {
  return instance().feature_merge(records, count, ignored, threshold);
}
}  // namespace wisp

namespace brine {
FeatureAlgorithm& instance() {
  static FeatureAlgorithm algorithm(kBrineParams);
  return algorithm;
}
int feature_init() { return instance().feature_init(); }
int feature_free() { return instance().feature_free(); }
int feature_extract(const uint8_t* image, int rows, int cols, int stamp) {
  return instance().feature_extract(image, rows, cols, stamp, 0);
}
int feature_match(const uint8_t* records, const int* count) { return instance().feature_match(records, count); }
int feature_update(uint8_t* records, int* count) { return instance().feature_update(records, count); }
int feature_merge(uint8_t* records, int* count, int ignored, int threshold) {
  return instance().feature_merge(records, count, ignored, threshold);
}
}  // namespace brine

namespace quill {
FeatureAlgorithm& instance() {
  static FeatureAlgorithm algorithm(kQuillParams);
  return algorithm;
}
int feature_init() { return instance().feature_init(); }
int feature_free() { return instance().feature_free(); }
// Unlike wisp and brine, the caller chooses the kind.
int feature_extract(const uint8_t* image, int rows, int cols, int stamp, int kind) {
  return instance().feature_extract(image, rows, cols, stamp, kind);
}
int feature_match(const uint8_t* records, const int* count) { return instance().feature_match(records, count); }
int feature_update(uint8_t* records, int* count) { return instance().feature_update(records, count); }
int feature_merge(uint8_t* records, int* count, int ignored, int threshold) {
  return instance().feature_merge(records, count, ignored, threshold);
}
}  // namespace quill

namespace sorrel {
FeatureAlgorithm& instance() {
  static FeatureAlgorithm algorithm(kSorrelParams);
  return algorithm;
}
int feature_init() { return instance().feature_init(); }
int feature_free() { return instance().feature_free(); }
int feature_extract(const uint8_t* image, int rows, int cols, int stamp, int kind) {
  return instance().feature_extract(image, rows, cols, stamp, kind);
}
int feature_match(const uint8_t* records, const int* count) { return instance().feature_match(records, count); }
int feature_update(uint8_t* records, int* count) { return instance().feature_update(records, count); }
int feature_merge(uint8_t* records, int* count, int ignored, int threshold) {
  return instance().feature_merge(records, count, ignored, threshold);
}
}  // namespace sorrel

}  // namespace fp_feature
