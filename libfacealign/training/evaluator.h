// One build measured on held-out renders through its public calls.
#pragma once

#include <cstdint>
#include <vector>

#include "libfacealign/training/samples.h"

namespace fa_training {

struct EvalFigures {
  double meanStart[3] = {};  // by |yaw| bin 0-20, 20-40, 40-70
  double detect[3] = {};
  int count[3] = {};
  double track = 0;
  double alignedScoring = 0;   // share of aligned faces scoring 30 or more
  double offFaceScoring = 0;   // share of off-face boxes scoring 30 or more
  double faceFreeScoring = 0;  // share of face-free crops scoring 30 or more
  int failedCalls = 0;
};

}  // namespace fa_training

#define FA_DECLARE_EVALUATOR(ns)                                                                        \
  namespace ns {                                                                                        \
  fa_training::EvalFigures evaluate(const std::vector<fa_training::Sample>& faces,                      \
                                    const std::vector<fa_training::Sample>& faceFree, uint64_t seed); \
  }
FA_DECLARE_EVALUATOR(faln)
FA_DECLARE_EVALUATOR(faln7)
