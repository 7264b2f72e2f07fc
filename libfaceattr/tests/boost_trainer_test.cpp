#include "libfaceattr/training/boost_trainer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "libfaceattr/models/model_file.h"
#include "libfaceattr/training/crops.h"
#include "libfaceattr/training/samples.h"

namespace {

using far_train::Planes;

// Noise crops; those that carry the attribute have a brighter band where a
// mouth would be, the others a darker one.
std::vector<Planes> toyCrops(int count, uint32_t seed, std::vector<bool>* labels) {
  std::vector<Planes> out;
  uint32_t state = seed;
  auto next = [&state] { return (state = state * 1664525u + 1013904223u) >> 24; };
  for (int i = 0; i < count; ++i) {
    const bool present = i % 2 == 0;
    std::vector<uint8_t> crop(128 * 128);
    for (int y = 0; y < 128; ++y) {
      for (int x = 0; x < 128; ++x) {
        int v = 88 + static_cast<int>(next() % 80);
        if (y >= 84 && y < 100 && x >= 40 && x < 88) v += present ? 24 : -24;
        crop[static_cast<size_t>(y * 128 + x)] = static_cast<uint8_t>(v);
      }
    }
    out.push_back(far_train::make_planes(crop.data()));
    labels->push_back(present);
  }
  return out;
}

int sumOf(const std::vector<FarLearner>& learners, const Planes& p) {
  const BoostModel model{static_cast<int32_t>(learners.size()), learners.data()};
  const far_train::PlanesView view(p);
  int sum = 0;
  _FAR_runClassification(&model, view.features(), &sum);
  return sum;
}

// A toy run: the learners, scored by the library's own classification,
// separate the training crops and new ones, fit the models file, and a
// second run writes the same bytes.
TEST(BoostTrainer, SeparatesAToyAttribute) {
  std::vector<bool> trainLabels, testLabels;
  const std::vector<Planes> train = toyCrops(80, 1, &trainLabels);
  const std::vector<Planes> test = toyCrops(40, 2, &testLabels);
  far_train::BoostOptions options;
  options.learners = far_model::kCounts[1];
  options.candidates = 20;
  options.seed = 5;
  const std::vector<FarLearner> learners = far_train::train_boost(train, trainLabels, options);
  ASSERT_EQ(learners.size(), 400u);

  struct Set {
    const char* name;
    const std::vector<Planes>* crops;
    const std::vector<bool>* labels;
    int least_right;
  };
  for (const Set& s : {Set{"training", &train, &trainLabels, 80}, Set{"new", &test, &testLabels, 38}}) {
    int right = 0;
    for (size_t i = 0; i < s.crops->size(); ++i) right += (sumOf(learners, (*s.crops)[i]) > 0) == (*s.labels)[i];
    EXPECT_GE(right, s.least_right) << s.name << " crops of " << s.crops->size();
  }

  std::vector<uint8_t> file = far_model::placeholder(1);
  std::memcpy(file.data() + far_model::model_offset(1) + 4, learners.data(), learners.size() * sizeof(FarLearner));
  EXPECT_EQ(far_model::check(file.data(), file.size()), "");
  bool nonZero = false;
  for (const FarLearner& l : learners) {
    for (const int8_t leaf : l.leaves) nonZero = nonZero || leaf != 0;
  }
  EXPECT_TRUE(nonZero);

  // The same seed gives the same bytes, whatever the number of threads.
  options.threads = 2;
  const std::vector<FarLearner> again = far_train::train_boost(train, trainLabels, options);
  ASSERT_EQ(again.size(), learners.size());
  EXPECT_EQ(std::memcmp(again.data(), learners.data(), learners.size() * sizeof(FarLearner)), 0);
}

// The regression the age models use: its sum approaches the targets on new
// crops too, and threads change no byte.
TEST(BoostTrainer, RegressionApproachesItsTargets) {
  std::vector<bool> trainLabels, testLabels;
  const std::vector<Planes> train = toyCrops(80, 3, &trainLabels);
  const std::vector<Planes> test = toyCrops(40, 4, &testLabels);
  std::vector<double> targets;
  for (const bool present : trainLabels) targets.push_back(present ? 300 : -300);
  far_train::BoostOptions options;
  options.learners = far_model::kCounts[11];
  options.candidates = 10;
  options.seed = 9;
  const std::vector<FarLearner> learners = far_train::train_regress(train, targets, options);
  ASSERT_EQ(learners.size(), 336u);
  int close = 0;
  for (size_t i = 0; i < test.size(); ++i) close += std::abs(sumOf(learners, test[i]) - (testLabels[i] ? 300 : -300)) < 150;
  EXPECT_GE(close, 36) << "of 40 new crops within 150 of their target";
  options.threads = 3;
  const std::vector<FarLearner> again = far_train::train_regress(train, targets, options);
  EXPECT_EQ(std::memcmp(again.data(), learners.data(), learners.size() * sizeof(FarLearner)), 0);
}

// A toy run of the real task: smiling and neutral training renders, cropped
// as the run crops them, are told apart by the learners, and a run on more
// threads writes the same bytes.
TEST(BoostTrainer, SeparatesSmilingFromNeutralRenders) {
  const far_train::MeanShapes shapes = far_train::train_mean_shapes(far_train::render_shapes(1, 40, 1));
  std::vector<Planes> crops;
  std::vector<bool> smiling;
  int counts[2] = {0, 0};
  for (uint64_t n = 0; counts[0] + counts[1] < 48 && n < 400; ++n) {
    const far_train::AttributeRender r = far_train::render_attribute_face(1, n, 3);
    if (std::abs(r.labels.yaw) > 15 || r.labels.occluded || r.labels.smile < 0 || counts[r.labels.smile] == 24) continue;
    const far_train::TrainingCrop crop =
        far_train::crop_face(r.grey.pixels.data(), r.grey.width, r.grey.height, r.points, shapes, 0, 0);
    crops.push_back(far_train::make_planes(crop.pixels.data()));
    smiling.push_back(r.labels.smile == 1);
    ++counts[r.labels.smile];
  }
  ASSERT_EQ(counts[0], 24);
  ASSERT_EQ(counts[1], 24);
  far_train::BoostOptions options;
  options.learners = far_model::kCounts[1];
  options.candidates = 10;
  options.seed = 2;
  const std::vector<FarLearner> learners = far_train::train_boost(crops, smiling, options);
  int right = 0;
  for (size_t i = 0; i < crops.size(); ++i) right += (sumOf(learners, crops[i]) > 0) == smiling[i];
  EXPECT_EQ(right, 48);
  options.threads = 2;
  const std::vector<FarLearner> again = far_train::train_boost(crops, smiling, options);
  EXPECT_EQ(std::memcmp(again.data(), learners.data(), learners.size() * sizeof(FarLearner)), 0);
}

}  // namespace
