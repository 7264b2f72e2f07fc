// Loading networks from the three parameter forms and model streams, and
// running them: light evaluation, in-place layers, readers of one blob.
#include <gtest/gtest.h>

#include <cstdio>

#include "libfaceverify/engine/network.h"
#include "libfaceverify/tests/network_fixture.h"
#include "libfaceverify/tests/test_layers.h"
#include "libfaceverify/tools/tensor_file.h"
#include "platform/testing/stderr_capture.h"

namespace fvtest {
namespace {

using fv::Network;
using fv::Tensor;

// Two inputs; a Split whose outputs both go into a Concat with the second input.
NetBuilder toy_graph() {
  NetBuilder b;
  // Blobs are numbered in the order in which layers write them: a is 0, b 1, a1 2, a2 3 and out 4.
  // Layers count from 0 in the same way, so split is 2 and cat 3. The tests below rely on these
  // numbers, so a layer added in the middle shifts them.
  b.add("Input", 16, "in_a", {}, {"a"}, {1, 2, 2})
      .add("Input", 16, "in_b", {}, {"b"}, {1, 2, 1})
      .add("Split", 33, "split", {"a"}, {"a1", "a2"})
      .add("Concat", 5, "cat", {"a1", "b", "a2"}, {"out"});
  return b;
}

// Each TEST_P below runs once per stream form with the same graph, so a difference between runs
// comes from how that form is read.
class NetworkForms : public ::testing::TestWithParam<Form> {
 protected:
  NetLoader loader_;
};

TEST_P(NetworkForms, ToyGraphGivesTheSameOutput) {
  Network net;
  // The loader may answer 0 or a positive number, since the memory readers return the bytes they
  // consumed. Only a negative answer is a failure here.
  ASSERT_LE(0, loader_.load(net, GetParam(), toy_graph()));
  ASSERT_EQ((std::vector<int32_t>{0, 1}), net.input_blobs);
  ASSERT_EQ((std::vector<int32_t>{4}), net.output_blobs);
  ASSERT_EQ(0, net.set_input(0, int16_tensor(2, 1, 1, 9, {5, -5})));
  ASSERT_EQ(0, net.set_input(1, int16_tensor(2, 1, 1, 8, {100, 200})));
  ASSERT_EQ(0, net.run());
  Tensor out;
  ASSERT_EQ(0, net.get_output(0, out));
  EXPECT_EQ(8, out.q);
  EXPECT_EQ(3, out.c);
  // The inputs are in Q9 and Q8 and the result is in the coarser Q8, so a's values are halved: 5
  // gives 2.5, rounded to 3, and -5 gives -2.5, rounded to -2. Halves therefore go upwards, not
  // away from zero. The channels follow the order a1, b, a2.
  EXPECT_EQ((std::vector<int16_t>{3, -2, 100, 200, 3, -2}), int16_values(out));
}

TEST_P(NetworkForms, RunKeepsOnlyOutputsAndConsumesInputs) {
  Network net;
  ASSERT_LE(0, loader_.load(net, GetParam(), toy_graph()));
  Tensor a = int16_tensor(2, 1, 1, 9, {5, -5});
  net.set_input(0, a);
  net.set_input(1, int16_tensor(2, 1, 1, 8, {1, 2}));
  ASSERT_EQ(0, net.run());
  // Only blob 4, the output, may still hold a tensor. The others are dropped during the run once
  // their readers are done.
  for (size_t b = 0; b < net.blob_tensors.size(); b++) EXPECT_EQ(b != 4, net.blob_tensors[b].empty()) << b;
  // Back at 1, the count shows that the network no longer holds the caller's input, neither
  // directly nor through the Split outputs that shared it.
  EXPECT_EQ(1, a.refcount->load());
  // The first run used up the inputs, so they must be set again before each run.
  EXPECT_EQ(-1, net.run());
  net.clear_tensors();
  EXPECT_TRUE(net.blob_tensors[4].empty());
}

TEST_P(NetworkForms, DumpLinesNameTheLayer) {
  Network net;
  ASSERT_LE(0, loader_.load(net, GetParam(), toy_graph()));
  // With q 0 the dumped numbers are the stored integers themselves. The 9 expected below is the
  // largest magnitude, taken from -9, and cat passes the same value on.
  net.set_input(0, int16_tensor(2, 1, 1, 0, {5, -9}));
  net.set_input(1, int16_tensor(2, 1, 1, 0, {1, 2}));
  const std::string path = loader_.dir() + "/dump";
  ASSERT_EQ(0, net.run_with_dump(path.c_str()));
  // Only the text form keeps layer names. The other two forms leave the field before the comma
  // empty. Input layers get no line in any form.
  const std::string expected = GetParam() == Form::kText ? "split,9.000000\ncat,9.000000\n" : ",9.000000\n,9.000000\n";
  EXPECT_EQ(expected, testing_support::read_file(path));
}

INSTANTIATE_TEST_SUITE_P(Forms, NetworkForms, ::testing::Values(Form::kText, Form::kBinary, Form::kMemory),
                         [](const ::testing::TestParamInfo<Form>& i) { return std::string(form_name(i.param)); });

TEST(NetworkIo, IndexesOutOfRange) {
  NetLoader loader;
  Network net;
  NetBuilder b;
  b.add("Input", 16, "in", {}, {"x"}, {1, 1, 1}).add("Concat", 5, "cat", {"x"}, {"y"});
  ASSERT_LE(0, loader.load(net, Form::kBinary, b));
  Tensor t = int16_tensor(1, 1, 1, 0, {1});
  // The graph has one input and one output, so index 1 is just past the end for both.
  EXPECT_EQ(-1, net.set_input(1, t));
  EXPECT_EQ(-1, net.set_input(-1, t));
  EXPECT_EQ(-1, net.get_output(1, t));
  // This failed run must leave the network usable, as the same object runs successfully two lines
  // further on.
  EXPECT_EQ(-1, net.run());  // no input yet
  EXPECT_EQ(0, net.set_input(0, t));
  EXPECT_EQ(0, net.run());
  Tensor out;
  EXPECT_EQ(0, net.get_output(0, out));
  EXPECT_EQ((std::vector<int16_t>{1}), int16_values(out));
}

TEST(NetworkLoad, MisalignedMemoryStreamsChangeNothing) {
  NetBuilder b = toy_graph();
  AlignedBuffer good(b.binary());
  // The second argument shifts the stream two bytes off a 32-bit boundary, with the same contents
  // as the good buffer.
  AlignedBuffer odd(b.binary(), 2);
  Network net;
  testing_support::StderrCapture err;
  // For the memory readers the answer is the number of bytes consumed, so 0 means refusal here.
  // The file reader load_model answers 0 for success instead.
  EXPECT_EQ(0, net.load_param_mem(odd.data()));
  EXPECT_EQ(0, net.load_param_mem(odd.data(), odd.size()));
  EXPECT_TRUE(net.layers.empty());
  EXPECT_TRUE(err.contains("memory not 32-bit aligned at 0x"));
  ASSERT_EQ(static_cast<int>(good.size()), net.load_param_mem(good.data()));
  // Both readers print the same text, so the capture is emptied first. Otherwise the message of
  // load_param_mem would satisfy the next check.
  err.clear();
  EXPECT_EQ(0, net.load_model_mem(odd.data()));
  EXPECT_EQ(0, net.load_model_mem(odd.data(), odd.size()));
  EXPECT_TRUE(err.contains("memory not 32-bit aligned at 0x"));
  // A stream refused for its address leaves the four loaded layers in place, unlike a model that
  // fails while its layers are reading it.
  EXPECT_EQ(4u, net.layers.size());
}

TEST(NetworkLoad, TextInputNamingAnUnwrittenBlobIsRefused) {
  NetLoader loader;
  Network net;
  testing_support::StderrCapture err;
  // The text form refers to blobs by name, and no earlier layer writes x. The Input line before it
  // is valid, yet the failure must remove that layer and its blob too.
  EXPECT_EQ(-1, loader.load_param(net, Form::kText,
                                  "2 2\nInput in 0 1 a 1 1 1\nConcat cat 1 1 x out\n"));
  EXPECT_TRUE(err.contains("find_blob_index_by_name x failed\n"));
  EXPECT_TRUE(net.layers.empty());
  EXPECT_TRUE(net.blobs.empty());
}

TEST(NetworkLoad, LookupsByName) {
  NetLoader loader;
  Network net;
  ASSERT_EQ(0, loader.load(net, Form::kText, toy_graph()));
  EXPECT_EQ(3, net.find_blob_index_by_name("a2"));
  EXPECT_EQ(2, net.find_layer_index_by_name("split"));
  testing_support::StderrCapture err;
  EXPECT_EQ(-1, net.find_blob_index_by_name("nope"));
  EXPECT_EQ(-1, net.find_layer_index_by_name("nope"));
  EXPECT_EQ("find_blob_index_by_name nope failed\nfind_layer_index_by_name nope failed\n", err.text());
}

TEST(NetworkLoad, ModelStreamsFromFileAndMemory) {
  register_test_layers();
  NetBuilder b;
  b.add("Input", 16, "in", {}, {"x"}, {1, 1, 1})
      .add("TestWeights", kWeightsType, "w1", {"x"}, {"y"}, {}, weight_int16(3, 1, {7, 8}))
      .add("TestWeights", kWeightsType, "w2", {"y"}, {"z"}, {}, weight_float({2.5f}));
  NetLoader loader;
  const std::string model = b.model();
  const std::string path = loader.dir() + "/model";
  testing_support::write_file(path, model);
  AlignedBuffer mem(model);
  for (int from_memory = 0; from_memory < 2; from_memory++) {
    Network net;
    ASSERT_LE(0, loader.load(net, Form::kBinary, b));
    // The two loaders report success differently: the memory one with the full stream length, the
    // file one with 0.
    if (from_memory) ASSERT_EQ(static_cast<int>(model.size()), net.load_model_mem(mem.data(), mem.size()));
    else ASSERT_EQ(0, net.load_model(path.c_str()));
    net.set_input(0, int16_tensor(1, 1, 1, 0, {1}));
    ASSERT_EQ(0, net.run());
    Tensor out;
    net.get_output(0, out);
    // 2.5 is the weight of w2, which stands behind w1's in the stream. It arrives intact only if
    // w1 consumed exactly its own bytes.
    EXPECT_EQ(2.5f, out.ptr<float>()[0]);
  }
}

TEST(NetworkLoad, FailedModelLoadEmptiesTheNetwork) {
  register_test_layers();
  NetBuilder b;
  b.add("Input", 16, "in", {}, {"x"}, {1, 1, 1})
      .add("TestWeights", kWeightsType, "w", {"x"}, {"y"});
  NetLoader loader;
  Network net;
  ASSERT_LE(0, loader.load(net, Form::kBinary, b));
  testing_support::StderrCapture err;
  AlignedBuffer bad(weight_raw(11, 0, 0));
  EXPECT_EQ(-1, net.load_model_mem(bad.data(), bad.size()));
  EXPECT_TRUE(err.contains("layer load_model failed\n"));
  EXPECT_TRUE(net.layers.empty());

  // The failure above emptied the network, so the graph is loaded again into the same object
  // before the file reader is tried.
  ASSERT_LE(0, loader.load(net, Form::kBinary, b));
  const std::string path = loader.dir() + "/short_model";
  testing_support::write_file(path, weight_raw(40, 0, 7, words({1})));
  EXPECT_EQ(-1, net.load_model(path.c_str()));
  // The capture still holds the first message, but that one has no number in it and cannot match
  // this text.
  EXPECT_TRUE(err.contains("layer load_model 1 failed\n"));
  EXPECT_TRUE(net.layers.empty());
}

// Running semantics with the tests' own layer types.
class NetworkRun : public ::testing::Test {
 protected:
  // The layer types must be known before a network naming them is loaded. This runs before every
  // test of the fixture, so registering them repeatedly has to work.
  void SetUp() override { register_test_layers(); }
  NetLoader loader_;
};

TEST_F(NetworkRun, InPlaceConsumerBehindSplitGetsAClone) {
  NetBuilder b;
  b.add("Input", 16, "in", {}, {"x"}, {1, 3, 1})
      .add("Split", 33, "split", {"x"}, {"s1", "s2"})
      .add("TestDouble", kDoubleType, "double", {"s1"}, {"d"});
  Network net;
  ASSERT_LE(0, loader_.load(net, Form::kBinary, b));
  Tensor in = int16_tensor(3, 1, 1, 0, {1, 2, 3});
  net.set_input(0, in);
  ASSERT_EQ(0, net.run());
  // Outputs are the blobs that no layer reads, in index order: s2 is 2 and d is 3. s1 is missing
  // because the doubling layer consumes it.
  ASSERT_EQ((std::vector<int32_t>{2, 3}), net.output_blobs);
  Tensor s2, d;
  net.get_output(0, s2);
  net.get_output(1, d);
  EXPECT_EQ((std::vector<int16_t>{1, 2, 3}), int16_values(s2));
  // s1, s2 and the caller's tensor share one buffer. Doubling s1 without a clone would turn all
  // three into 2, 4, 6.
  EXPECT_EQ((std::vector<int16_t>{2, 4, 6}), int16_values(d));
  EXPECT_EQ((std::vector<int16_t>{1, 2, 3}), int16_values(in));
  EXPECT_EQ(in.data, s2.data);  // Split copied nothing
}

TEST_F(NetworkRun, InPlaceConsumerOfTheCallersViewGetsAClone) {
  NetBuilder b;
  b.add("Input", 16, "in", {}, {"x"}, {1, 2, 1}).add("TestDouble", kDoubleType, "double", {"x"}, {"d"});
  Network net;
  ASSERT_LE(0, loader_.load(net, Form::kBinary, b));
  int16_t caller[2] = {4, 5};
  // This tensor wraps the caller's array without owning it, so an in-place layer must not write
  // through it even though the graph has a single reader.
  net.set_input(0, Tensor(caller, 2, 1, 1, fv::ELEM_INT16));
  ASSERT_EQ(0, net.run());
  Tensor d;
  net.get_output(0, d);
  EXPECT_EQ((std::vector<int16_t>{8, 10}), int16_values(d));
  EXPECT_EQ(4, caller[0]);
}

TEST_F(NetworkRun, TwoReadersOfOneBlobWithoutSplit) {
  NetBuilder b;
  b.add("Input", 16, "in", {}, {"x"}, {1, 2, 1})
      .add("TestDouble", kDoubleType, "d1", {"x"}, {"y1"})
      .add("TestDouble", kDoubleType, "d2", {"x"}, {"y2"})
      .add("TestVectorInplace", kVectorInplaceType, "both", {"y1", "y2", "y1"}, {"z1", "z2", "z3"});
  Network net;
  ASSERT_LE(0, loader_.load(net, Form::kMemory, b));
  Tensor in = int16_tensor(2, 1, 1, 0, {3, -4});
  net.set_input(0, in);
  ASSERT_EQ(0, net.run());
  for (int k = 0; k < 3; k++) {
    Tensor z;
    net.get_output(k, z);
    // Each of d1 and d2 must see the original 3 and give 6, which the last layer doubles to 12. A
    // shared buffer doubled once too often would show 24, the risk with y1, which is listed twice.
    EXPECT_EQ((std::vector<int16_t>{12, -16}), int16_values(z)) << k;
  }
  EXPECT_EQ((std::vector<int16_t>{3, -4}), int16_values(in));
  for (int32_t blob : {0, 1, 2}) EXPECT_TRUE(net.blob_tensors[static_cast<size_t>(blob)].empty()) << blob;
}

TEST_F(NetworkRun, ALayersFailureIsTheRunsAnswer) {
  NetBuilder b;
  b.add("Input", 16, "in", {}, {"x"}, {1, 1, 1})
      .add("Split", 33, "split", {"x"}, {"s1", "s2"})
      .add("TestFail", kFailType, "fail", {"s2"}, {"f"});
  Network net;
  ASSERT_LE(0, loader_.load(net, Form::kBinary, b));
  net.set_input(0, int16_tensor(1, 1, 1, 0, {1}));
  // The code of the failing layer comes back unchanged, so callers can tell it from the -1 of a
  // run without input.
  EXPECT_EQ(-7, net.run());
}

TEST_F(NetworkRun, ChainsUpTo1024Layers) {
  // The Input layer counts as well: 1023 doublings make 1024 layers, the longest chain accepted,
  // and 1024 doublings make 1025. The refused layer is reported by its index from 0, hence 1024.
  for (int doubles : {1023, 1024}) {
    NetBuilder b;
    b.add("Input", 16, "in", {}, {"x0"}, {1, 1, 1});
    for (int i = 0; i < doubles; i++) {
      b.add("TestDouble", kDoubleType, "d", {"x" + std::to_string(i)}, {"x" + std::to_string(i + 1)});
    }
    Network net;
    testing_support::StderrCapture err;
    const int r = loader_.load(net, Form::kMemory, b);
    if (doubles == 1024) {
      EXPECT_EQ(-1, r);
      EXPECT_EQ("layer 1024: chain longer than 1024 layers\n", err.text());
      continue;
    }
    ASSERT_LE(0, r);
    net.set_input(0, int16_tensor(1, 1, 1, 0, {1}));
    // Only the return code is checked, because 1 doubled 1023 times has no int16 value to compare
    // with.
    EXPECT_EQ(0, net.run());
  }
}

}  // namespace
}  // namespace fvtest
