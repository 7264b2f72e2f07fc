// Boosted attribute scores: each learner turns four pixel comparisons into
// one of 16 leaf scores; a model's raw sum, limited and divided, is a score
// of -100..100.
#include <android/log.h>

#include <algorithm>

#include "libfaceattr/src/boost.h"
#include "libfaceattr/src/models.h"

namespace {

const char kFile[] = "libfaceattr/src/boost.cpp";
const char kTag[] = "libfaceattr";

// Needs a limit that is a multiple of 100 and at least 100. With limit 500 a raw sum of 730 is cut
// to 500 and gives 100. The division truncates toward zero.
int score(const BoostModel* model, const FeatureImage* features, int limit) {
  int sum = 0;
  far_internal::bound_runner()(model, features, &sum);
  return std::clamp(sum, -limit, limit) / (limit / 100);
}

}  // namespace

extern "C" {

// Trusts the learners: plane indices must be 0..5 and coordinates must lie inside the planes,
// which far_model::check enforces for the models file. A model with no learners gives 0.
void _FAR_runClassification(const BoostModel* model, const FeatureImage* features, int* sum) {
  // Rows are taken to be width bytes apart, so the planes need a step equal to their width, as in
  // the recogniser's 128 x 128 crop.
  const int width = features->planes[0]->width;
  int total = 0;
  for (int n = 0; n < model->count; ++n) {
    const FarLearner& learner = model->learners[n];
    int index = 0;
    for (int k = 0; k < 4; ++k) {
      const uint8_t* c = learner.compare[k];
      const unsigned char a = features->planes[c[0]]->data[c[2] * width + c[1]];
      const unsigned char b = features->planes[c[3]]->data[c[5] * width + c[4]];
      // Comparison k sets bit k, and equal pixels leave it clear: if only comparisons 0 and 2
      // hold, the index is 1 + 4 = 5.
      index |= (a > b ? 1 : 0) << k;
    }
    total += learner.leaves[index];
  }
  *sum = total;
}

// Fields whose option is 0 are not written, so the caller must set them beforehand, as
// _FAR_Recognizer_run does. The frontal flag affects the smile model alone.
int _FAR_boostClassify(Memblock* arena, const Image* crop, const FAR_OPTION* option, FAR_ATTRIBUTE* attribute,
                       int frontal) {
  FeatureImage* features = nullptr;
  const int rc = _FAR_FeatureImage_create(arena, &features, crop);
  if (rc != FACE_OK) {
    _FAR_farError(rc, "boostClassify", "Inner function failed.", kFile, __LINE__);
    return rc;
  }
  const far_internal::AttrModels& m = far_internal::bound_models();
  if (option->smile != 0) {
    // The smile test below needs a raw sum of -55 or lower: -55 / 5 is -11, while -54 / 5
    // truncates to -10 and leaves smile at 0.
    const int occlusion = score(m.occlusion, features, 500);
    __android_log_print(ANDROID_LOG_INFO, kTag, "[%s,%d]: Occlusion Score is: %d\n", "_FAR_boostClassify", __LINE__,
                        occlusion);
    // Only an unoccluded mouth is scored; a covered one reads as neutral.
    attribute->smile = occlusion <= -11 ? score(frontal ? m.smile_frontal : m.smile_profile, features, 800) : 0;
    __android_log_print(ANDROID_LOG_INFO, kTag, "[%s,%d]: Smile score is: %d\n", "_FAR_boostClassify", __LINE__,
                        attribute->smile);
  }
  if (option->eyeClose != 0) {
    attribute->eyeClose = score(m.eye, features, 500);
    __android_log_print(ANDROID_LOG_INFO, kTag, "[%s,%d]: Eye close score is: %d\n", "_FAR_boostClassify", __LINE__,
                        attribute->eyeClose);
  }
  if (option->infant != 0) {
    attribute->infant = score(m.infant, features, 500);
    __android_log_print(ANDROID_LOG_INFO, kTag, "[%s,%d]: Infant score is: %d\n", "_FAR_boostClassify", __LINE__,
                        attribute->infant);
  }
  if (option->gender != 0) {
    attribute->gender = score(m.gender, features, 500);
    __android_log_print(ANDROID_LOG_INFO, kTag, "[%s,%d]: Gender score is: %d\n", "_FAR_boostClassify", __LINE__,
                        attribute->gender);
  }
  _FAR_FeatureImage_release(arena, &features);
  return FACE_OK;
}

}  // extern "C"
