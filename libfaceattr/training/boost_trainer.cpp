/*
 * Trains sets of small learners on the six 128 x 128 planes that the recogniser derives from a
 * face crop. make_planes turns a crop into planes; train_boost fits two-sided labels by
 * reweighting the samples, and train_regress fits numeric targets by working on the error still
 * left. In each round both draw random candidates from one seeded generator, measure them in
 * parallel, keep the cheapest and fit its sixteen leaves. add_bias can then shift a finished set
 * by a constant, and score_sum runs it through the recogniser's own classifier.
 */
#include "libfaceattr/training/boost_trainer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "libfaceattr/src/recognizer.h"
#include "libfaceattr/training/parallel.h"

namespace far_train {

namespace {

constexpr int kSide = 128;

// A 64-bit generator of fixed output (splitmix64), so the same seed draws
// the same candidates on every machine.
struct Rng {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint8_t below(uint32_t n) { return static_cast<uint8_t>(next() % n); }
};

// A compare row holds plane, x and y of one pixel, then of another. Row k sets bit k if the first
// is strictly brighter: with rows 0 and 2 true the leaf is 1 + 4 = 5. Columns::leaves must keep
// the same rule, or a learner would be chosen on one split and fitted on another.
int leafIndex(const FarLearner& l, const Planes& s) {
  int index = 0;
  for (int k = 0; k < 4; ++k) {
    const uint8_t* c = l.compare[k];
    const uint8_t a = s.plane[c[0]][static_cast<size_t>(c[2] * kSide + c[1])];
    const uint8_t b = s.plane[c[3]][static_cast<size_t>(c[5] * kSide + c[4])];
    index |= (a > b ? 1 : 0) << k;
  }
  return index;
}

}  // namespace

Planes make_planes(const uint8_t* crop) {
  Memblock arena;
  _FAR_Memblock_init(&arena);
  if (_FAR_Memblock_create(&arena, kFarArenaBytes) != 0) throw std::runtime_error("no arena for the planes");
  Image source;
  _FAR_Image_assign(&source, const_cast<uint8_t*>(crop), kSide, kSide, kSide);
  FeatureImage* f = nullptr;
  const int rc = _FAR_FeatureImage_create(&arena, &f, &source);
  Planes out;
  if (rc == 0) {
    for (int k = 0; k < 6; ++k) {
      const Image* im = f->planes[k];
      out.plane[static_cast<size_t>(k)].resize(kSide * kSide);
      for (int y = 0; y < kSide; ++y) {
        // Copied row by row because the source step may be wider than 128, and copied at all
        // because the arena holding the planes is released below.
        std::memcpy(out.plane[static_cast<size_t>(k)].data() + y * kSide, im->data + y * im->step, kSide);
      }
    }
  }
  _FAR_Memblock_release(&arena);
  // Thrown only now, so that the arena is released on this failure too.
  if (rc != 0) throw std::runtime_error("the planes could not be made");
  return out;
}

PlanesView::PlanesView(const Planes& p) {
  for (size_t k = 0; k < 6; ++k) {
    _FAR_Image_assign(&images_[k], const_cast<uint8_t*>(p.plane[k].data()), kSide, kSide, kSide);
    features_.planes[k] = &images_[k];
  }
}

namespace {

// Each candidate takes 24 draws in an order the comma operators fix. Leaves are fitted later, and
// for the winner only.
std::vector<FarLearner> draw_candidates(Rng* rng, int count) {
  std::vector<FarLearner> out(static_cast<size_t>(count));
  for (FarLearner& l : out) {
    for (auto& cmp : l.compare) {
      cmp[0] = rng->below(6), cmp[1] = rng->below(kSide), cmp[2] = rng->below(kSide);
      cmp[3] = rng->below(6), cmp[4] = rng->below(kSide), cmp[5] = rng->below(kSide);
    }
  }
  return out;
}

// The samples' planes pixel by pixel: for each of the 6 x 128 x 128 places,
// the values of all samples side by side, so that a candidate's eight
// places are read as eight runs instead of scattered over every sample.
class Columns {
 public:
  explicit Columns(const std::vector<Planes>& samples) : n_(samples.size()), data_(6 * kSide * kSide * n_) {
    for (size_t i = 0; i < n_; ++i) {
      for (size_t k = 0; k < 6; ++k) {
        const uint8_t* p = samples[i].plane[k].data();
        for (size_t at = 0; at < kSide * kSide; ++at) data_[(k * kSide * kSide + at) * n_ + i] = p[at];
      }
    }
  }
  // The leaf each sample reaches under the learner.
  void leaves(const FarLearner& l, std::vector<uint8_t>* out) const {
    out->assign(n_, 0);
    for (int k = 0; k < 4; ++k) {
      const uint8_t* c = l.compare[k];
      const uint8_t* a = column(c[0], c[1], c[2]);
      const uint8_t* b = column(c[3], c[4], c[5]);
      const uint8_t bit = static_cast<uint8_t>(1 << k);
      uint8_t* o = out->data();
      for (size_t i = 0; i < n_; ++i) o[i] |= a[i] > b[i] ? bit : 0;
    }
  }

