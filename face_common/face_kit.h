// The face helper kit: a per-handle arena with stack-like blocks, a planar
// 8-bit image record that lives in it, the face error report, table-based
// integer square root, sine and cosine in Q10, and the affine map and warp
// that crop faces. Every face library compiles its own copy of the routines
// it uses; face_common_add() picks the copy by defining exactly one of
//   FACE_KIT_VERIFY  the full kit under its own names (three-plane Image)
//   FACE_KIT_DETECT  fdError (exported C function), fd::sqrtfix/sinfix/cosfix
//   FACE_KIT_ALIGN   fa::sqrtfix/sinfix/cosfix
//   FACE_KIT_ATTR    the _FAR_ names: one-plane Image, silent arena
// Codes: FACE_OK 0, FACE_ERR_FAILED -1, FACE_ERR_NO_MEMORY -2.
#pragma once

#include <cstdint>

#if defined(FACE_KIT_VERIFY) + defined(FACE_KIT_DETECT) + defined(FACE_KIT_ALIGN) + \
        defined(FACE_KIT_ATTR) != 1
#error "define exactly one of FACE_KIT_VERIFY, FACE_KIT_DETECT, FACE_KIT_ALIGN, FACE_KIT_ATTR"
#endif

#ifndef FACE_OK
#define FACE_OK 0
#define FACE_ERR_FAILED (-1)
#define FACE_ERR_NO_MEMORY (-2)
#endif

// The attribute library decides which of its _FAR_ names it exports by
// defining FACE_KIT_FAR_API; by default they stay inside the library.
#ifndef FACE_KIT_FAR_API
#define FACE_KIT_FAR_API
#endif

#if defined(FACE_KIT_DETECT) || defined(FACE_KIT_ALIGN)

#if defined(FACE_KIT_DETECT)
#define FACE_KIT_NS fd
// The detector library exports its error report under this plain name.
extern "C" __attribute__((visibility("default"))) int fdError(int code, const char* function,
                                                               const char* message, const char* file,
                                                               int line);
#define FACE_KIT_REPORT fdError
#else
#define FACE_KIT_NS fa
#endif

namespace FACE_KIT_NS {
// ⌊√x⌋ for every x of 0..2^32 − 1.
int sqrtfix(uint32_t x);
// round(1024 · sin deg°) and its cosine for any int32 angle.
int sinfix(int deg);
int cosfix(int deg);
}  // namespace FACE_KIT_NS

#else  // FACE_KIT_VERIFY or FACE_KIT_ATTR: the arena, images and maps too

#if defined(FACE_KIT_ATTR)
#define FACE_KIT_NAME(n) _FAR_##n
#define FACE_KIT_LINKAGE extern "C" FACE_KIT_FAR_API
#else
#define FACE_KIT_NAME(n) n
#define FACE_KIT_LINKAGE
#endif

struct Memblock {
  unsigned char* base;  // null when there is no buffer
  int32_t size;         // usable bytes, a multiple of 4
  unsigned char* top;   // first free byte
};

#if defined(FACE_KIT_ATTR)
struct Image {  // one plane
  unsigned char* data;
  int32_t width;
  int32_t height;
  int32_t step;
};
#else
// Plane k starts at data + k × height × step.
struct Image {
  unsigned char* data;
  int32_t width;
  int32_t height;
  int32_t step;
  int32_t planes;
};
#endif

// {a, b, tx, c, d, ty} in Q10: destination pixel (x, y) reads the source at
// (a·x + b·y + tx, c·x + d·y + ty) / 1024.
struct AffineMat {
  int32_t m[6];
};

#if defined(FACE_KIT_ATTR)
FACE_KIT_LINKAGE void _FAR_farError(int code, const char* function, const char* message,
                                    const char* file, int line);
#define FACE_KIT_REPORT _FAR_farError
#else
// Returns what the last print returned.
int fdError(int code, const char* function, const char* message, const char* file, int line);
#define FACE_KIT_REPORT fdError
#endif

// ⌊√x⌋ for x ≥ 0, −1 for x < 0.
FACE_KIT_LINKAGE int FACE_KIT_NAME(sqrtfix)(int x);
FACE_KIT_LINKAGE int FACE_KIT_NAME(sinfix)(int deg);
FACE_KIT_LINKAGE int FACE_KIT_NAME(cosfix)(int deg);

FACE_KIT_LINKAGE void FACE_KIT_NAME(Memblock_init)(Memblock* mb);
// 0, or −2 when the buffer cannot be had (size keeps the rounded request;
// the verification copy reports "Out of memory.", the attribute copy nothing).
FACE_KIT_LINKAGE int FACE_KIT_NAME(Memblock_create)(Memblock* mb, int n);
FACE_KIT_LINKAGE void FACE_KIT_NAME(Memblock_release)(Memblock* mb);
FACE_KIT_LINKAGE void FACE_KIT_NAME(Memblock_clear)(Memblock* mb);
#if defined(FACE_KIT_ATTR)
// A zero-filled block of n rounded up to 4 bytes; −1 (silent, *out null)
// when it does not fit.
FACE_KIT_LINKAGE int _FAR_mbCalloc(Memblock* mb, void** out, unsigned n);
// Gives back *p and every later block; a pointer outside the used part is
// ignored. Always 0.
FACE_KIT_LINKAGE int _FAR_mbFree(Memblock* mb, void** p);
#else
// A block of n rounded up to 4 bytes, not cleared; −1 "Space not enough in
// memory block" when it does not fit (a negative n never fits).
int mbCalloc(Memblock* mb, void** out, int n);
// Gives back *p and every later block; −1 "already freed" for a pointer
// outside the used part.
int mbFree(Memblock* mb, void** p);
#endif

#if defined(FACE_KIT_ATTR)
// One block: the record (pointer-aligned) and height × step zeroed bytes.
FACE_KIT_LINKAGE int _FAR_Image_create(Memblock* mb, Image** out, int i_height, int i_width,
                                       int i_step);
FACE_KIT_LINKAGE void _FAR_Image_assign(Image* image, void* data, int height, int width, int step);
#else
// One block: the record (pointer-aligned) and planes × height × step bytes,
// not initialised.
int Image_create(Memblock* mb, Image** out, int i_planes, int i_width, int i_height, int i_step);
void Image_assign(Image* image, void* data, int planes, int width, int height, int step);
#endif
FACE_KIT_LINKAGE int FACE_KIT_NAME(Image_release)(Memblock* mb, Image** image);

// The map that takes destination (dstX, dstY) to source (srcX, srcY), rotated
// by angle degrees (or by the Q10 cosine and sine) with scale Q10 source
// pixels per destination pixel.
FACE_KIT_LINKAGE void FACE_KIT_NAME(Affine_getMapMatrix)(AffineMat* mat, int dstX, int dstY, int srcX,
                                                         int srcY, int angle, int scale);
FACE_KIT_LINKAGE void FACE_KIT_NAME(Affine_getMapMatrix2)(AffineMat* mat, int dstX, int dstY, int srcX,
                                                          int srcY, int cos, int sin, int scale);
// Bilinear warp of every plane of src into dst (the attribute copy: one
// plane); flip writes each destination row right to left.
FACE_KIT_LINKAGE void FACE_KIT_NAME(Affine_transformImage)(const Image* src, Image* dst,
                                                           const AffineMat* mat, int flip);

#endif
