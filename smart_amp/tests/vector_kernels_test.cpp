// Every vector kernel, in both forms, against its formula for lengths 0 to 9
// and 64, with inputs that reach the wrapping edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "smart_amp/include/smart_amp.h"

namespace {

using Vec = std::vector<int32_t>;

// For a length of n, x, y and g hold n words, while z, w and out0 hold 2n, enough for n complex
// values stored as real, imaginary pairs. c is a scalar factor or weight and s is the shift that
// goes with it.
struct Inputs {
  Vec x, y, z, w, g, out0;
  int32_t c;
  int s;
};

// Keeps the low 32 bits, so results wrap instead of saturating: 2^31 becomes INT32_MIN.
int32_t lo32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
// The product of two 32-bit values fits in 64 bits, and the arithmetic shift rounds toward minus
// infinity: -5 * 1 shifted by 1 gives -3, not -2.
int32_t mulsh(int64_t a, int64_t b, int s) { return lo32((a * b) >> s); }
// Blends x toward y with weight c out of 2^s, using one shift after the sum so that no rounding
// happens per product. With s = 12 and c = 1024, x = 400 and y = 800 give (3072 * 400 + 1024 *
// 800) / 4096 = 500.
int32_t mix(int64_t x, int64_t y, int64_t c, int s) {
  __int128 v = static_cast<__int128>((int64_t{1} << s) - c) * x + static_cast<__int128>(c) * y;
  return lo32(static_cast<int64_t>(static_cast<uint64_t>(v)) >> s);
}
// Negating in unsigned arithmetic gives INT32_MIN its true magnitude, 2147483648, which a signed
// negation could not represent.
uint32_t mag(int32_t v) { return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v); }

Inputs make_inputs(int n, std::mt19937& rng) {
  // About a third of the words land within four of either 32-bit limit, a sixth are small, and the
  // rest spread over the whole range, so sums and products regularly wrap.
  auto word = [&]() -> int32_t {
    switch (rng() % 6) {
      case 0: return INT32_MAX - static_cast<int32_t>(rng() % 4);
      case 1: return INT32_MIN + static_cast<int32_t>(rng() % 4);
      case 2: return static_cast<int32_t>(rng() % 2001) - 1000;
      default: return static_cast<int32_t>(rng());
    }
  };
  auto vec = [&](int len) {
    Vec v(len);
    for (auto& e : v) e = word();
    return v;
  };
  Inputs in{vec(n), vec(n), vec(2 * n), vec(2 * n), vec(n), vec(2 * n), 0, 0};
  // The shift, 10 to 30, has to be drawn before c and g, because both are weights limited to 0
  // through 2^s - 1. The random words that g received above are overwritten here for that reason.
  in.s = 10 + static_cast<int>(rng() % 21);
  in.c = static_cast<int32_t>(rng() % (1u << in.s));
  for (auto& e : in.g) e = static_cast<int32_t>(rng() % (1u << in.s));
  return in;
}

// One kernel: both entries and the formula fill the output from the inputs;
// the output starts as out0 (for the accumulating kernels). A result value,
// if any, goes in the output's last word.
struct Kernel {
  std::string name;
  // All three functions share one signature, which hides the differing argument orders of the
  // entries and lets the test loop treat every kernel alike.
  std::function<void(const Inputs&, int, Vec&)> arm, portable, formula;
};

