/*
 * Writes the face network's layers from one table of blocks and checks the weights that go with
 * them. face_net() emits the layers and numbers the blobs as it goes; face_net_convolutions()
 * walks the same table to work out where each convolution falls in that sequence and how many
 * channels enter it. WeightStreamWriter takes its expected order and counts from that list, so a
 * change to the layer sequence in one function must be matched in the other.
 */
#include "libfaceverify/models/face_net.h"

#include <cmath>

namespace fvmodel {

namespace {

using fvtest::NetBuilder;
using fvtest::Param;

constexpr int32_t kInput = 16, kConvolution = 6, kPReLU = 23, kPooling = 21, kSplit = 33, kConcat = 5;

// A 1x1 convolution to squeeze channels feeds a 1x1 and a 3x3 convolution of expand channels each,
// so a block gives 2 * expand channels. The q fields become the out_q of the three convolutions.
struct Block {
  int32_t squeeze, expand;
  int32_t q_squeeze, q_expand1, q_expand3;
  int32_t pool_after;  // 1 maximum, 2 whole-plane average
};

const Block kBlocks[8] = {
    {16, 64, 10, 10, 10, 0},  {16, 64, 8, 9, 8, 1},   {32, 128, 7, 8, 7, 0},  {32, 128, 6, 7, 6, 1},
    {48, 192, 6, 7, 5, 0},    {48, 192, 5, 7, 5, 0},  {64, 256, 5, 7, 6, 0},  {64, 256, 6, 8, 6, 2},
};

// Blobs are named by the number the stream gives them: the order of writing.
struct Namer {
  int next = 0;
  std::string take() { return std::to_string(next++); }
};

std::vector<Param> conv_params(int32_t n, int32_t k, int32_t stride, int32_t pad, int32_t out_q) {
  return {n, k, 1, stride, pad, 1, out_q};
}

}  // namespace

NetBuilder face_net() {
  NetBuilder net;
  Namer blob;
  std::string x = blob.take();
  net.add("Input", kInput, "data", {}, {x}, {3, 96, 96});
  auto conv_prelu = [&](const std::string& name, const std::string& in, int32_t n, int32_t k, int32_t stride,
                        int32_t pad, int32_t out_q) {
    const std::string c = blob.take();
    net.add("Convolution", kConvolution, name, {in}, {c}, conv_params(n, k, stride, pad, out_q));
    const std::string r = blob.take();
    net.add("PReLU", kPReLU, name + "_prelu", {c}, {r}, {n});
    return r;
  };
  auto max_pool = [&](const std::string& name, const std::string& in) {
    const std::string p = blob.take();
    net.add("Pooling", kPooling, name, {in}, {p}, {0, 3, 2, 0, 0});
    return p;
  };
  x = max_pool("pool1", conv_prelu("conv1", x, 64, 3, 2, 0, 12));
  for (int b = 0; b < 8; ++b) {
    const Block& k = kBlocks[b];
    const std::string fire = "fire" + std::to_string(b + 1);
    const std::string s = conv_prelu(fire + "_squeeze", x, k.squeeze, 1, 1, 0, k.q_squeeze);
    // Names are taken in writing order, so moving a take() call renumbers the blobs after it. The
    // 1x1 branch reads the second copy and the 3x3 branch the first.
    const std::string first = blob.take(), second = blob.take();
    net.add("Split", kSplit, fire + "_split", {s}, {first, second});
    const std::string e1 = conv_prelu(fire + "_expand1x1", second, k.expand, 1, 1, 0, k.q_expand1);
    const std::string e3 = conv_prelu(fire + "_expand3x3", first, k.expand, 3, 1, 1, k.q_expand3);
    x = blob.take();
    net.add("Concat", kConcat, fire + "_concat", {e1, e3}, {x});
    if (k.pool_after == 1) x = max_pool(fire + "_pool", x);
    // The last block's 2 * 256 channels average to 512 values.
    if (k.pool_after == 2) {
      const std::string p = blob.take();
      net.add("Pooling", kPooling, "pool_final", {x}, {p}, {1, 0, 1, 0, 1});
    }
  }
  return net;
}

std::string face_net_params() { return face_net().binary(); }

std::vector<ConvShape> face_net_convolutions() {
  std::vector<ConvShape> out;
  // Layer 0 is the input, so conv1 is layer 1 and the first block starts at 4.
  int32_t layer = 1, channels = 3;
  out.push_back({layer, 64, 3, 2, 0, 12, channels});
  layer += 3;  // conv1, its PReLU, the pooling
  channels = 64;
  for (const Block& k : kBlocks) {
    out.push_back({layer, k.squeeze, 1, 1, 0, k.q_squeeze, channels});
    out.push_back({layer + 3, k.expand, 1, 1, 0, k.q_expand1, k.squeeze});
    out.push_back({layer + 5, k.expand, 3, 1, 1, k.q_expand3, k.squeeze});
    // A block has eight layers: squeeze, split, two expands, concat and three PReLUs. The first
    // starts at 4, the second at 12, and the second's pooling puts the third at 21.
    layer += 8 + (k.pool_after != 0 ? 1 : 0);
    channels = 2 * k.expand;
  }
  return out;
}

// The checks all come before the first append, so a refused call leaves the stream and next_ as
// they were and the same convolution can be offered again.
bool WeightStreamWriter::add(int32_t weight_q, int32_t weight_mult, const std::vector<int16_t>& weights,
                             int32_t bias_q, const std::vector<int16_t>& biases, const std::vector<float>& slopes) {
  if (next_ >= convs_.size()) {
    error_ = "more convolutions than the network has";
    return false;
  }
  const ConvShape& c = convs_[next_];
  const QuantRange r;
  const bool first = next_ == 0;
  const std::string at = "convolution " + std::to_string(next_) + ": ";
  // The leading size_t keeps the whole product in that type. conv1 needs 64 * 3 * 3 * 3 = 1728
  // weights.
  if (weights.size() != size_t(c.num_output) * c.kernel_size * c.kernel_size * c.in_channels ||
      biases.size() != size_t(c.num_output) || slopes.size() != size_t(c.num_output)) {
    error_ = at + "counts do not match the network";
    return false;
  }
  if (first ? (weight_q != 13 || weight_mult != 3 || bias_q != 14)
            : (weight_q < r.weight_q_min || weight_q > r.weight_q_max || weight_mult < r.weight_mult_min ||
               weight_mult > r.weight_mult_max || bias_q < r.bias_q_min || bias_q > r.bias_q_max)) {
    error_ = at + "q or mult out of range";
    return false;
  }
  for (float s : slopes) {
    if (!std::isfinite(s)) {
      error_ = at + "slope not finite";
      return false;
    }
  }
  bytes_ += fvtest::weight_int16(weight_q, weight_mult, weights);
  bytes_ += fvtest::weight_int16(bias_q, 1, biases);
  // Slopes go in raw, with no record header; their count is the convolution's num_output.
  bytes_.append(reinterpret_cast<const char*>(slopes.data()), slopes.size() * sizeof(float));
  ++next_;
  return true;
}

std::string WeightStreamWriter::finish() {
  if (next_ != convs_.size() || bytes_.size() != kWeightBytes) {
    error_ = "incomplete weight stream: " + std::to_string(next_) + " convolutions, " +
             std::to_string(bytes_.size()) + " bytes";
    return std::string();
  }
  return bytes_;
}

}  // namespace fvmodel
