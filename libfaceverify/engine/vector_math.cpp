/*
 * Computes natural logarithm and exponential for four floats, one lane at a time. Both split off a
 * power of two through the float's bit pattern and evaluate a polynomial on the small remainder.
 */
#include "libfaceverify/engine/vector_math.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "libfaceverify/engine/arith.h"

namespace fv {

namespace {

float exp_lane(float x) {
  const float hi = 88.3762626647949f;
  const float lo = -88.3762626647949f;
  // Comparisons written so that a NaN lane passes through.
  x = x > hi ? hi : x;
  x = x < lo ? lo : x;
  const float f = x * 1.44269504088896341f + 0.5f;
  float n = std::trunc(f);
  // trunc() rounds negatives up; this makes it a floor. For x = -1, f is about -0.94 and n becomes
  // -1.
  if (n > f) n = n - 1.0f;
  // ln 2 is subtracted in two parts to lose less precision.
  x = x - n * 0.693359375f + n * 2.12194440e-4f;
  float p = 1.9875691500e-4f * x + 1.3981999507e-3f;
  p = p * x + 8.3334519073e-3f;
  p = p * x + 4.1665795894e-2f;
  p = p * x + 1.6666665459e-1f;
  p = p * x + 0.5f;
  const float y = (x + 1.0f) + (x * x) * p;
  // n lies in −127..128; the exponent field is built without a signed shift.
  const uint32_t ni = static_cast<uint32_t>(float_to_int_sat(n, -256, 256));
  const uint32_t bits = (ni << 23) + 0x3f800000u;
  float scale;
  std::memcpy(&scale, &bits, 4);
  return y * scale;
}

float log_lane(float v) {
  // Written so that a NaN lane counts as invalid as well.
  const bool invalid = !(v > 0.0f);
  if (invalid) v = 0.0f;
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  float e = static_cast<float>(static_cast<int32_t>(bits >> 23) - 126);
  const uint32_t mbits = (bits & 0x807fffffu) | 0x3f000000u;
  float m;
  std::memcpy(&m, &mbits, 4);
  // Doubling a small mantissa keeps m near 0. For v = 1, e = 1 and m = 0.5 become 0 and 0, so the
  // result is exactly 0.
  if (m < 0.707106781186547524f) {
    e = e - 1.0f;
    m = (m - 1.0f) + m;
  } else {
    m = m - 1.0f;
  }
  const float z = m * m;
  float p = 7.0376836292e-2f;
  p = p * m + -1.1514610310e-1f;
  p = p * m + 1.1676998740e-1f;
  p = p * m + -1.2420140846e-1f;
  p = p * m + 1.4249322787e-1f;
  p = p * m + -1.6668057665e-1f;
  p = p * m + 2.0000714765e-1f;
  p = p * m + -2.4999993993e-1f;
  p = p * m + 3.3333331174e-1f;
  float r = (e * 0.693147182f + m) + z * (p * m - 0.5f);
  if (invalid) {
    const uint32_t nan_bits = 0xffffffffu;
    std::memcpy(&r, &nan_bits, 4);
  }
  return r;
}

}  // namespace

void vlog4(const float in[4], float out[4]) {
  for (int i = 0; i < 4; i++) out[i] = log_lane(in[i]);
}

void vexp4(const float in[4], float out[4]) {
  for (int i = 0; i < 4; i++) out[i] = exp_lane(in[i]);
}

}  // namespace fv
