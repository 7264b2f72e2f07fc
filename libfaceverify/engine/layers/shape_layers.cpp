/*
 * Rearranges tensors without computing new values: cutting a border, passing data through,
 * changing the shape, splitting channels and repeating along one dimension. Where an output size
 * is derived, it is worked out in 64 bits and checked before memory is made for it. Layers with a
 * fixed set of parameters describe them through param_fields; the slice list varies in length and
 * has its own loaders for text, binary file and memory, all of which fill the slices tensor that
 * forward reads through slice().
 */
#include "libfaceverify/engine/layers/shape_layers.h"

#include <cstring>
#include <vector>

#include "libfaceverify/engine/param_reader.h"

namespace fv {

namespace {

// An entry with this value names no size of its own: SliceLayer::forward gives it an equal part of
// the channels not yet assigned. It has to be tested before the sign check, which refuses the
// other negative entries.
constexpr int32_t kEqualShare = -233;

}  // namespace

// ---- Crop ----

CropLayer::CropLayer() {
  single_blob = 0;
  init_params();
}

ParamList CropLayer::param_fields() const {
  return {"Crop", {int_param("woffset", woffset), int_param("hoffset", hoffset)}};
}

int CropLayer::forward(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) const {
  if (inputs.size() < 2) return -1;
  const Tensor& a = inputs[0];
  const Tensor& b = inputs[1];
  // b lends only its width and height; its values are not read. What remains after the offset is
  // cut from the far side: a.w = 10, b.w = 6 and woffset = 1 give right = 3.
  const int64_t right = int64_t{a.w} - b.w - woffset, bottom = int64_t{a.h} - b.h - hoffset;
  if (woffset < 0 || hoffset < 0 || right < 0 || bottom < 0) return -1;
  if (outputs.empty()) outputs.resize(1);
  cut_border(a, outputs[0], hoffset, static_cast<int32_t>(bottom), woffset, static_cast<int32_t>(right));
  return outputs[0].empty() ? -100 : 0;
}

// ---- Dropout, Flatten ----

DropoutLayer::DropoutLayer() {
  single_blob = 1;
  supports_inplace = 1;
}

int DropoutLayer::forward(const Tensor& input, Tensor& output) const {
  output = input;
  return 0;
}

int DropoutLayer::forward_inplace(Tensor&) const { return 0; }

FlattenLayer::FlattenLayer() { single_blob = 1; }

int FlattenLayer::forward(const Tensor& input, Tensor& output) const {
  const size_t n = input.total();
  output = n > INT32_MAX ? Tensor() : input.reshape(static_cast<int32_t>(n), 1, 1);
  return 0;
}

// ---- Reshape ----

ReshapeLayer::ReshapeLayer() {
  single_blob = 1;
  init_params();
}

ParamList ReshapeLayer::param_fields() const {
  return {"Reshape", {int_param("w", w), int_param("h", h), int_param("c", c), int_param("permute", permute)}};
}

int ReshapeLayer::forward(const Tensor& input, Tensor& output) const {
  const int64_t h2 = h < 0 ? 1 : h;
  const int64_t total = static_cast<int64_t>(input.total());
  int64_t c2 = c;
  if (c < 0) {
    if (w < 1 || h2 < 1) return -1;
    // A negative c is worked out from the value count: 24 values with w = 3 and h2 = 2 give 4
    // channels. The check above keeps both divisors from being 0.
    c2 = total / h2 / w;
  }
  // Interleaving applies only to a flat result with permute 1; there the length is total and w no
  // longer counts.
  if (h2 != 1 || c2 != 1 || permute != 1) {
    output = (w < 0 || c2 < 0 || c2 > INT32_MAX) ? Tensor()
                                                 : input.reshape(w, static_cast<int32_t>(h2), static_cast<int32_t>(c2));
    return 0;
  }
  // One row of one channel: position by position with the channels
  // interleaved, out[(y·w + x)·c + ch] = in[ch][y][x].
  output.release();
  if (total == 0 || total > INT32_MAX) return 0;
  output.create(static_cast<int32_t>(total), 1, 1, input.elemtype, input.q, input.mult);
  if (output.empty()) return -100;
  const size_t es = input.elemsize();
  const size_t plane = static_cast<size_t>(input.w) * static_cast<size_t>(input.h);
  const unsigned char* in = static_cast<const unsigned char*>(input.data);
  unsigned char* out = static_cast<unsigned char*>(output.data);
  for (size_t p = 0; p < plane; p++) {
    for (int32_t ch = 0; ch < input.c; ch++) {
      // Channels a0 a1 a2 and b0 b1 b2 come out as a0 b0 a1 b1 a2 b2; copying es bytes at a time
      // works whatever the element size.
      std::memcpy(out, in + (static_cast<size_t>(ch) * plane + p) * es, es);
      out += es;
    }
  }
  return 0;
}

// ---- Slice ----

SliceLayer::SliceLayer() { single_blob = 0; }

// slices is declared float32 but holds the bits of 32-bit integers, so an entry must be copied out
// as bytes; read as a float it would be a different number.
int32_t SliceLayer::slice(int32_t i) const {
  int32_t v;
  std::memcpy(&v, static_cast<const unsigned char*>(slices.data) + 4 * static_cast<size_t>(i), 4);
  return v;
}

int SliceLayer::load_param(FILE* file) {
  int32_t count = 0;
  const int n = std::fscanf(file, "%d", &count);
  if (n != 1) {
    std::fprintf(stderr, "Slice load_param failed %d\n", n);
    return -1;
  }
  if (count < 0) return -1;
  slices.create(count, 1, 1, ELEM_FLOAT32);
  if (slices.empty()) return -100;
  for (int32_t i = 0; i < count; i++) {
    int32_t v = 0;
    const int got = std::fscanf(file, "%d", &v);
    if (got != 1) {
      std::fprintf(stderr, "Slice load_param failed %d\n", got);
      return -1;
    }
    std::memcpy(static_cast<unsigned char*>(slices.data) + 4 * static_cast<size_t>(i), &v, 4);
  }
  return 0;
}

int SliceLayer::load_param_bin(FILE* file) {
  int32_t count = 0;
  if (!read_words(file, &count, 1) || count < 0) return -1;
  // Read before the array is made, so that a count the file cannot back
  // never becomes an allocation.
  std::vector<int32_t> values;
  for (int32_t i = 0; i < count; i++) {
    int32_t v;
    if (!read_words(file, &v, 1)) return -1;
    values.push_back(v);
  }
  slices.create(count, 1, 1, ELEM_FLOAT32);
  if (slices.empty()) return -100;
  std::memcpy(slices.data, values.data(), 4 * values.size());
  return 0;
}

int SliceLayer::load_param_mem(MemCursor& cursor) {
  int32_t count = 0;
  // peek leaves the cursor in place, so a refused count does not move it. The − 1 is for the count
  // word itself: 12 bytes left allow at most 12 / 4 − 1 = 2 entries.
  if (!cursor.peek(&count, 4) || count < 0 || static_cast<size_t>(count) > cursor.remaining() / 4 - 1) return -1;
  cursor.skip(4);
  if (count == 0) {
    slices.release();
    return -100;
  }
  void* at = const_cast<unsigned char*>(cursor.pos);
  if (reinterpret_cast<uintptr_t>(at) % alignof(int32_t) == 0) {
    // A view, not a copy: the stream's memory must outlive the layer's use of it.
    slices = Tensor(at, count, 1, 1, ELEM_FLOAT32);
  } else {
    slices.create(count, 1, 1, ELEM_FLOAT32);
    if (slices.empty()) return -100;
    std::memcpy(slices.data, at, 4 * static_cast<size_t>(count));
  }
  cursor.skip(4 * static_cast<size_t>(count));
  return 0;
}

int SliceLayer::forward(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) const {
  if (inputs.empty()) return -1;
  const Tensor& in = inputs[0];
  const size_t n = outputs.size();
  if (n > static_cast<size_t>(slice_count())) return -1;
  // Every share settled and checked before any output is made.
  std::vector<int64_t> share(n);
  int64_t d = 0;
  for (size_t i = 0; i < n; i++) {
    int64_t e = slice(static_cast<int32_t>(i));
    // Dividing what is left by the outputs still to come moves the remainder to the later ones: 7
    // channels over three equal shares give 7 / 3 = 2, 5 / 2 = 2 and 3 / 1 = 3. The check below
    // has kept d within in.c, so the difference is not negative.
    if (e == kEqualShare) e = static_cast<int64_t>(static_cast<uint64_t>(in.c - d) / (n - i));
    if (e < 0 || d + e > in.c) return -1;
    share[i] = e;
    d += e;
  }
  const size_t plane_bytes = static_cast<size_t>(in.w) * static_cast<size_t>(in.h) * in.elemsize();
  d = 0;
  for (size_t i = 0; i < n; i++) {
    outputs[i].create(in.w, in.h, static_cast<int32_t>(share[i]), in.elemtype, in.q, in.mult);
    // A share of 0 leaves an empty output and is no failure; only a missing tensor that should
    // hold data is.
    if (outputs[i].empty() && share[i] > 0 && plane_bytes > 0) return -100;
    if (!outputs[i].empty()) {
      std::memcpy(outputs[i].data, static_cast<const unsigned char*>(in.data) + static_cast<size_t>(d) * plane_bytes,
                  static_cast<size_t>(share[i]) * plane_bytes);
    }
    d += share[i];
  }
  return 0;
}

// ---- Tile ----

TileLayer::TileLayer() {
  single_blob = 1;
  init_params();
}

ParamList TileLayer::param_fields() const { return {"Tile", {int_param("dim", dim), int_param("tiles", tiles)}}; }

int TileLayer::forward(const Tensor& input, Tensor& output) const {
  if (input.elemtype != ELEM_FLOAT32) return -1;
  if (dim < 0 || dim > 2) return 0;
  if (tiles < 1) return -1;
  // 64-bit, so that the product with tiles can be checked before it is narrowed; dim 0 repeats
  // channels, 1 rows and 2 columns.
  int64_t ow = input.w, oh = input.h, oc = input.c;
  (dim == 0 ? oc : dim == 1 ? oh : ow) *= tiles;
  if (ow > INT32_MAX || oh > INT32_MAX || oc > INT32_MAX) return -1;
  output.create(static_cast<int32_t>(ow), static_cast<int32_t>(oh), static_cast<int32_t>(oc), ELEM_FLOAT32, input.q,
                input.mult);
  if (output.empty()) return input.empty() ? 0 : -100;
  const size_t row = static_cast<size_t>(input.w) * 4;
  const size_t plane = row * static_cast<size_t>(input.h);
  const unsigned char* in = static_cast<const unsigned char*>(input.data);
  unsigned char* out = static_cast<unsigned char*>(output.data);
  if (dim == 0) {
    for (int32_t j = 0; j < tiles; j++) std::memcpy(out + j * plane * input.c, in, plane * input.c);
  } else if (dim == 1) {
    for (int32_t k = 0; k < input.c; k++) {
      // The copies of a plane stay together in the output: with 3 tiles, input channel 1 fills
      // planes 3, 4 and 5.
      for (int32_t j = 0; j < tiles; j++) std::memcpy(out + (static_cast<size_t>(k) * tiles + j) * plane, in + k * plane, plane);
    }
  } else {
    const size_t rows = static_cast<size_t>(input.h) * static_cast<size_t>(input.c);
    for (size_t r = 0; r < rows; r++) {
      // Each row is repeated before the next begins: 1 2 with 3 tiles becomes 1 2 1 2 1 2.
      for (int32_t j = 0; j < tiles; j++) std::memcpy(out + (r * tiles + j) * row, in + r * row, row);
    }
  }
  return 0;
}

// ---- MemoryData ----

MemoryDataLayer::MemoryDataLayer() {
  single_blob = 1;
  supports_inplace = 1;
  init_params();
}

ParamList MemoryDataLayer::param_fields() const {
  return {"MemoryData", {int_param("w", w), int_param("h", h), int_param("c", c)}};
}

// Neither form touches its tensors, so the data has to be in place already; w, h and c are not
// applied here.
int MemoryDataLayer::forward(const Tensor&, Tensor&) const { return 0; }
int MemoryDataLayer::forward_inplace(Tensor&) const { return 0; }

Layer* create_crop_layer() { return new CropLayer; }
Layer* create_dropout_layer() { return new DropoutLayer; }
Layer* create_flatten_layer() { return new FlattenLayer; }
Layer* create_reshape_layer() { return new ReshapeLayer; }
Layer* create_slice_layer() { return new SliceLayer; }
Layer* create_tile_layer() { return new TileLayer; }
Layer* create_memory_data_layer() { return new MemoryDataLayer; }

}  // namespace fv
