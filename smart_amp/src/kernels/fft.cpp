// Radix-2 complex FFT of up to 128 points with natural-order input and
// bit-reversed twiddles, its inverse, and the 128-point real transforms built
// on the 64-point complex one.
//
// Forward: every stage halves, so X[k] = (1 / M) sum x[n] e^(-j2pi kn / M).
// The first stage multiplies by 1 and the second by 1 or -j without a
// product; later stages take one twiddle per group from twi_tab_cfft, whose
// entry p is W_128^r6(p), which is also W_2g^r(p) for the g groups of any
// smaller transform. Inverse: conjugated twiddles, no halving.
#include <string.h>

#include "smart_amp/include/smart_amp.h"
#include "smart_amp/src/kernels/fixed_point.h"

namespace smart_amp {
namespace {

constexpr int kRealStages = 7;
constexpr int kMaxComplexStages = 7;

// The 7-bit reversal of every index; an s-bit reversal is it shifted right.
struct ReversalTable {
  uint8_t r[128];
  constexpr ReversalTable() : r() {
    for (int k = 0; k < 128; ++k) {
      int v = 0;
      for (int b = 0; b < 7; ++b) v |= ((k >> b) & 1) << (6 - b);
      r[k] = static_cast<uint8_t>(v);
    }
  }
};
constexpr ReversalTable kReversal;

void bit_reverse_in_place(int stages, int32_t* z) {
  int m = 1 << stages, drop = 7 - stages;
  for (int k = 0; k < m; ++k) {
    int r = kReversal.r[k] >> drop;
    if (k < r) {
      int32_t re = z[2 * k], im = z[2 * k + 1];
      z[2 * k] = z[2 * r];
      z[2 * k + 1] = z[2 * r + 1];
      z[2 * r] = re;
      z[2 * r + 1] = im;
    }
  }
}

enum class Direction { kForward, kInverse };
enum class Halving { kAfter, kBefore };

// The twiddle of a group: 1 and -j (+j inverse) need no product; the
// table's entries are multiplied with shift 31. The conjugate is formed by
// swapping the signs of the product's terms: the table's -2^31 has no
// 32-bit negation.
enum class Twiddle { kOne, kQuarter, kTable };

template <Direction D>
inline void rotate(Twiddle kind, int32_t wr, int32_t wi, int32_t br, int32_t bi, int32_t& tr, int32_t& ti) {
  if (kind == Twiddle::kOne) {
    tr = br;
    ti = bi;
  } else if (kind == Twiddle::kQuarter) {
    tr = D == Direction::kForward ? bi : wneg(bi);
    ti = D == Direction::kForward ? wneg(br) : br;
  } else if (D == Direction::kForward) {
    tr = wsub(smulls(wr, br, 31), smulls(wi, bi, 31));
    ti = wadd(smulls(wr, bi, 31), smulls(wi, br, 31));
  } else {
    tr = wadd(smulls(wr, br, 31), smulls(wi, bi, 31));
    ti = wsub(smulls(wr, bi, 31), smulls(wi, br, 31));
  }
}

template <Direction D, Halving H, Twiddle K>
void group(int32_t* a, int32_t* b, int half, int32_t wr, int32_t wi) {
  for (int k = 0; k < half; ++k) {
    int32_t ar = a[2 * k], ai = a[2 * k + 1], br = b[2 * k], bi = b[2 * k + 1];
    if (D == Direction::kForward && H == Halving::kBefore) {
      ar >>= 1, ai >>= 1, br >>= 1, bi >>= 1;
    }
    int32_t tr, ti;
    rotate<D>(K, wr, wi, br, bi, tr, ti);
    if (D == Direction::kInverse || H == Halving::kBefore) {
      a[2 * k] = wadd(ar, tr);
      a[2 * k + 1] = wadd(ai, ti);
      b[2 * k] = wsub(ar, tr);
      b[2 * k + 1] = wsub(ai, ti);
    } else {
      a[2 * k] = narrow((int64_t{ar} + tr) >> 1);
      a[2 * k + 1] = narrow((int64_t{ai} + ti) >> 1);
      b[2 * k] = narrow((int64_t{ar} - tr) >> 1);
      b[2 * k + 1] = narrow((int64_t{ai} - ti) >> 1);
    }
  }
}

template <Direction D, Halving H>
void butterflies(int stages, int32_t* z) {
  int m = 1 << stages;
  for (int stage = 0; stage < stages; ++stage) {
    int groups = 1 << stage;
    int size = m / groups, half = size / 2;
    for (int p = 0; p < groups; ++p) {
      int32_t* a = z + 2 * p * size;
      int32_t* b = a + 2 * half;
      if (stage == 0 || (stage == 1 && p == 0)) group<D, H, Twiddle::kOne>(a, b, half, 0, 0);
      else if (stage == 1) group<D, H, Twiddle::kQuarter>(a, b, half, 0, 0);
      else group<D, H, Twiddle::kTable>(a, b, half, twi_tab_cfft[2 * p], twi_tab_cfft[2 * p + 1]);
    }
  }
}

void complex_fft(int stages, const int32_t* in, int32_t* out, Direction dir, Halving halving) {
  if (in != out) memmove(out, in, sizeof(int32_t) * 2 * (size_t{1} << stages));
  if (dir == Direction::kInverse) butterflies<Direction::kInverse, Halving::kAfter>(stages, out);
  else if (halving == Halving::kBefore) butterflies<Direction::kForward, Halving::kBefore>(stages, out);
  else butterflies<Direction::kForward, Halving::kAfter>(stages, out);
  bit_reverse_in_place(stages, out);
}

// X[k] = E[k] + W^k O[k] from the M-point transform Z of the packed samples,
// with A = Z[k] + conj Z[M-k], B = Z[k] - conj Z[M-k], P = W B:
//   X[k] = (A + P / j) / 2,  X[M-k] = conj((A - P / j) / 2).
void split_real_spectrum(int32_t* z, int m) {
  int32_t re0 = z[0], im0 = z[1];
  z[0] = wadd(re0, im0);
  z[1] = 0;
  z[2 * m] = wsub(re0, im0);
  z[2 * m + 1] = 0;
  for (int k = 1; k < m / 2; ++k) {
    int64_t zr = z[2 * k], zi = z[2 * k + 1], mr = z[2 * (m - k)], mi = z[2 * (m - k) + 1];
    int64_t ar = zr + mr, ai = zi - mi, br = zr - mr, bi = zi + mi;
    int64_t c = twi_tab_rfft[2 * k], s = twi_tab_rfft[2 * k + 1];
    int64_t pr = wadd64(c * br, s * bi) >> 30;  // W = c - js
    int64_t pi = wsub64(c * bi, s * br) >> 30;
    z[2 * k] = narrow((ar + pi) >> 1);
    z[2 * k + 1] = narrow((ai - pr) >> 1);
    z[2 * (m - k)] = narrow((ar - pi) >> 1);
    z[2 * (m - k) + 1] = narrow((-ai - pr) >> 1);
  }
  z[m + 1] = wneg(z[m + 1]);  // X[M/2] = conj Z[M/2]
}

// The reverse: E = (X[k] + conj X[M-k]) / 2, O = (X[k] - conj X[M-k]) / 2 *
// conj W^k, Z[k] = E + jO, Z[M-k] = conj E + j conj O.
void merge_real_spectrum(const int32_t* x, int32_t* z, int m) {
  int32_t x0 = x[0], xm = x[2 * m];
  for (int k = 1; k < m / 2; ++k) {
    int64_t xr = x[2 * k], xi = x[2 * k + 1], yr = x[2 * (m - k)], yi = x[2 * (m - k) + 1];
    int64_t er = (xr + yr) >> 1, ei = (xi - yi) >> 1;
    int64_t dr = (xr - yr) >> 1, di = (xi + yi) >> 1;
    int64_t c = twi_tab_rfft[2 * k], s = twi_tab_rfft[2 * k + 1];
    int64_t or_ = wsub64(c * dr, s * di) >> 30;
    int64_t oi = wadd64(c * di, s * dr) >> 30;
    z[2 * k] = narrow(er - oi);
    z[2 * k + 1] = narrow(ei + or_);
    z[2 * (m - k)] = narrow(er + oi);
    z[2 * (m - k) + 1] = narrow(or_ - ei);
  }
  z[m] = x[m];
  z[m + 1] = wneg(x[m + 1]);
  z[0] = narrow((int64_t{x0} + xm) >> 1);
  z[1] = narrow((int64_t{x0} - xm) >> 1);
}

bool complex_stages_ok(int stages) { return stages >= 1 && stages <= kMaxComplexStages; }

}  // namespace
}  // namespace smart_amp

