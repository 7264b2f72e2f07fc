// Real and complex vector kernels. Each kernel has one core; the ARM entry
// and the portable entry call it, in their own argument orders.
#include "smart_amp/include/smart_amp.h"
#include "smart_amp/src/kernels/fixed_point.h"

namespace smart_amp {
namespace {

// Sums wrap modulo 2^32 instead of saturating: 2^31 - 1 plus 1 gives -2^31. Each index is read
// before it is written, so out may be x or y itself.
void vecvadd(const int32_t* x, const int32_t* y, int32_t* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = wadd(x[i], y[i]);
}
void vecvsub(const int32_t* x, const int32_t* y, int32_t* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = wsub(x[i], y[i]);
}
// The shift rounds toward minus infinity, so -1 times 1 with s = 1 gives -1, not 0. Bits above the
// low 32 of the shifted product are dropped without clamping.
void vecvmlt(const int32_t* x, const int32_t* y, int32_t* out, int n, int s) {
  for (int i = 0; i < n; ++i) out[i] = smulls(x[i], y[i], s);
}
void veccmlt(const int32_t* x, int32_t c, int32_t* out, int n, int s) {
  for (int i = 0; i < n; ++i) out[i] = smulls(x[i], c, s);
}
// Accumulates into out, which must hold valid values beforehand. Every product is truncated before
// it is added, so repeated calls add up their rounding.
void veccmlt_add(const int32_t* x, int32_t c, int32_t* out, int n, int s) {
  for (int i = 0; i < n; ++i) out[i] = wadd(out[i], smulls(x[i], c, s));
}
// One weight serves the whole vector: g = 0 keeps x and g = 2^s gives y. With s = 12, g = 1024, x
// = 400 and y = 800 the result is (3072 * 400 + 1024 * 800) >> 12 = 500.
void vecvmlt_64(const int32_t* x, const int32_t* y, int32_t* out, int32_t g, int n, int s) {
  for (int i = 0; i < n; ++i) out[i] = blend(x[i], y[i], g, s);
}
void vecvmlt_64_coeff(const int32_t* x, const int32_t* y, int32_t* out, const int32_t* g, int n, int s) {
  for (int i = 0; i < n; ++i) out[i] = blend(x[i], y[i], g[i], s);
}
// Here the end points are fixed and the weight varies, so out traces the path from a (entry 0) to
// b (entry 2^s) that the table describes.
void g_tot_smooth(int32_t a, int32_t b, int32_t* out, const int32_t* table, int n, int s) {
  for (int i = 0; i < n; ++i) out[i] = blend(a, b, table[i], s);
}
int32_t vmax(const int32_t* x, int n) {
  // An empty vector gives 0, which the caller cannot tell from a real maximum of 0.
  if (n <= 0) return 0;
  int32_t m = x[0];
  for (int i = 1; i < n; ++i) m = x[i] > m ? x[i] : m;
  return m;
}
int32_t vmin(const int32_t* x, int n) {
  if (n <= 0) return 0;
  int32_t m = x[0];
  for (int i = 1; i < n; ++i) m = x[i] < m ? x[i] : m;
  return m;
}
// Magnitudes are compared unsigned so that -2^31 ranks as the largest, 2^31. The cast back then
// returns it as -2^31, the one case with a negative result.
int32_t maxabs(const int32_t* x, int n) {
  uint32_t m = 0;
  for (int i = 0; i < n; ++i) m = uabs(x[i]) > m ? uabs(x[i]) : m;
  return static_cast<int32_t>(m);
}
// Returns an index, not a value, and last is inclusive. The strict comparison keeps the earliest
// of equal maxima; if last <= first, first comes back without x being read.
int max_imped(const int32_t* x, int first, int last) {
  int best = first;
  for (int i = first + 1; i <= last; ++i)
    if (x[i] > x[best]) best = i;
  return best;
}
// The ARM form shifts |x| unsigned, so the most negative value counts as
// 2^31; the portable form shifts the signed value.
int32_t sumabs(const int32_t* x, int n, int s, bool unsigned_abs) {
  uint32_t sum = 0;
  for (int i = 0; i < n; ++i) {
    uint32_t a = uabs(x[i]);
    // Shifting before summing leaves headroom but drops small terms: 3 and 3 with s = 2 add 0. For
    // -2^31 and s = 4 the unsigned form adds 2^27, the signed one subtracts 2^27.
    sum += unsigned_abs ? a >> s : static_cast<uint32_t>(static_cast<int32_t>(a) >> s);
  }
  return static_cast<int32_t>(sum);
}
// The magnitude is |re| + |im|, without a root: (3, -4) gives 7. Working upward, out[i] never
// lands on a bin still to be read, so out may be z.
void veccabs(const int32_t* z, int32_t* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = static_cast<int32_t>(uabs(z[2 * i]) + uabs(z[2 * i + 1]));
}
void cvec_sum(const int32_t* z, int32_t* out, int n) {
  uint32_t re = 0, im = 0;
  for (int i = 0; i < n; ++i) {
    re += static_cast<uint32_t>(z[2 * i]);
    im += static_cast<uint32_t>(z[2 * i + 1]);
  }
  // Written only after the loop, so out may overlap z. With n = 0 both sums are 0.
  out[0] = static_cast<int32_t>(re);
  out[1] = static_cast<int32_t>(im);
}
// A real factor scales both parts alike, so n interleaved bins are handled as 2n plain values.
void cveccmlt(const int32_t* z, int32_t c, int32_t* out, int n, int s) { veccmlt(z, c, out, 2 * n, s); }
void cveccmlt_add(const int32_t* z, int32_t c, int32_t* out, int n, int s) { veccmlt_add(z, c, out, 2 * n, s); }
void cvecvmlt(const int32_t* z, const int32_t* w, int32_t* out, int n, int s) {
  for (int i = 0; i < n; ++i) {
    // Both parts are copied first because out may be z or w; otherwise the imaginary part would be
    // computed from the new real part.
    int32_t zr = z[2 * i], zi = z[2 * i + 1], wr = w[2 * i], wi = w[2 * i + 1];
    // The products are combined at 64 bits and truncated once, after the sum.
    out[2 * i] = narrow(wsub64(mul64(zr, wr), mul64(zi, wi)) >> s);
    out[2 * i + 1] = narrow(wadd64(mul64(zr, wi), mul64(zi, wr)) >> s);
  }
}
// out may be z but not x: bin 0 writes out[1], which would overwrite x[1] before bin 1 reads it.
void cvecrvmlt(const int32_t* z, const int32_t* x, int32_t* out, int n, int s) {
  for (int i = 0; i < n; ++i) {
    int32_t g = x[i];
    out[2 * i] = smulls(z[2 * i], g, s);
    out[2 * i + 1] = smulls(z[2 * i + 1], g, s);
  }
}
// Moves each part of state toward fresh by c / 4096. Rounding down makes a rise stop short: with c
// = 1024 and fresh = 100, a state of 97 gives 97.75 and stays at 97, while a fall reaches 100.
void hvx_smooth(const int32_t* fresh, int32_t* state, int n, int32_t c) {
  for (int i = 0; i < 2 * n; ++i) state[i] = blend(state[i], fresh[i], c, 12);
}
// Computes conj(z) * w divided by the larger of p^2 >> s and floor, bin by bin.
void adf_delta_coef(const int32_t* p, const int32_t* floor, const int32_t* z, const int32_t* w, int32_t* out, int n,
                    int s) {
  for (int i = 0; i < n; ++i) {
    int32_t power = smulls(p[i], p[i], s);
    // A positive floor keeps the divisor positive when the power is small. If d is still 0 or
    // less, div32fs returns 0 and the bin's output is 0.
    int32_t d = power > floor[i] ? power : floor[i];
    int32_t zr = z[2 * i], zi = z[2 * i + 1], wr = w[2 * i], wi = w[2 * i + 1];
    // Unlike cvecvmlt, each product is shifted and narrowed before the wrapping 32-bit sum, so the
    // two are truncated separately.
    int32_t re = wadd(smulls(zr, wr, s), smulls(zi, wi, s));
    int32_t im = wsub(smulls(zr, wi, s), smulls(zi, wr, s));
    out[2 * i] = div32fs(re, d, s);
    out[2 * i + 1] = div32fs(im, d, s);
  }
}

// cabs shifts the squares right by s, which scales the root by 2^(-s/2); the left shift undoes
// that for even s. For (300, 400) and s = 4: 5625 + 10000 = 15625, root 125, times 4 is 500.
void veccabs_sqrt(const int32_t* z, int32_t* out, int n, int s) {
  for (int i = 0; i < n; ++i)
    out[i] = static_cast<int32_t>(static_cast<uint32_t>(cabs(z[2 * i], z[2 * i + 1], s)) << (s / 2));
}

}  // namespace
}  // namespace smart_amp

