// Seams for the detector's tests. Only test programs and tools include this
// header; no unit of the library does: each seam is defined in the unit it
// changes, hidden in the library like everything else, and the tests reach
// it through the link. In normal use the seams stay at their defaults.
#pragma once

#include <cstdint>

#include "libfacedetect/include/face_detect.h"
#include "libfacedetect/src/classifier.h"
#include "libfacedetect/src/memblock.h"
#include "libfacedetect/src/tracker.h"

namespace fd {

struct DetectParam;

namespace seam {

// Replaces the compiled view table (records pointing into data, which the
// classifier's offsets are taken from); null restores the compiled one.
// Detectors keep the table they were created with only as long as it lives.
void setViewTable(const ViewModel* table, int count, const uint8_t* data);

// Makes every scratch arena of a detection at most this many bytes; 0
// turns the limit off.
void setScratchArenaLimit(int64_t bytes);

// Called with the parameters of every multi-scale detection; null stops.
using DetectParamObserver = void (*)(const DetectParam& param, void* context);
void setDetectParamObserver(DetectParamObserver observer, void* context);

// Turns the SSE2 paths of the pixel loops off (false) or on.
void setVectorRows(bool on);

// The n-th worker started from now fails to start (1: the next one); 0
// fails none.
void failThreadStart(long n);

// Replaces the alignment calls of trackers created from now on; null
// restores the library's own.
void setAligner(const AlignerOps* ops);

// The arenas of a detector.
const Memblock* mainArena(FD_DETECTOR hDT);
const Memblock* scratchArena(FD_DETECTOR hDT);

}  // namespace seam
}  // namespace fd
