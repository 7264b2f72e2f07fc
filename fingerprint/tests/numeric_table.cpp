// Prints the golden table of the feature algorithm's numeric routines
// (numeric_golden.inc). It was run once and its output committed: the table
// pins every bit of the routines, so a later change of any value fails the
// tests instead of silently changing templates and match decisions.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fingerprint/service/feature_numeric.h"
#include "platform/command_line.h"
#include "platform/output_file.h"

namespace {

// Copies the object representation, so the table keeps what a decimal print or a comparison would
// lose: -0.0 gives 0x8000000000000000 while 0.0 gives 0.
uint64_t bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

uint64_t bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// The hex words are the data; the decimal tail is a comment for the reader, and 17 significant
// digits are enough to identify a double. Routines with one argument pass 0.0 as y.
void row(const char* routine, double x, double y, double result) {
  std::printf("    {\"%s\", 0x%016" PRIx64 ", 0x%016" PRIx64 ", 0x%016" PRIx64 "},  // %.17g %.17g -> %.17g\n", routine,
              bits(x), bits(y), bits(result), x, y, result);
}

// Takes y before x, the argument order of atan2. Nine significant digits are enough to identify a
// float.
void row_float(const char* routine, float y, float x, float result) {
  std::printf("    {\"%s\", 0x%08" PRIx64 ", 0x%08" PRIx64 ", 0x%08" PRIx64 "},  // %.9g %.9g -> %.9g\n", routine,
              bits(y), bits(x), bits(result), static_cast<double>(y), static_cast<double>(x),
              static_cast<double>(result));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace fp_feature;
  platform::set_tool_name("fp_numeric_table");
  platform::CommandLine cl;
  // Arguments are refused before the first line of the table goes out, so a wrong call leaves no
  // partial table.
  if (cl.parse(argc, argv) != 0 || cl.refuse_more_than(0) != 0) return platform::kExitBadInput;
  std::printf("// Golden values of the numeric routines: routine, argument bits, second\n");
  std::printf("// argument bits (0 when none), result bits. Produced once by fp_numeric_table.\n");

  // k is itself a result of fast_pow, about 1.414. If fast_pow(2.0, 0.5) changes, the argument
  // bits of the four rows with base k change too, not just their results.
  const double k = fast_pow(2.0, 0.5);
  // The bases 1.99, 2.0, 2.01 and 3.999, 4.0, 4.001 sit on both sides of a power of two.
  const double pow_cases[][2] = {
      {2.0, 0.5},      {2.0, 0.0},    {2.0, 1.0},          {2.0, 2.0},        {2.0, -1.0},  {2.0, 0.25},
      {2.0, 0.75},     {2.0, 1.25},   {2.0, 1.5},          {2.0, 0.4},        {2.0, 0.6},   {2.0, 1.1},
      {2.0, 1.4},      {2.0, 0.5004}, {2.0, 10.0},         {2.0, -3.5},       {k, 0.0},     {k, 1.0},
      {k, 2.0},        {k, 3.0},      {0.5, 2.0},          {0.5, -2.0},       {1.0, 7.0},   {1.5, 1.5},
      {3.0, 3.0},      {10.0, 0.5},   {10.0, 2.0},         {100.0, 0.5},      {0.001, 0.5}, {0.1, 3.0},
      {1e-6, 0.25},    {7.25, -0.5},  {1.0000001, 1000.0}, {1.99, 0.33},      {2.01, 0.33}, {3.999, 0.5},
      {4.0, 0.5},      {4.001, 0.5},  {1024.0, 0.1},       {65536.0, 0.0625}, {0.75, 0.75}, {1.25, -1.25},
      {5.5, 1.75},     {9.0, -0.5},   {16.0, 0.25},        {1.7, 2.3},        {2.5, 3.5},   {0.3, 0.3},
      {123.456, 0.01}, {1.1, 10.0}};
  std::printf("constexpr GoldenDouble kPowGolden[] = {\n");
  for (const auto& c : pow_cases) row("fast_pow", c[0], c[1], fast_pow(c[0], c[1]));
  std::printf("};\n");

  std::vector<double> exp_args;
  // 41 steps from -12.0 to about 2.0.
  for (int i = 0; i <= 40; ++i) exp_args.push_back(-12.0 + 0.35 * i);
  // Adds whole and half numbers, and values just short of a whole number such as -0.999 and 2.999;
  // the latter also lies above the end of the sweep.
  for (double v : {0.0, -2.25, -0.5, 0.5, -1.0, 1.0, -0.999, -9.0, 2.999}) exp_args.push_back(v);
  std::printf("constexpr GoldenDouble kExpGolden[] = {\n");
  for (double x : exp_args) row("series_exp", x, 0.0, series_exp(x));
  std::printf("};\n");

  std::vector<double> sqrt_args = {0.0, 1.0, 2.0, 0.5, 0.25, 3.0, 4.0, 9.0, 10.0, 1e-6, 1e-3, 0.1};
  // The square of i spaces the roots evenly, about 0.855 apart, while the arguments grow from
  // 0.731 to about 1055.6.
  for (int i = 1; i <= 38; ++i) sqrt_args.push_back(0.731 * i * i);
  std::printf("constexpr GoldenDouble kSqrtGolden[] = {\n");
  for (double x : sqrt_args) row("newton_sqrt", x, 0.0, newton_sqrt(x));
  std::printf("};\n");

  std::vector<double> angles;
  // 45 angles from about -pi to pi. The middle one, i = 22, need not be exactly zero after
  // rounding, so 0.0 is added below, with 4.0 and -4.5 from outside that range.
  for (int i = 0; i <= 44; ++i) angles.push_back(-3.14159265 + i * 6.2831853 / 44);
  for (double v : {0.0, 1.570796326794897, -1.570796326794897, 4.0, -4.5}) angles.push_back(v);
  std::printf("constexpr GoldenDouble kSinGolden[] = {\n");
  for (double x : angles) row("series_sin", x, 0.0, series_sin(x));
  std::printf("};\n");
  std::printf("constexpr GoldenDouble kCosGolden[] = {\n");
  for (double x : angles) row("series_cos", x, 0.0, series_cos(x));
  std::printf("};\n");

  // Pairs are (y, x). The signed zeros matter, because the quadrant of an arc tangent can depend
  // on the sign of a zero.
  std::vector<std::pair<float, float>> atan_args = {{0.0f, 0.0f},  {1.0f, -1.0f}, {-1.0f, -1.0f}, {-0.0f, -1.0f},
                                                    {0.0f, -0.0f}, {-0.0f, 0.0f}, {1.0f, 0.0f},   {-1.0f, 0.0f},
                                                    {0.0f, 1.0f},  {0.0f, -1.0f}};
  for (int i = 0; i < 40; ++i) {
    // The angle runs from -3.1 to about 2.945 while the radius cycles through seven values, 0.05
    // to 2.27.
    const float angle = -3.1f + 0.155f * static_cast<float>(i);
    const float radius = 0.05f + 0.37f * static_cast<float>(i % 7);
    // The points come from series_sin and series_cos, so a change in either also moves the
    // argument bits of these rows.
    atan_args.push_back(
        {radius * static_cast<float>(series_sin(angle)), radius * static_cast<float>(series_cos(angle))});
  }
  std::printf("constexpr GoldenFloat kAtanGolden[] = {\n");
  for (const auto& a : atan_args) row_float("fast_atan2", a.first, a.second, fast_atan2(a.first, a.second));
  std::printf("};\n");

  std::vector<double> floor_args = {-0.5, 0.0, 3.9, -0.0, -0.999, -1e-12, 0.999, 1.0, 7.5, 3.0};
  // Negative fractions such as -0.5 and -1e-12 tell rounding down from cutting towards zero. The
  // quadratic sweep below climbs from -0.95 to about 42.3.
  for (int i = 0; i < 40; ++i) floor_args.push_back(-0.95 + 0.1137 * i * i / 4);
  std::printf("constexpr GoldenDouble kFloorGolden[] = {\n");
  for (double x : floor_args) row("floor_int", x, 0.0, floor_int(x));
  std::printf("};\n");
  return platform::finish_stdout("fp_numeric_table", 0);
}
