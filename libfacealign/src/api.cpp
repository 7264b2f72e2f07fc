// The exported calls: the interface operations under their public names.
#include "libfacealign/include/face_align.h"
#include "libfacealign/src/facealign.h"
#if FA_POINTS == 28
#include "libfacealign/src/fasolvepose.h"
#endif

using FA_NS::AlignDetector;
using FA_NS::FaShape;

extern "C" {

FA_API const char* FA_EXPORT_NAME(GetVersion)(void) { return "1, 7, 6, 26"; }

// The cast lets faceAlign_Create write straight into the caller's variable, which it also does
// when only the arena cannot be had.
FA_API int FA_EXPORT_NAME(CreateAlignHandle)(FA_HANDLE* out) {
  return FA_NS::faceAlign_Create(reinterpret_cast<AlignDetector**>(out));
}

FA_API int FA_EXPORT_NAME(DeleteAlignHandle)(FA_HANDLE* inout) {
  return FA_NS::faceAlign_Release(reinterpret_cast<AlignDetector**>(inout));
}

// Passes everything on unchecked: faceAlign itself tests the handle, then the pointers, then the
// image, and its code is returned as it is.
FA_API int FA_EXPORT_NAME(FaceAlign)(FA_HANDLE handle, const FA_IMAGE* image, const FA_FACEINFO* face,
                                     FaShape* out) {
  return FA_NS::faceAlign(static_cast<AlignDetector*>(handle), image, face, out);
}

FA_API int FA_EXPORT_NAME(FaceTrack)(FA_HANDLE handle, const FA_IMAGE* image, const FaShape* previous,
                                     FaShape* out) {
  return FA_NS::faceTrack(static_cast<AlignDetector*>(handle), image, previous, out);
}

#if FA_POINTS == 28
// Compiled for the 28-landmark build alone, so it can name faln and FA_SHAPE directly where the
// calls above use FA_NS and FaShape.
FA_API int FaSolvePose(FA_HANDLE handle, FA_SHAPE* shape, FA_POSE* pose) {
  return faln::solvePose(static_cast<AlignDetector*>(handle), shape, pose);
}
#endif

}  // extern "C"
