// Boosting of one attribute model over the feature planes of labelled
// crops: each learner takes the best of a number of random candidates (four
// pixel comparisons each over the six planes) and sets its 16 leaves by a
// fixed rule.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "libfaceattr/src/boost.h"

namespace far_train {

// The six planes of one 128 x 128 crop, copied out of the library's arena.
struct Planes {
  std::array<std::vector<uint8_t>, 6> plane;
};

// The planes _FAR_FeatureImage_create makes of a 128 x 128 crop (row-major,
// step 128).
Planes make_planes(const uint8_t* crop);

// A FeatureImage over copied planes, for _FAR_runClassification.
class PlanesView {
 public:
  explicit PlanesView(const Planes& p);
  const FeatureImage* features() const { return &features_; }

 private:
  std::array<Image, 6> images_{};
  FeatureImage features_{};
};

struct BoostOptions {
  int learners = 400;
  int candidates = 200;   // random candidates a learner chooses from
  double leaf_scale = 4;  // a leaf is leaf_scale * ln(W+ / W-) / 2, rounded
  uint64_t seed = 1;
  int threads = 1;        // the learners are the same for any count
  double shrink = 0.15;   // regression: the share of a leaf's mean residual taken
};

// Learners for samples whose label is true (the attribute present) or
// false. The same samples, options and seed give the same learners.
std::vector<FarLearner> train_boost(const std::vector<Planes>& samples, const std::vector<bool>& labels,
                                    const BoostOptions& options);

// Learners whose sum approaches each sample's target (least squares, each
// leaf a shrunk mean of the residuals that reach it). Used for the age
// regressors, whose sum maps onto an age band.
std::vector<FarLearner> train_regress(const std::vector<Planes>& samples, const std::vector<double>& targets,
                                      const BoostOptions& options);

// Moves every sum of the learners by `bias` (spread as steps of one over the
// leaves of successive learners, none past the int8 range).
void add_bias(std::vector<FarLearner>* learners, int bias);

// The learners' sum on one crop, by the library's own classification.
int score_sum(const std::vector<FarLearner>& learners, const Planes& planes);

}  // namespace far_train
