// A miniature of the face network (convolution, PReLU, maximum pooling, a
// squeeze and two expand branches joined by Concat, a whole-plane average) on
// int16 tensors with random weights: every stream form gives the bits of a
// whole-network oracle.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <set>

#include "libfaceverify/engine/network.h"
#include "libfaceverify/testing/layer_oracles.h"
#include "libfaceverify/tests/network_fixture.h"
#include "platform/testing/test_support.h"

namespace fvtest {
namespace {

using fv::Network;
using fv::Tensor;

// Shared by random_input and the first convolution's bias exponent; the two must agree.
constexpr int32_t kInputQ = 8;

// Keeps the tensors the oracle computes with; the network's model stream is written from the same
// ones.
struct ConvLayer {
  ConvParams p;
  Tensor weight, bias;
  std::vector<float> slopes;  // of the PReLU that follows
};

// Random int16 weights (q 12 to 15, mult 3 to 5), int16 biases and slopes.
ConvLayer random_conv(std::mt19937& rng, int32_t in_c, int32_t in_q, ConvParams p) {
  ConvLayer l{p, Tensor(), Tensor(), {}};
  const int32_t wq = 12 + static_cast<int32_t>(rng() % 4), mult = 3 + static_cast<int32_t>(rng() % 3);
  // Weights per output channel: 3 × 3 × 3 = 27 for the first convolution, so 8 × 27 = 216 in all.
  const int32_t K = p.kernel_size * p.kernel_size * in_c;
  l.weight.create(p.num_output * K, 1, 1, fv::ELEM_INT16, wq, mult);
  // The bound is 2^(wq − 4), so a raw weight stays within 1/16 of its scale whichever exponent was
  // drawn: ±256 at q 12, ±2048 at q 15.
  std::uniform_int_distribution<int> w(-(1 << (wq - 4)), 1 << (wq - 4)), b(-4000, 4000);
  for (size_t i = 0; i < l.weight.total(); i++) l.weight.ptr<int16_t>()[i] = static_cast<int16_t>(w(rng));
  // At most 7 below the exponent of input times weight, so aligning the bias takes a left shift of
  // 0 to 7. For input q 8 and weight q 12 it lies in 13..20.
  l.bias.create(p.num_output, 1, 1, fv::ELEM_INT16, in_q + wq - static_cast<int32_t>(rng() % 8), 1);
  for (int32_t i = 0; i < p.num_output; i++) l.bias.ptr<int16_t>()[i] = static_cast<int16_t>(b(rng));
  std::uniform_real_distribution<float> s(-0.3f, 0.6f);
  for (int32_t i = 0; i < p.num_output; i++) l.slopes.push_back(s(rng));
  return l;
}

std::string padded_record(const Tensor& t) {
  std::vector<int16_t> v(t.ptr<int16_t>(), t.ptr<int16_t>() + t.total());
  // 20 header bytes and 2 per value are rounded up to a multiple of four, so the next record
  // starts aligned: three values make 26 bytes and need 2 more. The outer % 4 turns a padding of 4
  // into 0.
  const size_t bytes = 20 + 2 * v.size();
  return weight_int16(t.q, t.mult, v, (4 - bytes % 4) % 4);
}

std::string conv_weights(const ConvLayer& l) { return padded_record(l.weight) + padded_record(l.bias); }

std::string slope_bytes(const std::vector<float>& s) {
  return std::string(reinterpret_cast<const char*>(s.data()), 4 * s.size());
}

std::vector<Param> conv_params(const ConvParams& p) {
  // The 1 announces the bias, which conv_weights always writes behind the weights.
  return {p.num_output, p.kernel_size, p.dilation, p.stride, p.pad, 1, p.out_q};
}

class FaceNetwork : public ::testing::Test {
 protected:
  // Each random_conv call takes the channel count and out_q of the layer before it (8 and q 10,
  // then 4 and q 9); a mismatch would spoil the bias alignment or the weight count. The model
  // bytes follow the order of the add calls, so every PReLU's slopes stand behind its
  // convolution's records.
  void SetUp() override {
    std::mt19937 rng(2024);
    first_ = random_conv(rng, 3, kInputQ, {8, 3, 1, 2, 0, 10});
    squeeze_ = random_conv(rng, 8, 10, {4, 1, 1, 1, 0, 9});
    expand1_ = random_conv(rng, 4, 9, {6, 1, 1, 1, 0, 9});
    // Kernel 3 with pad 1 keeps the plane as large as the 1 × 1 branch leaves it, which Concat
    // needs. Its q 7 against q 9 makes Concat align the branches.
    expand3_ = random_conv(rng, 4, 9, {6, 3, 1, 1, 1, 7});  // a different out_q than its sibling
    builder_.add("Input", 16, "input", {}, {"data"}, {3, 23, 23});
    add_conv("conv1", "data", "c1", first_);
    builder_.add("PReLU", 23, "relu1", {"c1"}, {"r1"}, {8}, slope_bytes(first_.slopes))
        .add("Pooling", 21, "pool1", {"r1"}, {"p1"}, {0, 3, 2, 0, 0});
    add_conv("squeeze", "p1", "sq", squeeze_);
    builder_.add("PReLU", 23, "relu_sq", {"sq"}, {"sqr"}, {4}, slope_bytes(squeeze_.slopes))
        .add("Split", 33, "split", {"sqr"}, {"s1", "s2"});
    add_conv("expand1", "s1", "e1", expand1_);
    builder_.add("PReLU", 23, "relu_e1", {"e1"}, {"e1r"}, {6}, slope_bytes(expand1_.slopes));
    add_conv("expand3", "s2", "e3", expand3_);
    builder_.add("PReLU", 23, "relu_e3", {"e3"}, {"e3r"}, {6}, slope_bytes(expand3_.slopes))
        .add("Concat", 5, "cat", {"e1r", "e3r"}, {"cat"})
        .add("Pooling", 21, "gap", {"cat"}, {"out"}, {1, 0, 1, 0, 1});
  }

