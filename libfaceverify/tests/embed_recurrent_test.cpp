// Embed's lookups and its two table forms, and the recurrent layers against
// their per-unit formula oracle.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "libfaceverify/engine/layers/embed.h"
#include "libfaceverify/engine/layers/recurrent.h"
#include "libfaceverify/testing/float_layer_oracles.h"
#include "libfaceverify/testing/layer_oracles.h"
#include "libfaceverify/tools/stream_builder.h"

namespace fv {
namespace {

using fvtest::AlignedBuffer;
using fvtest::float_values;

// The floats' bytes in host order. The explicit length matters, since the bytes may contain zeros.
std::string float_bytes(const std::vector<float>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), 4 * v.size());
}

// Fills the tensor from v, starting over when v is shorter and ignoring what is left when it is
// longer. The shape refusals below depend on this: they reuse x for a width of S + 1. An empty v
// would divide by zero.
Tensor floats(int32_t w, int32_t h, int32_t c, const std::vector<float>& v) {
  Tensor t(w, h, c, ELEM_FLOAT32);
  for (size_t i = 0; i < t.total(); i++) t.ptr<float>()[i] = v[i % v.size()];
  return t;
}

// Three rows of three, the raw form's stream and a codebook form with the
// same table.
const std::vector<float> kTable = {0.5f, 1.5f, 2.5f, 10.0f, 11.0f, 12.0f, -1.0f, -2.0f, -3.0f};
// One bias per output column, large enough that a missing or shifted bias cannot pass for a table
// value.
const std::vector<float> kBias = {100.0f, 200.0f, 300.0f};

// Lays out a non-zero flag word, 256 floats, one index byte per weight and, if asked for, the
// bias. Entries 40 to 48 hold the table, so the nine index bytes decode to the same weights as the
// raw form.
std::string codebook_stream(bool bias) {
  std::vector<float> book(256, 0.0f);
  std::string index;
  for (size_t i = 0; i < kTable.size(); i++) {
    book[40 + i] = kTable[i];
    index.push_back(static_cast<char>(40 + i));
  }
  // The length 4 keeps the zero bytes of the flag; a plain literal would end after its first byte.
  return std::string("\x01\0\0\0", 4) + float_bytes(book) + index + (bias ? float_bytes(kBias) : "");
}

void set_embed(EmbedLayer& l, int32_t bias_term) {
  l.num_output = 3, l.input_dim = 3, l.bias_term = bias_term, l.weight_data_size = 9;
}

// An input element is cut towards zero to give a row number: 2.9 names row 2 and −0.5 names row 0.
TEST(Embed, RowsByTruncation) {
  // A zero flag word means the weights follow as plain floats. They start at offset 4, which is
  // aligned, so the layer can use them in place and the buffer has to outlive it.
  const std::string raw = std::string(4, '\0') + float_bytes(kTable);
  AlignedBuffer buf(raw);
  EmbedLayer l;
  set_embed(l, 0);
  MemCursor c(buf.data(), buf.size());
  ASSERT_EQ(0, l.load_model_mem(c));
  EXPECT_EQ(buf.data() + buf.size(), c.pos);
  EXPECT_EQ(nullptr, l.weight_data.refcount);  // a view of the stream
  Tensor out;
  ASSERT_EQ(0, l.forward(floats(2, 1, 1, {2.9f, -0.5f}), out));
  EXPECT_EQ((std::vector<float>{-1, -2, -3, 0.5f, 1.5f, 2.5f}), float_values(out));
  // The input's shape is flattened: 2 × 3 elements give six rows of three.
  ASSERT_EQ(0, l.forward(floats(2, 3, 1, {0, 1, 2, 2, 1, 0}), out));
  EXPECT_EQ(3, out.w);
  EXPECT_EQ(6, out.h);
  EXPECT_EQ(1, out.c);
  EXPECT_EQ(kTable[3 * 2 + 1], out.ptr<float>()[3 * 3 + 1]);  // row 3 from element 3 (2)
  // Rows 7 and NaN name nothing: −1, the output untouched.
  for (float bad : {7.0f, std::nanf(""), 3.0f, -1.0f}) {
    // A new tensor each time, so one wrong write cannot hide another. Element 0 names a valid row,
    // yet nothing may be written: all elements have to be checked before the output is replaced.
    // 3.0 is the first row past the table, and −1.0, unlike −0.5, stays negative when cut.
    Tensor keep = floats(1, 1, 1, {42.0f});
    EXPECT_EQ(-1, l.forward(floats(2, 1, 1, {1.0f, bad}), keep)) << bad;
    EXPECT_EQ(std::vector<float>{42.0f}, float_values(keep));
  }
  l.weight_data_size = 8;  // shorter than input_dim × num_output
  EXPECT_EQ(-1, l.forward(floats(1, 1, 1, {0.0f}), out));
}

