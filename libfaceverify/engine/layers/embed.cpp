/*
 * Turns input elements into rows of a float table. The parameters must be loaded before the model,
 * because they set how many weights and biases are read. Both loaders expand a codebook table to
 * plain floats at once, so forward works on one layout whichever form the stream used. forward
 * validates sizes and every index first, then copies rows and adds the bias to each.
 */
#include "libfaceverify/engine/layers/embed.h"

#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "libfaceverify/engine/layers/raw_arrays.h"

namespace fv {

namespace {

// 256 floats, one for each value an index byte can take, so an index needs no range check.
constexpr size_t kCodebookBytes = 256 * 4;

// Four zero bytes mean raw floats; a single nonzero byte is enough to select the codebook.
bool is_codebook(const unsigned char flag[4]) { return flag[0] || flag[1] || flag[2] || flag[3]; }

void fill_from_codebook(Tensor& table, const unsigned char* book, const unsigned char* index) {
  float entries[256];
  // The copy gives aligned floats, as book may start at any byte of a stream. index must hold
  // table.total() bytes; bytes 2, 0 yield entries[2], entries[0].
  std::memcpy(entries, book, kCodebookBytes);
  float* t = table.ptr<float>();
  for (size_t i = 0; i < table.total(); i++) t[i] = entries[index[i]];
}

}  // namespace

EmbedLayer::EmbedLayer() {
  single_blob = 1;
  init_params();
}

ParamList EmbedLayer::param_fields() const {
  return {"Embed",
          {int_param("num_output", num_output), int_param("input_dim", input_dim), int_param("bias_term", bias_term),
           int_param("weight_data_size", weight_data_size)}};
}

int EmbedLayer::load_model(FILE* file) {
  unsigned char flag[4];
  const size_t got = std::fread(flag, 1, 4, file);
  if (got != 4) {
    std::fprintf(stderr, "Embed read flag_struct failed %d\n", static_cast<int>(got));
    return -1;
  }
  if (weight_data_size < 1) return -1;
  if (is_codebook(flag)) {
    unsigned char book[kCodebookBytes];
    const size_t b = std::fread(book, 1, kCodebookBytes, file);
    if (b != kCodebookBytes) {
      std::fprintf(stderr, "Embed read quantization_value failed %d\n", static_cast<int>(b));
      return -1;
    }
    weight_data.create(weight_data_size, 1, 1, ELEM_FLOAT32);
    if (weight_data.empty()) return -100;
    std::vector<unsigned char> index;
    try {
      index.resize(static_cast<size_t>(weight_data_size));
    } catch (const std::bad_alloc&) {
      // The vector reports failure by throwing, which is turned into the same code as a failed
      // tensor allocation.
      return -100;
    }
    // weight_data has already been replaced here, so after a short read it holds no loaded table.
    const size_t n = std::fread(index.data(), 1, index.size(), file);
    if (n != index.size()) {
      std::fprintf(stderr, "Embed read index_array failed %d\n", static_cast<int>(n));
      return -1;
    }
    fill_from_codebook(weight_data, book, index.data());
  } else {
    const int r = raw_floats_from_file(file, weight_data_size, 1, weight_data, "Embed read weight_data failed %d\n");
    if (r != 0) return r;
  }
  if (!bias_term) return 0;
  return raw_floats_from_file(file, num_output, 1, bias_data, "Embed read bias_data failed %d\n");
}

int EmbedLayer::load_model_mem(MemCursor& cursor) {
  unsigned char flag[4];
  if (weight_data_size < 1 || !cursor.take(flag, 4)) return -1;
  if (is_codebook(flag)) {
    const size_t size = static_cast<size_t>(weight_data_size);
    // The first test keeps the subtraction from wrapping below zero, and subtracting instead of
    // adding avoids an overflow in the needed size.
    if (cursor.remaining() < kCodebookBytes || cursor.remaining() - kCodebookBytes < size) return -1;
    weight_data.create(weight_data_size, 1, 1, ELEM_FLOAT32);
    if (weight_data.empty()) return -100;
    fill_from_codebook(weight_data, cursor.pos, cursor.pos + kCodebookBytes);
    // The cursor may now sit off a word boundary; the bias behind it is
    // copied, not viewed.
    cursor.skip(kCodebookBytes + size);
  } else {
    const int r = raw_floats_from_cursor(cursor, weight_data_size, 1, weight_data);
    if (r != 0) return r;
  }
  if (!bias_term) return 0;
  return raw_floats_from_cursor(cursor, num_output, 1, bias_data);
}

int EmbedLayer::forward(const Tensor& input, Tensor& output) const {
  if (input.elemtype != ELEM_FLOAT32 || input.empty() || num_output < 1 || input_dim < 1) return -1;
  // Formed in 64 bits: 100000 rows of 100000 values make 10^10, past a 32-bit product.
  const uint64_t table = static_cast<uint64_t>(input_dim) * static_cast<uint64_t>(num_output);
  if (static_cast<uint64_t>(weight_data_size) < table || weight_data.total() < table) return -1;
  if (bias_term && bias_data.total() < static_cast<size_t>(num_output)) return -1;
  const size_t n = input.total();
  // n becomes the output's int32 height.
  if (n > INT32_MAX) return -1;
  const float* x = input.ptr<float>();
  // Every row is checked before anything is written.
  for (size_t i = 0; i < n; i++) {
    const double v = x[i];
    // The negated form also refuses NaN, for which both comparisons are false. Truncation goes
    // toward zero, so with input_dim 10 an element of −0.5 names row 0 and 9.9 names row 9, while
    // −1 and 10 are refused. Double holds every int32 bound exactly.
    if (!(v > -1.0 && v < static_cast<double>(input_dim))) return -1;
  }
  output.create(num_output, static_cast<int32_t>(n), 1, ELEM_FLOAT32, 0, 1);
  if (output.empty()) return -100;
  const size_t row = static_cast<size_t>(num_output);
  const float* t = weight_data.ptr<float>();
  const float* b = bias_term ? bias_data.ptr<float>() : nullptr;
  for (size_t i = 0; i < n; i++) {
    const size_t r = static_cast<size_t>(static_cast<int64_t>(x[i]));
    float* y = output.ptr<float>() + i * row;
    std::memcpy(y, t + r * row, row * 4);
    if (b) {
      for (size_t j = 0; j < row; j++) y[j] = y[j] + b[j];
    }
  }
  return 0;
}

Layer* create_embed_layer() { return new EmbedLayer; }

}  // namespace fv
