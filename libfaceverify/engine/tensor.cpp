/*
 * Manages the tensor's shared storage and implements the operations that run on whole tensors:
 * normalisation, borders and element type conversion. create() is the one place that obtains
 * storage and release() the one that gives it back; copies and reshapes in between only move the
 * reference count. Views, including those made by channel(), carry no count, so their memory must
 * be kept alive by another holder. Failure shows as an empty tensor, which is why results are
 * tested with empty() before their data is touched.
 */
#include "libfaceverify/engine/tensor.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "libfaceverify/engine/arith.h"

namespace fv {

namespace {

static_assert(sizeof(Tensor::RefCount) == 4 && Tensor::RefCount::is_always_lock_free,
              "the shared count is a lock-free 32-bit word");

// No storage larger than a 32-bit process could hold.
constexpr uint64_t kMaxStorageBytes = 0x7fffffffu;
// Read at each allocation. Relaxed order is enough because no other data is published through it.
std::atomic<uint64_t> storage_limit{kMaxStorageBytes};
constexpr size_t kSlot = sizeof(void*);

// One block: the block's address in the pointer-sized slot right before the
// 16-byte aligned data, the elements (s bytes, a multiple of 4), the count.
bool allocate(uint64_t bytes, void** data, Tensor::RefCount** refcount) {
  // Rounding up to a multiple of 4 keeps the count behind the elements aligned: 10 bytes become
  // 12.
  uint64_t s = (bytes + 3) & ~uint64_t{3};
  if (s > kMaxStorageBytes || s > storage_limit.load(std::memory_order_relaxed)) return false;
  // Room for the slot, up to 15 bytes lost to alignment, the elements and the 4-byte count.
  unsigned char* block = static_cast<unsigned char*>(std::malloc(s + kSlot + 15 + 4));
  if (!block) return false;
  // Adding the slot before rounding leaves space for it below the data. With 8-byte pointers, a
  // block at 0x1010 gives data at 0x1020 and the slot at 0x1018.
  uintptr_t at = (reinterpret_cast<uintptr_t>(block) + kSlot + 15) & ~uintptr_t{15};
  unsigned char* d = reinterpret_cast<unsigned char*>(at);
  std::memcpy(d - kSlot, &block, kSlot);
  *data = d;
  *refcount = new (d + s) Tensor::RefCount(1);
  return true;
}

// Works only on a pointer that came from allocate(), since it reads the slot below the data.
// release() ensures this by calling it only for tensors with a count.
void free_storage(void* data) {
  void* block;
  std::memcpy(&block, static_cast<unsigned char*>(data) - kSlot, kSlot);
  std::free(block);
}

bool valid_shape(int32_t w, int32_t h, int32_t c) { return w >= 0 && h >= 0 && c >= 0; }

// Negative sizes would turn into huge unsigned ones, so shapes go through valid_shape() first.
uint64_t count_of(int32_t w, int32_t h, int32_t c) {
  return static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * static_cast<uint64_t>(c);
}

}  // namespace

size_t elem_size(int32_t elemtype) {
  switch (elemtype) {
    case ELEM_FLOAT32: return 4;
    case ELEM_INT16: return 2;
    case ELEM_INT8:
    case ELEM_UINT8: return 1;
    default: return 0;
  }
}

// The member initialisers have already set data and refcount to null, so the release() inside
// create() finds nothing to drop.
Tensor::Tensor(int32_t w_, int32_t h_, int32_t c_, int32_t type, int32_t q_, int32_t mult_) {
  create(w_, h_, c_, type, q_, mult_);
}

// refcount stays null, which marks a view: release() forgets the pointer but never frees it.
Tensor::Tensor(void* d, int32_t w_, int32_t h_, int32_t c_, int32_t type, int32_t q_, int32_t mult_)
    : data(d), w(w_), h(h_), c(c_), elemtype(type), q(q_), mult(mult_) {}

// Both tensors then use the same elements, and a write through one is seen by the other; clone()
// gives separate ones.
Tensor::Tensor(const Tensor& o)
    : data(o.data), refcount(o.refcount), w(o.w), h(o.h), c(o.c), elemtype(o.elemtype), q(o.q),
      mult(o.mult) {
  add_ref();
}

Tensor::Tensor(Tensor&& o) noexcept
    : data(o.data), refcount(o.refcount), w(o.w), h(o.h), c(o.c), elemtype(o.elemtype), q(o.q),
      mult(o.mult) {
  // The share moves over without touching the count. Clearing the source stops its destructor from
  // dropping that share a second time.
  o.data = nullptr;
  o.refcount = nullptr;
  o.w = o.h = o.c = 0;
}

Tensor& Tensor::operator=(const Tensor& o) {
  if (this == &o) return *this;
  // Taking the new share before dropping the old keeps the count from dipping when both sides
  // already hold the same block: it goes from 2 to 3 and back to 2.
  if (o.refcount) o.refcount->fetch_add(1, std::memory_order_seq_cst);
  release();
  data = o.data;
  refcount = o.refcount;
  w = o.w;
  h = o.h;
  c = o.c;
  elemtype = o.elemtype;
  q = o.q;
  mult = o.mult;
  return *this;
}

Tensor& Tensor::operator=(Tensor&& o) noexcept {
  // Without this test, release() would drop the very storage that is about to be taken over.
  if (this == &o) return *this;
  release();
  data = o.data;
  refcount = o.refcount;
  w = o.w;
  h = o.h;
  c = o.c;
  elemtype = o.elemtype;
  q = o.q;
  mult = o.mult;
  o.data = nullptr;
  o.refcount = nullptr;
  o.w = o.h = o.c = 0;
  return *this;
}

// Existing storage is dropped even if the new shape equals the old one, so earlier contents are
// lost. Type, q and mult are set before the checks and therefore hold the new values after a
// failure as well, while w, h and c stay 0.
void Tensor::create(int32_t w_, int32_t h_, int32_t c_, int32_t type, int32_t q_, int32_t mult_) {
  release();
  elemtype = type;
  q = q_;
  mult = mult_;
  if (!valid_shape(w_, h_, c_) || elem_size(type) == 0) return;
  uint64_t n = count_of(w_, h_, c_);
  // A shape with a zero side succeeds without storage: 0 x 5 x 3 keeps its sizes and has null
  // data. The element count is tested before it is multiplied by the element size.
  if (n != 0 && (n > kMaxStorageBytes || !allocate(n * elem_size(type), &data, &refcount))) return;
  w = w_;
  h = h_;
  c = c_;
}

void Tensor::release() {
  // fetch_sub answers with the count before the decrement, so 1 means this was the last holder.
  if (refcount && refcount->fetch_sub(1, std::memory_order_seq_cst) == 1) {
    // The count lives inside the block, so it has to be destroyed before the block is freed.
    refcount->~RefCount();
    free_storage(data);
  }
  // Clearing the fields for every holder makes a second release() harmless.
  data = nullptr;
  refcount = nullptr;
  w = h = c = 0;
}

void Tensor::add_ref() {
  if (refcount) refcount->fetch_add(1, std::memory_order_seq_cst);
}

size_t Tensor::total() const {
  // A view can be built with negative sizes, which empty() does not catch; they count as no
  // elements.
  if (!valid_shape(w, h, c)) return 0;
  return static_cast<size_t>(count_of(w, h, c));
}

// Also turns a view into a tensor that owns its memory. If the allocation fails, the result is
// empty but keeps type and scale.
Tensor Tensor::clone() const {
  if (empty()) return Tensor();
  Tensor t(w, h, c, elemtype, q, mult);
  if (!t.empty()) std::memcpy(t.data, data, byte_size());
  return t;
}

// Only the element count has to match, so 4 x 4 x 3 may become 16 x 3 x 1. The result shares
// storage with this tensor, and a reshaped view is still a view.
Tensor Tensor::reshape(int32_t w_, int32_t h_, int32_t c_) const {
  if (!valid_shape(w_, h_, c_) || count_of(w_, h_, c_) != count_of(w, h, c)) return Tensor();
  Tensor t(*this);
  t.w = w_;
  t.h = h_;
  t.c = c_;
  return t;
}

// The view holds no share, so it must not outlive the storage it points into. k is not checked
// against c.
Tensor Tensor::channel(int32_t k) const {
  unsigned char* d = static_cast<unsigned char*>(data) +
                     static_cast<size_t>(w) * static_cast<size_t>(h) * static_cast<size_t>(k) * elemsize();
  return Tensor(d, w, h, 1, elemtype, q, mult);
}

// ---- mean and normalisation ----

namespace {

template <typename T>
void normalize_fixed(Tensor& t, const float* mean, const float* norm, int32_t s, int32_t lo, int32_t hi) {
  const int32_t r = s >= 1 ? shl(1, s - 1) : 0;
  const size_t plane = static_cast<size_t>(t.w) * static_cast<size_t>(t.h);
  // 2^(q+7) in float; exponents beyond float's range give 0 or infinity.
  const int64_t e = int64_t{t.q} + 7;
  const float scale = std::ldexp(1.0f, static_cast<int>(e < -400 ? -400 : (e > 400 ? 400 : e)));
  for (int32_t k = 0; k < t.c; k++) {
    // norm with 7 fractional bits: 0.5 becomes 64. The product with a sample then has q + 7
    // fractional bits.
    const int32_t n = float_to_int_sat(norm[k] * 128.0f, INT32_MIN, INT32_MAX);
    // The mean is brought to the scale of that product, so the two can be subtracted directly.
    // With q = 0, norm 0.5 and mean 127.5 this is 0.5 * 128 * 127.5 = 8160.
    const int32_t m = mean ? float_to_int_sat((norm[k] * scale) * mean[k], INT32_MIN, INT32_MAX) : 0;
    const int32_t sub = wrap_add(m, r);
    T* p = t.channel_ptr<T>(k);
    for (size_t i = 0; i < plane; i++) {
      int32_t y = asr(wrap_sub(wrap_mul(p[i], n), sub), s);
      p[i] = static_cast<T>(saturate(y, lo, hi));
    }
  }
}

template <typename T>
void subtract_mean_fixed(Tensor& t, const float* mean, float s, int32_t lo, int32_t hi) {
  const size_t plane = static_cast<size_t>(t.w) * static_cast<size_t>(t.h);
  for (int32_t k = 0; k < t.c; k++) {
    // Dividing by the value of one stored step expresses the mean in stored units. For int8 pixels
    // with q = -1, s is 2, and a mean of 128 gives 64.5, cut to 64.
    const int32_t m = float_to_int_sat(mean[k] / s + 0.5f, INT32_MIN, INT32_MAX);
    T* p = t.channel_ptr<T>(k);
    // The 64-bit difference cannot overflow, even when m sits at an end of the int32 range.
    for (size_t i = 0; i < plane; i++) p[i] = static_cast<T>(saturate(int64_t{p[i]} - m, lo, hi));
  }
}

// At least one of mean and norm must be given; the last branch relies on norm being there when
// mean is null.
void normalize_float(Tensor& t, const float* mean, const float* norm) {
  const size_t plane = static_cast<size_t>(t.w) * static_cast<size_t>(t.h);
  for (int32_t k = 0; k < t.c; k++) {
    float* p = t.channel_ptr<float>(k);
    for (size_t i = 0; i < plane; i++) {
      if (mean && norm) p[i] = (p[i] - mean[k]) * norm[k];
      else if (mean) p[i] = p[i] - mean[k];
      else p[i] = p[i] * norm[k];
    }
  }
}

// mult / 2^q as a float; false when the exponent or the product is out of range.
bool fixed_scale(int32_t q, int32_t mult, float* s) {
  // 30 is the largest exponent for which the power of two still fits int32.
  if (q >= 0 && q <= 30) {
    *s = static_cast<float>(mult) / static_cast<float>(int32_t{1} << q);
    return true;
  }
  if (q > 30 || q < -31) return false;
  // A negative q multiplies instead: q = -1 with mult 1 gives 2. With q no lower than -31, the
  // product stays within 64 bits.
  int64_t p = int64_t{mult} * (int64_t{1} << -q);
  if (p < INT32_MIN || p > INT32_MAX) return false;
  *s = static_cast<float>(static_cast<int32_t>(p));
  return true;
}

}  // namespace

int Tensor::mean_normalize(const float* mean, const float* norm, int32_t out_q) {
  // The float path ignores out_q and leaves q and mult as they are.
  if (elemtype == ELEM_FLOAT32) {
    if ((mean || norm) && !empty()) normalize_float(*this, mean, norm);
    return 0;
  }
  if (elemtype != ELEM_INT16 && elemtype != ELEM_INT8) return 0;
  const int32_t lo = elemtype == ELEM_INT16 ? -32768 : -128;
  const int32_t hi = elemtype == ELEM_INT16 ? 32767 : 127;
  if (norm) {
    // The number of bits to drop from a product with q + 7 fractional bits to reach out_q: q = -1
    // and out_q = 0 give 6. It is checked before any sample changes, so a refusal leaves the
    // tensor intact.
    const int64_t s = int64_t{q} + 7 - out_q;
    if (s < 0 || s > 31) return -1;
    if (!empty()) {
      if (elemtype == ELEM_INT16) normalize_fixed<int16_t>(*this, mean, norm, static_cast<int32_t>(s), lo, hi);
      else normalize_fixed<int8_t>(*this, mean, norm, static_cast<int32_t>(s), lo, hi);
    }
    // The samples are now on the new scale, and an empty tensor takes it over too.
    q = out_q;
    mult = 1;
    return 0;
  }
  if (!mean) return 0;
  float s;
  // A scale of 0, which a mult of 0 gives, is refused because the subtraction divides by it.
  if (!fixed_scale(q, mult, &s) || s == 0.0f) return -1;
  if (empty()) return 0;
  if (elemtype == ELEM_INT16) subtract_mean_fixed<int16_t>(*this, mean, s, lo, hi);
  else subtract_mean_fixed<int8_t>(*this, mean, s, lo, hi);
  return 0;
}

// ---- borders ----

namespace {

void pad_plane(const unsigned char* src, unsigned char* dst, int32_t w, int32_t h, int32_t top,
               int32_t left, int32_t ow, int32_t oh, size_t es, int32_t border) {
  const size_t orow = static_cast<size_t>(ow) * es;
  for (int32_t y = 0; y < oh; y++) {
    unsigned char* out = dst + static_cast<size_t>(y) * orow;
    // Source row for output row y; it is negative in the top margin and h or more in the bottom
    // one.
    int32_t sy = y - top;
    if (border == BORDER_ZERO) {
      // Clearing the whole row first covers both side margins and the rows that have no source.
      std::memset(out, 0, orow);
      if (sy >= 0 && sy < h) std::memcpy(out + left * es, src + static_cast<size_t>(sy) * w * es, w * es);
      continue;
    }
    // Margin rows repeat the nearest edge row, so corners take the corner element. With h = 3 and
    // margins of 2, the output rows read source rows 0, 0, 0, 1, 2, 2, 2.
    sy = sy < 0 ? 0 : (sy >= h ? h - 1 : sy);
    const unsigned char* row = src + static_cast<size_t>(sy) * w * es;
    for (int32_t x = 0; x < left; x++) std::memcpy(out + x * es, row, es);
    std::memcpy(out + left * es, row, w * es);
    for (int32_t x = left + w; x < ow; x++) std::memcpy(out + x * es, row + (w - 1) * es, es);
  }
}

}  // namespace

// src and dst must be different objects, because create() drops dst's storage before src is read.
void pad_border(const Tensor& src, Tensor& dst, int32_t top, int32_t bottom, int32_t left,
                int32_t right, int32_t border) {
  if (top < 0 || bottom < 0 || left < 0 || right < 0 || src.empty()) {
    dst.release();
    return;
  }
  // Summed in 64 bits, so large margins are detected instead of overflowing.
  const int64_t ow = int64_t{src.w} + left + right, oh = int64_t{src.h} + top + bottom;
  if (ow > INT32_MAX || oh > INT32_MAX) {
    dst.release();
    return;
  }
  dst.create(static_cast<int32_t>(ow), static_cast<int32_t>(oh), src.c, src.elemtype, src.q, src.mult);
  if (dst.empty() || (border != BORDER_ZERO && border != BORDER_REPLICATE)) return;
  const size_t es = src.elemsize();
  for (int32_t k = 0; k < src.c; k++) {
    pad_plane(static_cast<const unsigned char*>(src.channel(k).data),
              static_cast<unsigned char*>(dst.channel(k).data), src.w, src.h, top, left, dst.w, dst.h,
              es, border);
  }
}

// As in pad_border(), dst must not be the src object itself.
void cut_border(const Tensor& src, Tensor& dst, int32_t top, int32_t bottom, int32_t left,
                int32_t right) {
  const int64_t ow = int64_t{src.w} - left - right, oh = int64_t{src.h} - top - bottom;
  if (top < 0 || bottom < 0 || left < 0 || right < 0 || src.empty() || ow <= 0 || oh <= 0) {
    dst.release();
    return;
  }
  dst.create(static_cast<int32_t>(ow), static_cast<int32_t>(oh), src.c, src.elemtype, src.q, src.mult);
  if (dst.empty()) return;
  const size_t es = src.elemsize();
  for (int32_t k = 0; k < src.c; k++) {
    const unsigned char* s = static_cast<const unsigned char*>(src.channel(k).data);
    unsigned char* d = static_cast<unsigned char*>(dst.channel(k).data);
    for (int32_t y = 0; y < dst.h; y++) {
      // Window rows are not adjacent in the source, hence one copy per row. With src.w = 10, top =
      // 2 and left = 3, the first starts at element 23.
      std::memcpy(d + static_cast<size_t>(y) * dst.w * es,
                  s + (static_cast<size_t>(y + top) * src.w + left) * es, dst.w * es);
    }
  }
}

// ---- conversions ----

namespace {

template <typename S>
void widen_to_float(const Tensor& src, Tensor& dst, float s) {
  const S* in = src.ptr<S>();
  float* out = dst.ptr<float>();
  for (size_t i = 0, n = src.total(); i < n; i++) out[i] = static_cast<float>(in[i]) * s;
}

template <typename D>
Tensor float_to_fixed(const Tensor& src, int32_t q, int32_t type, int32_t lo, int32_t hi) {
  if (q < 0 || q > 30) return Tensor();
  Tensor dst(src.w, src.h, src.c, type, q, 1);
  if (dst.empty()) return Tensor();
  const float f = static_cast<float>(int32_t{1} << q);
  const float* in = src.ptr<float>();
  D* out = dst.ptr<D>();
  // Scales by 2^q, cuts the fraction and clamps to the target type: 0.3 at q = 7 is 38.4, stored
  // as 38.
  for (size_t i = 0, n = src.total(); i < n; i++) out[i] = static_cast<D>(float_to_int_sat(in[i] * f, lo, hi));
  return dst;
}

}  // namespace

Tensor convert_to_float(const Tensor& src) {
  // A float source comes back as another holder of the same storage, not as a copy.
  if (src.elemtype == ELEM_FLOAT32) return src;
  if (elem_size(src.elemtype) == 0 || src.empty()) return Tensor();
  float s;
  // The scale is multiplied into the values, so the result has q = 0: an int8 100 with q = -1
  // becomes 200.
  if (!fixed_scale(src.q, src.mult, &s)) return Tensor();
  Tensor dst(src.w, src.h, src.c, ELEM_FLOAT32, 0, 1);
  if (dst.empty()) return Tensor();
  if (src.elemtype == ELEM_INT16) widen_to_float<int16_t>(src, dst, s);
  else if (src.elemtype == ELEM_INT8) widen_to_float<int8_t>(src, dst, s);
  else widen_to_float<uint8_t>(src, dst, s);
  return dst;
}

// q matters for float sources only. An int16 source is returned sharing its storage, and an int8
// one is widened with its own q and mult.
Tensor convert_to_int16(const Tensor& src, int32_t q) {
  if (src.empty()) return Tensor();
  switch (src.elemtype) {
    case ELEM_FLOAT32: return float_to_fixed<int16_t>(src, q, ELEM_INT16, -32768, 32767);
    case ELEM_INT16: return src;
    case ELEM_INT8: {
      Tensor dst(src.w, src.h, src.c, ELEM_INT16, src.q, src.mult);
      if (dst.empty()) return Tensor();
      const int8_t* in = src.ptr<int8_t>();
      int16_t* out = dst.ptr<int16_t>();
      for (size_t i = 0, n = src.total(); i < n; i++) out[i] = in[i];
      return dst;
    }
    default: return Tensor();
  }
}

Tensor convert_to_int8(const Tensor& src, int32_t q) {
  if (src.empty()) return Tensor();
  switch (src.elemtype) {
    case ELEM_FLOAT32: return float_to_fixed<int8_t>(src, q, ELEM_INT8, -128, 127);
    case ELEM_INT8: return src;
    case ELEM_INT16: {
      // The fractional bits to drop. A target with more of them than the source is refused, since
      // this path only shifts right.
      const int64_t d = int64_t{src.q} - q;
      if (q < 0 || q > 30 || d < 0) return Tensor();
      // 31 already reduces an int16 to 0 or -1, so larger differences need no larger shift.
      const int shift = d > 31 ? 31 : static_cast<int>(d);
      Tensor dst(src.w, src.h, src.c, ELEM_INT8, q, 1);
      if (dst.empty()) return Tensor();
      const int16_t* in = src.ptr<int16_t>();
      int8_t* out = dst.ptr<int8_t>();
      // From q = 12 to q = 5 the shift is 7: 5000 becomes 39, while 32767 becomes 255 and is
      // clamped to 127.
      for (size_t i = 0, n = src.total(); i < n; i++) out[i] = static_cast<int8_t>(saturate(asr(in[i], shift), -128, 127));
      return dst;
    }
    default: return Tensor();
  }
}

namespace tensor_testing {
// Affects later allocations only, and can lower the built-in cap but not raise it.
void set_storage_limit(uint64_t bytes) {
  storage_limit.store(bytes < kMaxStorageBytes ? bytes : kMaxStorageBytes, std::memory_order_relaxed);
}
}  // namespace tensor_testing

}  // namespace fv
