/*
 * Builds images, vectors and matrices in the arena and does the fixed-point arithmetic on them.
 * The create functions check their dimensions, let createBlock take header and elements as one
 * block, and point data just behind the header, so one release returns both. The products sum at
 * full precision and shift once at the end; the caller sets out->Q beforehand, since it decides
 * the shift. None of the arithmetic checks that sizes match.
 */
#include "libfacealign/src/matrix.h"

#include "libfacealign/src/error.h"

namespace FA_NS {
namespace {

// The size is computed in 64 bits because the arena takes an unsigned count: a 50000 × 50000 Mat_t
// needs 10^10 bytes, which would wrap to a small request if narrowed first.
template <typename Header, typename Element>
int createBlock(Memblock* mb, Header** out, int64_t elements, const char* function, const char* file) {
  void* block = nullptr;
  const int64_t bytes = static_cast<int64_t>(sizeof(Header)) + elements * static_cast<int64_t>(sizeof(Element));
  if (bytes > 0x7fffffff) {
    // Reported as mbMalloc's own failure, then once more for the calling function, as a full arena
    // would be.
    FA_REPORT(kErrFailed, "mbMalloc", "Space not enough in memory block", "famemblock");
    ::FA_NS::faError(kErrFailed, function, kInnerFailed, file, __LINE__);
    return kErrFailed;
  }
  const int rc = mbMallocRecord(mb, &block, static_cast<unsigned>(bytes), 0);
  if (rc != kOk) {
    // The file name is the caller's unit: images or matrices.
    ::FA_NS::faError(rc, function, kInnerFailed, file, __LINE__);
    return rc;
  }
  *out = static_cast<Header*>(block);
  return kOk;
}

// Lowers the arena top to this block, so blocks taken later go with it. The caller's pointer is
// kept when mbFree refuses it.
template <typename T>
int releaseBlock(Memblock* mb, T** inout) {
  void* p = *inout;
  const int rc = mbFree(mb, &p);
  if (rc == kOk) *inout = nullptr;
  return rc;
}

}  // namespace

int Image_create(Memblock* mb, Image_t** out, int height, int width, int step) {
  if (!(width > 0 && height > 0)) {
    FA_REPORT(kErrFailed, "Image_create", "Assertion: i_width > 0 && i_height > 0 failed", "faimfunc");
    return kErrFailed;
  }
  // The step counts bytes, and this check asks for one byte a pixel; a caller storing int32
  // elements must pass 4 × width itself, as FeatureImage_create does.
  if (!(step >= width)) {
    FA_REPORT(kErrFailed, "Image_create", "Assertion: i_step >= i_width failed", "faimfunc");
    return kErrFailed;
  }
  Image_t* image = nullptr;
  const int rc = createBlock<Image_t, uint8_t>(mb, &image, int64_t{height} * step, "Image_create",
                                               "libfacealign/src/faimfunc");
  if (rc != kOk) return rc;
  image->data = reinterpret_cast<unsigned char*>(image + 1);
  image->width = width;
  image->height = height;
  image->step = step;
  *out = image;
  return kOk;
}

int Image_release(Memblock* mb, Image_t** inout) { return releaseBlock(mb, inout); }

int Vector16_create(Memblock* mb, Mat16_t** out, int cols, int Q) {
  if (!(cols > 0 && Q >= 0)) {
    FA_REPORT(kErrFailed, "Vector16_create", "Assertion: i_cols > 0 && i_Q >= 0 failed", "famatfunc");
    return kErrFailed;
  }
  Mat16_t* v = nullptr;
  const int rc = createBlock<Mat16_t, int16_t>(mb, &v, cols, "Vector16_create", "libfacealign/src/famatfunc");
  if (rc != kOk) return rc;
  *v = Mat16_t{1, cols, Q, reinterpret_cast<int16_t*>(v + 1)};
  *out = v;
  return kOk;
}

int Vector16_release(Memblock* mb, Mat16_t** inout) { return releaseBlock(mb, inout); }

int Mat_create(Memblock* mb, Mat_t** out, int rows, int cols, int Q) {
  if (!(rows > 0 && cols > 0 && Q >= 0)) {
    FA_REPORT(kErrFailed, "Mat_create", "Assertion: i_rows > 0 && i_cols > 0 && i_Q >= 0 failed", "famatfunc");
    return kErrFailed;
  }
  Mat_t* m = nullptr;
  const int rc =
      createBlock<Mat_t, int32_t>(mb, &m, int64_t{rows} * cols, "Mat_create", "libfacealign/src/famatfunc");
  if (rc != kOk) return rc;
  *m = Mat_t{rows, cols, Q, reinterpret_cast<int32_t*>(m + 1)};
  *out = m;
  return kOk;
}

int Mat_release(Memblock* mb, Mat_t** inout) { return releaseBlock(mb, inout); }

void Mat16_multiplyVector(const Mat16_t* m, const Mat_t* v, Mat_t* out) {
  // Products carry m.Q + v.Q fraction bits: with Q 12 and 3 and an output Q of 3, the shift is 12.
  const int shift = m->Q + v->Q - out->Q;
  for (int i = 0; i < m->rows; ++i) {
    const int16_t* row = m->data + static_cast<int64_t>(i) * m->cols;
    uint32_t sum = 0;
    // Converting to uint32 keeps values modulo 2^32, so negatives come out right (−2 · 3 gives the
    // bits of −6) and overflow wraps instead of being undefined.
    for (int j = 0; j < m->cols; ++j) sum += static_cast<uint32_t>(row[j]) * static_cast<uint32_t>(v->data[j]);
    out->data[i] = shiftRight(static_cast<int32_t>(sum), shift);
  }
}

// Multiplies by the transpose without building it, stepping down column i with a stride of
// m->cols. v needs m->rows elements and out m->cols. out must not share data with v, which is read
// again for later outputs.
void Mat16trans_multiplyVector(const Mat16_t* m, const Mat_t* v, Mat_t* out) {
  const int shift = m->Q + v->Q - out->Q;
  for (int i = 0; i < m->cols; ++i) {
    uint32_t sum = 0;
    for (int j = 0; j < m->rows; ++j) {
      sum += static_cast<uint32_t>(m->data[static_cast<int64_t>(j) * m->cols + i]) *
             static_cast<uint32_t>(v->data[j]);
    }
    out->data[i] = shiftRight(static_cast<int32_t>(sum), shift);
  }
}

void SparseMat16_multiplyVector16(const SparseMat16_t* s, const Mat16_t* v, Mat_t* out) {
  const int shift = s->Q + v->Q - out->Q;
  for (int r = 0; r < s->rows; ++r) {
    const int64_t first = static_cast<int64_t>(r) * s->cols;
    const int16_t* values = s->values + first;
    const uint8_t* deltas = s->deltas + first;
    uint32_t sum = 0;
    int column = 0;
    for (int k = 0; k < s->cols; ++k) {
      // The delta is added before the lookup: deltas 3, 0, 5 read columns 3, 3, 8. No bound is
      // checked here, so v must reach the largest column; readSparse limits that to kBiasColumn
      // for parsed models.
      column += deltas[k];
      sum += static_cast<uint32_t>(values[k]) * static_cast<uint32_t>(v->data[column]);
    }
    out->data[r] = shiftRight(static_cast<int32_t>(sum), shift);
  }
}

// The length comes from a->cols, and nothing is shifted, so b needs at least as many elements and
// the same Q. The two Vector16 variants below work alike.
void Vector_add(Mat_t* a, const Mat_t* b) {
  for (int i = 0; i < a->cols; ++i) a->data[i] = wrapAdd(a->data[i], b->data[i]);
}

void Vector_add_Vector16(Mat_t* a, const Mat16_t* b) {
  for (int i = 0; i < a->cols; ++i) a->data[i] = wrapAdd(a->data[i], b->data[i]);
}

void Vector_subtract_Vector16(Mat_t* a, const Mat16_t* b) {
  for (int i = 0; i < a->cols; ++i) a->data[i] = wrapSub(a->data[i], b->data[i]);
}

void Vector_round(Mat_t* v) {
  const int q = v->Q;
  // With q = 0 there is no half to add, and a shift by −1 would be undefined.
  const int32_t half = q > 0 ? (1 << (q - 1)) : 0;
  for (int i = 0; i < v->cols; ++i) {
    const int32_t e = v->data[i];
    v->data[i] = e >= 0 ? (wrapAdd(e, half) >> q) : (wrapSub(e, half) >> q);
  }
  v->Q = 0;
}

}  // namespace FA_NS
