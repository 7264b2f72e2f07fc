// The quantiser's rules (grids, rounding, saturation, the slopes it
// refuses) and its fixed-point shadow against the engine, bit for bit.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libfaceverify/engine/network.h"
#include "libfaceverify/engine/tensor.h"
#include "libfaceverify/models/face_net.h"
#include "libfaceverify/src/embedded_streams.h"
#include "libfaceverify/tools/stream_builder.h"
#include "libfaceverify/training/face_renders.h"
#include "libfaceverify/training/quantiser.h"

namespace {

// The parameter stream is binary, so the string is built from pointer and length; a zero byte
// inside would otherwise cut it short.
std::string embedded_params() {
  const fv::ModelStreams s = fv::embedded_streams();
  return std::string(reinterpret_cast<const char*>(s.params), s.param_bytes);
}

// A grid stores v as v × 2^q / mult in 16 bits, so its step is mult / 2^q. 2.9999 still fits (15,
// 3), while 2.99995 passes the 2.99991 limit and moves on to mult 4. 12.0 passes 11.99963 in the
// same way and gets (13, 4).
TEST(QuantiserRules, WeightGridIsTheFinestStepThatHoldsTheLargestWeight) {
  struct Case {
    double m;
    int32_t q, mult;
  };
  // 32767 × mult / 2^q: 2.99991 (15, 3), 3.99988 (15, 4), 5.99982 (14, 3),
  // 11.99963 (13, 3), 39.9988 (12, 5).
  const Case cases[] = {
      {0.001, 15, 3}, {2.9999, 15, 3}, {2.99995, 15, 4}, {4.5, 15, 5}, {5.5, 14, 3},
      {12.0, 13, 4},  {39.99, 12, 5},   {1000.0, 12, 5},
  };
  // 1000.0 is beyond even the coarsest grid, which ends at 39.9988: the answer stays (12, 5), and
  // saturating such a weight is left to the conversion.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m);
    const fvquant::Grid g = fvquant::weight_grid(c.m);
    EXPECT_EQ(c.q, g.q);
    EXPECT_EQ(c.mult, g.mult);
  }
  // Biases have an exponent but no multiplier. 1.99993 × 2^14 is 32766.9 and fits 16 bits, 2.0 ×
  // 2^14 is 32768 and does not, so q drops to 13. At 300.0 the exponent stays at 7, although 300 ×
  // 128 = 38400 no longer fits.
  EXPECT_EQ(14, fvquant::bias_q(1.99993));
  EXPECT_EQ(13, fvquant::bias_q(2.0));
  EXPECT_EQ(7, fvquant::bias_q(255.9));
  EXPECT_EQ(7, fvquant::bias_q(300.0));
}

