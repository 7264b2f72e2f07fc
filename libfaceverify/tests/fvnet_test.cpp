// fvnet run as a program on stream and tensor files.
#include <gtest/gtest.h>

#include "libfaceverify/tools/stream_builder.h"
#include "libfaceverify/tools/tensor_file.h"
#include "libfaceverify/tests/weighted_layer_cases.h"
#include "platform/testing/stderr_capture.h"
#include "platform/testing/test_support.h"

namespace fvtest {
namespace {

using testing_support::read_file;
using testing_support::write_file;

// Two Inputs and a Concat, as int32 words.
const std::vector<int32_t> kCatWords = {3, 3, 16, 0, 1, 0, 4, 1, 1, 16, 0, 1, 1, 4, 1, 1, 5, 2, 1, 0, 1, 2};

// Builds a tensor file: six int32 words (width, height 1, channels 1, type 1 for int16, q, and a
// closing 1), then the raw values. A stored x stands for x / 2^q. Four values make 24 + 8 = 32
// bytes.
std::string int16_file(int32_t q, const std::vector<int16_t>& v) {
  std::string out = words({static_cast<int32_t>(v.size()), 1, 1, 1, q, 1});
  for (int16_t x : v) out.append(reinterpret_cast<const char*>(&x), 2);
  return out;
}

class FvnetProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "cat.bin", words(kCatWords));
    write_file(dir_ / "a.t", int16_file(10, {6, 7, -6, 5}));
    write_file(dir_ / "b.t", int16_file(8, {1, 2, 3, 4}));
  }
  // Runs the program and returns its exit status. Without an out argument the standard output goes
  // to a local string and is dropped.
  int fvnet(std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), FVNET_PROGRAM);
    std::string local;
    return testing_support::run(args, {}, out ? out : &local);
  }
  std::string at(const std::string& name) const { return dir_ / name; }
  testing_support::TempDir dir_;
};

TEST_F(FvnetProgram, ConcatOfTwoInt16Files) {
  // The inputs differ in q (10 and 8) and the result takes the lower one. Values of a.t are
  // therefore divided by 4 with rounding, (x + 2) >> 2: 6 and 7 give 2, -6 gives -1, 5 gives 1.
  // Those of b.t stay as they are and follow as the second channel.
  const std::string expected = words({4, 1, 2, 1, 8, 1}) + [] {
    std::string v;
    for (int16_t x : {2, 2, -1, 1, 1, 2, 3, 4}) v.append(reinterpret_cast<const char*>(&x), 2);
    return v;
  }();
  for (const char* form : {"--bin", "--mem"}) {
    SCOPED_TRACE(form);
    std::string out;
    ASSERT_EQ(0, fvnet({form, at("cat.bin"), "--in", at("a.t"), "--in", at("b.t"), "--out", at("o.t"), "--dump",
                        at("dump")},
                       &out));
    EXPECT_EQ("run: 0\n", out);
    EXPECT_EQ(expected, read_file(at("o.t")));
    // These forms carry no layer names: the dump names the layer by its place.
    EXPECT_EQ("layer 2,0.015625\n", read_file(at("dump")));  // 4 / 256
  }
}

TEST_F(FvnetProgram, ExitStatuses) {
  std::vector<int32_t> bad_type = kCatWords;
  // Word 16 is the type index of the third layer, 5 for Concat. Layers count from 0, so the
  // message names layer 2.
  bad_type[16] = 1;
  write_file(at("bad.bin"), words(bad_type));
  // The whole file is 32 bytes; 30 keep the header and three values, and the fourth is missing.
  write_file(at("short.t"), int16_file(8, {1, 2, 3, 4}).substr(0, 30));
  testing_support::StderrCapture err;
  // The engine's message inside fvnet's one line.
  EXPECT_EQ(2, fvnet({"--bin", at("bad.bin"), "--in", at("a.t"), "--in", at("b.t")}));
  EXPECT_TRUE(err.contains("fvnet: " + at("bad.bin") +
                           ": the engine refuses the parameter stream (layer 2: unknown type index 1)\n"))
      << err.text();
  EXPECT_EQ(2, fvnet({"--bin", at("missing.bin")}));
  EXPECT_TRUE(err.contains("fvnet: " + at("missing.bin") + ": cannot read: No such file or directory\n"));

  std::string out;
  // A count of inputs that does not match is refused before the run, so not even the "run:" line
  // is printed.
  EXPECT_EQ(2, fvnet({"--bin", at("cat.bin"), "--in", at("a.t")}, &out));
  EXPECT_EQ("", out);
  EXPECT_TRUE(err.contains("fvnet: the network has 2 inputs, 1 --in given\n"));

  // The remaining usage and file errors share status 2: a cut tensor file, an absent one, no
  // parameter stream, two parameter streams, and an unknown option.
  EXPECT_EQ(2, fvnet({"--bin", at("cat.bin"), "--in", at("short.t")}));
  EXPECT_EQ(2, fvnet({"--bin", at("cat.bin"), "--in", at("nothing.t")}));
  EXPECT_EQ(2, fvnet({"--in", at("a.t")}));
  EXPECT_EQ(2, fvnet({"--bin", at("cat.bin"), "--text", at("cat.bin")}));
  EXPECT_EQ(2, fvnet({"--bin", at("cat.bin"), "--frobnicate", "1"}));
}

