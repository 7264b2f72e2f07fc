// The double-precision reference against the engine, which was written
// apart from it: the engine's float paths on float records, its int16 paths
// on int16 records, on prepared crops of rendered faces; and the streams the
// reference refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libfaceverify/engine/network.h"
#include "libfaceverify/engine/tensor.h"
#include "libfaceverify/models/onnx_export.h"
#include "libfaceverify/src/embedded_streams.h"
#include "libfaceverify/tools/stream_builder.h"
#include "libfaceverify/training/face_renders.h"
#include "libfaceverify/training/float_reference.h"

namespace {

#ifdef FV_FLOAT_WEIGHTS
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}
#endif

// The length is passed explicitly because the stream is binary and may hold zero bytes. The result
// is a copy, which the refusal cases can alter freely.
std::string embedded_params() {
  const fv::ModelStreams s = fv::embedded_streams();
  return std::string(reinterpret_cast<const char*>(s.params), s.param_bytes);
}

std::string embedded_weights() {
  const fv::ModelStreams s = fv::embedded_streams();
  return std::string(reinterpret_cast<const char*>(s.weights), s.weight_bytes);
}

// Prepared crops of rendered training faces.
const std::vector<std::vector<int16_t>>& crops() {
  // Built once, on first use, and shared by the parameterised runs. An identity whose crop cannot
  // be prepared is skipped, with up to 40 tried to collect 20.
  static const std::vector<std::vector<int16_t>> all = [] {
    std::vector<std::vector<int16_t>> out;
    for (uint64_t i = 0; out.size() < 20 && i < 40; ++i) {
      const fvtrain::FaceFrame f = fvtrain::render_face(i, 0, 77, fvtrain::training_range());
      std::vector<int16_t> c;
      if (fvtrain::prepared_crop(f, f.face, &c)) out.push_back(c);
    }
    return out;
  }();
  return all;
}

std::vector<double> engine_run(fv::Network& net, const std::vector<int16_t>& crop, bool as_float) {
  fv::Tensor in(96, 96, 3, fv::ELEM_INT16, 6, 1);
  // The tensor holds 96 * 96 * 3 = 27,648 values of two bytes each; the crop must have no more
  // than that, as nothing here checks its size.
  std::memcpy(in.ptr<int16_t>(), crop.data(), crop.size() * 2);
  fv::Tensor out;
  EXPECT_EQ(0, net.set_input(0, as_float ? fv::convert_to_float(in) : in));
  EXPECT_EQ(0, net.run());
  EXPECT_EQ(0, net.get_output(0, out));
  net.clear_tensors();
  // Either output type ends up as doubles. A constant scale between the engine and the reference
  // would not matter, because the caller compares them by cosine.
  const fv::Tensor f = fv::convert_to_float(out);
  return std::vector<double>(f.ptr<float>(), f.ptr<float>() + f.total());
}

struct Agreement {
  const char* what;
  // Selects the input as well as the records: when true, engine_run converts the crop to float
  // before the run.
  bool float_records;  // the model as float32 records, run in float by the engine
  double floor;
};

class ReferenceAgreement : public ::testing::TestWithParam<Agreement> {};

TEST_P(ReferenceAgreement, CosineOverTwentyCrops) {
  const Agreement& a = GetParam();
  const std::string params = embedded_params();
  std::string model = embedded_weights();
  if (a.float_records) {
#ifdef FV_FLOAT_WEIGHTS
    model = read_file(FV_FLOAT_WEIGHTS);
#else
    std::string error;
    // Without a float weights file, the float records are derived from the embedded int16 stream,
    // so the float case can still run.
    model = fvmodel::dequantised_model_stream(params.data(), params.size(), model.data(), model.size(), &error);
    ASSERT_FALSE(model.empty()) << error;
#endif
  }
  fvref::Network ref;
  std::string error;
  ASSERT_TRUE(ref.load(params.data(), params.size(), model.data(), model.size(), &error)) << error;
  // Declared before net and therefore destroyed after it, so the bytes stay valid for as long as
  // the network exists.
  const fvtest::AlignedBuffer p(params), m(model);
  fv::Network net;
  ASSERT_GT(net.load_param_mem(p.data(), p.size()), 0);
  ASSERT_GT(net.load_model_mem(m.data(), m.size()), 0);
  ASSERT_EQ(20u, crops().size());
  // Starts at the highest possible cosine and keeps the minimum, so one poor crop fails the test
  // where an average could hide it.
  double worst = 1.0;
  for (const auto& crop : crops()) {
    const std::vector<double> mine = ref.run(fvref::crop_input(crop.data(), 96, 96, 3));
    const std::vector<double> engine = engine_run(net, crop, a.float_records);
    ASSERT_EQ(512u, mine.size());
    ASSERT_EQ(512u, engine.size());
    worst = std::min(worst, fvref::cosine(mine, engine));
  }
  std::printf("%s: smallest cosine %.7f\n", a.what, worst);
  EXPECT_GE(worst, a.floor);
}

// The int16 path rounds where the reference works in double, so its floor is lower: a smallest
// cosine of 0.995 would pass there and fail in float.
INSTANTIATE_TEST_SUITE_P(Models, ReferenceAgreement,
                         ::testing::Values(Agreement{"float records, engine in float", true, 0.9999},
                                           Agreement{"int16 records, engine in int16", false, 0.99}));

TEST(ReferenceLoad, RefusesStreamsItCannotRun) {
  const std::string params = embedded_params();
  const std::string weights = embedded_weights();
  std::string bad_type = params;
  const int32_t type = 99;
  // Offset 8 skips the two 4-byte counts that open the stream.
  std::memcpy(&bad_type[8], &type, 4);  // the first layer's type
  std::string bad_kind = weights;
  const int32_t kind = 7;
  std::memcpy(&bad_kind[4], &kind, 4);
  struct Case {
    const char* what;
    std::string params, model;
    const char* message;
  };
  // The cuts fall inside a 4-byte word: two bytes short leaves half a parameter, three bytes short
  // leaves one byte of a slope. The four added bytes make a whole extra word, so a loader that
  // stopped reading after the last layer would miss them.
  const Case cases[] = {
      {"parameter stream cut short", params.substr(0, params.size() - 2), weights, "short parameters"},
      {"unknown layer type", bad_type, weights, "not used by the face network"},
      {"record of another kind", params, bad_kind, "neither float32 nor int16"},
      {"model stream cut inside the last slopes", params, weights.substr(0, weights.size() - 3), "short slopes"},
      {"bytes after the model", params, weights + "xxxx", "bytes after the last layer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fvref::Network net;
    std::string error;
    EXPECT_FALSE(net.load(c.params.data(), c.params.size(), c.model.data(), c.model.size(), &error));
    EXPECT_NE(std::string::npos, error.find(c.message)) << error;
  }
}

}  // namespace
