// Master prints: an orientation field from the singular points of the class,
// a slowly varying ridge period, and ridges grown from sparse noise by an
// orientation- and period-tuned Gabor filter applied over and over.
#include <algorithm>
#include <cmath>
#include <vector>

#include "fingerprint/synthetic/synthetic_finger.h"
#include "platform/testing/deterministic_math.h"

namespace fpsynth {

using detmath::mix64;
using detmath::Rng;
namespace dmath = detmath;

namespace {

constexpr int N = Master::kSize;
constexpr double kPi = dmath::pi;

// The filter bank: orientations over half a turn, periods from 7 to 10 samples.
constexpr int kOrientations = 32;
constexpr int kPeriods = 13;
constexpr double kMinPeriod = 7.0;
constexpr double kPeriodStep = 0.25;
constexpr int kRadius = 8;
constexpr int kTaps = (2 * kRadius + 1) * (2 * kRadius + 1);
constexpr int kPasses = 9;
constexpr float kGain = 3.0f;

struct Bank {
  std::vector<float> taps;  // [orientation][period][kTaps]
  const float* kernel(int o, int p) const { return &taps[(static_cast<size_t>(o) * kPeriods + p) * kTaps]; }
};

// Kernel of ridges running along angle theta (image coordinates, y down) with
// the given period: a Gaussian envelope, longer along the ridges than across,
// times a cosine across them. Zero mean, so flat areas stay flat, and scaled to
// pass a matching wave with gain 1.
void make_kernel(double theta, double period, float* out) {
  const double dx_r = dmath::cos(theta), dy_r = dmath::sin(theta);  // along the ridge
  const double nx = -dy_r, ny = dx_r;                                // across
  const double su = 0.36 * period, sv = 0.46 * period;
  std::vector<double> env(kTaps), wave(kTaps);
  double env_sum = 0.0, env_wave = 0.0;
  int i = 0;
  for (int y = -kRadius; y <= kRadius; ++y) {
    for (int x = -kRadius; x <= kRadius; ++x, ++i) {
      const double u = x * nx + y * ny;
      const double v = x * dx_r + y * dy_r;
      env[i] = dmath::exp(-(u * u / (2 * su * su) + v * v / (2 * sv * sv)));
      wave[i] = dmath::cos(2 * kPi * u / period);
      env_sum += env[i];
      env_wave += env[i] * wave[i];
    }
  }
  const double dc = env_wave / env_sum;
  double gain = 0.0;
  for (i = 0; i < kTaps; ++i) gain += env[i] * (wave[i] - dc) * wave[i];
  for (i = 0; i < kTaps; ++i) out[i] = static_cast<float>(env[i] * (wave[i] - dc) / gain);
}

const Bank& bank() {
  static const Bank b = [] {
    Bank k;
    k.taps.resize(static_cast<size_t>(kOrientations) * kPeriods * kTaps);
    for (int o = 0; o < kOrientations; ++o)
      for (int p = 0; p < kPeriods; ++p)
        make_kernel(o * kPi / kOrientations, kMinPeriod + p * kPeriodStep,
                    &k.taps[(static_cast<size_t>(o) * kPeriods + p) * kTaps]);
    return k;
  }();
  return b;
}

// A slowly varying random field: the sum of a few long waves, in [-1, 1].
struct SlowField {
  double kx[4], ky[4], phase[4], weight[4];
  SlowField(Rng& rng, double min_wavelength, double max_wavelength) {
    double total = 0.0;
    for (int i = 0; i < 4; ++i) {
      const double angle = rng.uniform(0.0, 2 * kPi);
      const double k = 2 * kPi / rng.uniform(min_wavelength, max_wavelength);
      kx[i] = k * dmath::cos(angle);
      ky[i] = k * dmath::sin(angle);
      phase[i] = rng.uniform(0.0, 2 * kPi);
      weight[i] = rng.uniform(0.5, 1.0);
      total += weight[i];
    }
    for (double& w : weight) w /= total;
  }
  double at(double x, double y) const {
    double s = 0.0;
    for (int i = 0; i < 4; ++i) s += weight[i] * dmath::sin(kx[i] * x + ky[i] * y + phase[i]);
    return s;
  }
};

// Places the singular points of the class around the master's centre. The
// loop opens to the left or right at random, its delta below on the other side.
void place_singularities(Rng& rng, FingerClass cls, std::vector<Singularity>* out) {
  const double cx = N / 2.0 + rng.uniform(-12.0, 12.0);
  const double cy = N / 2.0 + rng.uniform(-20.0, 4.0);
  switch (cls) {
    case FingerClass::arch:
      break;
    case FingerClass::loop: {
      const double side = rng.below(2) ? 1.0 : -1.0;
      out->push_back({cx, cy, true});
      out->push_back({cx + side * rng.uniform(55.0, 85.0), cy + rng.uniform(65.0, 95.0), false});
      break;
    }
    case FingerClass::whorl: {
      const double half = rng.uniform(6.0, 16.0);
      const double tilt = rng.uniform(-0.6, 0.6);
      const double ox = half * dmath::sin(tilt), oy = half * dmath::cos(tilt);
      out->push_back({cx - ox, cy - oy, true});
      out->push_back({cx + ox, cy + oy, true});
      const double dy = cy + rng.uniform(60.0, 85.0);
      out->push_back({cx - rng.uniform(70.0, 95.0), dy + rng.uniform(-10.0, 10.0), false});
      out->push_back({cx + rng.uniform(70.0, 95.0), dy + rng.uniform(-10.0, 10.0), false});
      break;
    }
  }
}

}  // namespace

double Master::sample(double x, double y) const {
  if (!(x >= 0.0 && y >= 0.0 && x <= kSize - 1 && y <= kSize - 1)) return 0.0;
  const double fx = dmath::floor(x), fy = dmath::floor(y);
  int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
  double ax = x - fx, ay = y - fy;
  if (ix == kSize - 1) ix -= 1, ax = 1.0;
  if (iy == kSize - 1) iy -= 1, ay = 1.0;
  const float* p = &ridge[static_cast<size_t>(iy) * kSize + ix];
  const double top = p[0] + (p[1] - p[0]) * ax;
  const double bottom = p[kSize] + (p[kSize + 1] - p[kSize]) * ax;
  return top + (bottom - top) * ay;
}

Master make_master(uint64_t seed, FingerClass cls) {
  Master m;
  m.seed = seed;
  m.cls = cls;
  Rng rng(mix64(seed) ^ (static_cast<uint64_t>(cls) + 1) * 0xA24BAED4963EE407ull);
  place_singularities(rng, cls, &m.singularities);

  // Arch: ridges that rise towards the middle, more so higher up the finger.
  const double arch_height = rng.uniform(0.9, 1.6);
  const double arch_width = rng.uniform(55.0, 80.0);
  const double arch_base = N / 2.0 + rng.uniform(40.0, 80.0);
  const double arch_x = N / 2.0 + rng.uniform(-10.0, 10.0);
  const SlowField bend(rng, 140.0, 320.0);
  const double bend_amount = rng.uniform(0.08, 0.18);
  const SlowField period_field(rng, 120.0, 260.0);
  const double period_mean = rng.uniform(7.9, 9.0);
  const double period_swing = rng.uniform(0.4, 0.9);

  std::vector<uint8_t> obin(static_cast<size_t>(N) * N), pbin(obin.size());
  for (int y = 0; y < N; ++y) {
    for (int x = 0; x < N; ++x) {
      // Orientation in the y-up plane (zero-pole model), turned into y-down.
      double theta = 0.0;
      if (cls == FingerClass::arch) {
        const double u = (x - arch_x) / arch_width;
        const double lift = std::min(1.0, std::max(0.0, (arch_base - y) / (N * 0.3)));
        theta = dmath::atan(-arch_height * lift * 2.0 * u * dmath::exp(-u * u));
      } else {
        for (const Singularity& s : m.singularities) {
          const double a = dmath::atan2(-(y - s.y), x - s.x);
          theta += s.core ? 0.5 * a : -0.5 * a;
        }
      }
      theta += bend_amount * bend.at(x, y);
      theta = -theta;  // y down
      double turns = theta / kPi;
      turns -= dmath::floor(turns);
      obin[static_cast<size_t>(y) * N + x] =
          static_cast<uint8_t>(static_cast<int>(turns * kOrientations + 0.5) % kOrientations);
      double period = period_mean + period_swing * period_field.at(x, y);
      period = std::min(10.0, std::max(7.0, period));
      pbin[static_cast<size_t>(y) * N + x] =
          static_cast<uint8_t>(static_cast<int>((period - kMinPeriod) / kPeriodStep + 0.5));
    }
  }

  // Sparse seeds of either sign.
  std::vector<float> cur(static_cast<size_t>(N + 2 * kRadius) * (N + 2 * kRadius), 0.0f);
  const int stride = N + 2 * kRadius;
  auto at = [&](std::vector<float>& v, int y, int x) -> float& {
    return v[static_cast<size_t>(y + kRadius) * stride + x + kRadius];
  };
  for (int y = 0; y < N; ++y)
    for (int x = 0; x < N; ++x)
      if (rng.below(150) == 0) at(cur, y, x) = rng.below(2) ? 1.0f : -1.0f;

  const Bank& k = bank();
  std::vector<float> next(cur.size(), 0.0f);
  std::vector<float> acc(N);
  for (int pass = 0; pass < kPasses; ++pass) {
    for (int y = 0; y < N; ++y) {
      const uint8_t* ob = &obin[static_cast<size_t>(y) * N];
      const uint8_t* pb = &pbin[static_cast<size_t>(y) * N];
      // Runs of equal filter along the row: the taps go in a fixed order for
      // every pixel, and the inner loop runs across pixels.
      int x0 = 0;
      while (x0 < N) {
        int x1 = x0 + 1;
        while (x1 < N && ob[x1] == ob[x0] && pb[x1] == pb[x0]) ++x1;
        const float* kern = k.kernel(ob[x0], pb[x0]);
        const int len = x1 - x0;
        float* a = &acc[x0];
        std::fill(a, a + len, 0.0f);
        int t = 0;
        for (int dy = -kRadius; dy <= kRadius; ++dy) {
          const float* row = &at(cur, y + dy, x0);
          for (int dx = -kRadius; dx <= kRadius; ++dx, ++t) {
            const float w = kern[t];
            const float* src = row + dx;
            for (int i = 0; i < len; ++i) a[i] += w * src[i];
          }
        }
        x0 = x1;
      }
      for (int x = 0; x < N; ++x) at(next, y, x) = std::min(1.0f, std::max(-1.0f, kGain * acc[x]));
    }
    cur.swap(next);
  }

  m.ridge.resize(static_cast<size_t>(N) * N);
  for (int y = 0; y < N; ++y)
    for (int x = 0; x < N; ++x) m.ridge[static_cast<size_t>(y) * N + x] = 0.5f * (at(cur, y, x) + 1.0f);
  return m;
}

}  // namespace fpsynth
