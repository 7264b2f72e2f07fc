// How the evaluation tools match detections to the true faces of a frame:
// greedy by score, one to one, at an IoU of at least 0.5.
#pragma once

#include <algorithm>
#include <numeric>
#include <vector>

namespace fd_eval {

struct Box {
  double x = 0, y = 0, side = 0;  // a square: top-left corner and side
};

inline double iou(const Box& a, const Box& b) {
  const double x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const double x1 = std::min(a.x + a.side, b.x + b.side), y1 = std::min(a.y + a.side, b.y + b.side);
  if (x1 <= x0 || y1 <= y0) return 0;
  const double inter = (x1 - x0) * (y1 - y0);
  return inter / (a.side * a.side + b.side * b.side - inter);
}

// For each truth the index of the detection matched to it, or -1; the
// detections are taken by decreasing score (the earlier on ties), each by
// the free truth it overlaps most.
inline std::vector<int> matchByScore(const std::vector<Box>& truth, const std::vector<Box>& dets,
                                     const std::vector<double>& scores) {
  std::vector<int> order(dets.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return scores[a] > scores[b]; });
  std::vector<int> matched(truth.size(), -1);
  for (int d : order) {
    int best = -1;
    double bestIou = 0.5;
    for (size_t k = 0; k < truth.size(); ++k) {
      if (matched[k] >= 0) continue;
      const double v = iou(dets[d], truth[k]);
      if (v >= bestIou) {
        bestIou = v;
        best = static_cast<int>(k);
      }
    }
    if (best >= 0) matched[static_cast<size_t>(best)] = d;
  }
  return matched;
}

}  // namespace fd_eval
