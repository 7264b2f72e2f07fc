// The attribute recogniser: a handle that is one arena, the pose class from
// the landmarks, the eye-aligned crop and the run.
#pragma once

#include <stdint.h>

#include "face_common/face_kit.h"
#include "libfaceattr/include/face_attr.h"

extern "C" {

// The handle's record and its arena: 0; -2 (nothing reported) when either
// cannot be had, with *hFAR null when the record itself could not.
FAR_API int _FAR_Recognizer_create(FAR_RECOGNIZER* hFAR);
// Always 0; a null pointer or handle is nothing to do.
FAR_API int _FAR_Recognizer_release(FAR_RECOGNIZER* hFAR);
FAR_API int _FAR_Recognizer_run(Memblock* arena, const FAR_IMAGE* image, const FAR_FACEINFO* face,
                                const FAR_OPTION* option, FAR_ATTRIBUTE* attribute);
// Distance (Q10) of the face's points, fitted by a similarity, to a centred
// mean shape.
FAR_API int _FAR_shapeDistance(const FAR_FACEINFO* face, const int32_t* meanShape);
// Warps the face into the caller's 128 x 128 *crop, eyes level, mirrored with
// flip. Always 0.
FAR_API int _FAR_affineCropFaceImage(const Image* image, const FAR_FACEINFO* face, Image** crop, int flip);
FAR_API void setLogColor(unsigned short, unsigned short);

}  // extern "C"

// The arena every handle takes.
constexpr int kFarArenaBytes = 165888;