std::vector<Kernel> kernels() {
  std::vector<Kernel> k;
  k.push_back({"vecvadd", [](const Inputs& i, int n, Vec& o) { ARM_vecvadd_ISC_asm(i.x.data(), i.y.data(), o.data(), n); },
               [](const Inputs& i, int n, Vec& o) { vecvadd_ISC_C(i.x.data(), i.y.data(), o.data(), n); },
               [](const Inputs& i, int n, Vec& o) {
                 for (int j = 0; j < n; ++j) o[j] = lo32(int64_t{i.x[j]} + i.y[j]);
               }});
  k.push_back({"vecvsub", [](const Inputs& i, int n, Vec& o) { ARM_vecvsub_ISC_asm(i.x.data(), i.y.data(), o.data(), n); },
               [](const Inputs& i, int n, Vec& o) { vecvsub_ISC_C(i.x.data(), i.y.data(), o.data(), n); },
               [](const Inputs& i, int n, Vec& o) {
                 for (int j = 0; j < n; ++j) o[j] = lo32(int64_t{i.x[j]} - i.y[j]);
               }});
  k.push_back({"vecvmlt",
               [](const Inputs& i, int n, Vec& o) { ARM_vecvmlt_ISC_asm(i.x.data(), i.y.data(), o.data(), n, i.s); },
               [](const Inputs& i, int n, Vec& o) { vecvmlt_ISC_C(i.x.data(), i.y.data(), o.data(), n, i.s); },
               [](const Inputs& i, int n, Vec& o) {
                 for (int j = 0; j < n; ++j) o[j] = mulsh(i.x[j], i.y[j], i.s);
               }});
  k.push_back({"veccmlt", [](const Inputs& i, int n, Vec& o) { ARM_veccmlt_ISC_asm(i.x.data(), i.c, o.data(), n, i.s); },
               [](const Inputs& i, int n, Vec& o) { veccmlt_ISC_C(i.x.data(), i.c, o.data(), n, i.s); },
               [](const Inputs& i, int n, Vec& o) {
                 for (int j = 0; j < n; ++j) o[j] = mulsh(i.x[j], i.c, i.s);
               }});
  k.push_back({"veccmlt_add",
               [](const Inputs& i, int n, Vec& o) { ARM_veccmlt_add_ISC_asm(i.x.data(), i.c, o.data(), n, i.s); },
               [](const Inputs& i, int n, Vec& o) { veccmlt_add_ISC_C(i.x.data(), i.c, o.data(), n, i.s); },
               [](const Inputs& i, int n, Vec& o) {
                 // The product is shifted and cut to 32 bits before it is added to the old output.
                 // The formula reads that old value from out0, which is also what o starts with.
                 for (int j = 0; j < n; ++j) o[j] = lo32(int64_t{i.out0[j]} + mulsh(i.x[j], i.c, i.s));
               }});
  // The two entries order their arguments differently: the ARM one takes the weight before the
  // length, the portable one takes it last. Swapping them would still compile, since both are
  // integers.
  k.push_back({"vecvmlt_64",
               [](const Inputs& i, int n, Vec& o) {
                 ARM_vecvmlt_64_ISC_asm(i.x.data(), i.y.data(), o.data(), i.c, n, i.s);
               },
               [](const Inputs& i, int n, Vec& o) { vecvmlt_64_ISC_C(i.x.data(), i.y.data(), o.data(), n, i.s, i.c); },
               [](const Inputs& i, int n, Vec& o) {
                 for (int j = 0; j < n; ++j) o[j] = mix(i.x[j], i.y[j], i.c, i.s);
               }});
  k.push_back({"vecvmlt_64_coeff",
               [](const Inputs& i, int n, Vec& o) {
                 ARM_vecvmlt_64_coeff_ISC_asm(i.x.data(), i.y.data(), o.data(), i.g.data(), n, i.s);
               },
               [](const Inputs& i, int n, Vec& o) {
                 vecvmlt_64_coeff_ISC_C(i.x.data(), i.y.data(), o.data(), n, i.s, i.g.data());
               },
               [](const Inputs& i, int n, Vec& o) {
                 for (int j = 0; j < n; ++j) o[j] = mix(i.x[j], i.y[j], i.g[j], i.s);
               }});
  // The two blended values are scalars taken from x[0] and y[0], so the inputs need at least one
  // element even when n is 0.
  k.push_back({"g_tot_smooth",
               [](const Inputs& i, int n, Vec& o) { ARM_g_tot_smooth_ISC_asm(i.x[0], i.y[0], o.data(), i.g.data(), n, i.s); },
               [](const Inputs& i, int n, Vec& o) { g_tot_smooth_ISC_C(i.x[0], i.y[0], o.data(), n, i.s, i.g.data()); },
               [](const Inputs& i, int n, Vec& o) {
                 for (int j = 0; j < n; ++j) o[j] = mix(i.x[0], i.y[0], i.g[j], i.s);
               }});
  // Adapts a function that returns a value to the Kernel signature by storing the result in the
  // last output word. The remaining words keep out0, so they compare equal in all three runs.
  auto result = [](auto fn) { return [fn](const Inputs& i, int n, Vec& o) { o.back() = fn(i, n); }; };
  // For a length of 0 the expected maximum is 0, and the minimum below follows the same rule.
  k.push_back({"max", result([](const Inputs& i, int n) { return ARM_max_ISC_asm(i.x.data(), n); }),
               result([](const Inputs& i, int n) { return max_ISC_C(i.x.data(), n); }),
               result([](const Inputs& i, int n) { return n ? *std::max_element(i.x.begin(), i.x.begin() + n) : 0; })});
  k.push_back({"min", result([](const Inputs& i, int n) { return ARM_min_ISC_asm(i.x.data(), n); }),
               result([](const Inputs& i, int n) { return min_ISC_C(i.x.data(), n); }),
               result([](const Inputs& i, int n) { return n ? *std::min_element(i.x.begin(), i.x.begin() + n) : 0; })});
  k.push_back({"maxabs", result([](const Inputs& i, int n) { return ARM_maxabs_ISC_asm(i.x.data(), n); }),
               result([](const Inputs& i, int n) { return maxabs_ISC_C(i.x.data(), n); }),
               result([](const Inputs& i, int n) {
                 // Magnitudes are compared as unsigned, so INT32_MIN counts as the largest. Its
                 // magnitude 2^31 comes back as the bit pattern of INT32_MIN.
                 uint32_t m = 0;
                 for (int j = 0; j < n; ++j) m = std::max(m, mag(i.x[j]));
                 return static_cast<int32_t>(m);
               })});
  // The bounds are inclusive, so an empty range cannot be expressed and n = 0 skips the call. The
  // result is an index, and max_element returns the first of equal maxima, which fixes the tie
  // rule.
  k.push_back({"max_imped", result([](const Inputs& i, int n) { return n ? ARM_max_imped_ISC_asm(i.x.data(), 0, n - 1) : 0; }),
               result([](const Inputs& i, int n) { return n ? max_imped_ISC_C(i.x.data(), 0, n - 1) : 0; }),
               result([](const Inputs& i, int n) {
                 return n ? static_cast<int>(std::max_element(i.x.begin(), i.x.begin() + n) - i.x.begin()) : 0;
               })});
  // The sums differ only for the most negative value, which the table's
  // inputs reach: the ARM form counts it as 2^31.
  k.push_back({"sumabs", result([](const Inputs& i, int n) { return ARM_sumabs_ISC_asm(i.x.data(), n, i.s % 8); }),
               result([](const Inputs& i, int n) {
                 // Adds back the gap between the two treatments of INT32_MIN. With a shift of 1
                 // the portable form adds -2^30 and the ARM form 2^30, so the gap is 2^31 per such
                 // element. With a shift of 0 it is 2^32 and vanishes when the total wraps.
                 int64_t fix = 0;
                 for (int j = 0; j < n; ++j)
                   if (i.x[j] == INT32_MIN) fix += (int64_t{1} << 31 >> (i.s % 8)) - (int64_t{INT32_MIN} >> (i.s % 8));
                 return lo32(sumabs_ISC_C(i.x.data(), n, i.s % 8) + fix);
               }),
               result([](const Inputs& i, int n) {
                 uint64_t sum = 0;
                 // The shift applies to each magnitude before the addition, so low bits are lost
                 // per element: 3 and 3 with a shift of 1 sum to 2, not 3.
                 for (int j = 0; j < n; ++j) sum += mag(i.x[j]) >> (i.s % 8);
                 return lo32(static_cast<int64_t>(sum));
               })});
  k.push_back({"veccabs", [](const Inputs& i, int n, Vec& o) { ARM_veccabs_ISC_asm(i.z.data(), o.data(), n); },
               [](const Inputs& i, int n, Vec& o) { veccabs_ISC_C(i.z.data(), o.data(), n); },
               [](const Inputs& i, int n, Vec& o) {
                 // This is the sum of the two magnitudes, not the Euclidean length. The addition
                 // is unsigned and wraps, so two INT32_MIN parts give 0.
                 for (int j = 0; j < n; ++j) o[j] = static_cast<int32_t>(mag(i.z[2 * j]) + mag(i.z[2 * j + 1]));
               }});
  // The expected values come from cabs_int32_ISC_C one element at a time, so this entry ties the
  // vector form to the scalar routine and does not check the root itself. The shift by 11 is done
  // unsigned so that high bits can drop off.
  k.push_back({"veccabs_sqrt", [](const Inputs& i, int n, Vec& o) { veccabs_sqrt_ISC_C(i.z.data(), o.data(), n, 22); },
               [](const Inputs& i, int n, Vec& o) { veccabs_sqrt_ISC_C(i.z.data(), o.data(), n, 22); },
               [](const Inputs& i, int n, Vec& o) {
                 for (int j = 0; j < n; ++j)
                   o[j] = static_cast<int32_t>(static_cast<uint32_t>(cabs_int32_ISC_C(i.z[2 * j], i.z[2 * j + 1], 22))
                                               << 11);
               }});
  k.push_back({"cvec_sum", [](const Inputs& i, int n, Vec& o) { ARM_cvec_sum_ISC_asm(i.z.data(), o.data(), n); },
               [](const Inputs& i, int n, Vec& o) { cvec_sum_ISC_C(i.z.data(), o.data(), n); },
               [](const Inputs& i, int n, Vec& o) {
                 // The totals are kept in 64 bits and wrapped once at the end. Both words are
                 // written even for n = 0, when they become 0 and replace out0.
                 int64_t re = 0, im = 0;
                 for (int j = 0; j < n; ++j) re += i.z[2 * j], im += i.z[2 * j + 1];
                 o[0] = lo32(re), o[1] = lo32(im);
               }});
  k.push_back({"cveccmlt", [](const Inputs& i, int n, Vec& o) { ARM_cveccmlt_ISC_asm(i.z.data(), i.c, o.data(), n, i.s); },
               [](const Inputs& i, int n, Vec& o) { cveccmlt_ISC_C(i.z.data(), i.c, o.data(), n, i.s); },
               [](const Inputs& i, int n, Vec& o) {
                 // A real factor acts on the real and imaginary parts alike, so the pairs can be
                 // treated as 2n independent words.
                 for (int j = 0; j < 2 * n; ++j) o[j] = mulsh(i.z[j], i.c, i.s);
               }});
  k.push_back({"cveccmlt_add",
               [](const Inputs& i, int n, Vec& o) { ARM_cveccmlt_add_ISC_asm(i.z.data(), i.c, o.data(), n, i.s); },
               [](const Inputs& i, int n, Vec& o) { cveccmlt_add_ISC_C(i.z.data(), i.c, o.data(), n, i.s); },
               [](const Inputs& i, int n, Vec& o) {
                 for (int j = 0; j < 2 * n; ++j) o[j] = lo32(int64_t{i.out0[j]} + mulsh(i.z[j], i.c, i.s));
               }});
  k.push_back({"cvecvmlt",
               [](const Inputs& i, int n, Vec& o) { ARM_cvecvmlt_ISC_asm(i.z.data(), i.w.data(), o.data(), n, i.s); },
               [](const Inputs& i, int n, Vec& o) { cvecvmlt_ISC_C(i.z.data(), i.w.data(), o.data(), n, i.s); },
               [](const Inputs& i, int n, Vec& o) {
                 for (int j = 0; j < n; ++j) {
                   // 128 bits are needed because two products of up to 2^62 can add to 2^63: with
                   // all four parts INT32_MIN the imaginary sum is exactly that. The sum is then
                   // reduced to 64 bits, where it becomes -2^63, and only afterwards shifted.
                   __int128 zr = i.z[2 * j], zi = i.z[2 * j + 1], wr = i.w[2 * j], wi = i.w[2 * j + 1];
                   o[2 * j] = lo32(static_cast<int64_t>(static_cast<uint64_t>(zr * wr - zi * wi)) >> i.s);
                   o[2 * j + 1] = lo32(static_cast<int64_t>(static_cast<uint64_t>(zr * wi + zi * wr)) >> i.s);
                 }
               }});
  k.push_back({"cvecrvmlt",
               [](const Inputs& i, int n, Vec& o) { ARM_cvecrvmlt_ISC_asm(i.z.data(), i.x.data(), o.data(), n, i.s); },
               [](const Inputs& i, int n, Vec& o) { cvecrvmlt_ISC_C(i.z.data(), i.x.data(), o.data(), n, i.s); },
               [](const Inputs& i, int n, Vec& o) {
                 // One real factor serves both words of a pair, hence j / 2: words 4 and 5 both
                 // use x[2].
                 for (int j = 0; j < 2 * n; ++j) o[j] = mulsh(i.z[j], i.x[j / 2], i.s);
               }});
  // The output doubles as the smoothing state, so the old value comes from out0. Taking c modulo
  // 4097 gives weights 0 through 4096 inclusive: 0 keeps the old value and 4096, which is 2^12,
  // replaces it with the input.
  k.push_back({"hvx_smooth",
               [](const Inputs& i, int n, Vec& o) { ARM_hvx_smooth_ISC_asm(i.z.data(), nullptr, o.data(), n, i.c % 4097); },
               [](const Inputs& i, int n, Vec& o) { hvx_smooth_ISC_C(i.z.data(), nullptr, o.data(), n, i.c % 4097); },
               [](const Inputs& i, int n, Vec& o) {
                 for (int j = 0; j < 2 * n; ++j) o[j] = mix(i.out0[j], i.z[j], i.c % 4097, 12);
               }});
  k.push_back({"adf_delta_coef",
               [](const Inputs& i, int n, Vec& o) {
                 ARM_adf_delta_coef_ISC_asm(i.x.data(), i.y.data(), i.z.data(), i.w.data(), o.data(), n, 26);
               },
               [](const Inputs& i, int n, Vec& o) {
                 adf_delta_coef_ISC_C(i.x.data(), i.y.data(), i.z.data(), i.w.data(), o.data(), n, 26);
               },
               [](const Inputs& i, int n, Vec& o) {
                 for (int j = 0; j < n; ++j) {
                   // The divisor is the square of x after the shift, but never less than y. The
                   // square wraps like any other product here, so it can turn negative, in which
                   // case the signed comparison may pick y.
                   int32_t d = std::max(mulsh(i.x[j], i.x[j], 26), i.y[j]);
                   int32_t zr = i.z[2 * j], zi = i.z[2 * j + 1], wr = i.w[2 * j], wi = i.w[2 * j + 1];
                   // The numerators are the conjugate of z times w. Unlike cvecvmlt, every product
                   // is shifted and cut to 32 bits before the two are combined, so merging them
                   // into one wide sum would change the low bits. The division is delegated to
                   // div32fs_ISC_C, so the entry checks what goes into it rather than its result.
                   o[2 * j] = div32fs_ISC_C(lo32(int64_t{mulsh(zr, wr, 26)} + mulsh(zi, wi, 26)), d, 26);
                   o[2 * j + 1] = div32fs_ISC_C(lo32(int64_t{mulsh(zr, wi, 26)} - mulsh(zi, wr, 26)), d, 26);
                 }
               }});
  // The kernel works on unsigned words while Vec stores signed ones. Viewing an int32_t through
  // its unsigned counterpart is allowed by the aliasing rules and leaves the bits unchanged.
  auto power = [](const Inputs& i, int n, Vec& o) {
    adf_power_smooth_ISC_C(reinterpret_cast<uint32_t*>(o.data()), reinterpret_cast<const uint32_t*>(i.x.data()), n);
  };
  k.push_back({"adf_power_smooth", power, power, [](const Inputs& i, int n, Vec& o) {
                 for (int j = 0; j < n; ++j) {
                   // Power rises fast and falls more slowly: from 0 toward 64 one step gives (0 +
                   // 31 * 64) / 32 = 62, while from 64 toward 0 it gives 32. The 64-bit type is
                   // required because 31 * v overflows 32 bits for large inputs.
                   uint64_t s = static_cast<uint32_t>(i.out0[j]), v = static_cast<uint32_t>(i.x[j]);
                   o[j] = static_cast<int32_t>(s < v ? (s + 31 * v) / 32 : (s + v) / 2);
                 }
               }});
  return k;
}

