/*
 * Checks, prints and synthesizes model bytes, which carry no header: each view in kViewLayouts has
 * its first-stage records and then its second-stage ones, so one pointer walked through the
 * layouts finds everything. check compares the size first, then the fields that later become
 * addresses; dump takes no size and relies on check having passed. Both synthetic models start
 * from plausible, and marker then rewrites the second stage of the first view to answer to the
 * pattern drawMarker paints.
 */
#include "libfacedetect/models/model_file.h"

#include <cstdio>

#include "libfacedetect/src/model_format.h"

namespace fd_model {
namespace {

using fd::kStage1RecordSize;
using fd::kStage2RecordSize;
using fd::kViewCount;
using fd::kViewLayouts;

// printf ignores surplus arguments, so callers fill up with 0. Conversions in f must be %ld, and
// text beyond 159 characters is cut off.
std::string format(const char* f, long a, long b, long c, long d) {
  char text[160];
  std::snprintf(text, sizeof text, f, a, b, c, d);
  return text;
}

bool inWindow(int v) { return v >= 0 && v < fd::kWindowSide; }

// A small fixed generator, so that the placeholder's positions are the same
// on every build.
struct Lcg {
  uint32_t state;
  int next(int n) {
    state = state * 1664525u + 1013904223u;
    return static_cast<int>((state >> 8) % static_cast<uint32_t>(n));
  }
};

// A comparison of the marker model: the bit (p(b) < p(a)) it wants.
struct Compare {
  // The test is strict, so equal pixels give 0. {4, 8, 2, 8, 1} compares ground with square, 20 <
  // 200, and gets 1; {10, 8, 4, 8, 0} has 200 at both points and gets 0.
  int ax, ay, bx, by, want;
};

// Window coordinates with the square at columns 3 or 4 to 18 or 19 and rows
// 4 to 19: each edge is bright inside, dark outside and as bright as the
// square's inside (so a blurred square at another scale fails), and the
// notch is darker than the square around it.
constexpr Compare kMarkerChecks[] = {
    {4, 8, 2, 8, 1},     {4, 14, 2, 14, 1},   {10, 8, 4, 8, 0},    {10, 14, 4, 14, 0},
    {18, 8, 20, 8, 1},   {18, 14, 20, 14, 1}, {12, 8, 18, 8, 0},   {12, 14, 18, 14, 0},
    {12, 4, 12, 3, 1},   {16, 4, 16, 3, 1},   {12, 12, 12, 4, 0},  {16, 12, 16, 4, 0},
    {12, 19, 12, 20, 1}, {16, 19, 16, 20, 1}, {12, 12, 12, 19, 0}, {16, 12, 16, 19, 0},
    {12, 7, 7, 7, 1},    {7, 12, 7, 7, 1},    {12, 7, 7, 7, 1},    {7, 12, 7, 7, 1},
};
// 20 comparisons at four a record make 5 records, and 50 / 5 gives a step of 10. The second
// division must be exact, or the sum falls short of kMarkerScore and the carrying records refuse
// the marker.
constexpr int kMarkerRecords = sizeof(kMarkerChecks) / sizeof(kMarkerChecks[0]) / 4;
constexpr int kMarkerStep = kMarkerScore / kMarkerRecords;

void putStage1(uint8_t* rec, int plane, int x, int y, int8_t weight, int16_t threshold) {
  rec[0] = static_cast<uint8_t>(plane);
  rec[1] = static_cast<uint8_t>(x);
  rec[2] = static_cast<uint8_t>(y);
  for (int i = 0; i < fd::kLbpLabelCount; ++i) rec[fd::kStage1Weights + i] = static_cast<uint8_t>(weight);
  fd::writeThreshold(rec + fd::kStage1Threshold, threshold);
}

void putStage2Weights(uint8_t* rec, int8_t weight, int16_t threshold) {
  for (int i = 0; i < 16; ++i) rec[fd::kStage2Weights + i] = static_cast<uint8_t>(weight);
  fd::writeThreshold(rec + fd::kStage2Threshold, threshold);
}

// Fills every record with plausible positions, the given first-stage pair
// bound and second-stage bound, and zero weights.
std::vector<uint8_t> plausible(int16_t pairBound, int16_t firstOfPair, int16_t stage2Bound) {
  std::vector<uint8_t> data(fd::modelDataSize());
  Lcg rng{20260101u};
  uint8_t* p = data.data();
  for (const fd::ViewLayout& v : kViewLayouts) {
    for (int k = 0; k < v.stage1Count; ++k, p += kStage1RecordSize) {
      // Cells stay in 1..22, off the window's border. A pair is judged by its odd record's
      // threshold alone, so firstOfPair does not affect the verdict.
      putStage1(p, k % 2, 1 + rng.next(22), 1 + rng.next(22), 0, k % 2 == 1 ? pairBound : firstOfPair);
    }
    for (int k = 0; k < v.stage2Count; ++k, p += kStage2RecordSize) {
      for (int i = 0; i < fd::kStage2Points; ++i) {
        p[3 * i] = static_cast<uint8_t>(rng.next(5));
        p[3 * i + 1] = static_cast<uint8_t>(rng.next(24));
        p[3 * i + 2] = static_cast<uint8_t>(rng.next(24));
      }
      putStage2Weights(p, 0, stage2Bound);
    }
  }
  return data;
}

}  // namespace

std::string readFile(const std::string& path, std::vector<uint8_t>* data) {
  std::string why;
  if (!platform::read_input_file(path, kModelFile, data, &why)) return why;
  const std::string problem = check(data->data(), data->size());
  return problem.empty() ? "" : path + ": " + problem;
}

std::string check(const uint8_t* data, size_t size) {
  // The walk below takes its record counts from the layouts and not from size, so it would run
  // past the end of a shorter buffer.
  if (size != fd::modelDataSize()) {
    return format("size %ld bytes, not %ld", static_cast<long>(size), static_cast<long>(fd::modelDataSize()), 0, 0);
  }
  const uint8_t* p = data;
  for (int v = 0; v < kViewCount; ++v) {
    for (int k = 0; k < kViewLayouts[v].stage1Count; ++k, p += kStage1RecordSize) {
      if (p[0] > 1) return format("view %ld first-stage record %ld: plane %ld is not 0 or 1", v + 1, k, p[0], 0);
      if (!inWindow(p[1]) || !inWindow(p[2])) {
        return format("view %ld first-stage record %ld: cell (%ld, %ld) is outside 0..23", v + 1, k, p[1], p[2]);
      }
    }
    for (int k = 0; k < kViewLayouts[v].stage2Count; ++k, p += kStage2RecordSize) {
      for (int i = 0; i < fd::kStage2Points; ++i) {
        const uint8_t* q = p + 3 * i;
        // Classifier_setImage uses this number plus 2 as an index into seven plane offsets: 4
        // gives the last one, 6, while 5 would reach past the array.
        if (q[0] > 4) {
          return format("view %ld second-stage record %ld point %ld: plane number %ld is not 0 to 4", v + 1, k, i,
                        q[0]);
        }
        if (!inWindow(q[1]) || !inWindow(q[2])) {
          return format("view %ld second-stage record %ld point %ld: (%ld, ", v + 1, k, i, q[1]) +
                 format("%ld) is outside 0..23", q[2], 0, 0, 0);
        }
      }
    }
  }
  return "";
}

std::string dump(const uint8_t* data) {
  std::string out;
  const uint8_t* p = data;
  for (int v = 0; v < kViewCount; ++v) {
    const fd::ViewLayout& s = kViewLayouts[v];
    out += format("view %ld: yaw %ld roll %ld", v + 1, s.yaw, s.roll, 0) +
           format(", %ld first-stage and %ld second-stage records\n", s.stage1Count, s.stage2Count, 0, 0);
    for (int k = 0; k < s.stage1Count; ++k, p += kStage1RecordSize) {
      out += format("  s1 %ld: plane %ld (%ld, %ld)", k, p[0], p[1], p[2]);
      out += format(" threshold %ld weights", fd::readThreshold(p + fd::kStage1Threshold), 0, 0, 0);
      for (int i = 0; i < fd::kLbpLabelCount; ++i) {
        out += format(" %ld", static_cast<int8_t>(p[fd::kStage1Weights + i]), 0, 0, 0);
      }
      out += "\n";
    }
    for (int k = 0; k < s.stage2Count; ++k, p += kStage2RecordSize) {
      out += format("  s2 %ld:", k, 0, 0, 0);
      for (int i = 0; i < fd::kStage2Points; ++i) {
        // Prints the plane as the classifier uses it, 2 above the stored byte that check quotes in
        // its message.
        out += format(" (%ld, %ld, %ld)", p[3 * i] + 2, p[3 * i + 1], p[3 * i + 2], 0);
      }
      out += format(" threshold %ld weights", fd::readThreshold(p + fd::kStage2Threshold), 0, 0, 0);
      for (int i = 0; i < 16; ++i) out += format(" %ld", static_cast<int8_t>(p[fd::kStage2Weights + i]), 0, 0, 0);
      out += "\n";
    }
  }
  return out;
}

std::vector<uint8_t> placeholder() { return plausible(1, -640, 1); }

std::vector<uint8_t> marker() {
  std::vector<uint8_t> data = plausible(-32768, -32768, 1);
  // The upright frontal view is the first in the file: its second stage
  // starts after its first stage.
  uint8_t* s2 = data.data() + static_cast<size_t>(kViewLayouts[0].stage1Count) * kStage1RecordSize;
  const int count = kViewLayouts[0].stage2Count;
  for (int k = 0; k < count; ++k) {
    uint8_t* rec = s2 + static_cast<size_t>(k) * kStage2RecordSize;
    // These records keep their plausible points, whose pixels do not matter under zero weights.
    // The view needs at least one of them: without a last bound of 0 the marker's score would be
    // 50 - 50 = 0.
    if (k >= kMarkerRecords) {
      // Carry the sum to the end; the last bound 0 leaves the score.
      putStage2Weights(rec, 0, k == count - 1 ? 0 : static_cast<int16_t>(kMarkerScore));
      continue;
    }
    // Bit i holds the answer to comparison i, in the order HidModel_evaluate builds its code: the
    // first record wants 1, 1, 0, 0, which is 3, and the last wants four ones, 15.
    int wanted = 0;
    for (int i = 0; i < 4; ++i) {
      const Compare& c = kMarkerChecks[4 * k + i];
      const int pts[4] = {c.ax, c.ay, c.bx, c.by};
      for (int j = 0; j < 2; ++j) {
        uint8_t* q = rec + 3 * (2 * i + j);
        q[0] = 0;  // the grey plane
        q[1] = static_cast<uint8_t>(pts[2 * j]);
        q[2] = static_cast<uint8_t>(pts[2 * j + 1]);
      }
      wanted |= c.want << i;
    }
    for (int code = 0; code < 16; ++code) {
      rec[fd::kStage2Weights + code] = static_cast<uint8_t>(static_cast<int8_t>(code == wanted ? kMarkerStep : -100));
    }
    // Each bound equals the sum of a flawless run so far, so a single miss ends it: at k = 2 the
    // bound is 30, while a miss leaves 20 - 100 = -80.
    fd::writeThreshold(rec + fd::kStage2Threshold, static_cast<int16_t>(kMarkerStep * (k + 1)));
  }
  return data;
}

// Nothing is clipped: the image must hold 16 rows and 16 columns from (x, y) on.
void drawMarker(uint8_t* image, int step, int x, int y) {
  for (int r = 0; r < kMarkerSide; ++r) {
    for (int c = 0; c < kMarkerSide; ++c) {
      // Rows and columns 2 to 5 of the square. With the square at window column 3 or 4 and row 4,
      // this covers the point (7, 7) that the last marker record expects to be dark.
      const bool notch = r >= kMarkerNotchOffset && r < kMarkerNotchOffset + kMarkerNotchSide &&
                         c >= kMarkerNotchOffset && c < kMarkerNotchOffset + kMarkerNotchSide;
      image[static_cast<size_t>(y + r) * static_cast<size_t>(step) + static_cast<size_t>(x + c)] =
          notch ? kMarkerDark : kMarkerBright;
    }
  }
}

}  // namespace fd_model