TEST(QuantiserRules, RoundsTiesAwayFromZeroAndSaturates) {
  struct Case {
    double v;
    int32_t q, mult;
    int16_t stored;
    int64_t saturated;
  };
  // The stored value is v × 2^q / mult, rounded and then clamped. The first row gives exactly 2.5
  // and so 3. -32768.4 rounds to -32768, which fits and is not counted, whereas 32767.5 rounds one
  // past the top and is.
  const Case cases[] = {
      {2.5 * 3 / 8192.0, 13, 3, 3, 0},       // a tie: away from zero
      {-2.5 * 3 / 8192.0, 13, 3, -3, 0},
      {2.49 * 3 / 8192.0, 13, 3, 2, 0},
      {32767.5 / 128.0, 7, 1, 32767, 1},     // rounds to 32768: saturated
      {-32768.4 / 128.0, 7, 1, -32768, 0},
      {-40000.0, 12, 5, -32768, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    // The counter starts at 0 for each case, so the expected 0 or 1 belongs to that value alone.
    int64_t saturated = 0;
    EXPECT_EQ(c.stored, fvquant::quantise_value(c.v, c.q, c.mult, &saturated));
    EXPECT_EQ(c.saturated, saturated);
  }
}

// A float face network: small deterministic weights, slopes 1/4.
std::string float_model(float slope_override = 0.25f) {
  std::string out;
  // A fixed seed, carried on from one convolution to the next, gives the same weights in every
  // run.
  uint32_t s = 1;
  for (const fvmodel::ConvShape& c : fvmodel::face_net_convolutions()) {
    std::vector<float> w(size_t(c.num_output) * c.kernel_size * c.kernel_size * c.in_channels);
    for (float& v : w) {
      // Unsigned arithmetic wraps modulo 2^32, which this generator relies on.
      s = s * 1664525u + 1013904223u;
      // The upper 24 bits convert to float exactly; dividing by 2^24 gives 0 to just under 1, and
      // the rest maps that to -0.1 up to 0.1.
      v = (static_cast<float>(s >> 8) / 16777216.0f - 0.5f) * 0.2f;
    }
    // The order within a convolution is weights, biases, slopes. The slopes are appended as bare
    // floats, without going through weight_float.
    out += fvtest::weight_float(w);
    out += fvtest::weight_float(std::vector<float>(size_t(c.num_output), 0.125f));
    std::vector<float> slopes(size_t(c.num_output), 0.25f);
    // Only the last channel's slope changes, so a refusal shows that the check reaches the end of
    // the slopes and not just the first one.
    slopes.back() = slope_override;
    out.append(reinterpret_cast<const char*>(slopes.data()), slopes.size() * 4);
  }
  return out;
}

// The accepted model has slope 1/4 throughout. A refusal is an empty stream together with a
// message that names the cause.
TEST(Quantiser, WritesTheFullStreamAndRefusesSlopesOffTheGrid) {
  const std::string params = embedded_params();
  std::vector<fvquant::ConvSummary> summary;
  std::string error;
  const std::string stream = fvquant::quantise(params, float_model(), &summary, &error);
  ASSERT_EQ(fvmodel::kWeightBytes, stream.size()) << error;
  // The summary holds one entry per convolution in stream order, so index 24 is the last.
  ASSERT_EQ(25u, summary.size());
  EXPECT_EQ(13, summary[0].weight_q);  // the first convolution keeps its grid whatever its weights
  EXPECT_EQ(3, summary[0].weight_mult);
  EXPECT_EQ(14, summary[0].bias_q);
  EXPECT_EQ(15, summary[1].weight_q);  // |w| ≤ 0.1: the finest grid
  EXPECT_EQ(3, summary[1].weight_mult);
  EXPECT_EQ("block 8 expand 3x3", summary[24].name);

  // All convolutions carry the bad slope in their last channel; the three values cover one off the
  // grid and both signs of 1.
  for (float slope : {0.3f, 1.0f, -1.0f}) {
    SCOPED_TRACE(slope);
    EXPECT_TRUE(fvquant::quantise(params, float_model(slope), &summary, &error).empty());
    EXPECT_NE(std::string::npos, error.find("slope")) << error;
  }
  // The int16 stream that the engine loads is the wrong kind of input here and has to be refused
  // by its type.
  const fv::ModelStreams s = fv::embedded_streams();
  const std::string int16_stream(reinterpret_cast<const char*>(s.weights), s.weight_bytes);
  EXPECT_TRUE(fvquant::quantise(params, int16_stream, &summary, &error).empty());
  EXPECT_NE(std::string::npos, error.find("float32")) << error;
}

// The shadow's counts only mean something when it computes what the engine
// computes: the same features, bit for bit, on the built-in stream.
TEST(FixedShadow, GivesTheEnginesFeaturesBitForBit) {
  const fv::ModelStreams s = fv::embedded_streams();
  const std::string params = embedded_params();
  const std::string weights(reinterpret_cast<const char*>(s.weights), s.weight_bytes);
  fvquant::FixedShadow shadow;
  std::string error;
  ASSERT_TRUE(shadow.load(params, weights, &error)) << error;
  fv::Network net;
  ASSERT_GT(net.load_param_mem(s.params, s.param_bytes), 0);
  ASSERT_GT(net.load_model_mem(s.weights, s.weight_bytes), 0);
  // Network and shadow are loaded once and reused, so a frame must not leave anything behind that
  // alters the next.
  for (uint64_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const fvtrain::FaceFrame f = fvtrain::render_face(i, 1, 5, fvtrain::training_range());
    std::vector<int16_t> crop;
    ASSERT_TRUE(fvtrain::prepared_crop(f, f.face, &crop));
    // The input carries q 6 and mult 1. The copy below takes its length from the crop, which
    // therefore has to hold 96 × 96 × 3 = 27648 values.
    fv::Tensor in(96, 96, 3, fv::ELEM_INT16, 6, 1);
    std::memcpy(in.ptr<int16_t>(), crop.data(), crop.size() * 2);
    fv::Tensor out;
    ASSERT_EQ(0, net.set_input(0, in));
    ASSERT_EQ(0, net.run());
    ASSERT_EQ(0, net.get_output(0, out));
    // The output is compared after this clearing, so it must stay valid once the network has let
    // go of its tensors.
    net.clear_tensors();
    const std::vector<int16_t> mine = shadow.run(crop);
    ASSERT_EQ(out.total(), mine.size());
    EXPECT_EQ(0, std::memcmp(mine.data(), out.ptr<int16_t>(), mine.size() * 2));
  }
  ASSERT_EQ(25u, shadow.counts().size());
  // Counts add up over the runs: three crops of 47 × 47 × 64 outputs make 424128.
  EXPECT_EQ(3 * 47 * 47 * 64, shadow.counts()[0].outputs);
}

// A file that cannot be opened gives an empty string instead of an error; the callers' checks on
// size, content or row count then fail.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The committed stream is what the quantiser makes of the committed float
// weights, byte for byte; the tools read float weights of exactly their size.
TEST(CommittedModel, QuantiserReproducesTheStream) {
  const std::string float_model = read_file(FV_MODELS_DIR "/fv_float_weights.bin");
  const std::string committed = read_file(FV_MODELS_DIR "/fv_weights.bin");
  ASSERT_EQ(fvmodel::kFloatWeightBytes, float_model.size());
  std::vector<fvquant::ConvSummary> summary;
  std::string error;
  const std::string stream = fvquant::quantise(embedded_params(), float_model, &summary, &error);
  ASSERT_FALSE(stream.empty()) << error;
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both binary streams.
  EXPECT_TRUE(stream == committed);
}

// The committed calibration: no 32-bit sum wrapped and at most 0.1 % of
// any convolution's outputs saturated.
TEST(CommittedModel, CalibrationReportShowsNoWrapAndFewSaturations) {
  std::istringstream report(read_file(FV_MODELS_DIR "/quantisation_report.txt"));
  std::string line;
  int rows = 0;
  while (std::getline(report, line)) {
    // Headings and other text are skipped; only lines that begin like a convolution's name are
    // rows.
    if (line.rfind("first", 0) != 0 && line.rfind("block", 0) != 0) continue;
    SCOPED_TRACE(line);
    // The name fills the first 22 columns and contains spaces and digits, as in "block 8 expand
    // 3x3", so it is cut off by position before the numbers are read.
    std::istringstream in(line.substr(22));
    int wq = 0, mult = 0, bq = 0;
    // The starting values of wrapped and sat_out would fail the checks below, so a field that was
    // not read cannot pass as a good one.
    long long sat_w = 0, sat_b = 0, wrapped = -1;
    double largest = 0, sat_out = 100, peak = 0;
    // Takes the percent sign after the saturation figure, which would otherwise stop the reading
    // of the numbers that follow.
    char percent = 0;
    in >> wq >> mult >> largest >> sat_w >> bq >> sat_b >> sat_out >> percent >> peak >> wrapped;
    ASSERT_TRUE(in) << line;
    EXPECT_EQ(0, wrapped);
    EXPECT_LE(sat_out, 0.1);
    ++rows;
  }
  // Without this count a missing or empty report would pass, since the loop would have checked
  // nothing.
  EXPECT_EQ(25, rows);
}

}  // namespace
