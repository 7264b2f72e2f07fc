// Arithmetic of the synthetic data generators (fingers, faces) that must give
// the same bits on every build: a random number generator of our own and elementary
// functions written in plain double arithmetic (the C library's may differ
// between versions, and the compiler folds constant calls with another
// implementation). They use only operations that IEEE arithmetic rounds
// exactly (+, -, *, /, sqrt, scaling by powers of two), in a fixed order;
// the build keeps the compiler from fusing multiplies and adds.
#pragma once

#include <cstdint>

namespace detmath {

// xoshiro256** seeded through splitmix64.
class Rng {
 public:
  explicit Rng(uint64_t seed);
  // Inline: the generators draw millions of values a picture.
  uint64_t next() {
    const uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  // Uniform in [0, 1) with 53 random bits.
  double uniform();
  double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
  // Uniform integer in [0, n) for n > 0 (rejection, no modulo bias).
  uint64_t below(uint64_t n);
  // Mean 0, standard deviation 1: the sum of twelve uniforms minus 6.
  double normal();

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

// One step of splitmix64: a well-mixed 64-bit value of x.
inline uint64_t mix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

constexpr double pi = 3.14159265358979323846;
double sin(double x);
double cos(double x);
double atan(double x);
double atan2(double y, double x);
double exp(double x);
// Exact for |x| < 2^52, which the generators ever ask; inline, as noise
// asks for it per pixel (only exact operations: nothing for a build to fuse).
inline double floor(double x) {
  const double t = static_cast<double>(static_cast<int64_t>(x));
  return t > x ? t - 1.0 : t;
}

}  // namespace detmath
