// Test support for the detector's tests: a view table that fires only on a
// designed marker pattern, frames to draw markers on, and a detector made
// through the public calls.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libfacedetect/include/face_detect.h"
#include "libfacedetect/models/model_file.h"
#include "libfacedetect/src/detector.h"
#include "libfacedetect/src/scan.h"
#include "libfacedetect/src/test_seams.h"
#include "platform/testing/test_support.h"

namespace marker_frames {

// A grey frame of the marker's dark ground.
struct Frame {
  int width, height;
  std::vector<uint8_t> px;
  Frame(int w, int h) : width(w), height(h), px(static_cast<size_t>(w) * static_cast<size_t>(h), fd_model::kMarkerDark) {}
  FD_IMAGE image() { return FD_IMAGE{px.data(), width, height, width}; }
  void marker(int x, int y) { fd_model::drawMarker(px.data(), width, x, y); }
  // The marker turned a quarter clockwise: its notch at the top-right.
  void turnedMarker(int x, int y) {
    std::vector<uint8_t> m(fd_model::kMarkerSide * fd_model::kMarkerSide);
    fd_model::drawMarker(m.data(), fd_model::kMarkerSide, 0, 0);
    const int last = fd_model::kMarkerSide - 1;
    for (int r = 0; r < fd_model::kMarkerSide; ++r) {
      for (int c = 0; c < fd_model::kMarkerSide; ++c) {
        px[static_cast<size_t>(y + c) * static_cast<size_t>(width) + static_cast<size_t>(x + last - r)] =
            m[static_cast<size_t>(r * fd_model::kMarkerSide + c)];
      }
    }
  }
};

// The box of a marker at (x, y): the upright view accepts the windows 3 and
// 4 pixels left of it and 4 above; their inner 20 x 20 boxes average to
// (x - 2, y - 2).
inline FD_FACEINFO markerBox(int x, int y, int id) {
  return FD_FACEINFO{x - 2, y - 2, 20, 20, 0, 0, fd_model::kMarkerScore, id};
}

inline std::vector<FD_FACEINFO> faces(FD_DETECTOR h) {
  std::vector<FD_FACEINFO> out(static_cast<size_t>(std::max(FdGetFaceCount(h), 0)));
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(FdGetFaceInfo(h, static_cast<int>(i), &out[i]), 0);
  return out;
}

inline std::string show(const std::vector<FD_FACEINFO>& f) {
  std::string s;
  for (const auto& x : f) {
    s += std::to_string(x.x) + " " + std::to_string(x.y) + " " + std::to_string(x.width) + " " +
         std::to_string(x.yawAngle) + " " + std::to_string(x.rollAngle) + " " + std::to_string(x.score) + " " +
         std::to_string(x.id) + "\n";
  }
  return s;
}

struct Detector {
  FD_DETECTOR h = nullptr;
  explicit Detector(void (*change)(FD_OPTION&) = nullptr) {
    FD_OPTION o;
    FdInitOption(&o);
    if (change != nullptr) change(o);
    EXPECT_EQ(FdCreateDetector(&h, &o), 0);
  }
  ~Detector() { FdDeleteDetector(&h); }
  fd::Detector* object() const { return static_cast<fd::Detector*>(h); }
};

class MarkerModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing_support::TempDir dir;
    const std::string file = dir / "marker.fdm";
    ASSERT_EQ(testing_support::run({FD_MODEL_TOOL, "marker", "--out", file}), 0);
    const std::string bytes = testing_support::read_file(file);
    data_ = new std::vector<uint8_t>(bytes.begin(), bytes.end());
    ASSERT_EQ(fd_model::check(data_->data(), data_->size()), "");
    fd::makeViewTable(data_->data(), table_);
  }
  static void TearDownTestSuite() {
    delete data_;
    data_ = nullptr;
  }
  void SetUp() override { fd::seam::setViewTable(table_, fd::kViewCount, data_->data()); }
  void TearDown() override {
    fd::seam::setViewTable(nullptr, 0, nullptr);
    fd::seam::setScratchArenaLimit(0);
    fd::seam::setDetectParamObserver(nullptr, nullptr);
  }
  static std::vector<uint8_t>* data_;
  static fd::ViewModel table_[fd::kViewCount];
};
inline std::vector<uint8_t>* MarkerModel::data_ = nullptr;
inline fd::ViewModel MarkerModel::table_[fd::kViewCount];

}  // namespace marker_frames
