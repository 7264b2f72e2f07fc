#include "libfaceattr/training/boost_trainer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "libfaceattr/src/recognizer.h"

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
        std::memcpy(out.plane[static_cast<size_t>(k)].data() + y * kSide, im->data + y * im->step, kSide);
      }
    }
  }
  _FAR_Memblock_release(&arena);
  if (rc != 0) throw std::runtime_error("the planes could not be made");
  return out;
}

PlanesView::PlanesView(const Planes& p) {
  for (size_t k = 0; k < 6; ++k) {
    _FAR_Image_assign(&images_[k], const_cast<uint8_t*>(p.plane[k].data()), kSide, kSide, kSide);
    features_.planes[k] = &images_[k];
  }
}

std::vector<FarLearner> train_boost(const std::vector<Planes>& samples, const std::vector<bool>& labels,
                                    const BoostOptions& options) {
  if (samples.empty() || samples.size() != labels.size()) throw std::runtime_error("one label per sample is needed");
  const size_t n = samples.size();
  std::vector<double> weight(n, 1.0 / static_cast<double>(n));
  Rng rng{options.seed};
  std::vector<FarLearner> out;
  std::vector<int> index(n), bestIndex(n);
  for (int t = 0; t < options.learners; ++t) {
    FarLearner best{};
    double bestZ = 0;
    std::array<double, 16> bestPos{}, bestNeg{};
    for (int c = 0; c < options.candidates; ++c) {
      FarLearner l{};
      for (auto& cmp : l.compare) {
        cmp[0] = rng.below(6), cmp[1] = rng.below(kSide), cmp[2] = rng.below(kSide);
        cmp[3] = rng.below(6), cmp[4] = rng.below(kSide), cmp[5] = rng.below(kSide);
      }
      std::array<double, 16> pos{}, neg{};
      for (size_t i = 0; i < n; ++i) {
        index[i] = leafIndex(l, samples[i]);
        (labels[i] ? pos : neg)[static_cast<size_t>(index[i])] += weight[i];
      }
      // The weighted error bound of a real-valued learner: the smaller, the
      // better its leaves part the two sides.
      double z = 0;
      for (size_t j = 0; j < 16; ++j) z += 2 * std::sqrt(pos[j] * neg[j]);
      if (c == 0 || z < bestZ) bestZ = z, best = l, bestPos = pos, bestNeg = neg, bestIndex = index;
    }
    // Leaves: half the log ratio of the two sides' weights, smoothed so an
    // empty side gives a bounded leaf, scaled and rounded into int8.
    const double eps = 1.0 / (16.0 * static_cast<double>(n));
    std::array<double, 16> h{};
    for (size_t j = 0; j < 16; ++j) {
      const double v = std::lround(options.leaf_scale * 0.5 * std::log((bestPos[j] + eps) / (bestNeg[j] + eps)));
      best.leaves[j] = static_cast<int8_t>(std::clamp(v, -127.0, 127.0));
      h[j] = best.leaves[j] / options.leaf_scale;
    }
    double total = 0;
    for (size_t i = 0; i < n; ++i) {
      weight[i] *= std::exp((labels[i] ? -1 : 1) * h[static_cast<size_t>(bestIndex[i])]);
      total += weight[i];
    }
    for (double& w : weight) w /= total;
    out.push_back(best);
  }
  return out;
}

}  // namespace far_train
