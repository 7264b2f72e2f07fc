/*
 * Checks the arithmetic, byte-swap, hex-format and window-copy helpers of fp_util.h against known
 * results. The scalar helpers run from one table of lambdas, whose results are compared as
 * doubles, each with its own tolerance. The helpers that fill a caller's buffer get one with room
 * to spare and a marker value in it, so that a write past the expected end shows. The tests have
 * no fixture and each builds its own input.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "fingerprint/service/fp_util.h"

namespace {

// Integer results go through double as well, which holds 32-bit values exactly, so tolerance 0
// demands the exact number.
struct ValueCase {
  const char* name;
  std::function<double()> value;
  double expected;
  double tolerance;
};

// The table pins edge results: the hypotenuse of two INT32_MIN sides, about 3.04e9, is held at
// INT32_MAX, and upper_int gives 3 for 2.0 but 0 for 0.0. The 64-bit swap is checked in halves
// because a double has only 53 bits of precision.
TEST(NumericUtil, Values) {
  const ValueCase cases[] = {
      {"hypot(3, 4)", [] { return util_hypot(3, 4); }, 5, 0},
      {"hypot(0, 0)", [] { return util_hypot(0, 0); }, 0, 0},
      {"hypot(-3, 4)", [] { return util_hypot(-3, 4); }, 5, 0},
      {"hypot(4, -3)", [] { return util_hypot(4, -3); }, 5, 0},
      {"hypot(100, 0)", [] { return util_hypot(100, 0); }, 100, 0},
      {"hypot(-2^31, -2^31) stays in range", [] { return util_hypot(INT32_MIN, INT32_MIN); }, INT32_MAX, 0},
      {"sqrt(16)", [] { return util_sqrt(16.0); }, 4, 1e-12},
      {"sqrt(2)", [] { return util_sqrt(2.0); }, sqrt(2.0), 1e-12},
      {"exp(0)", [] { return util_exp(0.0); }, 1, 0},
      {"exp(1)", [] { return util_exp(1.0); }, M_E, 1e-11},
      {"exp(-1) * exp(1)", [] { return util_exp(-1.0) * util_exp(1.0); }, 1, 1e-11},
      {"exp(2.5)", [] { return util_exp(2.5); }, exp(2.5), 1e-6},
      {"exp(-0.5)", [] { return util_exp(-0.5); }, exp(-0.5), 1e-9},
      {"upper_int(2.0)", [] { return util_upper_int(2.0); }, 3.0, 0},
      {"upper_int(2.3)", [] { return util_upper_int(2.3); }, 3.0, 0},
      {"upper_int(-1.5)", [] { return util_upper_int(-1.5); }, -1.0, 0},
      {"upper_int(0)", [] { return util_upper_int(0.0); }, 0.0, 0},
      {"sin(0)", [] { return util_sin(0.0f); }, 0, 0},
      {"sin(0.5)", [] { return util_sin(0.5f); }, sin(0.5), 2e-3},
      {"sin(-2)", [] { return util_sin(-2.0f); }, sin(-2.0), 2e-3},
      {"cos(0)", [] { return util_cos(0.0f); }, 1, 2e-3},
      {"cos(2.0), wrapped once", [] { return util_cos(2.0f); }, cos(2.0), 2e-3},
      {"cos(-1)", [] { return util_cos(-1.0f); }, cos(-1.0), 2e-3},
      {"abs(-7)", [] { return util_abs(-7); }, 7, 0},
      {"abs(7)", [] { return util_abs(7); }, 7, 0},
      {"abs(INT32_MIN) stays itself", [] { return util_abs(INT32_MIN); }, INT32_MIN, 0},
      {"bswap32", [] { return util_bswap32(0x11223344u); }, 0x44332211u, 0},
      {"bswap64 high half", [] { return double(util_bswap64(0x0102030405060708ull) >> 32); }, 0x08070605u, 0},
      {"bswap64 low half", [] { return double(util_bswap64(0x0102030405060708ull) & 0xFFFFFFFFu); }, 0x04030201u, 0},
  };
  for (const ValueCase& c : cases) {
    double v = c.value();
    // A NaN fails here whatever the tolerance, since it compares false with everything.
    EXPECT_NEAR(v, c.expected, c.tolerance) << c.name;
  }
}

// The result may be a tiny positive number instead of exact zero, but not NaN, as 0/0 in an
// iteration would give, nor -0.0.
TEST(NumericUtil, SqrtOfZeroIsNoDivisionFailure) {
  double r = util_sqrt(0.0);
  EXPECT_FALSE(isnan(r));
  EXPECT_FALSE(signbit(r));
  EXPECT_LT(r, 1e-12);
}

// Each byte takes three characters, so 341 bytes give 1023 and fill a 1024-byte buffer with the
// terminator; 400 bytes would need 1200.
TEST(NumericUtil, HexFormat) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    int count;
    int result;
    std::string text;  // checked when not empty
  };
  // Holds 31 bytes despite its name. The newline replaces the space after the 30th, so the length
  // stays 31 x 3 = 93.
  std::vector<uint8_t> thirty(31, 0x01);
  std::string thirty_text;
  for (int i = 0; i < 31; ++i) thirty_text += (i == 29) ? "01\n" : "01 ";
  const Case cases[] = {
      {"two bytes", {0x00, 0xAB}, 2, 6, "00 AB "},
      {"none", {0x12}, 0, 0, ""},
      {"negative count", {0x12}, -4, 0, ""},
      {"newline after the 30th byte", thirty, 31, 93, thirty_text},
      {"341 bytes fit", std::vector<uint8_t>(341, 0xFF), 341, 1023, ""},
      {"400 bytes are cut", std::vector<uint8_t>(400, 0x3C), 400, 1023, ""},
  };
  for (const Case& c : cases) {
    // Larger than the 1024 bytes the formatter may use, so that an overrun lands in the '#'
    // filling.
    char out[1100];
    memset(out, '#', sizeof(out));
    EXPECT_EQ(util_hex_format(out, c.data.data(), c.count), c.result) << c.name;
    size_t len = strnlen(out, sizeof(out));
    EXPECT_EQ(len, static_cast<size_t>(c.result)) << c.name;
    EXPECT_EQ(out[1024], '#') << c.name << ": wrote past the 1024-byte buffer";
    if (c.result == 1023) {
      EXPECT_EQ(out[1023], '\0') << c.name;
    }
    // An empty text with a non-zero result means that the case checks the length alone.
    if (!c.text.empty() || c.result == 0) {
      EXPECT_EQ(std::string(out), c.text) << c.name;
    }
  }
  EXPECT_EQ(util_hex_dump(std::vector<uint8_t>(400, 1).data(), 400), 1023);
  // The first value is INT32_MIN, the longest 32-bit integer in decimal; it is written as a
  // difference because 2147483648 does not fit an int.
  const int values[45] = {-2147483647 - 1};
  util_int_dump(values, 45);  // formats into its own buffer and nothing else
}

TEST(NumericUtil, CopyWindowTakesTheRightRows) {
  std::vector<uint8_t> image(64 * 64);
  for (int y = 0; y < 64; ++y) {
    // A shift by one row changes a pixel by 3 and by one column by 1, so either slip fails the
    // comparison.
    for (int x = 0; x < 64; ++x) image[y * 64 + x] = static_cast<uint8_t>(y * 3 + x);
  }
  // The extra byte after the 40 x 40 window catches a write past its end.
  std::vector<uint8_t> window(40 * 40 + 1, 0xEE);
  util_copy_window(image.data(), 64, 64, window.data(), 40, 40, 12, 12);
  for (int i = 0; i < 40; ++i) {
    for (int j = 0; j < 40; ++j) {
      ASSERT_EQ(window[i * 40 + j], image[(12 + i) * 64 + 12 + j]) << "row " << i << " column " << j;
    }
  }
  EXPECT_EQ(window[40 * 40], 0xEE);
}

}  // namespace
