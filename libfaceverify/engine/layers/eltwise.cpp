/*
 * Folds two or more tensors of one element type into a single output. The loaders let the base
 * class read the scalar parameters first, since these give the number of coefficients that follow.
 * forward checks types, lengths and coefficients, allocates one buffer that serves as both
 * accumulator and result, and sends each step to a float or a fixed-point routine. That buffer
 * reaches the caller only when every step has succeeded.
 */
#include "libfaceverify/engine/layers/eltwise.h"

#include <cmath>
#include <cstring>

#include "libfaceverify/engine/arith.h"
#include "libfaceverify/engine/param_reader.h"

namespace fv {

namespace {

// The integer family: element type, intermediate width and the weighted
// sum's fraction bits.
struct Family {
  int32_t type;
  int64_t lo, hi;        // the element type's range
  int64_t wide_lo, wide_hi;  // the intermediates' range
  // Largest shift, in either direction, that combine_int accepts before it gives up with −1.
  int max_shift;
  int frac;
};

const Family kInt16 = {ELEM_INT16, -32768, 32767, INT32_MIN, INT32_MAX, 31, 7};
const Family kInt8 = {ELEM_INT8, -128, 127, -32768, 32767, 15, 6};

int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The weighted sum's weight: c × 2^e with 2^e formed as an integer (0 outside
// 0..31), multiplied in single precision and saturated to 16 bits.
int32_t weight_of(float c, int32_t e) {
  // An exponent outside 0..31 gives weight 0, so the operand drops out of the sum instead of
  // causing an undefined shift. With c = 0.5, qa = 4, qo = 5 and 7 fraction bits, e is 8 and the
  // weight 0.5 × 256 = 128.
  const uint32_t p = (e >= 0 && e <= 31) ? (uint32_t{1} << e) : 0;
  return float_to_int_sat(static_cast<float>(p) * c, -32768, 32767);
}

// out may be the same buffer as a, which forward's folding relies on: each element is read before
// its slot is written. Shifts are checked ahead of the loops, so a −1 leaves out untouched.
template <typename T>
int combine_int(const Family& fam, int32_t op, const T* a, int32_t qa, const T* b, int32_t qb, T* out, int32_t qo,
                size_t n, float ca, float cb, bool weighted) {
  auto wide = [&](int64_t v) { return clamp64(v, fam.wide_lo, fam.wide_hi); };
  auto shift_ok = [&](int64_t s) { return s >= 0 && s <= fam.max_shift; };
  if (op == ELTWISE_PRODUCT) {
    // The raw product carries qa + qb fraction bits and must end with qo. For qa = qb = 4 and qo =
    // 5, s is 3 and r is 4: 24 × 20 = 480, and (480 + 4) >> 3 = 60, which is 1.5 × 1.25 = 60/32.
    const int64_t s = int64_t{qa} + qb - qo;
    if (!shift_ok(s < 0 ? -s : s)) return -1;
    const int64_t r = s >= 1 ? (int64_t{1} << (s - 1)) : 0;
    for (size_t i = 0; i < n; i++) {
      const int64_t p = wide(int64_t{a[i]} * b[i]);
      // Scaling up multiplies by a power of two because p may be negative; the 64-bit product has
      // room for the largest allowed shift.
      const int64_t v = s >= 0 ? (wide(p + r) >> s) : wide(p * (int64_t{1} << -s));
      out[i] = static_cast<T>(clamp64(v, fam.lo, fam.hi));
    }
    return 0;
  }
  if (op == ELTWISE_SUM && weighted) {
    // Each weight folds in its operand's change of q plus the extra fraction bits, so one final
    // shift brings both terms to qo. With equal q and 6 fraction bits, 0.5 becomes 32, and a value
    // of 10 gives 320 >> 6 = 5.
    const int32_t wa = weight_of(ca, qo - qa + fam.frac);
    const int32_t wb = weight_of(cb, qo - qb + fam.frac);
    for (size_t i = 0; i < n; i++) {
      const int64_t v = wide(wide(int64_t{a[i]} * wa) + wide(int64_t{b[i]} * wb)) >> fam.frac;
      out[i] = static_cast<T>(clamp64(v, fam.lo, fam.hi));
    }
    return 0;
  }
  // The common q is the largest of the three, so none of the shifts is negative. With qa = 3, qb =
  // 5 and qo = 4, g is 5, a moves up by 2, b by 0, and the result down by 1.
  const int32_t g = qa > qb ? (qa > qo ? qa : qo) : (qb > qo ? qb : qo);
  const int64_t sa = int64_t{g} - qa, sb = int64_t{g} - qb, so = int64_t{g} - qo;
  if (!shift_ok(sa) || !shift_ok(sb) || !shift_ok(so)) return -1;
  for (size_t i = 0; i < n; i++) {
    const int64_t x = wide(int64_t{a[i]} * (int64_t{1} << sa));
    const int64_t y = wide(int64_t{b[i]} * (int64_t{1} << sb));
    // No rounding term is added here, unlike in the product, so the shift rounds downwards.
    const int64_t v = (op == ELTWISE_SUM ? wide(x + y) : (x > y ? x : y)) >> so;
    out[i] = static_cast<T>(clamp64(v, fam.lo, fam.hi));
  }
  return 0;
}

void combine_float(int32_t op, const float* a, const float* b, float* out, size_t n, float ca, float cb,
                   bool weighted) {
  for (size_t i = 0; i < n; i++) {
    switch (op) {
      case ELTWISE_PRODUCT: out[i] = a[i] * b[i]; break;
      case ELTWISE_SUM:
        if (weighted) {
          const float x = a[i] * ca;
          const float y = b[i] * cb;
          out[i] = x + y;
        } else {
          out[i] = a[i] + b[i];
        }
        break;
      // A NaN in a fails the comparison and b is taken; a NaN in b is passed on.
      default: out[i] = a[i] > b[i] ? a[i] : b[i]; break;
    }
  }
}

}  // namespace

EltwiseLayer::EltwiseLayer() {
  single_blob = 0;
  supports_inplace = 0;
  init_params();
}

ParamList EltwiseLayer::param_fields() const {
  return {"Eltwise",
          {int_param("operation", operation), int_param("coefficient_count", coefficient_count, 0, 0),
           int_param("output_q", output_q)}};
}

// A zero count returns early and leaves coefficients as they were; forward then ignores them.
int EltwiseLayer::load_param(FILE* file) {
  const int r = Layer::load_param(file);
  if (r != 0 || coefficient_count == 0) return r;
  coefficients.create(coefficient_count, 1, 1, ELEM_FLOAT32);
  if (coefficients.empty()) return -100;
  for (int32_t i = 0; i < coefficient_count; i++) {
    const int n = std::fscanf(file, "%f", coefficients.ptr<float>() + i);
    if (n != 1) {
      std::fprintf(stderr, "Eltwise load_param failed %d\n", n);
      return -1;
    }
  }
  return 0;
}

int EltwiseLayer::load_param_bin(FILE* file) {
  const int r = Layer::load_param_bin(file);
  if (r != 0 || coefficient_count == 0) return r;
  coefficients.create(coefficient_count, 1, 1, ELEM_FLOAT32);
  if (coefficients.empty()) return -100;
  return read_words(file, coefficients.data, static_cast<size_t>(coefficient_count)) ? 0 : -1;
}

int EltwiseLayer::load_param_mem(MemCursor& cursor) {
  const int r = Layer::load_param_mem(cursor);
  if (r != 0) return r;
  // Compared in 64 bits, before a tensor is made over the stream or memory is allocated.
  if (uint64_t(coefficient_count) * 4 > cursor.remaining()) return -1;
  const size_t bytes = static_cast<size_t>(coefficient_count) * 4;
  void* at = const_cast<unsigned char*>(cursor.pos);
  // A view reads the stream's own memory, which must therefore outlive the layer; misaligned
  // values are copied instead.
  if (reinterpret_cast<uintptr_t>(at) % alignof(float) == 0) {
    coefficients = Tensor(at, coefficient_count, 1, 1, ELEM_FLOAT32);
  } else {
    coefficients.create(coefficient_count, 1, 1, ELEM_FLOAT32);
    if (coefficient_count > 0 && coefficients.empty()) return -100;
    if (bytes) std::memcpy(coefficients.data, at, bytes);
  }
  cursor.skip(bytes);
  return 0;
}

int EltwiseLayer::forward(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) const {
  if (inputs.size() < 2 || outputs.empty()) return -1;
  const Tensor& in0 = inputs[0];
  const int32_t type = in0.elemtype;
  if (type != ELEM_FLOAT32 && type != ELEM_INT16 && type != ELEM_INT8) return -1;
  const size_t n = in0.total();
  // Longer inputs are accepted, and just their first n elements are used.
  for (const Tensor& t : inputs) {
    if (t.elemtype != type || t.total() < n) return -1;
  }
  const bool weighted = coefficient_count > 0;
  if (operation == ELTWISE_SUM && weighted &&
      (static_cast<size_t>(coefficient_count) < inputs.size() || coefficients.total() < inputs.size()))
    return -1;
  Tensor out(in0.w, in0.h, in0.c, type, output_q, 1);
  // An empty input 0 gives an empty output, which is not an allocation failure.
  if (out.empty() && !in0.empty()) return -100;
  // The unsigned cast makes a negative operation fail this same test.
  if (static_cast<uint32_t>(operation) > ELTWISE_MAX) {
    if (out.data) std::memset(out.data, 0, out.byte_size());
    outputs[0] = out;
    return 0;
  }
  const float* c = weighted ? coefficients.ptr<float>() : nullptr;
  for (size_t i = 1; i < inputs.size(); i++) {
    // From the second step on, a is the running result, already at output_q. In a weighted sum it
    // enters with weight 1, so x, y, z give (x·c0 + y·c1) + z·c2 and no coefficient counts twice.
    const Tensor& a = i == 1 ? in0 : out;
    const Tensor& b = inputs[i];
    const float ca = !c ? 1.0f : (i == 1 ? c[0] : 1.0f);
    const float cb = c ? c[i] : 1.0f;
    int r = 0;
    switch (type) {
      case ELEM_FLOAT32:
        combine_float(operation, a.ptr<float>(), b.ptr<float>(), out.ptr<float>(), n, ca, cb, weighted);
        break;
      case ELEM_INT16:
        r = combine_int(kInt16, operation, a.ptr<int16_t>(), a.q, b.ptr<int16_t>(), b.q, out.ptr<int16_t>(),
                        output_q, n, ca, cb, weighted);
        break;
      default:
        r = combine_int(kInt8, operation, a.ptr<int8_t>(), a.q, b.ptr<int8_t>(), b.q, out.ptr<int8_t>(), output_q,
                        n, ca, cb, weighted);
        break;
    }
    if (r != 0) return r;
  }
  outputs[0] = out;
  return 0;
}

Layer* create_eltwise_layer() { return new EltwiseLayer; }

}  // namespace fv
