// The models the classification runs: the compiled-in ones unless a test
// binds its own.
#pragma once

#include "libfaceattr/src/boost.h"

namespace far_internal {

struct AttrModels {
  const BoostModel* occlusion;
  const BoostModel* smile_frontal;
  const BoostModel* smile_profile;
  const BoostModel* eye;
  const BoostModel* infant;
  const BoostModel* gender;
};

// The mean shapes the pose class measures a face against.
struct PoseShapes {
  const int32_t* frontal;
  const int32_t* left;
  const int32_t* right;
};

using RunClassification = void (*)(const BoostModel*, const FeatureImage*, int*);

// The models and the scorer _FAR_boostClassify uses.
const AttrModels& bound_models();
RunClassification bound_runner();
const PoseShapes& bound_shapes();

// Test seams: null restores the compiled-in models or _FAR_runClassification.
void bind_models(const AttrModels* models);
void bind_runner(RunClassification runner);
void bind_shapes(const PoseShapes* shapes);

}  // namespace far_internal
