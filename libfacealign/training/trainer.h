// Training of one build's eight models on rendered samples, through the
// library's own fixed-point units (crop, features, stages, start shapes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libfacealign/training/samples.h"

namespace fa_training {

struct TrainData {
  std::vector<Sample> frontal;     // |yaw| ≤ 45
  std::vector<Sample> halfProfile; // 35 ≤ |yaw| ≤ 70
  std::vector<Sample> faceFree;    // backgrounds, negatives of the score
};

struct TrainOptions {
  uint64_t seed = 1;
  int threads = 2;
  int detectStages = 6;  // fewer for a toy run: the rest stay zero
  int trackStages = 3;
  double ridge = 0.02;   // relative to the mean diagonal of the normal equations
};

struct TrainReport {
  std::string text;
  double meanStartError = 0;   // frontal training faces, eye distances
  double detectError = 0;      // after the detect cascade
  int64_t largestSum = 0;      // largest |32-bit sum| of a stage on any sample
  bool wrapped = false;
};

}  // namespace fa_training

// Each build's trainer lives in its namespace; fa_train runs both.
#define FA_DECLARE_TRAINER(ns)                                                                       \
  namespace ns {                                                                                     \
  std::vector<uint8_t> trainModels(const fa_training::TrainData& data, const fa_training::TrainOptions& options, \
                                   fa_training::TrainReport* report);                               \
  }
FA_DECLARE_TRAINER(faln)
FA_DECLARE_TRAINER(faln7)
