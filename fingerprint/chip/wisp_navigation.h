// The Wisp library's navigation steps that its public functions are made
// of, open to tests.
#pragma once

namespace fpwisp {

// A template's displacement: where the best match of a template of the
// current half frame lies in the previous one, relative to the template.
struct NavSample {
  int dy;
  int dx;
};
constexpr int kMaxNavSamples = 18;
constexpr int kMaxNavClusters = 16;
constexpr int kNoColumnMotion = 100;

// The vote of the samples on the sideways motion: 0 without samples,
// kNoColumnMotion when most samples did not move sideways, else the negated
// column centre of the largest cluster of samples (0 when two comparable
// clusters move in opposite directions). A sample that would open a cluster
// beyond kMaxNavClusters is left out.
int nav_vote(const NavSample* samples, int count);

}  // namespace fpwisp