  void add_conv(const char* name, const char* in, const char* out, const ConvLayer& l) {
    builder_.add("Convolution", 6, name, {in}, {out}, conv_params(l.p), conv_weights(l));
  }

  static Tensor conv_prelu(const Tensor& x, const ConvLayer& l) {
    return oracle_prelu(oracle_convolution(x, l.weight, l.bias, l.p), l.slopes);
  }

  Tensor oracle(const Tensor& x) const {
    // The pooling arguments repeat those of pool1 and gap in SetUp and have to change with them.
    // Split needs no step here, since both branches simply read sq.
    const Tensor sq = conv_prelu(oracle_pooling(conv_prelu(x, first_), 0, 3, 2, 0, false), squeeze_);
    return oracle_pooling(oracle_concat({conv_prelu(sq, expand1_), conv_prelu(sq, expand3_)}), 1, 0, 1, 0, true);
  }

  // Expectations do not stop the function: the fatal assertions need a void return type, and this
  // one returns the tensor.
  static Tensor run(Network& net, const Tensor& x) {
    Tensor out;
    EXPECT_EQ(0, net.set_input(0, x));
    EXPECT_EQ(0, net.run());
    EXPECT_EQ(0, net.get_output(0, out));
    return out;
  }

  int load(Network& net, Form form) {
    // The parameter stream goes first, since it creates the layers that the model stream then
    // fills.
    if (loader_.load(net, form, builder_) < 0) return -1;
    if (form == Form::kMemory) {
      models_.push_back(std::make_unique<AlignedBuffer>(builder_.model()));
      const int used = net.load_model_mem(models_.back()->data(), models_.back()->size());
      // The memory loader returns the bytes it consumed; anything but the whole stream counts as a
      // failure.
      return used == static_cast<int>(builder_.model().size()) ? 0 : -1;
    }
    const std::string path = loader_.dir() + "/model" + std::to_string(models_.size());
    testing_support::write_file(path, builder_.model());
    return net.load_model(path.c_str());
  }

  NetBuilder builder_;
  NetLoader loader_;
  // Layers may point into these buffers, so they live as long as the fixture. Holding them by
  // pointer keeps their addresses when the vector grows.
  std::vector<std::unique_ptr<AlignedBuffer>> models_;
  ConvLayer first_, squeeze_, expand1_, expand3_;
};

Tensor random_input(std::mt19937& rng) {
  // At q 8 the values −256 to 256 stand for −1 to 1.
  Tensor x(23, 23, 3, fv::ELEM_INT16, kInputQ, 1);
  std::uniform_int_distribution<int> v(-256, 256);
  for (size_t i = 0; i < x.total(); i++) x.ptr<int16_t>()[i] = static_cast<int16_t>(v(rng));
  return x;
}

TEST_F(FaceNetwork, MemoryStreamEqualsTheOracle) {
  Network net;
  ASSERT_EQ(0, load(net, Form::kMemory));
  std::mt19937 rng(99);
  std::set<std::vector<int64_t>> distinct;
  for (int i = 0; i < 50; i++) {
    SCOPED_TRACE(i);
    const Tensor x = random_input(rng);
    const Tensor out = run(net, x);
    const Tensor want = oracle(x);
    ASSERT_EQ(1, out.w);
    ASSERT_EQ(1, out.h);
    ASSERT_EQ(12, out.c);
    EXPECT_EQ(7, out.q);  // the smaller of the branches' exponents
    ASSERT_EQ(int_values(want), int_values(out));
    distinct.insert(int_values(out));
  }
  EXPECT_GT(distinct.size(), 45u);  // the inputs reach the output
}

TEST_F(FaceNetwork, TextAndBinaryStreamsGiveTheSameOutput) {
  Network mem, text, bin;
  ASSERT_EQ(0, load(mem, Form::kMemory));
  ASSERT_EQ(0, load(text, Form::kText));
  ASSERT_EQ(0, load(bin, Form::kBinary));
  std::mt19937 rng(3);
  for (int i = 0; i < 3; i++) {
    const Tensor x = random_input(rng);
    // The memory form serves as the reference because the test above ties it to the oracle.
    const std::vector<int64_t> want = int_values(run(mem, x));
    EXPECT_EQ(want, int_values(run(text, x)));
    EXPECT_EQ(want, int_values(run(bin, x)));
  }
}

}  // namespace
}  // namespace fvtest