TEST(Embed, CodebookFormWithTheBiasAtAnOddOffset) {
  const std::string raw = std::string(4, '\0') + float_bytes(kTable) + float_bytes(kBias);
  AlignedBuffer raw_buf(raw);
  EmbedLayer plain;
  set_embed(plain, 1);
  MemCursor rc(raw_buf.data(), raw_buf.size());
  ASSERT_EQ(0, plain.load_model_mem(rc));

  const std::string book = codebook_stream(true);
  AlignedBuffer book_buf(book);
  EmbedLayer coded;
  set_embed(coded, 1);
  MemCursor cc(book_buf.data(), book_buf.size());
  ASSERT_EQ(0, coded.load_model_mem(cc));
  // Flag and codebook take 4 + 256 × 4 = 1028 bytes, the indexes 9 and the bias 12, with no
  // padding between them. The bias therefore starts at 1037, which is not a multiple of four and
  // cannot be viewed as floats.
  EXPECT_EQ(book_buf.data() + 1028 + 9 + 12, cc.pos);
  EXPECT_NE(nullptr, coded.bias_data.refcount);  // at offset 1037: a copy
  Tensor a, b;
  const Tensor rows = floats(3, 1, 1, {2, 0, 1});
  ASSERT_EQ(0, plain.forward(rows, a));
  ASSERT_EQ(0, coded.forward(rows, b));
  EXPECT_EQ(float_values(a), float_values(b));
  // Row 2 comes first: −1 + 100 = 99.
  EXPECT_EQ(kTable[6] + kBias[0], b.ptr<float>()[0]);

  // The file form reads the same streams; any non-zero flag byte selects the
  // codebook.
  for (int flag_byte : {0, 3}) {
    // With flag_byte 3 the first byte is cleared, so only the last byte of the word is set. A
    // reader that tested the first byte alone would take the stream for raw weights.
    std::string s = codebook_stream(true);
    s[flag_byte] = 7;
    if (flag_byte == 3) s[0] = 0;
    FILE* f = std::tmpfile();
    ASSERT_NE(nullptr, f);
    std::fwrite(s.data(), 1, s.size(), f);
    std::rewind(f);
    EmbedLayer from_file;
    set_embed(from_file, 1);
    ASSERT_EQ(0, from_file.load_model(f));
    // The bias is the last part of the stream, so the file must be read to its end.
    EXPECT_EQ(static_cast<long>(s.size()), std::ftell(f));
    std::fclose(f);
    Tensor c;
    ASSERT_EQ(0, from_file.forward(rows, c));
    EXPECT_EQ(float_values(a), float_values(c));
  }
}

// S is the input width and N the output width. cont has one entry per step, so its length is the
// number of steps T; a 0 makes that step start without the state of the one before.
struct RecurrentCase {
  int32_t S, N;
  std::vector<float> cont;
};

