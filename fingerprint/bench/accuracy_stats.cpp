// Score statistics of the accuracy report.
#include <algorithm>
#include <cmath>
#include <limits>

#include "fingerprint/bench/accuracy.h"

namespace fp_accuracy {
namespace stats {

namespace {

constexpr double kUndefined = std::numeric_limits<double>::quiet_NaN();

void moments(const std::vector<int>& v, double* mean, double* variance) {
  double sum = 0.0;
  for (int x : v) sum += x;
  *mean = sum / static_cast<double>(v.size());
  double squares = 0.0;
  for (int x : v) squares += (x - *mean) * (x - *mean);
  *variance = squares / static_cast<double>(v.size());
}

}  // namespace

double median(std::vector<int> scores) {
  if (scores.empty()) return kUndefined;
  std::sort(scores.begin(), scores.end());
  const size_t n = scores.size();
  if (n % 2 == 1) return scores[n / 2];
  return (static_cast<double>(scores[n / 2 - 1]) + scores[n / 2]) / 2.0;
}

int percentile(std::vector<int> scores, double p) {
  if (scores.empty()) return -1;
  std::sort(scores.begin(), scores.end());
  // The smallest value with at least p percent of the scores at or below it.
  size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(scores.size())));
  rank = std::max<size_t>(1, std::min(rank, scores.size()));
  return scores[rank - 1];
}

double d_prime(const std::vector<int>& genuine, const std::vector<int>& impostor) {
  if (genuine.empty() || impostor.empty()) return kUndefined;
  double mg, vg, mi, vi;
  moments(genuine, &mg, &vg);
  moments(impostor, &mi, &vi);
  const double spread = vg + vi;
  if (spread <= 0.0) return kUndefined;
  return std::fabs(mg - mi) / std::sqrt(spread / 2.0);
}

double equal_error_rate(const std::vector<int>& genuine, const std::vector<int>& impostor) {
  if (genuine.empty() || impostor.empty()) return kUndefined;
  int top = 0;
  for (int s : genuine) top = std::max(top, s);
  for (int s : impostor) top = std::max(top, s);
  auto far = [&](int t) {
    size_t n = 0;
    for (int s : impostor) n += s >= t;
    return static_cast<double>(n) / static_cast<double>(impostor.size());
  };
  auto frr = [&](int t) {
    size_t n = 0;
    for (int s : genuine) n += s < t;
    return static_cast<double>(n) / static_cast<double>(genuine.size());
  };
  // Scores below 0 do not occur; at the lowest threshold everything is
  // accepted (no false reject), above the highest score nothing is.
  const int lowest = std::min(0, std::min(*std::min_element(genuine.begin(), genuine.end()),
                                          *std::min_element(impostor.begin(), impostor.end())));
  double prev_far = far(lowest), prev_frr = frr(lowest);
  for (int t = lowest + 1; t <= top + 1; ++t) {
    const double fa = far(t), fr = frr(t);
    if (fr >= fa) {
      if (fr == fa) return fa;
      const double before = prev_far - prev_frr;  // > 0
      const double after = fr - fa;               // > 0
      const double x = before / (before + after);
      return prev_far + x * (fa - prev_far);
    }
    prev_far = fa;
    prev_frr = fr;
  }
  return prev_far;  // not reached: above the top score FRR is 1 and FAR 0
}

}  // namespace stats
}  // namespace fp_accuracy
