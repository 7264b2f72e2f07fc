/*
 * Joins tensors by writing their channels one after another into a single output, in input order.
 * A first pass checks that the inputs match and finds the channel total and smallest exponent,
 * which size and scale the output. A second pass copies each input whole, or shifts its values
 * down when its exponent is larger.
 */
#include "libfaceverify/engine/layers/concat.h"

#include <cstring>

#include "libfaceverify/engine/arith.h"

namespace fv {

namespace {

bool inputs_agree(const std::vector<Tensor>& inputs, int64_t* channels, int32_t* min_q) {
  const Tensor& f = inputs[0];
  if (f.empty() || (f.elemtype != ELEM_FLOAT32 && f.elemtype != ELEM_INT16 && f.elemtype != ELEM_INT8)) {
    return false;
  }
  *channels = 0;
  *min_q = f.q;
  for (const Tensor& t : inputs) {
    if (t.w != f.w || t.h != f.h || t.c < 0 || t.elemtype != f.elemtype) return false;
    *channels += t.c;
    if (t.q < *min_q) *min_q = t.q;
  }
  if (f.elemtype == ELEM_FLOAT32) return true;
  for (const Tensor& t : inputs) {
    // The difference becomes a 32-bit shift count, and taking it in 64 bits keeps extreme
    // exponents from overflowing.
    if (int64_t{t.q} - *min_q > 31) return false;
  }
  return true;
}

template <typename T>
void rescale(const Tensor& in, void* out, int d) {
  // d must be at least 1. Adding half a step rounds: for d = 2, 5 gives (5 + 2) >> 2 = 1 and 6
  // gives 2.
  const int32_t half = shl(1, d - 1);
  const T* s = in.ptr<T>();
  T* o = static_cast<T*>(out);
  for (size_t i = 0, n = in.total(); i < n; i++) o[i] = static_cast<T>(asr(wrap_add(s[i], half), d));
}

}  // namespace

int ConcatLayer::forward(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) const {
  if (inputs.empty() || outputs.empty()) return -1;
  int64_t channels;
  int32_t min_q;
  if (!inputs_agree(inputs, &channels, &min_q)) return -1;
  if (channels > INT32_MAX) return -100;
  const Tensor& f = inputs[0];
  const bool is_float = f.elemtype == ELEM_FLOAT32;
  Tensor& out = outputs[0];
  out.create(f.w, f.h, static_cast<int32_t>(channels), f.elemtype, is_float ? f.q : min_q,
             is_float ? f.mult : 1);
  if (out.empty()) return -100;
  unsigned char* at = static_cast<unsigned char*>(out.data);
  for (const Tensor& t : inputs) {
    const size_t bytes = t.byte_size();
    // An input without channels adds nothing, and its data pointer is never used.
    if (bytes == 0) continue;
    const int d = is_float ? 0 : t.q - min_q;
    if (d == 0) std::memcpy(at, t.data, bytes);
    else if (f.elemtype == ELEM_INT16) rescale<int16_t>(t, at, d);
    else rescale<int8_t>(t, at, d);
    at += bytes;
  }
  return 0;
}

Layer* create_concat_layer() { return new ConcatLayer; }

}  // namespace fv
