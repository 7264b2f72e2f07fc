// Feature planes of a 128 x 128 face crop and the boosted classifiers that
// score attributes on them. Every block comes from the recogniser's arena.
#pragma once

#include <stdint.h>

#include "face_common/face_kit.h"
#include "libfaceattr/include/face_attr.h"

extern "C" {

// Six planes of the crop's size and step: 0 the crop, 1..3 box-smoothed
// copies (offsets 1, 2, 4), 4 and 5 gradient orientations max-pooled over
// 2 x 2 cells (four orientations each).
struct FeatureImage {
  Image* planes[6];
};

// Four comparisons {plane a, x a, y a, plane b, x b, y b}, then 16 leaves.
struct FarLearner {
  uint8_t compare[4][6];
  int8_t leaves[16];
};
static_assert(sizeof(FarLearner) == 40, "a learner is 40 bytes");
static_assert(__builtin_offsetof(FarLearner, leaves) == 24, "leaves follow the comparisons");

struct BoostModel {
  int32_t count;
  const FarLearner* learners;
};

FAR_API int _FAR_FeatureImage_create(Memblock* arena, FeatureImage** out, const Image* crop);
FAR_API int _FAR_FeatureImage_release(Memblock* arena, FeatureImage** image);
// out[i][j] = mean of in[i][j], in[i][j+a], in[i+a][j], in[i+a][j+a] (rounded
// pairwise); the last a rows and columns are left as they are.
FAR_API void _FAR_boxSmooth(const Image* in, Image* out, int a);
FAR_API void _FAR_runClassification(const BoostModel* model, const FeatureImage* features, int* sum);
FAR_API int _FAR_boostClassify(Memblock* arena, const Image* crop, const FAR_OPTION* option,
                               FAR_ATTRIBUTE* attribute, int frontal);
FAR_API int _FAR_clarityDetect(Memblock* arena, const Image* image, int* clarity);

FAR_API const BoostModel* getOcclusionFrontalModel(void);
FAR_API const BoostModel* getSmileFrontalModel(void);
FAR_API const BoostModel* getSmileProfileModel(void);
FAR_API const BoostModel* getEyeFrontalModel(void);
FAR_API const BoostModel* getInfantFrontalModel(void);
FAR_API const BoostModel* getGenderFrontalModel(void);
// Six models each; the first age classifier is the infant model.
FAR_API const BoostModel* const* getAgeClassifyModels(void);
FAR_API const BoostModel* const* getAgeRegressModels(void);
// Six (lower, upper, typical) ages in Q6 years.
FAR_API const int32_t* getAgeTypeValues(void);

}  // extern "C"