TEST_F(FvnetProgram, TextStreamModelAndDump) {
  NetBuilder b;
  b.add("Input", 16, "in", {}, {"x"}, {1, 4, 1}).add("Split", 33, "copy", {"x"}, {"y"});
  write_file(at("net.txt"), b.text());
  // Neither Input nor Split reads weights, so a model of zero bytes must load through both model
  // options.
  write_file(at("empty.model"), "");
  for (const char* model : {"--model", "--model-mem"}) {
    std::string out;
    ASSERT_EQ(0, fvnet({"--text", at("net.txt"), model, at("empty.model"), "--in", at("a.t"), "--out",
                        at("o.t"), "--dump", at("dump")},
                       &out));
    // Split hands the tensor on unchanged. The result keeps the shape in a.t's header, whatever
    // the Input layer declares: the same file is used with 4 1 1 in cat.bin and with 1 4 1 here.
    EXPECT_EQ(read_file(at("a.t")), read_file(at("o.t")));
    EXPECT_EQ("copy,0.006836\n", read_file(at("dump")));  // 7 / 1024
  }
}

// Input, a 1 × 1 convolution, PReLU and a whole-plane average over two values.
TEST_F(FvnetProgram, ComputeLayersFromFiles) {
  // Only the convolution's weights vary between the two networks of this test; the layers and
  // their parameters are shared.
  auto net = [](const std::string& weights) {
    NetBuilder b;
    b.add("Input", 16, "input", {}, {"x"}, {1, 1, 2})
        .add("Convolution", 6, "conv", {"x"}, {"c"}, {1, 1, 1, 1, 0, 1, 12}, weights)
        .add("PReLU", 23, "relu", {"c"}, {"r"}, {1}, words({0x3e800000}))  // 0.25f
        .add("Pooling", 21, "gap", {"r"}, {"out"}, {1, 0, 1, 0, 1});
    return b;
  };
  const std::string bias = weight_int16(14, 1, {1638}, 2);
  // The weight is 2731 × 3 / 2^13, about 1, and the bias 1638 / 2^14, about 0.1. Input 100 at q 6
  // gives 100 × 2731 × 3 / 2^7 = 6400.8 at q 12, and the bias adds 1638 / 4 = 409.5, which makes
  // 6810.
  const NetBuilder fixed = net(weight_int16(13, 3, {2731}, 2) + bias);
  ASSERT_EQ(24u, bias.size());
  write_file(at("net.bin"), fixed.binary());
  write_file(at("net.model"), fixed.model());
  write_file(at("x.t"), int16_file(6, {100, -100}));
  std::string out;
  ASSERT_EQ(0, fvnet({"--bin", at("net.bin"), "--model", at("net.model"), "--in", at("x.t"), "--out", at("o.t")}, &out));
  EXPECT_EQ("run: 0\n", out);
  // Convolution 6810 and -5991, PReLU -1498, average (6810 - 1498 + 1) / 2.
  std::string expected = words({1, 1, 1, 1, 12, 1});
  // 6810 - 1498 + 1 = 5313, and halving drops the remainder.
  const int16_t v = 2656;
  expected.append(reinterpret_cast<const char*>(&v), 2);
  EXPECT_EQ(expected, read_file(at("o.t")));

  // Float weights load without complaint, and it is the run on an int16 input that fails. A failed
  // run exits 1 and still prints its "run:" line, unlike a refusal before the run, which exits 2.
  const NetBuilder floating = net(weight_float({0.5f}) + bias);
  write_file(at("float.bin"), floating.binary());
  write_file(at("float.model"), floating.model());
  testing_support::StderrCapture err;
  out.clear();
  EXPECT_EQ(1, fvnet({"--bin", at("float.bin"), "--model", at("float.model"), "--in", at("x.t")}, &out));
  EXPECT_EQ("run: -1\n", out);
  EXPECT_TRUE(err.contains("fvnet: the run answered -1 (convolution unsupport the type 1!!!)\n")) << err.text();
}