using namespace smart_amp;

extern "C" {

// The comma expression runs the void core and then yields 0, so these int entries report 0
// whatever the input.
int ARM_vecvadd_ISC_asm(const int32_t* x, const int32_t* y, int32_t* out, int n) { return vecvadd(x, y, out, n), 0; }
int vecvadd_ISC_C(const int32_t* x, const int32_t* y, int32_t* out, int n) { return vecvadd(x, y, out, n), 0; }
int ARM_vecvsub_ISC_asm(const int32_t* x, const int32_t* y, int32_t* out, int n) { return vecvsub(x, y, out, n), 0; }
int vecvsub_ISC_C(const int32_t* x, const int32_t* y, int32_t* out, int n) { return vecvsub(x, y, out, n), 0; }

int ARM_vecvmlt_ISC_asm(const int32_t* x, const int32_t* y, int32_t* out, int n, int s) {
  return vecvmlt(x, y, out, n, s), 0;
}
int vecvmlt_ISC_C(const int32_t* x, const int32_t* y, int32_t* out, int n, int s) {
  return vecvmlt(x, y, out, n, s), 0;
}
int ARM_veccmlt_ISC_asm(const int32_t* x, int32_t c, int32_t* out, int n, int s) {
  return veccmlt(x, c, out, n, s), 0;
}
int veccmlt_ISC_C(const int32_t* x, int32_t c, int32_t* out, int n, int s) { return veccmlt(x, c, out, n, s), 0; }
int ARM_veccmlt_add_ISC_asm(const int32_t* x, int32_t c, int32_t* out, int n, int s) {
  return veccmlt_add(x, c, out, n, s), 0;
}
int veccmlt_add_ISC_C(const int32_t* x, int32_t c, int32_t* out, int n, int s) {
  return veccmlt_add(x, c, out, n, s), 0;
}

int ARM_vecvmlt_64_ISC_asm(const int32_t* x, const int32_t* y, int32_t* out, int32_t g, int n, int s) {
  return vecvmlt_64(x, y, out, g, n, s), 0;
}
// The weight comes last here but before n in the ARM entry. All three are integers, so a call with
// the wrong order still compiles.
int vecvmlt_64_ISC_C(const int32_t* x, const int32_t* y, int32_t* out, int n, int s, int32_t g) {
  return vecvmlt_64(x, y, out, g, n, s), 0;
}
int ARM_vecvmlt_64_coeff_ISC_asm(const int32_t* x, const int32_t* y, int32_t* out, const int32_t* g, int n, int s) {
  return vecvmlt_64_coeff(x, y, out, g, n, s), 0;
}
int vecvmlt_64_coeff_ISC_C(const int32_t* x, const int32_t* y, int32_t* out, int n, int s, const int32_t* g) {
  return vecvmlt_64_coeff(x, y, out, g, n, s), 0;
}
int ARM_g_tot_smooth_ISC_asm(int32_t a, int32_t b, int32_t* out, const int32_t* table, int n, int s) {
  return g_tot_smooth(a, b, out, table, n, s), 0;
}
int g_tot_smooth_ISC_C(int32_t a, int32_t b, int32_t* out, int n, int s, const int32_t* table) {
  return g_tot_smooth(a, b, out, table, n, s), 0;
}

int32_t ARM_max_ISC_asm(const int32_t* x, int n) { return vmax(x, n); }
int32_t max_ISC_C(const int32_t* x, int n) { return vmax(x, n); }
int32_t ARM_min_ISC_asm(const int32_t* x, int n) { return vmin(x, n); }
int32_t min_ISC_C(const int32_t* x, int n) { return vmin(x, n); }
int32_t ARM_maxabs_ISC_asm(const int32_t* x, int n) { return maxabs(x, n); }
int32_t maxabs_ISC_C(const int32_t* x, int n) { return maxabs(x, n); }
int ARM_max_imped_ISC_asm(const int32_t* x, int first, int last) { return max_imped(x, first, last); }
int max_imped_ISC_C(const int32_t* x, int first, int last) { return max_imped(x, first, last); }
// The flag makes this the one pair whose results can differ, and only when x contains -2^31 and s
// is not 0.
int32_t ARM_sumabs_ISC_asm(const int32_t* x, int n, int s) { return sumabs(x, n, s, true); }
int32_t sumabs_ISC_C(const int32_t* x, int n, int s) { return sumabs(x, n, s, false); }

int ARM_veccabs_ISC_asm(const int32_t* z, int32_t* out, int n) { return veccabs(z, out, n), 0; }
int veccabs_ISC_C(const int32_t* z, int32_t* out, int n) { return veccabs(z, out, n), 0; }
int veccabs_sqrt_ISC_C(const int32_t* z, int32_t* out, int n, int s) { return veccabs_sqrt(z, out, n, s), 0; }
int ARM_cvec_sum_ISC_asm(const int32_t* z, int32_t* out, int n) { return cvec_sum(z, out, n), 0; }
int cvec_sum_ISC_C(const int32_t* z, int32_t* out, int n) { return cvec_sum(z, out, n), 0; }
int ARM_cveccmlt_ISC_asm(const int32_t* z, int32_t c, int32_t* out, int n, int s) {
  return cveccmlt(z, c, out, n, s), 0;
}
int cveccmlt_ISC_C(const int32_t* z, int32_t c, int32_t* out, int n, int s) { return cveccmlt(z, c, out, n, s), 0; }
int ARM_cveccmlt_add_ISC_asm(const int32_t* z, int32_t c, int32_t* out, int n, int s) {
  return cveccmlt_add(z, c, out, n, s), 0;
}
int cveccmlt_add_ISC_C(const int32_t* z, int32_t c, int32_t* out, int n, int s) {
  return cveccmlt_add(z, c, out, n, s), 0;
}
int ARM_cvecvmlt_ISC_asm(const int32_t* z, const int32_t* w, int32_t* out, int n, int s) {
  return cvecvmlt(z, w, out, n, s), 0;
}
int cvecvmlt_ISC_C(const int32_t* z, const int32_t* w, int32_t* out, int n, int s) {
  return cvecvmlt(z, w, out, n, s), 0;
}
int ARM_cvecrvmlt_ISC_asm(const int32_t* z, const int32_t* x, int32_t* out, int n, int s) {
  return cvecrvmlt(z, x, out, n, s), 0;
}
int cvecrvmlt_ISC_C(const int32_t* z, const int32_t* x, int32_t* out, int n, int s) {
  return cvecrvmlt(z, x, out, n, s), 0;
}
// The unnamed second pointer is ignored; state is both the input history and the output.
int ARM_hvx_smooth_ISC_asm(const int32_t* fresh, const int32_t*, int32_t* state, int n, int32_t c) {
  return hvx_smooth(fresh, state, n, c), 0;
}
int hvx_smooth_ISC_C(const int32_t* fresh, const int32_t*, int32_t* state, int n, int32_t c) {
  return hvx_smooth(fresh, state, n, c), 0;
}
int ARM_adf_delta_coef_ISC_asm(const int32_t* p, const int32_t* floor, const int32_t* z, const int32_t* w,
                               int32_t* out, int n, int s) {
  return adf_delta_coef(p, floor, z, w, out, n, s), 0;
}
int adf_delta_coef_ISC_C(const int32_t* p, const int32_t* floor, const int32_t* z, const int32_t* w, int32_t* out,
                         int n, int s) {
  return adf_delta_coef(p, floor, z, w, out, n, s), 0;
}

// Smooths upward quickly and downward slowly: from 0 toward 320 one step gives 310, from 320
// toward 0 it gives 160.
int adf_power_smooth_ISC_C(uint32_t* state, const uint32_t* fresh, int n) {
  for (int i = 0; i < n; ++i) {
    // Widened because 31 * v can need 37 bits. The average lies between s and v, so it fits 32
    // bits again.
    uint64_t s = state[i], v = fresh[i];
    state[i] = static_cast<uint32_t>(s < v ? (s + 31 * v) / 32 : (s + v) / 2);
  }
  return 0;
}

}  // extern "C"
