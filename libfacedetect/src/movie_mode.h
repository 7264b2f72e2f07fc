// What the detector object asks of movie mode: a tracker made with a main
// detector, one step per detection call, forgetting the carried faces, and
// its release. The detector knows the tracker through these four calls on
// an opaque record only; the tracker (tracker.h) works on the detector's
// record (detector_record.h), never on the object's operations.
//
// Codes: 0, or a negative face error code (reported on the way up under
// "libfacedetect/src/tracker").
#pragma once

#include "libfacedetect/src/detector_record.h"
#include "libfacedetect/src/imfunc.h"

namespace fd {

struct Tracker;

// The record and its two arrays from the detector's main arena; 0, the
// arena's code, or -1 "Fail to create FA handle.".
int Tracker_create(Tracker** out, Detector* detector);
// Deletes the alignment handle; the arena memory goes with the detector.
void Tracker_release(Tracker* tracker);
// One step; afterwards the detector's face array holds the frame's faces.
// A frame of another size than the last forgets the carried faces first.
// A failed step leaves the face array empty and the carried faces, frame
// count and ids as they were.
int Tracker_run(Tracker* tracker, const Image* image);
// Forgets the carried faces: every face is new on the next frame.
void Tracker_clearFaces(Tracker* tracker);

}  // namespace fd