TEST_F(FvnetProgram, EltwiseProductOfTwoInt16Files) {
  write_file(at("net.param"),
             "3 3\nInput a 0 1 a 4 1 1\nInput b 0 1 b 4 1 1\nEltwise e 2 1 a b out 0 0 8\n");
  // At q 8 a product is shifted back by 8 bits: 384 × 256 / 256 = 384. -1 × -1 = 1 falls to 0, and
  // 32767 × 32767 / 256 is far past int16 and saturates at 32767.
  write_file(at("pa.t"), int16_file(8, {256, 384, -1, 32767}));
  write_file(at("pb.t"), int16_file(8, {256, 256, -1, 32767}));
  std::string out;
  ASSERT_EQ(0, fvnet({"--text", at("net.param"), "--in", at("pa.t"), "--in", at("pb.t"), "--out", at("o.t")}, &out));
  EXPECT_EQ("run: 0\n", out);
  EXPECT_EQ(int16_file(8, {256, 384, 0, 32767}), read_file(at("o.t")));
}

TEST_F(FvnetProgram, SoftmaxOfZerosAndAnUnnamedType) {
  write_file(at("softmax.param"), "2 2\nInput in 0 1 z 2 2 2\nSoftmax sm 1 1 z o\n");
  std::string zeros = words({2, 2, 2, 0, 0, 1});
  zeros.append(32, '\0');
  write_file(at("z.t"), zeros);
  std::string out;
  ASSERT_EQ(0, fvnet({"--text", at("softmax.param"), "--in", at("z.t"), "--out", at("o.t")}, &out));
  EXPECT_EQ("run: 0\n", out);
  // Equal scores share the probability evenly. Each side of the tensor is 2, so every value is 0.5
  // (0x3f000000) whichever axis the layer sums over; this check does not pin the axis.
  std::string halves = words({2, 2, 2, 0, 0, 1});
  for (int i = 0; i < 8; i++) halves += words({0x3f000000});
  EXPECT_EQ(halves, read_file(at("o.t")));

  // ArgMax has code but no registry entry: a stream cannot name it.
  write_file(at("argmax.param"), "2 2\nInput in 0 1 z 2 2 2\nArgMax am 1 1 z o 0 1\n");
  testing_support::StderrCapture err;
  EXPECT_EQ(2, fvnet({"--text", at("argmax.param"), "--in", at("z.t")}));
  EXPECT_TRUE(err.contains("unknown type ArgMax")) << err.text();
}

// A model load that fails is refused with the engine's words; one that
// passes gets as far as counting the input files.
class FvnetWeightedLayers : public ::testing::TestWithParam<WeightedLayer> {
 protected:
  // Rewrites both stream files for the case and passes no --in, so a model that loads still ends
  // in an error.
  int fvnet(const ModelCase& k, const char* model_form, std::string* out) {
    write_file(dir_ / "net.param", k.params);
    write_file(dir_ / "net.model", k.model);
    return testing_support::run({FVNET_PROGRAM, "--mem", dir_ / "net.param", model_form, dir_ / "net.model"}, {},
                                out);
  }
  testing_support::TempDir dir_;
};

TEST_P(FvnetWeightedLayers, MalformedModelsAreRefusedAndValidOnesLoad) {
  for (const char* form : {"--model", "--model-mem"}) {
    std::string out;
    {
      testing_support::StderrCapture err;
      // Status 2 comes back for valid models as well, so the status alone proves nothing. The
      // message about --in shows that the model was accepted, as the inputs are counted after it
      // is loaded.
      EXPECT_EQ(2, fvnet(GetParam().valid, form, &out)) << form;
      EXPECT_TRUE(err.contains("--in given\n")) << err.text();
    }
    for (const ModelCase& k : GetParam().malformed) {
      SCOPED_TRACE(k.what + " (" + form + ")");
      testing_support::StderrCapture err;
      out.clear();
      EXPECT_EQ(2, fvnet(k, form, &out));
      EXPECT_EQ("", out);
      EXPECT_TRUE(err.contains("net.model: the engine refuses the model stream (")) << err.text();
      EXPECT_TRUE(err.contains("layer load_model")) << err.text();
    }
  }
}

// The type becomes part of the test name, so each type must be unique in the list and hold only
// characters that gtest accepts in names.
INSTANTIATE_TEST_SUITE_P(EveryType, FvnetWeightedLayers, ::testing::ValuesIn(weighted_layers()),
                         [](const ::testing::TestParamInfo<WeightedLayer>& i) { return i.param.type; });

}  // namespace
}  // namespace fvtest