// Advances the shared generator, so adding or reordering calls changes the values drawn after
// them.
std::vector<float> random_vector(size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> d(-0.8f, 0.8f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

TEST(RNN, EqualsThePerUnitOracle) {
  std::mt19937 rng(21);
  const RecurrentCase cases[] = {{3, 2, {0, 0, 0}}, {3, 2, {0, 1, 1}}, {6, 5, {0, 1, 1, 0, 1}}, {9, 4, {1}}};
  for (const RecurrentCase& k : cases) {
    SCOPED_TRACE(testing::Message() << "S " << k.S << " N " << k.N << " T " << k.cont.size());
    const int32_t S = k.S, N = k.N, T = static_cast<int32_t>(k.cont.size());
    const std::vector<float> whh = random_vector(S * N, rng), wxh = random_vector(S * N, rng);
    const std::vector<float> who = random_vector(N * N, rng), bh = random_vector(N, rng), bo = random_vector(N, rng);
    // The order is fixed by the layer's reader: the two S × N matrices, the N × N output matrix,
    // then the two biases. No flag word leads the stream, unlike Embed's.
    AlignedBuffer model(float_bytes(whh) + float_bytes(wxh) + float_bytes(who) + float_bytes(bh) + float_bytes(bo));
    RNNLayer l;
    l.num_output = N;
    // S is not stored; the layer solves it from this total. For S 3 and N 2 the total is 4 + 12 =
    // 16, and (16 − 4) / 4 gives 3 back.
    l.weight_data_size = N * N + 2 * S * N;
    ASSERT_EQ(S, l.input_size());
    MemCursor c(model.data(), model.size());
    ASSERT_EQ(0, l.load_model_mem(c));
    EXPECT_EQ(model.data() + model.size(), c.pos);
    const std::vector<float> x = random_vector(S * T, rng);
    std::vector<Tensor> out(1);
    ASSERT_EQ(0, l.forward({floats(S, 1, T, x), floats(T, 1, 1, k.cont)}, out));
    EXPECT_EQ(N, out[0].w);
    EXPECT_EQ(1, out[0].h);
    EXPECT_EQ(T, out[0].c);
    // Exact float equality: a change in the layer's order of summation or in where it rounds can
    // fail this even when the formula is right.
    EXPECT_EQ(fvtest::oracle_rnn(x, k.cont, S, N, whh, wxh, who, bh, bo), float_values(out[0]));
    if (k.cont == std::vector<float>{0, 0, 0}) {
      // Every step from its own input alone: the output of step t is the
      // output layer over tanhf(bias_h + wxh · x_t).
      for (int32_t t = 0; t < T; t++) {
        const std::vector<float> alone(x.begin() + t * S, x.begin() + (t + 1) * S);
        const std::vector<float> first = fvtest::oracle_rnn(alone, {0}, S, N, whh, wxh, who, bh, bo);
        EXPECT_EQ(first, std::vector<float>(out[0].channel_ptr<float>(t), out[0].channel_ptr<float>(t) + N));
      }
    }
    // x.w other than S, a short cont, a missing cont.
    EXPECT_EQ(-1, l.forward({floats(S + 1, 1, T, x), floats(T, 1, 1, k.cont)}, out));
    // With one step, a cont shorter by one would be an empty tensor, so the check is left out.
    if (T > 1) {
      EXPECT_EQ(-1, l.forward({floats(S, 1, T, x), floats(T - 1, 1, 1, k.cont)}, out));
    }
    EXPECT_EQ(-1, l.forward({floats(S, 1, T, x)}, out));
  }
}

TEST(LSTM, EqualsThePerUnitOracle) {
  std::mt19937 rng(22);
  const RecurrentCase cases[] = {{3, 2, {0, 1, 1}}, {5, 3, {0, 1, 0, 1}}, {8, 2, {1}}};
  for (const RecurrentCase& k : cases) {
    SCOPED_TRACE(testing::Message() << "S " << k.S << " N " << k.N);
    const int32_t S = k.S, N = k.N, T = static_cast<int32_t>(k.cont.size());
    const std::vector<float> whc = random_vector(4 * S * N, rng), wxc = random_vector(4 * S * N, rng);
    const std::vector<float> bc = random_vector(4 * N, rng);
    AlignedBuffer model(float_bytes(whc) + float_bytes(wxc) + float_bytes(bc));
    LSTMLayer l;
    l.num_output = N;
    // Two matrices, each with four blocks of S × N, so S is weight_data_size / (8 × N).
    l.weight_data_size = 2 * 4 * S * N;
    ASSERT_EQ(S, l.input_size());
    MemCursor c(model.data(), model.size());
    ASSERT_EQ(0, l.load_model_mem(c));
    EXPECT_EQ(model.data() + model.size(), c.pos);
    const std::vector<float> x = random_vector(S * T, rng);
    std::vector<Tensor> out(1);
    ASSERT_EQ(0, l.forward({floats(S, 1, T, x), floats(T, 1, 1, k.cont)}, out));
    EXPECT_EQ(fvtest::oracle_lstm(x, k.cont, S, N, whc, wxc, bc), float_values(out[0]));
  }
  // A step with cont 0 from biases alone: cell = I·Z, H = O·tanh(cell).
  LSTMLayer l;
  l.num_output = 1;
  l.weight_data_size = 8;
  // All weights are zero, so the input 0.7 has no effect. In the order of the biases 0.3 drives I,
  // −0.2 drives O and 0.9 drives Z; 5.0 scales the previous cell, which is zero here and leaves no
  // trace in the result.
  const std::vector<float> bias = {0.3f, 5.0f, -0.2f, 0.9f};
  AlignedBuffer model(float_bytes(std::vector<float>(8, 0.0f)) + float_bytes(bias));
  MemCursor c(model.data(), model.size());
  ASSERT_EQ(0, l.load_model_mem(c));
  std::vector<Tensor> out(1);
  ASSERT_EQ(0, l.forward({floats(1, 1, 1, {0.7f}), floats(1, 1, 1, {0.0f})}, out));
  auto sig = [](float v) { return static_cast<float>(1.0 / (1.0 + std::exp(-double(v)))); };
  // About 0.574 × 0.716 = 0.411, which gives an output near 0.450 × 0.390 = 0.175.
  const float cell = sig(0.3f) * std::tanh(0.9f);
  // Product and tanh are taken in double and rounded to float once, at the end; the equality is
  // exact, so this has to match the layer.
  EXPECT_EQ(static_cast<float>(double(sig(-0.2f)) * std::tanh(double(cell))), out[0].ptr<float>()[0]);
}

TEST(Recurrent, SizesFromWeightDataSize) {
  RNNLayer rnn;
  // (16 − 2 × 2) / (2 × 2) = 3.
  rnn.num_output = 2, rnn.weight_data_size = 16;
  EXPECT_EQ(3, rnn.input_size());
  LSTMLayer lstm;
  // 48 / (8 × 2) = 3.
  lstm.num_output = 2, lstm.weight_data_size = 48;
  EXPECT_EQ(3, lstm.input_size());
  // N or S below 1 loads nothing.
  rnn.num_output = 0;
  MemCursor c(nullptr, 0);
  EXPECT_EQ(-1, rnn.load_model_mem(c));
  // The N × N output matrix uses up all 16 weights, which leaves none for an input.
  rnn.num_output = 4, rnn.weight_data_size = 16;  // S = 0
  EXPECT_EQ(-1, rnn.load_model_mem(c));
}

}  // namespace
}  // namespace fv
