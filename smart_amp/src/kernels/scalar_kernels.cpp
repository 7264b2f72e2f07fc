// Scalar kernels: multiply-shift, blend, table divider and logarithm, integer
// square root and magnitude, polynomial tangent and cosine, phase tests.
#include "smart_amp/include/smart_amp.h"
#include "smart_amp/src/kernels/fixed_point.h"

namespace smart_amp {

namespace {

// Steps 2 to 4 of the divider once n (the normalising shift of b) is known.
int32_t div32fs_normalised(int32_t a, int32_t b, int s, int n) {
  int64_t r;
  if (n >= 0) {
    r = invTabF[(b << n) - 2048];
  } else {
    int e = -n;
    int32_t i = b >> e;
    int32_t f = b - (i << e);
    r = ((int64_t{1} << e) - f) * (invTabF[i - 2048] >> e) + static_cast<int64_t>(f) * (invTabF[i - 2047] >> e);
  }
  return narrow((static_cast<int64_t>(a) * r) >> (42 - s - n));
}

}  // namespace

// b <= 0 would index outside the table: such divisions give 0.
int32_t div32fs(int32_t a, int32_t b, int s) {
  if (b <= 0) return 0;
  return div32fs_normalised(a, b, s, __builtin_clz(static_cast<uint32_t>(b)) - 20);
}

int32_t log2_q18(int32_t x) {
  if (x < 1) return 0;
  if (x <= 1024) return qlog2[x];
  int m = bit_length(static_cast<uint32_t>(x)) - 10;  // x >> m lies in 512..1023
  int32_t j = x >> m;
  int32_t dropped = x & ((1 << m) - 1);
  int32_t f = m <= 9 ? dropped << (9 - m) : (dropped + (1 << (m - 10))) >> (m - 9);
  int64_t mix = static_cast<int64_t>(512 - f) * qlog2[j] + static_cast<int64_t>(f) * qlog2[j + 1] + 256;
  return m * (1 << 18) + static_cast<int32_t>(mix >> 9);
}

// floor(sqrt(a)), one result bit at a time from the top.
int32_t isqrt(uint32_t a) {
  uint32_t root = 0;
  for (uint32_t bit = 0x8000; bit != 0; bit >>= 1) {
    uint32_t trial = root | bit;
    if (static_cast<uint64_t>(trial) * trial <= a) root = trial;
  }
  return static_cast<int32_t>(root);
}

int32_t cabs(int32_t re, int32_t im, int s) {
  uint32_t sum = static_cast<uint32_t>(smulls(re, re, s)) + static_cast<uint32_t>(smulls(im, im, s));
  return isqrt(sum);
}

}  // namespace smart_amp

using namespace smart_amp;

extern "C" {

int32_t ARM_smulls_ISC_asm(int32_t x, int32_t y, int s) { return smulls(x, y, s); }

int32_t ARM_smulls_64_coeff_ISC_asm(int32_t x, int32_t y, int32_t c, int s) { return blend(x, y, c, s); }

int32_t ARM_div32fs_ISC_asm(int32_t a, int32_t b, int s) { return div32fs(a, b, s); }

// The portable form finds the normalising shift from the bit length.
int32_t div32fs_ISC_C(int32_t a, int32_t b, int s) {
  if (b <= 0) return 0;
  return div32fs_normalised(a, b, s, 12 - bit_length(static_cast<uint32_t>(b)));
}

int ARM_fast_log2_ISC_asm(int32_t x) { return bit_length(static_cast<uint32_t>(x)); }

int fast_log2_ISC_C(int32_t x) {
  uint32_t v = static_cast<uint32_t>(x);
  int bits = 0;
  while (v != 0) {
    ++bits;
    v >>= 1;
  }
  return bits;
}

int32_t log2_ISC_C(int32_t x) { return log2_q18(x); }

int32_t sqrt_int32_ISC_C(uint32_t a) { return isqrt(a); }

int32_t cabs_int32_ISC_C(int32_t re, int32_t im, int s) { return cabs(re, im, s); }

// Q29 argument and result, up to about pi / 4.
int32_t tan_ISC_C(int32_t x) {
  int32_t d = smulls(x, x, 29);
  int32_t b = tan_coeff[5];
  b = wadd(tan_coeff[4], smulls(d, b, 29));
  b = wadd(tan_coeff[3], smulls(d, b, 31));
  b = wadd(tan_coeff[2], smulls(d, b, 32));
  b = wadd(tan_coeff[1], smulls(d, b, 32));
  b = wadd(tan_coeff[0], smulls(d, b, 29));
  b = wadd(smulls(d, b, 29), 1 << 29);
  return smulls(b, x, 29);
}

int32_t cos_ISC_C(int32_t x) {
  int32_t d = smulls(x, x, 29);
  int32_t b = cos_coeff[4];
  b = wadd(cos_coeff[3], smulls(d, b, 29));
  b = wadd(cos_coeff[2], smulls(d, b, 32));
  b = wadd(cos_coeff[1], smulls(d, b, 32));
  b = wadd(cos_coeff[0], smulls(d, b, 32));
  return wadd(smulls(d, b, 31), 1 << 29);
}

int32_t limiter_ISC_C(int32_t x, int b) {
  int64_t hi = (int64_t{1} << b) - 1;
  int64_t lo = -(int64_t{1} << b);
  if (x > hi) return static_cast<int32_t>(hi);
  if (x < lo) return static_cast<int32_t>(lo);
  return x;
}

int complex_phase_sign_ISC_C(int32_t re, int32_t im) {
  if (re == 0) return 1024;
  if (im == 0) return 0;
  return (re > 0) == (im > 0) ? 1 : -1;
}

// The bin before the first sign change of the phase between first and last;
// a bin with a zero imaginary part stops the walk when the next bin (which
// may be last + 1) has the opposite sign.
int imped_phase_ISC_C(const int32_t* z, int first, int last) {
  if (first > last) return -1;
  int sign = 0;
  for (int k = first; k <= last; ++k) {
    int here = complex_phase_sign_ISC_C(z[2 * k], z[2 * k + 1]);
    if (sign != 0 && here == -sign) return k - 1;
    if (sign != 0 && z[2 * k + 1] == 0 &&
        complex_phase_sign_ISC_C(z[2 * k + 2], z[2 * k + 3]) == -sign)
      return k - 1;
    if (here == 1 || here == -1) sign = here;
  }
  return -1;
}

}  // extern "C"