TEST(SmartAmpVectorKernelsTest, BothFormsFollowTheFormulaForEveryLength) {
  // The fixed seed makes runs repeatable, but the generator is shared by the whole loop, so
  // inserting a kernel or a length changes the inputs of everything after it.
  std::mt19937 rng(11);
  for (const Kernel& k : kernels()) {
    for (int n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 64}) {
      for (int round = 0; round < 20; ++round) {
        // At least one element is generated so that x[0], y[0] and the last output word exist when
        // n is 0. The kernels still receive the real n.
        Inputs in = make_inputs(std::max(n, 1), rng);
        // All three outputs start from the same words and are compared whole, so a write past the
        // end of the result shows up. For vecvadd with n = 3, the last three of the six words must
        // still equal out0.
        Vec expected = in.out0, arm = in.out0, portable = in.out0;
        k.formula(in, n, expected);
        k.arm(in, n, arm);
        k.portable(in, n, portable);
        ASSERT_EQ(arm, expected) << k.name << " ARM, n = " << n;
        ASSERT_EQ(portable, expected) << k.name << " portable, n = " << n;
      }
    }
  }
}

TEST(SmartAmpVectorKernelsTest, SingleElementCases) {
  const int32_t z[2] = {-5, 7};
  int32_t out[2];
  ARM_cvec_sum_ISC_asm(z, out, 1);
  EXPECT_EQ(out[0], -5);
  EXPECT_EQ(out[1], 7);
  // A negative maximum shows that the search does not start from 0.
  EXPECT_EQ(ARM_max_ISC_asm(z, 1), -5);
  EXPECT_EQ(ARM_sumabs_ISC_asm(z, 0, 0), 0);
  const int32_t most_negative = INT32_MIN;
  // Pins the one difference between the two sums: with a shift of 1 the ARM form turns INT32_MIN
  // into 2^30 and the portable form into -2^30.
  EXPECT_EQ(ARM_sumabs_ISC_asm(&most_negative, 1, 1), 1 << 30);
  EXPECT_EQ(sumabs_ISC_C(&most_negative, 1, 1), -(1 << 30));
  const int32_t ties[4] = {3, 9, 9, 1};
  // The two nines sit at indices 1 and 2, and the first one wins. The next call starts at 2 and
  // must return 2, which shows that the index counts from the start of the array and not from the
  // lower bound.
  EXPECT_EQ(ARM_max_imped_ISC_asm(ties, 0, 3), 1);
  EXPECT_EQ(max_imped_ISC_C(ties, 2, 3), 2);
}

}  // namespace
