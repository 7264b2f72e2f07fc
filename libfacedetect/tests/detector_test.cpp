/*
 * Runs the detector over drawn frames and checks the faces it finds, the scratch memory it takes
 * and the text it reports on failure. Most tests go through the public calls FdDetectFace and
 * FdDetectFaceExt; two go straight to Detector_detectOneScale and so have to create the scratch
 * arena themselves. A search replaces the face list of the one before, and a search that runs out
 * of memory leaves it empty. Seams let the tests record call parameters, count or refuse heap
 * allocations, cap the arena and swap the view table.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "face_common/heap.h"
#include "libfacedetect/include/face_detect.h"
#include "libfacedetect/models/model_file.h"
#include "libfacedetect/src/detector.h"
#include "libfacedetect/src/scan.h"
#include "libfacedetect/src/test_seams.h"
#include "libfacedetect/tests/marker_frames.h"
#include "platform/testing/stderr_capture.h"
#include "platform/testing/test_support.h"

namespace {

using testing_support::StderrCapture;

using namespace marker_frames;

TEST_F(MarkerModel, MarkerIsFoundAtItsBox) {
  Detector d;
  Frame f(160, 120);
  f.marker(50, 40);
  FD_IMAGE im = f.image();
  ASSERT_EQ(FdDetectFace(d.h, &im), 0);
  EXPECT_EQ(show(faces(d.h)), show({markerBox(50, 40, 0)}));

  // Two markers: ids in result order, the first found (upper) first.
  Frame two(200, 150);
  two.marker(120, 20);
  two.marker(30, 90);
  im = two.image();
  ASSERT_EQ(FdDetectFace(d.h, &im), 0);
  EXPECT_EQ(show(faces(d.h)), show({markerBox(120, 20, 0), markerBox(30, 90, 1)}));
  // The same through the extended call with the option's size and every
  // direction; none with no direction.
  ASSERT_EQ(FdDetectFaceExt(d.h, &im, 20, 15), 0);
  EXPECT_EQ(show(faces(d.h)), show({markerBox(120, 20, 0), markerBox(30, 90, 1)}));
  // An empty direction mask is a valid request: the call succeeds and finds nothing.
  ASSERT_EQ(FdDetectFaceExt(d.h, &im, 20, 0), 0);
  EXPECT_EQ(FdGetFaceCount(d.h), 0);
  // Faces of 21 pixels or more, and of a billion: none here.
  for (int size : {21, 1 << 30}) {
    ASSERT_EQ(FdDetectFaceExt(d.h, &im, size, 15), 0);
    EXPECT_EQ(FdGetFaceCount(d.h), 0) << size;
  }
  // The searches above left the list empty, so this one gives FdClearFace something to drop.
  ASSERT_EQ(FdDetectFace(d.h, &im), 0);
  EXPECT_EQ(FdClearFace(d.h), 0);
  EXPECT_EQ(FdGetFaceCount(d.h), 0);
}

TEST_F(MarkerModel, TurnedMarkerNeedsItsDirection) {
  // FdDetectFace takes no direction argument and goes by the option, so all four are switched on
  // here.
  Detector d([](FD_OPTION& o) { o.directions = 15; });
  Frame f(128, 96);
  f.turnedMarker(60, 30);
  FD_IMAGE im = f.image();
  ASSERT_EQ(FdDetectFace(d.h, &im), 0);
  const std::vector<FD_FACEINFO> all = faces(d.h);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].rollAngle, 90);
  EXPECT_EQ(all[0].width, 20);
  struct Case {
    int directions;
    size_t found;
  };
  // Bit 2 is the direction that finds the marker at roll 90. Masks without it find nothing, even 4
  // | 8 | 1 = 13, which holds all the others, and extra bits beside it change nothing. The mask of
  // the call counts, not the 15 in the options.
  for (const Case& c : {Case{2, 1}, Case{15, 1}, Case{1, 0}, Case{8, 0}, Case{4 | 8 | 1, 0}, Case{2 | 4, 1}}) {
    ASSERT_EQ(FdDetectFaceExt(d.h, &im, 20, c.directions), 0);
    const std::vector<FD_FACEINFO> got = faces(d.h);
    EXPECT_EQ(got.size(), c.found) << "directions " << c.directions;
    if (c.found == 1) {
      EXPECT_EQ(show(got), show(all)) << "directions " << c.directions;
    }
  }
}

// Stores a copy, so the parameters can be checked after the call has ended. The context must be
// the vector that was handed over with the observer.
void record(const fd::DetectParam& p, void* context) { static_cast<std::vector<fd::DetectParam>*>(context)->push_back(p); }

TEST_F(MarkerModel, ParametersAndScratchArenaOfEachCall) {
  std::vector<fd::DetectParam> seen;
  fd::seam::setDetectParamObserver(record, &seen);
  // The four values differ from one another, so a mixed-up field shows in the comparison below.
  Detector d([](FD_OPTION& o) { o.scoreThreshold = 7, o.maxFaceNum = 9, o.detectDensity = 4, o.maxFaceSize = 600; });
  Frame vga(640, 480);
  FD_IMAGE im = vga.image();
  // Taken after the detector is built, so that its own allocations are not counted.
  const long before = fd::heap_seam::allocationCount();
  ASSERT_EQ(FdDetectFace(d.h, &im), 0);
  EXPECT_EQ(fd::heap_seam::allocationCount() - before, 1) << "the scratch arena";
  ASSERT_EQ(seen.size(), 1u);
  const fd::DetectParam& p = seen[0];
  EXPECT_EQ((std::vector<int>{p.density, p.minSize, p.maxSize, p.padFlags[0], p.padFlags[1], p.padFlags[2],
                              p.padFlags[3], p.autoPad, p.scoreThreshold, p.maxFaceNum, p.minNeighbours}),
            (std::vector<int>{4, 20, 600, 0, 0, 0, 0, 1, 7, 9, 2}));
  EXPECT_EQ(p.knownFaces, nullptr);
  const fd::Memblock* scratch = fd::seam::scratchArena(d.h);
  // Rounds the budget up to a multiple of 16 and adds 16 bytes of slack for aligning the start.
  // 3979520 is a multiple already, which gives 3979536.
  const int vgaSize = (3979520 + 31) & ~15;
  EXPECT_EQ(scratch->size, vgaSize);
  const unsigned char* base = scratch->base;
  // Every block is given back by the end of a call.
  EXPECT_EQ(scratch->top, reinterpret_cast<unsigned char*>((reinterpret_cast<uintptr_t>(base) + 15) & ~uintptr_t{15}));

  // The same size reuses the buffer and allocates nothing.
  const long steady = fd::heap_seam::allocationCount();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(FdDetectFace(d.h, &im), 0);
  EXPECT_EQ(fd::heap_seam::allocationCount(), steady);
  EXPECT_EQ(scratch->base, base);

  // Arguments below 20 search from 20 and size the arena as 20 does.
  for (int arg : {10, 1, 0, -5}) {
    seen.clear();
    // A new detector for each argument: the arena of d is already large enough and would hide a
    // wrong size.
    Detector e;
    ASSERT_EQ(FdDetectFaceExt(e.h, &im, arg, 15), 0) << arg;
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].minSize, 20) << arg;
    EXPECT_EQ(fd::seam::scratchArena(e.h)->size, vgaSize) << arg;
  }
  seen.clear();
  ASSERT_EQ(FdDetectFaceExt(d.h, &im, 64, 15), 0);
  EXPECT_EQ(seen[0].minSize, 64);
  // A larger smallest face needs no more room than 20 did, so the buffer stays.
  EXPECT_EQ(scratch->base, base);

  // A smaller image keeps the buffer; a larger one grows it.
  Frame small(320, 240), large(800, 600);
  FD_IMAGE s = small.image(), l = large.image();
  ASSERT_EQ(FdDetectFace(d.h, &s), 0);
  EXPECT_EQ(scratch->base, base);
  EXPECT_EQ(scratch->size, vgaSize);
  ASSERT_EQ(FdDetectFace(d.h, &l), 0);
  EXPECT_GT(scratch->size, vgaSize);
}

TEST_F(MarkerModel, ScratchArenaTooSmallFailsTheCallAndEmptiesTheResult) {
  Detector d;
  Frame small(80, 80);
  small.marker(30, 30);
  FD_IMAGE s = small.image();
  // Caps the arena at just what the small frame needs, so that frame works and the larger one runs
  // out of room in the middle of the call.
  fd::seam::setScratchArenaLimit(fd::scratchArenaSize(80, 80, 20));
  ASSERT_EQ(FdDetectFace(d.h, &s), 0);
  // There has to be a face to lose, or an empty list after the failure would prove nothing.
  ASSERT_EQ(FdGetFaceCount(d.h), 1);
  Frame large(400, 300);
  FD_IMAGE l = large.image();
  StderrCapture err;
  EXPECT_EQ(FdDetectFace(d.h, &l), -1);
  const std::string text = err.text();
  EXPECT_EQ(text.find("ERROR: code=-1 (Space not enough in memory block)\n\tin function mbMalloc"), 0u) << text;
  size_t at = 0;
  // The outer callers have to follow in this order. The first entry stops at the bracket, which
  // leaves the line inside Detector_singleThread open.
  for (const char* step : {"Detector_singleThread, libfacedetect/src/detector(", "Detector_detectMultiScale, libfacedetect/src/detector(838)",
                           "Detector_detectFace, libfacedetect/src/detector(1057)",
                           "FdDetectFace, libfacedetect/src/tulkfdapi(175)\n"}) {
    at = text.find(step, at);
    ASSERT_NE(at, std::string::npos) << step << "\n" << text;
  }
  // Nothing may follow the outermost report.
  EXPECT_EQ(at + std::strlen("FdDetectFace, libfacedetect/src/tulkfdapi(175)\n"), text.size());
  EXPECT_EQ(FdGetFaceCount(d.h), 0);

  // The heap refusing the grown arena: -2 through the extended call.
  fd::seam::setScratchArenaLimit(0);
  ASSERT_EQ(FdDetectFace(d.h, &s), 0);
  ASSERT_EQ(FdGetFaceCount(d.h), 1);
  // Refuses the next allocation, which is the larger arena that this image needs. The heap's code
  // -2 goes up through the callers unchanged, where a full arena gave -1.
  fd::heap_seam::failAllocation(1);
  err.clear();
  EXPECT_EQ(FdDetectFaceExt(d.h, &l, 20, 1), -2);
  EXPECT_EQ(err.text(),
            "ERROR: code=-2 (Out of memory.)\n\tin function Memblock_create, libfacedetect/src/memblock(54)\n"
            "ERROR: code=-2 (Inner function failed.)\n\tin function Detector_detectFaceExt, libfacedetect/src/detector(1154)\n"
            "ERROR: code=-2 (Inner function failed.)\n\tin function FdDetectFaceExt, libfacedetect/src/tulkfdapi(256)\n");
  EXPECT_EQ(FdGetFaceCount(d.h), 0);
  // The next call has a heap again.
  ASSERT_EQ(FdDetectFace(d.h, &s), 0);
  EXPECT_EQ(FdGetFaceCount(d.h), 1);
}

TEST_F(MarkerModel, KnownFacesAreNotSearchedAgain) {
  // Levels whose last grid column lies past what a mask of
  // ((xEnd - x0 + 1) x 341 >> 10) + 1 columns holds (1,051) and a wider one.
  for (int width : {1051, 1200}) {
    Detector d;
    fd::Detector* det = d.object();
    // The public calls size this arena on their own; calling Detector_detectOneScale directly
    // leaves that to the test.
    ASSERT_EQ(fd::Memblock_create(&det->scratchArena, 8 << 20), 0);
    Frame f(width, 60);
    // On the last grid column: fine positions xEnd - 1 and xEnd.
    const int xEnd = width - 24;
    const int right = xEnd - 1 + 4;
    f.marker(right, 20);
    f.marker(100, 20);
    // The known faces sit in a block of their own, apart from the detector's list, which is
    // cleared before each pass.
    fd::Memblock known{};
    ASSERT_EQ(fd::Memblock_create(&known, fd::FaceArray_calcMemSize(4)), 0);
    fd::FaceArray* array = nullptr;
    ASSERT_EQ(fd::FaceArray_create(&known, &array, 4), 0);
    // Covers the right marker only. The left one has to be found in both passes, which shows that
    // the rest of the level is still searched.
    fd::FaceArray_addFace(array, markerBox(right, 20, -1));
    fd::PyramidLevel level{};
    fd::Image_assign(&level.image, f.px.data(), f.height, f.width, f.width);
    // 1024 stands for a scale of one, so boxes come out in pixels of the frame.
    level.scale = 1024;
    for (bool withKnown : {false, true}) {
      fd::DetectParam p{};
      p.density = 5, p.minSize = 20, p.maxSize = 8192, p.autoPad = 1, p.maxFaceNum = 10, p.minNeighbours = 2;
      p.knownFaces = withKnown ? array : nullptr;
      fd::FaceArray_clear(det->faceArray);
      ASSERT_EQ(fd::Detector_detectOneScale(det, &level, &p), 0);
      std::vector<int> xs;
      for (int i = 0; i < det->faceArray->count; ++i) {
        // The scan leaves running sums in each item, so the box can be read only after this step
        // has worked it out from them.
        fd::FaceArray_finishComp(&det->faceArray->items[i]);
        xs.push_back(det->faceArray->items[i].face.x);
      }
      const std::vector<int> want = withKnown ? std::vector<int>{98} : std::vector<int>{98, right - 2};
      EXPECT_EQ(xs, want) << width;
    }
    fd::Memblock_release(&known);
  }
}

// One view that accepts every window with score 0.
struct AcceptAll {
  // The view and the installed table point into this buffer, so the object has to be made before
  // the detector and outlive it.
  std::vector<uint8_t> data;
  fd::ViewModel view{};
  AcceptAll() : data(2 * fd::kStage1RecordSize + fd::kStage2RecordSize, 0) {
    // Zero weights give a sum of 0, which clears this lowest possible bound and just meets the
    // second stage's bound of 0. The score, the sum less the last bound, is then 0 as well.
    for (int k = 0; k < 2; ++k) fd::writeThreshold(data.data() + k * fd::kStage1RecordSize + fd::kStage1Threshold, -32768);
    view = fd::ViewModel{0, 0, 2, 1, data.data(), data.data() + 2 * fd::kStage1RecordSize};
    fd::seam::setViewTable(&view, 1, data.data());
  }
  ~AcceptAll() { fd::seam::setViewTable(nullptr, 0, nullptr); }
};

TEST(Scan, WindowsOfALevel) {
  AcceptAll model;
  std::mt19937 rng(3);
  struct Case {
    int w, h;
    int windows;  // accepted windows, all of one face here
    int sumX;     // of the windows' boxes
  };
  // 18 x 18 pads to 24 x 24: the one window (0, 0), box x = 0 - 3 + 2.
  // 19 x 18 pads to 25 x 24: grid column 1, fine columns 0 and 1.
  for (const Case& c : {Case{18, 18, 1, -1}, Case{19, 18, 2, -1 + 0}}) {
    Detector d;
    fd::Detector* det = d.object();
    ASSERT_EQ(fd::Memblock_create(&det->scratchArena, 1 << 20), 0);
    std::vector<uint8_t> px(static_cast<size_t>(c.w * c.h));
    for (auto& p : px) p = static_cast<uint8_t>(rng());
    fd::PyramidLevel level{};
    fd::Image_assign(&level.image, px.data(), c.h, c.w, c.w);
    level.scale = 1024;
    fd::DetectParam p{};
    p.autoPad = 1;
    ASSERT_EQ(fd::Detector_detectOneScale(det, &level, &p), 0);
    ASSERT_EQ(det->faceArray->count, 1) << c.w;
    // Overlapping windows are merged into one face, whose count tells how many went in. The 19
    // wide image has boxes at x = -1 and x = 0, which add up to -1, and both have y = -1.
    EXPECT_EQ(det->faceArray->items[0].count, c.windows) << c.w;
    EXPECT_EQ(det->faceArray->items[0].sumX, c.sumX) << c.w;
    EXPECT_EQ(det->faceArray->items[0].sumY, -c.windows) << c.w;
  }
  // A 64 x 64 image in phase 0: level 0 padded to 70 x 70 and its halving
  // padded to 38 x 38, every window of each; no 16 x 16 level.
  Detector d;
  fd::Detector* det = d.object();
  ASSERT_EQ(fd::Memblock_create(&det->scratchArena, 1 << 20), 0);
  std::vector<uint8_t> px(64 * 64);
  for (auto& p : px) p = static_cast<uint8_t>(rng());
  fd::Image im;
  fd::Image_assign(&im, px.data(), 64, 64, 64);
  const fd::ScalePhases phases = fd::computeScalePhases(5, 20, 8192);
  fd::ImagePyramid* pyramid = nullptr;
  // With 18 as the last argument the halving goes 64, 32 and stops, as 16 is too small. That
  // leaves the two levels checked next.
  ASSERT_EQ(fd::ImagePyramid_create(&det->scratchArena, &pyramid, &im, phases.start[0], phases.maxScale, 18), 0);
  ASSERT_EQ(pyramid->count, 2);
  fd::DetectParam p{};
  p.autoPad = 1;
  const int sides[] = {70, 38};
  for (int j = 0; j < 2; ++j) {
    fd::FaceArray_clear(det->faceArray);
    ASSERT_EQ(fd::Detector_detectOneScale(det, &pyramid->levels[j], &p), 0);
    int windows = 0;
    // The windows may be spread over several faces, so the counts are added up.
    for (int i = 0; i < det->faceArray->count; ++i) {
      windows += det->faceArray->items[i].count;
      // A window stands for a box of 20 pixels in level 0 and of 40 in the halved level 1.
      EXPECT_EQ(det->faceArray->items[i].sumWidth, 20 * (j + 1) * det->faceArray->items[i].count);
    }
    // A 24 pixel window has side - 23 positions along each axis: 47 x 47 = 2209 in the first level
    // and 15 x 15 = 225 in the second.
    EXPECT_EQ(windows, (sides[j] - 23) * (sides[j] - 23)) << "level " << j;
  }
}

TEST(DetectorCalls, ArgumentsAndReports) {
  StderrCapture err;
  FD_OPTION o;
  FdInitOption(&o);
  EXPECT_EQ(FdCreateDetector(nullptr, &o), -1);
  EXPECT_EQ(err.text(), "ERROR: code=-1 (Assertion: hDT != NULL failed)\n\tin function FdCreateDetector, libfacedetect/src/tulkfdapi(129)\n");
  err.clear();
  // Starts as a non-null pointer, so the check below shows that a refused call sets the handle to
  // null.
  FD_DETECTOR h = &o;
  EXPECT_EQ(FdCreateDetector(&h, nullptr), -1);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(err.text(), "ERROR: code=-1 (Assertion: option != NULL failed)\n\tin function FdCreateDetector, libfacedetect/src/tulkfdapi(132)\n");

  Detector d;
  // One byte is enough, since the images below have to be refused before a pixel is read.
  unsigned char px[1];
  struct Case {
    unsigned char* data;
    int w, h, step;
    int line;
  };
  // Each image breaks one rule: a width of 63, a width of 8193, a step of 99 below the width of
  // 100, and null data. The last number is the line of the check that has to report it.
  for (const Case& c : {Case{px, 63, 64, 64, 107}, Case{px, 8193, 100, 8193, 108}, Case{px, 100, 100, 99, 109},
                        Case{nullptr, 100, 100, 100, 110}}) {
    FD_IMAGE im{c.data, c.w, c.h, c.step};
    for (bool ext : {false, true}) {
      err.clear();
      EXPECT_EQ(ext ? FdDetectFaceExt(d.h, &im, 20, 15) : FdDetectFace(d.h, &im), -1);
      const std::string text = err.text();
      EXPECT_NE(text.find("\tin function checkImage, libfacedetect/src/tulkfdapi(" + std::to_string(c.line) + ")\n"), std::string::npos) << text;
      const std::string last = ext ? "ERROR: code=-1 (Inner function failed.)\n\tin function FdDetectFaceExt, libfacedetect/src/tulkfdapi(248)\n"
                                   : "ERROR: code=-1 (Inner function failed.)\n\tin function FdDetectFace, libfacedetect/src/tulkfdapi(167)\n";
      // Guards the subtraction below, which would wrap round if the text were shorter than the
      // expected ending.
      ASSERT_GE(text.size(), last.size());
      EXPECT_EQ(text.substr(text.size() - last.size()), last);
    }
  }
  err.clear();
  EXPECT_EQ(FdDetectFace(nullptr, nullptr), -1);
  EXPECT_EQ(FdDetectFaceExt(d.h, nullptr, 20, 1), -1);
  EXPECT_EQ(err.text(),
            "ERROR: code=-1 (Assertion: hDT != NULL && grayImage != NULL failed)\n\tin function FdDetectFace, libfacedetect/src/tulkfdapi(166)\n"
            "ERROR: code=-1 (Assertion: hDT != NULL && grayImage != NULL failed)\n\tin function FdDetectFaceExt, libfacedetect/src/tulkfdapi(247)\n");

  err.clear();
  // The count query returns -1 without a report, unlike FdGetFaceInfo and FdClearFace below.
  EXPECT_EQ(FdGetFaceCount(nullptr), -1);
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(FdGetFaceCount(d.h), 0);
  FD_FACEINFO info{};
  // The list is empty, so both indexes fall outside it: -1 lies below the range and 0 equals the
  // count.
  for (int index : {-1, 0}) {
    err.clear();
    EXPECT_EQ(FdGetFaceInfo(d.h, index, &info), -1);
    EXPECT_EQ(err.text(),
              "ERROR: code=-1 (Assertion: i_faceIndex >= 0 && i_faceIndex < i_faceArray->count failed)\n"
              "\tin function FaceArray_getFace, libfacedetect/src/facearray(428)\n"
              "ERROR: code=-1 (Inner function failed.)\n\tin function FdGetFaceInfo, libfacedetect/src/tulkfdapi(232)\n");
  }
  err.clear();
  // Index 0 is out of range here too, yet the report names the null pointer, so the pointers have
  // to be checked before the index.
  EXPECT_EQ(FdGetFaceInfo(d.h, 0, nullptr), -1);
  EXPECT_EQ(FdGetFaceInfo(nullptr, 0, &info), -1);
  EXPECT_EQ(FdClearFace(nullptr), -1);
  EXPECT_EQ(err.text(),
            "ERROR: code=-1 (Assertion: o_faceInfo != NULL failed)\n\tin function FdGetFaceInfo, libfacedetect/src/tulkfdapi(231)\n"
            "ERROR: code=-1 (Assertion: hDT != NULL failed)\n\tin function FdGetFaceInfo, libfacedetect/src/tulkfdapi(231)\n"
            "ERROR: code=-1 (Assertion: hDT != NULL failed)\n\tin function FdClearFace, libfacedetect/src/tulkfdapi(192)\n");
  // A null pointer and a pointer to a null handle both have to be accepted without a crash.
  FdDeleteDetector(nullptr);
  FD_DETECTOR none = nullptr;
  FdDeleteDetector(&none);
}

}  // namespace