using namespace smart_amp;

extern "C" {

int ARM_fft_complex_ISC_asm(int stages, const int32_t* in, int32_t* out) {
  if (!complex_stages_ok(stages)) return -1;
  complex_fft(stages, in, out, Direction::kForward, Halving::kAfter);
  return 0;
}

int ARM_fft_complex_inv_ISC_asm(int stages, const int32_t* in, int32_t* out) {
  if (!complex_stages_ok(stages)) return -1;
  complex_fft(stages, in, out, Direction::kInverse, Halving::kAfter);
  return 0;
}

int ARM_fft_real_ISC_asm(int stages, const int32_t* in, int32_t* out) {
  if (stages != kRealStages) return -1;
  int m = 1 << (stages - 1);
  complex_fft(stages - 1, in, out, Direction::kForward, Halving::kAfter);
  split_real_spectrum(out, m);
  return 0;
}

int ARM_fft_real_inv_ISC_asm(int stages, const int32_t* in, int32_t* out) {
  if (stages != kRealStages) return -1;
  int m = 1 << (stages - 1);
  merge_real_spectrum(in, out, m);
  complex_fft(stages - 1, out, out, Direction::kInverse, Halving::kAfter);
  return 0;
}

int ARM_bitrev_ISC_asm(int stages, const int32_t* in, int32_t* out) {
  if (!complex_stages_ok(stages)) return -1;
  if (in != out) memmove(out, in, sizeof(int32_t) * 2 * (size_t{1} << stages));
  bit_reverse_in_place(stages, out);
  return 0;
}
int bitrev_ISC_C(int stages, const int32_t* in, int32_t* out) { return ARM_bitrev_ISC_asm(stages, in, out); }

int cfft_ISC_asm(const ISC_FFT_CFG* cfg, const int32_t* in, int32_t* out) {
  return ARM_fft_complex_ISC_asm(cfg->half_stages, in, out);
}
int icfft_ISC_asm(const ISC_FFT_CFG* cfg, const int32_t* in, int32_t* out) {
  return ARM_fft_complex_inv_ISC_asm(cfg->half_stages, in, out);
}
int rfft_ISC_asm(const ISC_FFT_CFG* cfg, const int32_t* in, int32_t* out) {
  return ARM_fft_real_ISC_asm(cfg->stages, in, out);
}
int irfft_ISC_asm(const ISC_FFT_CFG* cfg, const int32_t* in, int32_t* out) {
  return ARM_fft_real_inv_ISC_asm(cfg->stages, in, out);
}

// The portable complex forward halves each operand before the butterfly.
int cfft_ISC_C(const ISC_FFT_CFG* cfg, const int32_t* in, int32_t* out) {
  if (!complex_stages_ok(cfg->half_stages)) return -1;
  complex_fft(cfg->half_stages, in, out, Direction::kForward, Halving::kBefore);
  return 0;
}
int icfft_ISC_C(const ISC_FFT_CFG* cfg, const int32_t* in, int32_t* out) { return icfft_ISC_asm(cfg, in, out); }
int rfft_ISC_C(const ISC_FFT_CFG* cfg, const int32_t* in, int32_t* out) { return rfft_ISC_asm(cfg, in, out); }
int irfft_ISC_C(const ISC_FFT_CFG* cfg, const int32_t* in, int32_t* out) { return irfft_ISC_asm(cfg, in, out); }

}  // extern "C"
