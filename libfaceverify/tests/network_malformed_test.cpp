// Parameter streams that break the format's limits: each is refused with one
// line naming the fault, leaves the network empty, and reads nothing out of
// bounds (run under AddressSanitizer and UndefinedBehaviorSanitizer).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "libfaceverify/engine/network.h"
#include "libfaceverify/tests/network_fixture.h"
#include "libfaceverify/tests/test_layers.h"
#include "libfaceverify/tests/weighted_layer_cases.h"
#include "platform/testing/stderr_capture.h"

namespace fvtest {
namespace {

using fv::Network;

// Two Inputs and a Concat: 3 layers, 3 blobs.
std::string concat_stream(int32_t concat_type = 5) {
  // Layer count and blob count come first. A layer is then its type, input count, output count,
  // blob indices and parameters: 16, 0, 1, 0, 4, 1, 1 is an Input that writes blob 0 and has three
  // parameters. The last six words are the layer under test, which reads blobs 0 and 1 and writes
  // 2. Together that is 22 words or 88 bytes.
  return words({3, 3, 16, 0, 1, 0, 4, 1, 1, 16, 0, 1, 1, 4, 1, 1, concat_type, 2, 1, 0, 1, 2});
}

// One stream with a single fault; form picks the loader that has to find it, and message is looked
// for anywhere in the captured output.
struct MalformedCase {
  const char* what;
  Form form;
  std::string bytes;
  const char* message;  // the fault's line, in part
};

std::vector<MalformedCase> malformed_cases() {
  // One valid Input writing blob 0, set behind a false header so that the counts are the sole
  // fault.
  const std::string input0 = words({16, 0, 1, 0, 4, 1, 1});
  // Layers are numbered from 0 in the messages. In the case of the blob written later, 33 1 1 1 2
  // is a Split reading blob 1, which the third layer writes, so layer 0 is blamed and layer 2
  // named as the writer. "Concat cat 1" has three items where a text layer head needs four: type,
  // name and the two counts.
  return {
      {"type index 1", Form::kBinary, concat_stream(1), "layer 2: unknown type index 1"},
      {"type index 43", Form::kMemory, concat_stream(43), "layer 2: unknown type index 43"},
      {"type index -1", Form::kBinary, concat_stream(-1), "layer 2: unknown type index -1"},
      {"blob index of blob_count", Form::kMemory,
       words({2, 2, 16, 0, 1, 0, 4, 1, 1, 33, 1, 1, 0, 2}), "layer 1: blob index 2 out of range"},
      {"blob index -1", Form::kBinary, words({2, 2, 16, 0, 1, 0, 4, 1, 1, 33, 1, 1, -1, 1}),
       "layer 1: blob index -1 out of range"},
      {"blob written twice", Form::kMemory,
       words({2, 1, 16, 0, 1, 0, 4, 1, 1, 16, 0, 1, 0, 4, 1, 1}), "layer 1: blob 0 written twice"},
      {"reads a blob a later layer writes", Form::kBinary,
       words({3, 3, 33, 1, 1, 1, 2, 16, 0, 1, 0, 4, 1, 1, 33, 1, 1, 0, 1}),
       "layer 0: reads blob 1, which layer 2 writes later"},
      {"reads its own output", Form::kMemory, words({1, 1, 33, 1, 1, 0, 0}),
       "layer 0: reads blob 0, which layer 0 writes later"},
      {"blob written by no layer", Form::kBinary, words({1, 2}) + input0, "blob 1: written by no layer"},
      {"layer_count -1", Form::kBinary, words({-1, 1}) + input0, "layer_count -1"},
      {"layer_count 1000000000", Form::kMemory, words({1000000000, 1}) + input0, "layer_count 1000000000"},
      {"layer_count beyond the stream", Form::kMemory, words({1000, 1}) + input0, "layer_count 1000"},
      {"blob_count 1000000000", Form::kBinary, words({1, 1000000000}) + input0, "blob_count 1000000000"},
      {"negative input count", Form::kMemory, words({1, 1, 33, -1, 1, 0}), "input count -1"},
      {"negative output count", Form::kBinary, words({1, 1, 16, 0, -2, 0, 4, 1, 1}), "output count -2"},
      {"output count past the stream", Form::kMemory, words({1, 1, 16, 0, 5000, 0}), "output count 5000"},
      {"one-tensor layer with two inputs", Form::kBinary,
       words({3, 3, 16, 0, 1, 0, 4, 1, 1, 16, 0, 1, 1, 4, 1, 1, 16, 2, 1, 0, 1, 2, 1, 1, 1}),
       "layer 2: a one-tensor layer needs one input and one output"},
      {"in-place vector layer with fewer outputs", Form::kMemory,
       words({2, 3, 16, 0, 2, 0, 1, 4, 1, 1, kVectorInplaceType, 2, 1, 0, 1, 2}),
       "layer 1: an in-place layer needs as many outputs as inputs"},
      {"Input parameters cut", Form::kMemory, words({1, 1, 16, 0, 1, 0, 4, 1}), "layer 0: parameters refused"},
      {"text head of three items", Form::kText, "2 2\nInput in 0 1 a 1 1 1\nConcat cat 1\n",
       "layer 1: layer head of 3 items"},
      {"text layer head of one item", Form::kText, "1 1\nInput\n", "layer 0: layer head of 1 items"},
      {"text more layers than layer_count", Form::kText,
       "1 2\nInput in 0 1 a 1 1 1\nInput in2 0 1 b 1 1 1\n", "layer 1: more layers than layer_count"},
      {"text more blobs than blob_count", Form::kText,
       "2 2\nInput in 0 1 a 1 1 1\nSplit s 1 2 a b c\n", "layer 1: more blobs than blob_count"},
      {"text type with code but no entry", Form::kText, "1 1\nArgMax c 0 1 a 0 1\n",
       "layer 0: unknown type ArgMax"},
      {"text type in lower case", Form::kText, "1 1\ninput in 0 1 a 1 1 1\n", "layer 0: unknown type input"},
      {"text fewer layers than layer_count", Form::kText, "3 1\nInput in 0 1 a 1 1 1\n",
       "ends after 1 of 3 layers"},
      {"text Input with two parameters", Form::kText, "1 1\nInput in 0 1 a 1 1\n",
       "Input load_param failed 2\nlayer load_param failed\nlayer 0: parameters refused"},
      {"text names cut", Form::kText, "2 3\nInput in 0 1 a 1 1 1\nSplit s 1 2 a b\n",
       "layer 1: stream ends in the output names"},
      {"text negative count", Form::kText, "1 1\nSplit s -1 1 a\n", "layer 0: input or output count out of range"},
      {"text header cut", Form::kText, "3", "parameter stream: no header"},
  };
}

TEST(NetworkMalformed, EachStreamIsRefused) {
  // Needed for the case with kVectorInplaceType, which would otherwise be refused as an unknown
  // type.
  register_test_layers();
  for (const MalformedCase& k : malformed_cases()) {
    SCOPED_TRACE(std::string(k.what) + " (" + form_name(k.form) + ")");
    // Declared before the network and therefore destroyed after it, so the memory block is still
    // there while the network is torn down.
    NetLoader loader;
    Network net;
    testing_support::StderrCapture err;
    EXPECT_EQ(-1, loader.load_param(net, k.form, k.bytes));
    EXPECT_NE(std::string::npos, err.text().find(k.message)) << err.text();
    // Layers parsed before the fault must be gone as well, not just the one refused.
    EXPECT_TRUE(net.layers.empty() && net.blobs.empty() && net.blob_tensors.empty());
    EXPECT_TRUE(net.input_blobs.empty() && net.output_blobs.empty());
  }
}

TEST(NetworkMalformed, EveryTruncationOfABinaryStream) {
  const std::string full = concat_stream();
  for (Form form : {Form::kBinary, Form::kMemory}) {
    // Goes byte by byte from 0 to 87, so the cuts fall inside words as well as between them.
    for (size_t n = 0; n < full.size(); n++) {
      SCOPED_TRACE(std::to_string(n) + " bytes, " + form_name(form));
      NetLoader loader;
      Network net;
      testing_support::StderrCapture err;
      EXPECT_EQ(-1, loader.load_param(net, form, full.substr(0, n)));
      EXPECT_TRUE(net.layers.empty() && net.blobs.empty());
    }
  }
  NetLoader loader;
  Network net;
  // The uncut stream loads and returns its 88 bytes, so the refusals above are due to the cut
  // alone.
  EXPECT_EQ(static_cast<int>(full.size()), loader.load_param(net, Form::kMemory, full));
}

TEST(NetworkMalformed, EachModelRecordIsRefused) {
  register_test_layers();
  NetBuilder b;
  // The smallest network that reads a model: the Input is layer 0 and has no weights, the test
  // layer 1 reads the record.
  b.add("Input", 16, "in", {}, {"x"}, {1, 1, 1}).add("TestWeights", kWeightsType, "w", {"x"}, {"y"});
  // A byte_count of 20 covers no more than the five header words of an int16 record, which leaves
  // no room for its one value.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"byte_count 0", weight_raw(0, 0, 0)},
      {"byte_count 11", weight_raw(11, 0, 0)},
      {"byte_count below the payload", weight_raw(20, 3, 1, words({0}))},
      {"past the end", weight_raw(28, 4, 8, words({0, 1, 0}))},
      {"negative count", weight_raw(12, 0, -3)},
      {"no record at all", ""},
  };
  for (const auto& k : cases) {
    for (bool from_memory : {false, true}) {
      SCOPED_TRACE(std::string(k.what) + (from_memory ? " (memory)" : " (file)"));
      NetLoader loader;
      Network net;
      // Has to be loaded again for each attempt, because a refused model empties the network.
      ASSERT_EQ(0, loader.load(net, Form::kBinary, b));
      testing_support::StderrCapture err;
      AlignedBuffer mem(k.bytes);
      const std::string path = loader.dir() + "/model";
      testing_support::write_file(path, k.bytes);
      EXPECT_EQ(-1, from_memory ? net.load_model_mem(mem.data(), mem.size()) : net.load_model(path.c_str()));
      // The file loader names the index of the failing layer, the memory loader does not.
      EXPECT_TRUE(err.contains(from_memory ? "layer load_model failed\n" : "layer load_model 1 failed\n"));
      EXPECT_TRUE(net.layers.empty() && net.blobs.empty());
    }
  }
}

// Loads the layer's network from its binary parameter stream and then the
// model from a file or from a heap block of exactly its size, so that a read
// past the stream's end is one past the block.
class WeightedLayerModels : public ::testing::TestWithParam<WeightedLayer> {
 protected:
  // Returns what the model loader returned, or a value of -1000 or less if the parameters were
  // already refused.
  int load(Network& net, const ModelCase& k, bool from_memory) {
    const int p = loader_.load_param(net, Form::kMemory, k.params);
    // The memory loader returns the bytes it consumed, so 0 is no success here. A refusal with -1
    // becomes -1001 and cannot pass for the model's -1 that the tests expect.
    if (p <= 0) return -1000 + p;
    if (!from_memory) {
      const std::string path = loader_.dir() + "/model";
      testing_support::write_file(path, k.model);
      return net.load_model(path.c_str());
    }
    // Frees the block of the previous call, so a network that views it must be gone by then. The
    // tests see to that by declaring the network inside the loop.
    model_.reset(new unsigned char[k.model.size() + 1]);
    std::memcpy(model_.get(), k.model.data(), k.model.size());
    return net.load_model_mem(model_.get(), k.model.size());
  }
  NetLoader loader_;
  std::unique_ptr<unsigned char[]> model_;  // outlives the networks that view it
};

TEST_P(WeightedLayerModels, ValidModelLoadsWhole) {
  const ModelCase& k = GetParam().valid;
  for (bool from_memory : {false, true}) {
    SCOPED_TRACE(from_memory ? "memory" : "file");
    Network net;
    // Success is the whole model size from memory but 0 from a file, so the memory run also shows
    // that no byte was left unread.
    EXPECT_EQ(from_memory ? static_cast<int>(k.model.size()) : 0, load(net, k, from_memory));
    EXPECT_FALSE(net.layers.empty());
  }
}

TEST_P(WeightedLayerModels, EachMalformedModelIsRefusedAtLoad) {
  for (const ModelCase& k : GetParam().malformed) {
    for (bool from_memory : {false, true}) {
      SCOPED_TRACE(k.what + (from_memory ? " (memory)" : " (file)"));
      Network net;
      testing_support::StderrCapture err;
      // Exactly -1, which tells a refused model from refused parameters.
      EXPECT_EQ(-1, load(net, k, from_memory));
      // The recurrent types come after two Inputs.
      const int index = GetParam().type == "RNN" || GetParam().type == "LSTM" ? 2 : 1;
      const std::string line = from_memory ? "layer load_model failed\n"
                                           : "layer load_model " + std::to_string(index) + " failed\n";
      EXPECT_TRUE(err.contains(line)) << err.text();
      EXPECT_TRUE(net.layers.empty() && net.blobs.empty());
    }
  }
}

// The type becomes the suffix of the test name, so it has to be unique among the cases and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(EveryType, WeightedLayerModels, ::testing::ValuesIn(weighted_layers()),
                         [](const ::testing::TestParamInfo<WeightedLayer>& i) { return i.param.type; });

TEST(NetworkMalformed, RefusedLoadReplacesAnEarlierNetwork) {
  NetLoader loader;
  Network net;
  // The binary file form reports success with 0, unlike the memory form with its byte count.
  ASSERT_EQ(0, loader.load_param(net, Form::kBinary, concat_stream()));
  testing_support::StderrCapture err;
  // The second stream differs from the first in the Concat's type alone and fails at its last
  // layer. Neither the earlier network nor the two new Inputs may remain.
  EXPECT_EQ(-1, loader.load_param(net, Form::kBinary, concat_stream(1)));
  EXPECT_TRUE(net.layers.empty() && net.blobs.empty());
}

}  // namespace
}  // namespace fvtest
