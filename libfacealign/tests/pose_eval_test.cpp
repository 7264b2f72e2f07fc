// The pose table of fa_eval on a small fixed subset, against the figures
// committed from its first run: no figure may be worse by more than a tenth.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "libfacealign/training/pose_eval.h"
#include "platform/testing/test_support.h"

namespace {

// The absolute errors of each input's "all" row, then the share of exact
// landmarks within one degree of EPnP.
struct Figures {
  std::vector<double> errors;  // exact, true camera, aligned: pitch yaw roll each
  double withinOne = -1;
};

Figures parse(const std::string& report) {
  Figures f;
  std::istringstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    for (const std::string input : {"exact ", "true camera ", "aligned "}) {
      if (line.rfind(input, 0) != 0) continue;
      std::istringstream row(line.substr(input.size()));
      std::string band;
      double faces, v[6];
      row >> band >> faces;
      if (band != "all") continue;
      for (double& x : v) row >> x;
      if (row) f.errors.insert(f.errors.end(), v + 3, v + 6);
    }
    const size_t open = line.rfind('(');
    if (line.rfind("exact within 1 degree", 0) == 0 && open != std::string::npos) {
      f.withinOne = std::stod(line.substr(open + 1));
    }
  }
  return f;
}

TEST(PoseEval, SubsetIsNoWorseThanCommitted) {
  const std::string committed = testing_support::read_file(POSE_SUBSET_BASELINE);
  const Figures want = parse(committed);
  ASSERT_EQ(want.errors.size(), 9u) << committed;
  const std::string report = fa_eval::poseReport(12, 1);
  const Figures got = parse(report);
  ASSERT_EQ(got.errors.size(), 9u) << report;
  const char* names[9] = {"exact pitch", "exact yaw", "exact roll", "true camera pitch", "true camera yaw",
                          "true camera roll", "aligned pitch", "aligned yaw", "aligned roll"};
  // Exact landmarks with the true camera are the solver's own geometry:
  // within a degree, whatever the baseline.
  for (size_t k = 3; k < 6; ++k) EXPECT_LT(got.errors[k], 1.0) << names[k] << "\n" << report;
  for (size_t k = 0; k < 9; ++k) EXPECT_LE(got.errors[k], want.errors[k] * 1.1 + 1e-9) << names[k] << "\n" << report;
  EXPECT_GE(got.withinOne, want.withinOne * 0.9) << report;
}

}  // namespace
