// Grey images, fixed-point matrices and vectors in the arena, and the
// products and sums the cascade needs. Sums accumulate in 32 bits and wrap,
// computed in unsigned arithmetic.
#pragma once

#include <cstdint>

#include "libfacealign/src/build.h"
#include "libfacealign/src/memblock.h"

namespace FA_NS {

// Same fields in the same order as the public FA_IMAGE.
struct Image_t {
  unsigned char* data;
  int32_t width;
  int32_t height;
  int32_t step;
};

// Q is the number of fraction bits of every element; a vector has one row.
struct Mat16_t {
  int32_t rows;
  int32_t cols;
  int32_t Q;
  int16_t* data;
};

struct Mat_t {
  int32_t rows;
  int32_t cols;
  int32_t Q;
  int32_t* data;
};

// cols entries in every row; entry k of a row lies in the column that is
// the sum of the row's deltas 0..k. Padding entries: delta 0, value 0.
struct SparseMat16_t {
  int32_t rows;
  int32_t cols;
  int32_t Q;
  int16_t* values;
  uint8_t* deltas;
};

// Each create takes one arena block (header, then the elements) without
// zero fill: 0, -1 on a failed check (nothing taken) or a full arena.
int Image_create(Memblock* mb, Image_t** out, int height, int width, int step);
int Image_release(Memblock* mb, Image_t** inout);
int Vector16_create(Memblock* mb, Mat16_t** out, int cols, int Q);
int Vector16_release(Memblock* mb, Mat16_t** inout);
int Mat_create(Memblock* mb, Mat_t** out, int rows, int cols, int Q);
int Mat_release(Memblock* mb, Mat_t** inout);

// out[i] = (Σ_j m[i][j] v[j]) >> (m.Q + v.Q − out.Q).
void Mat16_multiplyVector(const Mat16_t* m, const Mat_t* v, Mat_t* out);
// out[i] = (Σ_j m[j][i] v[j]) >> (m.Q + v.Q − out.Q).
void Mat16trans_multiplyVector(const Mat16_t* m, const Mat_t* v, Mat_t* out);
// out[r] = (Σ over row r's entries of value · v[column]) >> (s.Q + v.Q − out.Q).
void SparseMat16_multiplyVector16(const SparseMat16_t* s, const Mat16_t* v, Mat_t* out);
void Vector_add(Mat_t* a, const Mat_t* b);
void Vector_add_Vector16(Mat_t* a, const Mat16_t* b);
void Vector_subtract_Vector16(Mat_t* a, const Mat16_t* b);
// To whole units, halves away from zero; Q becomes 0.
void Vector_round(Mat_t* v);

// Wrapping 32-bit arithmetic and the shifts of signed values, defined.
inline int32_t wrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t wrapSub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int32_t wrapMul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
inline int32_t shl(int32_t v, int n) { return wrapMul(v, static_cast<int32_t>(1u << n)); }
// Arithmetic right shift; a negative count shifts left.
inline int32_t shiftRight(int32_t v, int n) { return n >= 0 ? (v >> n) : shl(v, -n); }

}  // namespace FA_NS