 private:
  const uint8_t* column(int plane, int x, int y) const {
    return data_.data() + (static_cast<size_t>(plane) * kSide * kSide + static_cast<size_t>(y * kSide + x)) * n_;
  }
  // Must stay declared before data_, whose size is computed from it in the constructor.
  size_t n_;
  std::vector<uint8_t> data_;
};

// The candidate of least cost, the first on a tie, so that the choice does
// not depend on the threads that measured them.
size_t least(const std::vector<double>& cost) {
  size_t best = 0;
  for (size_t c = 1; c < cost.size(); ++c) {
    if (cost[c] < cost[best]) best = c;
  }
  return best;
}

}  // namespace

std::vector<FarLearner> train_boost(const std::vector<Planes>& samples, const std::vector<bool>& labels,
                                    const BoostOptions& options) {
  if (samples.empty() || samples.size() != labels.size()) throw std::runtime_error("one label per sample is needed");
  const size_t n = samples.size();
  std::vector<double> weight(n, 1.0 / static_cast<double>(n));
  Rng rng{options.seed};
  std::vector<FarLearner> out;
  std::vector<double> cost(static_cast<size_t>(options.candidates));
  const Columns columns(samples);
  for (int t = 0; t < options.learners; ++t) {
    // Drawn before the parallel part, so the candidates do not depend on the number of threads.
    const std::vector<FarLearner> candidates = draw_candidates(&rng, options.candidates);
    parallel_for(options.threads, candidates.size(), [&](size_t c) {
      std::vector<uint8_t> leaf;
      columns.leaves(candidates[c], &leaf);
      std::array<double, 16> pos{}, neg{};
      for (size_t i = 0; i < n; ++i) (labels[i] ? pos : neg)[leaf[i]] += weight[i];
      // The weighted error bound of a real-valued learner: the smaller, the
      // better its leaves part the two sides.
      double z = 0;
      // The weights sum to 1, so z runs from 0 to 1: a leaf holding only one side adds 0, while
      // all samples in one leaf with 0.5 a side give 2 * 0.5 = 1.
      for (size_t j = 0; j < 16; ++j) z += 2 * std::sqrt(pos[j] * neg[j]);
      cost[c] = z;
    });
    FarLearner best = candidates[least(cost)];
    std::vector<int> index(n);
    std::array<double, 16> pos{}, neg{};
    for (size_t i = 0; i < n; ++i) {
      index[i] = leafIndex(best, samples[i]);
      (labels[i] ? pos : neg)[static_cast<size_t>(index[i])] += weight[i];
    }
    // Leaves: half the log ratio of the two sides' weights, smoothed so an
    // empty side gives a bounded leaf, scaled and rounded into int8.
    const double eps = 1.0 / (16.0 * static_cast<double>(n));
    std::array<double, 16> h{};
    for (size_t j = 0; j < 16; ++j) {
      // With leaf_scale 20 and weights of 0.3 against 0.1, 10 * ln 3 = 10.99 rounds to 11, leaving
      // eps aside. A leaf that no sample reaches gives ln 1 = 0.
      const double v = std::lround(options.leaf_scale * 0.5 * std::log((pos[j] + eps) / (neg[j] + eps)));
      best.leaves[j] = static_cast<int8_t>(std::clamp(v, -127.0, 127.0));
      // Taken back from the rounded leaf, so the weights follow what the learner will really add:
      // 11 / 20 = 0.55 scales positives by 0.58 and negatives by 1.73.
      h[j] = best.leaves[j] / options.leaf_scale;
    }
    double total = 0;
    for (size_t i = 0; i < n; ++i) {
      weight[i] *= std::exp((labels[i] ? -1 : 1) * h[static_cast<size_t>(index[i])]);
      total += weight[i];
    }
    for (double& w : weight) w /= total;
    out.push_back(best);
  }
  return out;
}

std::vector<FarLearner> train_regress(const std::vector<Planes>& samples, const std::vector<double>& targets,
                                      const BoostOptions& options) {
  if (samples.empty() || samples.size() != targets.size()) throw std::runtime_error("one target per sample is needed");
  const size_t n = samples.size();
  std::vector<double> residual = targets;
  Rng rng{options.seed};
  std::vector<FarLearner> out;
  std::vector<double> cost(static_cast<size_t>(options.candidates));
  const Columns columns(samples);
  for (int t = 0; t < options.learners; ++t) {
    const std::vector<FarLearner> candidates = draw_candidates(&rng, options.candidates);
    parallel_for(options.threads, candidates.size(), [&](size_t c) {
      std::vector<uint8_t> leaf;
      columns.leaves(candidates[c], &leaf);
      std::array<double, 16> sum{}, count{};
      for (size_t i = 0; i < n; ++i) sum[leaf[i]] += residual[i], count[leaf[i]] += 1;
      // Least squares: the larger the spread of the leaves' mean residuals,
      // the more of the error the learner takes away.
      double gain = 0;
      // Four residuals of 3 in one leaf add 12 * 12 / 4 = 36; two of 3 and two of -3 cancel to 0.
      // The count test avoids 0 / 0.
      for (size_t j = 0; j < 16; ++j) gain += count[j] > 0 ? sum[j] * sum[j] / count[j] : 0;
      // Negated because least picks the smallest value.
      cost[c] = -gain;
    });
    FarLearner best = candidates[least(cost)];
    std::vector<int> index(n);
    std::array<double, 16> sum{}, count{};
    for (size_t i = 0; i < n; ++i) {
      index[i] = leafIndex(best, samples[i]);
      sum[static_cast<size_t>(index[i])] += residual[i], count[static_cast<size_t>(index[i])] += 1;
    }
    for (size_t j = 0; j < 16; ++j) {
      const double v = count[j] > 0 ? std::lround(options.shrink * sum[j] / count[j]) : 0;
      best.leaves[j] = static_cast<int8_t>(std::clamp(v, -127.0, 127.0));
    }
    // Takes off the rounded leaf, not the mean, so what rounding and shrinking leave over stays
    // for later learners.
    for (size_t i = 0; i < n; ++i) residual[i] -= best.leaves[static_cast<size_t>(index[i])];
    out.push_back(best);
  }
  return out;
}

// A learner adds exactly one of its leaves to a sum, so moving all of them by 1 moves any score by
// 1. A bias of -3 lowers the first three learners with room; none moves twice, so the bias cannot
// exceed their number.
void add_bias(std::vector<FarLearner>* learners, int bias) {
  const int step = bias < 0 ? -1 : 1;
  for (FarLearner& l : *learners) {
    if (bias == 0) return;
    bool room = true;
    // All leaves need room: clipping one would make the shift depend on the leaf a sample reaches.
    for (const int8_t leaf : l.leaves) room = room && leaf + step >= -127 && leaf + step <= 127;
    if (!room) continue;
    for (int8_t& leaf : l.leaves) leaf = static_cast<int8_t>(leaf + step);
    bias -= step;
  }
  if (bias != 0) throw std::runtime_error("no room in the leaves for the bias");
}

int score_sum(const std::vector<FarLearner>& learners, const Planes& planes) {
  const BoostModel model{static_cast<int32_t>(learners.size()), learners.data()};
  const PlanesView view(planes);
  int sum = 0;
  _FAR_runClassification(&model, view.features(), &sum);
  return sum;
}

}  // namespace far_train
