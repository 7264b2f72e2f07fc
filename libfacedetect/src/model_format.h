// The packed format of the compiled view models: for each of the eight views
// in table order, its first-stage records, then its second-stage records,
// byte after byte with no alignment. Records are read byte by byte (the
// thresholds are little-endian int16), never through a packed struct.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fd {

struct ViewLayout {
  int32_t yaw;
  int32_t roll;
  int32_t stage1Count;
  int32_t stage2Count;
};

constexpr int kViewCount = 8;
constexpr ViewLayout kViewLayouts[kViewCount] = {
    {0, 0, 40, 350},    {0, -30, 40, 392},  {-45, 0, 40, 334},  {-45, -30, 40, 311},
    {-45, 30, 40, 324}, {-90, 0, 40, 457}, {-90, -30, 40, 437}, {-90, 30, 40, 409},
};

constexpr int kWindowSide = 24;
constexpr int kLbpLabelCount = 59;

// First-stage record: plane (0 or 1), x, y, 59 weights, threshold.
constexpr int kStage1RecordSize = 64;
constexpr int kStage1Weights = 3;
constexpr int kStage1Threshold = 62;
// Second-stage record: 8 points of (plane - 2, x, y), 16 weights, threshold.
constexpr int kStage2RecordSize = 42;
constexpr int kStage2Points = 8;
constexpr int kStage2Weights = 24;
constexpr int kStage2Threshold = 40;

constexpr size_t viewDataSize(const ViewLayout& v) {
  return static_cast<size_t>(v.stage1Count) * kStage1RecordSize +
         static_cast<size_t>(v.stage2Count) * kStage2RecordSize;
}

constexpr size_t modelDataSize() {
  size_t n = 0;
  for (const ViewLayout& v : kViewLayouts) n += viewDataSize(v);
  return n;
}
static_assert(modelDataSize() == 147068, "eight views of 40 and 3,014 records");

inline int16_t readThreshold(const uint8_t* p) {
  return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}

inline void writeThreshold(uint8_t* p, int16_t v) {
  const auto u = static_cast<uint16_t>(v);
  p[0] = static_cast<uint8_t>(u & 0xFF);
  p[1] = static_cast<uint8_t>(u >> 8);
}

}  // namespace fd
