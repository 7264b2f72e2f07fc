// Kernel timings beside peers in the same run: the 128-point real FFT
// against FFTW's double transforms, the 10-section biquad cascade over 20
// samples and the 127-tap FIR over 5 outputs against plain double loops,
// the divider and the logarithm against double division and log2.
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <math.h>

#include <random>
#include <vector>

#include "smart_amp/include/smart_amp.h"
#include "platform/testing/bench_main.h"

namespace {

// The shift keeps the top bits with their sign, so values run from -2^(bits-1) to 2^(bits-1) - 1;
// 27 bits span -1.0 to just under 1.0 in Q26. bits must be 1 to 32. Equal seeds give a kernel and
// its peers the same data.
std::vector<int32_t> random_words(size_t n, int bits, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<int32_t> v(n);
  for (auto& e : v) e = static_cast<int32_t>(rng()) >> (32 - bits);
  return v;
}

// The portable transforms take their size and tables from this record; the ARM entries get only
// the stage count, 7 for 2^7 = 128 points.
const ISC_FFT_CFG kConfig = {twi_tab_cfft, twi_tab_rfft, 128, 7, 6, -6};

void BM_RealFftForwardArm(benchmark::State& state) {
  // The output is N / 2 + 1 = 65 complex bins, interleaved, hence 130 words.
  std::vector<int32_t> in = random_words(128, 27, 1), out(130);
  for (auto _ : state) {
    ARM_fft_real_ISC_asm(7, in.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RealFftForwardArm);

void BM_RealFftForwardPortable(benchmark::State& state) {
  std::vector<int32_t> in = random_words(128, 27, 1), out(130);
  for (auto _ : state) {
    rfft_ISC_C(&kConfig, in.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RealFftForwardPortable);

void BM_RealFftInverseArm(benchmark::State& state) {
  std::vector<int32_t> in = random_words(130, 24, 2), out(128);
  for (auto _ : state) {
    ARM_fft_real_inv_ISC_asm(7, in.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RealFftInverseArm);

void BM_RealFftInversePortable(benchmark::State& state) {
  std::vector<int32_t> in = random_words(130, 24, 2), out(128);
  for (auto _ : state) {
    irfft_ISC_C(&kConfig, in.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RealFftInversePortable);

void BM_FftwForwardDouble(benchmark::State& state) {
  double* in = fftw_alloc_real(128);
  fftw_complex* out = fftw_alloc_complex(65);
  // Planning with FFTW_MEASURE overwrites both arrays, so the input is filled only afterwards.
  fftw_plan plan = fftw_plan_dft_r2c_1d(128, in, out, FFTW_MEASURE);
  std::vector<int32_t> src = random_words(128, 27, 1);
  for (int i = 0; i < 128; ++i) in[i] = src[i];
  for (auto _ : state) {
    fftw_execute(plan);
    benchmark::DoNotOptimize(out);
  }
  fftw_destroy_plan(plan);
  fftw_free(in);
  fftw_free(out);
}
BENCHMARK(BM_FftwForwardDouble);

void BM_FftwInverseDouble(benchmark::State& state) {
  fftw_complex* in = fftw_alloc_complex(65);
  double* out = fftw_alloc_real(128);
  // A complex-to-real plan may destroy its input; FFTW_PRESERVE_INPUT keeps every iteration on the
  // same spectrum.
  fftw_plan plan = fftw_plan_dft_c2r_1d(128, in, out, FFTW_MEASURE | FFTW_PRESERVE_INPUT);
  std::vector<int32_t> src = random_words(130, 24, 2);
  for (int i = 0; i < 65; ++i) in[i][0] = src[2 * i], in[i][1] = src[2 * i + 1];
  for (auto _ : state) {
    fftw_execute(plan);
    benchmark::DoNotOptimize(out);
  }
  fftw_destroy_plan(plan);
  fftw_free(in);
  fftw_free(out);
}
BENCHMARK(BM_FftwInverseDouble);

// Ten stable sections (a 1 kHz peaking filter repeated).
std::vector<int32_t> ten_sections() {
  std::vector<int32_t> c;
  for (int s = 0; s < 10; ++s) {
    // Order a2, a1, b2, b1, b0 in Q22, feedback terms negated; b0 is 4176000 / 4194304, about
    // 0.996.
    const int32_t one[5] = {-3962000, 8156000, 3980000, -8156000, 4176000};
    c.insert(c.end(), one, one + 5);
  }
  return c;
}

void BM_BiquadCascadeArm(benchmark::State& state) {
  // The state takes 4 words per section, 40 for ten, and carries over from one iteration to the
  // next.
  std::vector<int32_t> c = ten_sections(), x = random_words(20, 26, 3), y(20), st(40);
  for (auto _ : state) {
    // State comes before coefficients here, and the portable entry takes them the other way round.
    // Both arguments are int32_t pointers, so a swap would still compile.
    ARM_biquad_vec_64_ISC_asm(x.data(), y.data(), st.data(), c.data(), 20, 10, 22);
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_BiquadCascadeArm);

void BM_BiquadCascadePortable(benchmark::State& state) {
  std::vector<int32_t> c = ten_sections(), x = random_words(20, 26, 3), y(20), st(40);
  for (auto _ : state) {
    biquad_vec_64_ISC_C(x.data(), y.data(), c.data(), st.data(), 20, 10, 22);
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_BiquadCascadePortable);

void BM_BiquadCascadeDouble(benchmark::State& state) {
  std::vector<int32_t> ci = ten_sections(), xi = random_words(20, 26, 3);
  std::vector<double> c(ci.begin(), ci.end()), x(xi.begin(), xi.end()), y(20), st(40);
  // 4194304 is 2^22, which turns the Q22 words into real coefficients. The samples keep their Q26
  // scale, since a linear filter just carries it through.
  for (double& v : c) v /= 4194304.0;
  for (auto _ : state) {
    for (int s = 0; s < 10; ++s) {
      const double* k = &c[5 * s];
      double* m = &st[4 * s];
      // Sections after the first filter y in place, which works because src[i] is read before y[i]
      // is written.
      const std::vector<double>& src = s == 0 ? x : y;
      for (int i = 0; i < 20; ++i) {
        double in = src[i];
        // m holds the input two and one samples back, then the output two and one back. All terms
        // are added because the feedback coefficients are stored negated.
        double out = k[0] * m[2] + k[1] * m[3] + k[2] * m[0] + k[3] * m[1] + k[4] * in;
        // The older value of each pair must be overwritten first, or the newer one would be lost.
        m[0] = m[1], m[1] = in, m[2] = m[3], m[3] = out;
        y[i] = out;
      }
    }
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_BiquadCascadeDouble);

void BM_Fir127Arm(benchmark::State& state) {
  // A 127-tap filter needs the 126 samples before the current one, hence the state size.
  std::vector<int32_t> c = random_words(127, 22, 4), x = random_words(5, 26, 5), y(5), st(126);
  for (auto _ : state) {
    ARM_fir_vec_ISC_asm(x.data(), y.data(), st.data(), c.data(), 5, 127, 22);
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_Fir127Arm);

void BM_Fir127Portable(benchmark::State& state) {
  std::vector<int32_t> c = random_words(127, 22, 4), x = random_words(5, 26, 5), y(5), st(126);
  for (auto _ : state) {
    fir_vec_ISC_C(x.data(), y.data(), c.data(), st.data(), 5, 127, 22);
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_Fir127Portable);

void BM_Fir127Double(benchmark::State& state) {
  std::vector<int32_t> ci = random_words(127, 22, 4), xi = random_words(5, 26, 5);
  // 126 past samples plus the 5 new ones make 131.
  std::vector<double> c(ci.begin(), ci.end()), hist(131), y(5);
  for (auto _ : state) {
    for (int i = 0; i < 5; ++i) hist[126 + i] = xi[i];
    for (int i = 0; i < 5; ++i) {
      double acc = 0;
      // The last coefficient meets the newest sample: for output i, c[126] multiplies hist[126 +
      // i].
      for (int j = 0; j < 127; ++j) acc += c[j] * hist[i + j];
      y[i] = acc;
    }
    // Moves the latest 126 samples to the front for the next round. Copying upwards is right
    // because each source lies 5 places ahead of its target.
    for (int i = 0; i < 126; ++i) hist[i] = hist[i + 5];
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_Fir127Double);

// Taking the divider as a template argument gives both entries the same loop and operands, with
// the call target fixed at compile time.
template <int32_t (*Div)(int32_t, int32_t, int)>
void BM_Divide(benchmark::State& state) {
  std::vector<int32_t> a = random_words(1024, 31, 6), b = random_words(1024, 20, 7);
  // Maps the divisors to 1 to 2^20, since the dividers return 0 at once for b <= 0 and would not
  // be timed on real work.
  for (auto& v : b) v = (v & 0xFFFFF) + 1;
  size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index over the 1024 operands without a division of its own. Shift 10 asks
    // for about a * 1024 / b, which BM_DivideDouble matches with its factor 1024.0.
    benchmark::DoNotOptimize(Div(a[i & 1023], b[i & 1023], 10));
    ++i;
  }
}
BENCHMARK(BM_Divide<ARM_div32fs_ISC_asm>)->Name("BM_Div32fsArm");
BENCHMARK(BM_Divide<div32fs_ISC_C>)->Name("BM_Div32fsPortable");

void BM_DivideDouble(benchmark::State& state) {
  std::vector<int32_t> a = random_words(1024, 31, 6), b = random_words(1024, 20, 7);
  for (auto& v : b) v = (v & 0xFFFFF) + 1;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(static_cast<double>(a[i & 1023]) * 1024.0 / b[i & 1023]);
    ++i;
  }
}
BENCHMARK(BM_DivideDouble);

void BM_Log2(benchmark::State& state) {
  std::vector<int32_t> x = random_words(1024, 31, 8);
  // Clearing the sign bit and setting bit 0 keeps each argument between 1 and 0x7FFFFFFF, where a
  // logarithm exists; -2 becomes 0x7FFFFFFF.
  for (auto& v : x) v = (v & 0x7FFFFFFF) | 1;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(log2_ISC_C(x[i & 1023]));
    ++i;
  }
}
BENCHMARK(BM_Log2);

void BM_Log2Double(benchmark::State& state) {
  std::vector<int32_t> x = random_words(1024, 31, 8);
  // The same seed and mapping as in BM_Log2, so both logarithms see identical arguments.
  for (auto& v : x) v = (v & 0x7FFFFFFF) | 1;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(log2(static_cast<double>(x[i & 1023])));
    ++i;
  }
}
BENCHMARK(BM_Log2Double);

}  // namespace

int main(int argc, char** argv) { return testing_support::run_benchmarks("smart_amp_kernel_bench", argc, argv); }
