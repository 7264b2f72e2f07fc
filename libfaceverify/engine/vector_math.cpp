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
  if (n > f) n = n - 1.0f;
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

}  // namespace

void vexp4(const float in[4], float out[4]) {
  for (int i = 0; i < 4; i++) out[i] = exp_lane(in[i]);
}

}  // namespace fv
