// The tracker of movie mode: every detection call is one step that looks
// for the faces of the last frame near their boxes, holds, re-aligns or
// remembers the missed ones, searches the whole frame for new faces every
// few frames, steadies the boxes and keeps each face's id.
//
// Codes: 0, or a negative face error code (reported on the way up under
// "libfacedetect/src/tracker").
#pragma once

#include <cstdint>

#include "libfacedetect/include/face_detect.h"
#include "libfacedetect/src/detector_record.h"
#include "libfacedetect/src/facearray.h"
#include "libfacedetect/src/imfunc.h"
#include "libfacedetect/src/movie_mode.h"
#include "libfacedetect/src/scan.h"

namespace fd {

// The landmark alignment that finds a face the local re-detection missed:
// the seven-landmark build's create, align and delete calls, in the
// detector's own types. align fills points (eye corners 0-3, nose tip 4,
// mouth corners 5-6, as x, y pairs in image pixels) and the score.
struct AlignerOps {
  int (*create)(void** handle);
  int (*align)(void* handle, const Image* image, const FD_FACEINFO& face, int32_t points[14],
               int32_t* score);
  void (*destroy)(void** handle);
};
const AlignerOps& defaultAligner();

struct Tracker {
  Detector* detector;
  void* alignHandle;
  FaceArray* current;   // faces of the frame being processed
  FaceArray* previous;  // faces carried from the last frame
  int32_t frameCount;
  int32_t searchCount;
  int32_t nextId;
  const AlignerOps* aligner;
  // The size of the frames the carried faces were found in (0 before the
  // first step).
  int32_t frameWidth;
  int32_t frameHeight;
};

// The calls the detector makes (create, run, clearFaces, release) are in
// movie_mode.h. The periodic full search; adds what it finds to current.
int Tracker_searchNewFace(Tracker* tracker, const Image* image);

// The window of a local re-detection around face p, clipped to the image,
// with the padding flags of the sides it reaches beyond, and the detection
// parameters there.
struct LocalWindow {
  int x0, y0, x1, y1;  // inclusive
  int32_t padFlags[4];
  // No pixel of the image: the face has left it.
  bool empty() const { return x1 < x0 || y1 < y0; }
};
LocalWindow localWindow(const FaceComp& p, const Image& image);
DetectParam localDetectParam(const FaceComp& p, const LocalWindow& w, int trackDensity);

// The face sizes of a search, given the faces already in this frame.
struct SearchSizes {
  int minSize, maxSize;
};
SearchSizes searchSizes(const FD_OPTION& option, const FaceArray& current);

// Keeps the maxFaceNum faces of largest key: the width of a new face, the
// width raised by swapFaceRate percent for a face carried from the last
// frame (link >= 0). Equal keys keep their order.
void keepLargest(FaceArray* faces, int maxFaceNum, int swapFaceRate);

// Box steadying of a face N found again against its face P of the last
// frame, with the option's rates.
void stabiliseFace(FaceComp* n, const FaceComp& p, int holdSizeRate, int holdPositionRate);
// No pixel of the box lies in the image.
bool outsideImage(const FD_FACEINFO& face, const Image& image);
// More than a fifth of the smaller box covered by any face of the list.
bool overlapsAny(const FD_FACEINFO& face, const FaceArray& list);

// The views kept near a face's yaw and roll, and those a search in the
// direction bits up to a largest yaw takes.
bool isViewNearFace(int modelYaw, int modelRoll, int faceYaw, int faceRoll);
bool isViewInSearch(int modelYaw, int modelRoll, int directions, int largestYaw);

}  // namespace fd
