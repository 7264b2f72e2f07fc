// The feature algorithm's instance for each sensor model. Each model driver
// calls only its own instance; the instances share no state, and each one's
// random draw sequence runs from the service's start.
#pragma once

#include <cstdint>

#include "fingerprint/service/feature_algorithm.h"

namespace fp_feature {

extern const FeatureParams kWispParams;
extern const FeatureParams kBrineParams;
extern const FeatureParams kQuillParams;
extern const FeatureParams kSorrelParams;

namespace wisp {
FeatureAlgorithm& instance();
int feature_init();
int feature_free();
int feature_extract(const uint8_t* image, int rows, int cols, int stamp);
int feature_match(const uint8_t* records, const int* count);
int feature_update(uint8_t* records, int* count);
int feature_merge(uint8_t* records, int* count, int ignored, int threshold);
}  // namespace wisp

namespace brine {
FeatureAlgorithm& instance();
int feature_init();
int feature_free();
int feature_extract(const uint8_t* image, int rows, int cols, int stamp);
int feature_match(const uint8_t* records, const int* count);
int feature_update(uint8_t* records, int* count);
int feature_merge(uint8_t* records, int* count, int ignored, int threshold);
}  // namespace brine

namespace quill {
FeatureAlgorithm& instance();
int feature_init();
int feature_free();
int feature_extract(const uint8_t* image, int rows, int cols, int stamp, int kind);
int feature_match(const uint8_t* records, const int* count);
int feature_update(uint8_t* records, int* count);
int feature_merge(uint8_t* records, int* count, int ignored, int threshold);
}  // namespace quill

namespace sorrel {
FeatureAlgorithm& instance();
int feature_init();
int feature_free();
int feature_extract(const uint8_t* image, int rows, int cols, int stamp, int kind);
int feature_match(const uint8_t* records, const int* count);
int feature_update(uint8_t* records, int* count);
int feature_merge(uint8_t* records, int* count, int ignored, int threshold);
}  // namespace sorrel

}  // namespace fp_feature
