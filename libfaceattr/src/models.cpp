// The model getters over the compiled models file, and the seams that let a
// test bind models of its own.
#include "libfaceattr/src/models.h"

#include <atomic>

#include "libfaceattr/models/model_file.h"

extern "C" const unsigned char far_compiled_model_data[];

namespace {

// Views over the compiled bytes. The pointer tables and attr point into this object's own models
// array, so a copy would still refer to the original; compiled() therefore hands out a reference
// to a single instance.
struct Compiled {
  BoostModel models[far_model::kModels];
  const BoostModel* classify[6];
  const BoostModel* regress[6];
  far_internal::AttrModels attr;

  Compiled() {
    for (int k = 0; k < far_model::kModels; ++k) {
      const size_t at = far_model::model_offset(k);
      models[k].count = far_model::kCounts[k];
      // The 4 skips the model's count. FarLearner consists of bytes alone, so it can be laid over
      // the file at any offset.
      models[k].learners = reinterpret_cast<const FarLearner*>(far_compiled_model_data + at + 4);
    }
    // The first age band is the infant's.
    classify[0] = &models[4];
    // Entries 1 to 5 are models 6 to 10, age classifiers 2 to 6; the regressors follow as models
    // 11 to 16.
    for (int k = 1; k < 6; ++k) classify[k] = &models[5 + k];
    for (int k = 0; k < 6; ++k) regress[k] = &models[11 + k];
    // The order must follow AttrModels' fields: they share one pointer type, so a swap would still
    // compile.
    attr = {&models[0], &models[1], &models[2], &models[3], &models[4], &models[5]};
  }
};

// Built on first use, which C++ guarantees happens once even when threads race, and which also
// serves callers running during static initialisation.
const Compiled& compiled() {
  static const Compiled c;
  return c;
}

// Years x 64: (lower, upper, typical) of the six age bands.
const int32_t kAgeTypeValues[18] = {0,    320,  192,  0,    1024, 544,  512,  1600, 1056,
                                    1024, 2560, 1792, 1920, 4352, 3040, 3520, 5120, 4191};

// Null selects the compiled-in default. Bound objects are not copied or owned, so they must
// outlive the calls that use them.
std::atomic<const far_internal::AttrModels*> g_models{nullptr};
std::atomic<far_internal::RunClassification> g_runner{nullptr};
std::atomic<const far_internal::PoseShapes*> g_shapes{nullptr};

}  // namespace

namespace far_internal {

const AttrModels& bound_models() {
  // The pointer is loaded once, so the null test and the dereference see the same value even if a
  // test rebinds meanwhile.
  const AttrModels* m = g_models.load();
  return m != nullptr ? *m : compiled().attr;
}

RunClassification bound_runner() {
  RunClassification r = g_runner.load();
  return r != nullptr ? r : _FAR_runClassification;
}

const PoseShapes& bound_shapes() {
  static const PoseShapes compiledShapes{MeanShapeFrontal, MeanShapeLeftHalfprofile, MeanShapeRightHalfprofile};
  const PoseShapes* s = g_shapes.load();
  return s != nullptr ? *s : compiledShapes;
}

void bind_models(const AttrModels* models) { g_models = models; }
void bind_shapes(const PoseShapes* shapes) { g_shapes = shapes; }
void bind_runner(RunClassification runner) { g_runner = runner; }

}  // namespace far_internal

extern "C" {

// These getters ignore the bindings: they return the compiled-in models even while a test has
// bound its own.
const BoostModel* getOcclusionFrontalModel(void) { return &compiled().models[0]; }
const BoostModel* getSmileFrontalModel(void) { return &compiled().models[1]; }
const BoostModel* getSmileProfileModel(void) { return &compiled().models[2]; }
const BoostModel* getEyeFrontalModel(void) { return &compiled().models[3]; }
const BoostModel* getInfantFrontalModel(void) { return &compiled().models[4]; }
const BoostModel* getGenderFrontalModel(void) { return &compiled().models[5]; }
const BoostModel* const* getAgeClassifyModels(void) { return compiled().classify; }
const BoostModel* const* getAgeRegressModels(void) { return compiled().regress; }
const int32_t* getAgeTypeValues(void) { return kAgeTypeValues; }

}  // extern "C"
