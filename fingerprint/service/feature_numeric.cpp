/*
 * Computes powers, exponentials, square roots, sines and arctangents from fixed polynomials and
 * fixed iteration counts, with nothing but arithmetic and bit copies. No function keeps state, so
 * a result depends on its arguments alone. The single-precision functions reach a float's sign and
 * exponent through its bits; the double ones run short loops. Reordering an expression or changing
 * a constant's type changes the rounding, and so the results.
 */
#include "fingerprint/service/feature_numeric.h"

#include <cstdint>
#include <cstring>

namespace fp_feature {

namespace {

uint32_t float_bits(float f) {
  uint32_t w;
  std::memcpy(&w, &f, sizeof w);
  return w;
}

float bits_float(uint32_t w) {
  float f;
  std::memcpy(&f, &w, sizeof f);
  return f;
}

// The magnitude with the sign bit cleared, so that |-0| is +0.
float absolute(float f) { return bits_float(float_bits(f) & 0x7fffffffU); }

}  // namespace

double fast_pow(double x, double y) {
  const uint32_t w = float_bits(static_cast<float>(x));
  // Splits x into 2^e times m with m in [1, 2): 10 gives e = 3 and m = 1.25. A set sign bit would
  // end up in e, hence x > 0.
  const int e = static_cast<int>(w >> 23) - 127;
  const float m = bits_float(w - (static_cast<uint32_t>(e) << 23));
  const float m2 = m * m;
  const float m4 = m2 * m2;
  const float ln_x = (5.1759124f * m - 2.295615f) + (4.584459f * m - 5.686926f) * m2 +
                     ((0.844007f * m - 2.4707117f) + (0.014127822f * m - 0.16525355f) * m2) * m4 +
                     static_cast<float>(e) * 0.6931472f;
  const float t = static_cast<float>(y) * ln_x;
  // Takes whole powers of two out of e^t: for 10 to the power 1, t is about 2.3026, k is 3 and r
  // about 0.223, so p is near 1.25.
  const int k = static_cast<int>(t * 1.442695f);
  const float r = t - static_cast<float>(k) * 0.6931472f;
  const float r2 = r * r;
  const float r4 = r2 * r2;
  const float p = 1.0f + 1.0000001f * r + (0.5000006f + 0.1666657f * r) * r2 +
                  (0.04165989f + 0.008336937f * r + (0.0014122663f + 0.00019578093f * r) * r2) * r4;
  // Adding k to the exponent field scales p by 2^k, so the result has to stay within the normal
  // float range.
  return static_cast<double>(bits_float(float_bits(p) + (static_cast<uint32_t>(k) << 23)));
}

double series_exp(double x) {
  const int n = static_cast<int>(x);
  const double f = x - n;
  double a = 1.0;
  if (n > 0) {
    for (int i = 0; i < n; ++i) a *= 2.718281828459;
  } else if (n < 0) {
    for (int i = 0; i < -n; ++i) a *= 2.718281828459;
    a = 1.0 / a;
  }
  double s = 1.0;
  double power = 1.0;
  // 9! is 362,880; an int32_t holds factorials up to 12!.
  int32_t factorial = 1;
  for (int i = 1; i <= 9; ++i) {
    power *= f;
    factorial *= i;
    s += power / static_cast<double>(factorial);
  }
  return a * s;
}

double newton_sqrt(double x) {
  double y = x * 0.5;
  // The 1e-16 keeps the division defined once y is 0.
  for (int i = 0; i < 14; ++i) y = (y + x / (y + 1e-16)) * 0.5;
  return y;
}

double series_sin(double x) {
  double sum = 0.0;
  double term = x;
  double divisor = 1.0;
  for (int i = 1; i <= 29; i += 2) {
    sum += term / divisor;
    // After the step for i, term is the signed power x^(i+2) and divisor is (i+2)!.
    term = -term * x * x;
    divisor *= static_cast<double>((i + 1) * (i + 2));
  }
  return sum;
}

double series_cos(double x) { return series_sin(1.570796326794897 - x); }

float fast_atan2(float y, float x) {
  const float ax = absolute(x);
  const float ay = absolute(y);
  float a;
  // Dividing the smaller magnitude by the larger keeps t within [0, 1], where the polynomial is
  // used; the other half is pi/2 minus it.
  if (ax >= ay) {
    const float t = ay / (ax + 1e-16f);
    const float t2 = t * t;
    a = t * (0.99978787f + t2 * (-0.3258084f + t2 * (0.15557866f + t2 * -0.044326555f)));
  } else {
    const float t = ax / (ay + 1e-16f);
    const float t2 = t * t;
    const float poly = t * (0.99978787f + t2 * (-0.3258084f + t2 * (0.15557866f + t2 * -0.044326555f)));
    a = static_cast<float>(1.570796325 - static_cast<double>(poly));
  }
  if (x < 0.0f) a = static_cast<float>(3.14159265 - static_cast<double>(a));
  if (y < 0.0f) a = -a;
  return a;
}

double floor_int(double x) {
  double whole = static_cast<double>(static_cast<int64_t>(x));
  if (x < 0.0) whole -= 1.0;
  return whole;
}

}  // namespace fp_feature
