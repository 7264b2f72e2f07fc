// The engine's value type: a w × h × c block of one element type with a
// fixed-point scale (value = x × mult / 2^q) and shared, reference-counted
// storage; views point into memory someone else keeps alive.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace fv {

enum ElemType : int32_t { ELEM_FLOAT32 = 0, ELEM_INT16 = 1, ELEM_INT8 = 2, ELEM_UINT8 = 3 };
enum BorderType : int32_t { BORDER_ZERO = 0, BORDER_REPLICATE = 1 };

// Bytes per element; 0 for an unknown type.
size_t elem_size(int32_t elemtype);

class Tensor {
 public:
  using RefCount = std::atomic<int32_t>;

  Tensor() = default;
  // Owned storage when w × h × c is not 0; left empty when it cannot be had.
  Tensor(int32_t w, int32_t h, int32_t c, int32_t elemtype, int32_t q = 0, int32_t mult = 1);
  // A view of caller memory; nothing is allocated or copied.
  Tensor(void* data, int32_t w, int32_t h, int32_t c, int32_t elemtype, int32_t q = 0,
         int32_t mult = 1);
  Tensor(const Tensor& o);
  Tensor(Tensor&& o) noexcept;
  Tensor& operator=(const Tensor& o);
  Tensor& operator=(Tensor&& o) noexcept;
  ~Tensor() { release(); }

  void create(int32_t w, int32_t h, int32_t c, int32_t elemtype, int32_t q = 0, int32_t mult = 1);
  // Drops this holder's share; the last owner frees the storage. Keeps
  // elemtype, q and mult.
  void release();
  void add_ref();

  bool empty() const { return w == 0 || h == 0 || c == 0; }
  size_t total() const;  // w × h × c (0 for an empty tensor)
  size_t elemsize() const { return elem_size(elemtype); }
  size_t byte_size() const { return total() * elemsize(); }

  Tensor clone() const;
  Tensor reshape(int32_t w, int32_t h, int32_t c) const;
  Tensor channel(int32_t k) const;

  template <typename T>
  T* ptr() const { return static_cast<T*>(data); }
  template <typename T>
  T* channel_ptr(int32_t k) const {
    return static_cast<T*>(data) + static_cast<size_t>(w) * static_cast<size_t>(h) * static_cast<size_t>(k);
  }

  // In place, per channel k; mean and norm hold at least c floats or are
  // null. Answers 0, or −1 (tensor unchanged) when the fixed-point shift
  // q + 7 − out_q is outside 0..31, or the mean-only path's scale mult / 2^q
  // cannot be formed or is 0.
  int mean_normalize(const float* mean, const float* norm, int32_t out_q);

  void* data = nullptr;
  RefCount* refcount = nullptr;
  int32_t w = 0;
  int32_t h = 0;
  int32_t c = 0;
  int32_t elemtype = ELEM_FLOAT32;
  int32_t q = 0;
  int32_t mult = 1;
};

// dst becomes src with margins; border BORDER_ZERO or BORDER_REPLICATE (any
// other value leaves dst allocated but unwritten). Negative margins give an
// empty dst.
void pad_border(const Tensor& src, Tensor& dst, int32_t top, int32_t bottom, int32_t left,
                int32_t right, int32_t border);
// dst becomes the window of src that starts at row top, column left; margins
// that leave nothing give an empty dst.
void cut_border(const Tensor& src, Tensor& dst, int32_t top, int32_t bottom, int32_t left,
                int32_t right);

// Conversions between element types; an unsupported source or exponent gives
// the empty tensor.
Tensor convert_to_float(const Tensor& src);
Tensor convert_to_int16(const Tensor& src, int32_t q);
Tensor convert_to_int8(const Tensor& src, int32_t q);

// A seam for harnesses that explore the engine's logic rather than the
// machine's memory: every tensor's storage is capped at this many bytes, a
// larger one refused like a failed allocation.
namespace tensor_testing {
void set_storage_limit(uint64_t bytes);
}  // namespace tensor_testing

}  // namespace fv
