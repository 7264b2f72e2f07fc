/*
 * Small arithmetic, copying and formatting helpers without shared state. The approximations use a
 * fixed number of steps, so the same input takes the same path each time, and the casts between
 * float and double are part of the result. The dump functions format into a local buffer of fixed
 * size and cut what does not fit.
 */
#include "fingerprint/service/fp_util.h"

#include <math.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

namespace {

constexpr int kHexBuffer = 1024;
constexpr int kHexMaxBytes = 341;  // 3 x 341 = 1023 characters and the NUL
constexpr int kIntBuffer = 2048;

}  // namespace

int util_abs(int a) {
  // -INT32_MIN overflows; it stays itself, as two's complement negation gives.
  return a < 0 ? static_cast<int>(0u - static_cast<unsigned>(a)) : a;
}

int util_hypot(int a, int b) {
  // Both zero would make the first division 0 / 0.
  if (a == 0 && b == 0) return 0;
  float p = fabsf(static_cast<float>(a));
  float q = fabsf(static_cast<float>(b));
  float big = p > q ? p : q;
  float small = p > q ? q : p;
  float s = small * small + big * big;
  // The first guess, then two averaging steps, the second left doubled until the shift. For (10,
  // 10), s is 200, e0 13.27, e1 about 14.17 and the doubled length 28.28, which is cut to 28 and
  // halved to 14.
  float e0 = static_cast<float>(static_cast<double>(big) + 0.327 * static_cast<double>(small));
  float e1 = static_cast<float>(static_cast<double>(s / e0 + e0) * 0.5);
  // Up to about 2^32.6 for the largest inputs: truncate in 64 bits, and keep
  // the rare lengths beyond INT_MAX at INT_MAX.
  int64_t twice = static_cast<int64_t>(s / e1 + e1);
  int64_t r = twice >> 1;
  return r > INT32_MAX ? INT32_MAX : static_cast<int>(r);
}

double util_sqrt(double x) {
  // Starts at half of x and averages a with x / a: 16 goes 8, 5, 4.1 and on towards 4. The 1e-16
  // keeps x = 0 from dividing by zero, so the result is 0.
  double a = x * 0.5;
  for (int i = 0; i < 14; ++i) a = (a + x / (a + 1e-16)) * 0.5;
  return a;
}

double util_exp(double x) {
  if (isnan(x)) return x;
  // Cuts towards zero, so the fraction has the sign of x: -2.5 splits into -2 and -0.5.
  double n = trunc(x);
  double f = x - n;
  double p = 1.0;
  // Beyond 710 factors the power is infinite (or its inverse 0) anyway.
  double count = fabs(n) < 1000.0 ? fabs(n) : 1000.0;
  for (double i = 0; i < count; i += 1.0) p *= 2.718281828459;
  if (n < 0) p = 1.0 / p;
  double f2 = f * f;
  double f3 = f2 * f;
  double f4 = f3 * f;
  double f5 = f4 * f;
  double f6 = f5 * f;
  double f7 = f6 * f;
  double f8 = f7 * f;
  double f9 = f8 * f;
  double series = 1.0 + f + f2 / 2.0 + f3 / 6.0 + f4 / 24.0 + f5 / 120.0 + f6 / 720.0 + f7 / 5040.0 +
                  f8 / 40320.0 + f9 / 362880.0;
  return p * series;
}

double util_upper_int(double x) {
  // 2.0 and 2.3 both give 3, -1.5 gives -1. The step through float rounds large values to its
  // precision.
  double t = trunc(x);
  if (!(x > 0)) return static_cast<double>(static_cast<float>(t));
  return static_cast<double>(static_cast<float>(t + 1.0));
}

float util_sin(float x) {
  const float k1 = 1.2732395f;
  const float k2 = -0.40528473f;
  const float k3 = 0.23107928f;
  // A parabola through 0 and the peaks of the sine; the next line bends it closer and changes
  // nothing where y is 0, 1 or -1.
  float y = k1 * x + k2 * x * fabsf(x);
  return y + k3 * (y * fabsf(y) - y);
}

float util_cos(float x) {
  float t = x + 1.5707964f;
  // A single turn is taken off, which is what limits the range of x.
  if (t > 3.1415927f) t -= 6.2831855f;
  return util_sin(t);
}

uint32_t util_bswap32(uint32_t x) { return __builtin_bswap32(x); }

uint64_t util_bswap64(uint64_t x) { return __builtin_bswap64(x); }

void util_copy_window(const uint8_t* src, int stride, int height, uint8_t* dst, int width, int rows, int x, int y) {
  (void)height;
  if (!src || !dst || width <= 0) return;
  for (int i = 0; i < rows; ++i) {
    // The offset is calculated in ptrdiff_t, so a large row times stride does not overflow int.
    memcpy(dst + static_cast<ptrdiff_t>(i) * width, src + static_cast<ptrdiff_t>(y + i) * stride + x,
           static_cast<size_t>(width));
  }
}

int util_hex_format(char* out, const uint8_t* data, int count) {
  static const char kDigits[] = "0123456789ABCDEF";
  if (!out) return 0;
  if (count <= 0 || !data) {
    out[0] = '\0';
    return 0;
  }
  // Each byte takes three characters, so 0A FF becomes "0A FF " with the trailing space.
  int n = count > kHexMaxBytes ? kHexMaxBytes : count;
  char* p = out;
  for (int i = 0; i < n; ++i) {
    *p++ = kDigits[data[i] >> 4];
    *p++ = kDigits[data[i] & 0xF];
    *p++ = (i > 0 && (i + 1) % 30 == 0) ? '\n' : ' ';
  }
  *p = '\0';
  if (count > kHexMaxBytes) {
    out[kHexBuffer - 1] = '\0';
    return kHexBuffer - 1;
  }
  return 3 * count;
}

int util_hex_dump(const uint8_t* data, int count) {
  char text[kHexBuffer];
  return util_hex_format(text, data, count);
}

void util_int_dump(const int* values, int count) {
  char text[kIntBuffer];
  size_t len = 0;
  text[0] = '\0';
  // Appends while there is room; what does not fit is dropped.
  auto append = [&](const char* format, int v) {
    if (len >= sizeof(text) - 1) return;
    int n = snprintf(text + len, sizeof(text) - len, format, v);
    // snprintf returns the length it wanted, so len is held at the last byte when the text was
    // cut.
    if (n > 0) len += static_cast<size_t>(n) < sizeof(text) - len ? static_cast<size_t>(n) : sizeof(text) - 1 - len;
  };
  for (int i = 0; values && i < count; ++i) {
    append("%d ", values[i]);
    if ((i + 1) % 20 == 0) append("%c ", '\n');
  }
}
