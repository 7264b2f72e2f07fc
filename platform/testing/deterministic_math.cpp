#include "platform/testing/deterministic_math.h"

#include <cmath>
#include <cstring>

namespace detmath {

Rng::Rng(uint64_t seed) {
  uint64_t x = seed;
  for (auto& s : s_) {
    x += 0x9E3779B97F4A7C15ull;
    s = mix64(x);
  }
}

// Below 2^53: exact through a signed conversion, which the machine does in one step.
double Rng::uniform() { return static_cast<double>(static_cast<int64_t>(next() >> 11)) * 0x1.0p-53; }

uint64_t Rng::below(uint64_t n) {
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  uint64_t x;
  do {
    x = next();
  } while (x >= limit);
  return x % n;
}

double Rng::normal() {
  double s = 0.0;
  for (int i = 0; i < 12; ++i) s += uniform();
  return s - 6.0;
}

namespace {

// pi/2 in two parts so that x - k * pi/2 stays exact for the moderate k used here.
constexpr double kHalfPiHi = 1.57079632673412561417e+00;
constexpr double kHalfPiLo = 6.07710050650619224932e-11;

// Taylor series on |r| <= pi/4; the last term left out is below 1e-17.
double sin_poly(double r) {
  const double r2 = r * r;
  double t = r;
  double s = r;
  for (int n = 1; n <= 9; ++n) {
    t = -t * r2 / ((2.0 * n) * (2.0 * n + 1.0));
    s += t;
  }
  return s;
}

double cos_poly(double r) {
  const double r2 = r * r;
  double t = 1.0;
  double s = 1.0;
  for (int n = 1; n <= 9; ++n) {
    t = -t * r2 / ((2.0 * n - 1.0) * (2.0 * n));
    s += t;
  }
  return s;
}

// Reduces x to r in [-pi/4, pi/4] and the quadrant k mod 4.
double reduce(double x, int* quadrant) {
  const double k = floor(x / (pi / 2) + 0.5);
  const double r = (x - k * kHalfPiHi) - k * kHalfPiLo;
  *quadrant = static_cast<int>(static_cast<int64_t>(k) & 3);
  return r;
}

}  // namespace

double sin(double x) {
  int q;
  const double r = reduce(x, &q);
  switch (q) {
    case 0: return sin_poly(r);
    case 1: return cos_poly(r);
    case 2: return -sin_poly(r);
    default: return -cos_poly(r);
  }
}

double cos(double x) {
  int q;
  const double r = reduce(x, &q);
  switch (q) {
    case 0: return cos_poly(r);
    case 1: return -sin_poly(r);
    case 2: return -cos_poly(r);
    default: return sin_poly(r);
  }
}

double atan(double x) {
  if (x < 0) return -atan(-x);
  if (x > 1.0) return pi / 2 - atan(1.0 / x);
  // tan(pi/8): above it, atan(x) = pi/4 + atan((x - 1) / (x + 1)).
  if (x > 0.41421356237309503) return pi / 4 + atan((x - 1.0) / (x + 1.0));
  const double x2 = x * x;
  double t = x;
  double s = x;
  for (int n = 1; n <= 22; ++n) {
    t = -t * x2;
    s += t / (2.0 * n + 1.0);
  }
  return s;
}

double atan2(double y, double x) {
  if (x == 0.0 && y == 0.0) return 0.0;
  if (std::fabs(x) >= std::fabs(y)) {
    const double a = atan(y / x);
    if (x > 0) return a;
    return y >= 0 ? a + pi : a - pi;
  }
  const double a = atan(x / y);
  return y > 0 ? pi / 2 - a : -pi / 2 - a;
}

double exp(double x) {
  if (x < -700.0) return 0.0;
  if (x > 700.0) x = 700.0;
  constexpr double kLn2 = 0.69314718055994530942;
  const double k = floor(x / kLn2 + 0.5);
  const double r = x - k * kLn2;
  double t = 1.0;
  double s = 1.0;
  for (int n = 1; n <= 16; ++n) {
    t = t * r / n;
    s += t;
  }
  // s * 2^k with 2^k built from its bits: exact, as ldexp is, for every k
  // that the clamp above allows (the product stays a normal number).
  const int64_t e = static_cast<int64_t>(k);
  if (e < -1022 || e > 1023) return std::ldexp(s, static_cast<int>(e));
  const uint64_t bits = static_cast<uint64_t>(e + 1023) << 52;
  double p;
  std::memcpy(&p, &bits, sizeof p);
  return s * p;
}

}  // namespace detmath
