// Helpers of the tests that call the shared library: a handle that is
// deleted with the test, NV21 frames with chosen points, and the chain of
// face error reports parsed from standard error.
#pragma once

#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "libfaceverify/include/face_verify.h"
#include "libfaceverify/testing/yuv_frames.h"

namespace fvtest {

class Handle {
 public:
  explicit Handle(int threads = 1) { code_ = FvCreateFvHandle(&h_, threads); }
  ~Handle() { FvDeleteFvHandle(&h_); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  FV_HANDLE get() const { return h_; }
  int code() const { return code_; }

 private:
  FV_HANDLE h_ = nullptr;
  int code_ = 0;
};

using Feature = std::vector<short>;

// Points of a face whose crop is the identity map on a frame of at least
// 192 × 192 (eye midpoint at (96, 72), eyes 80 apart, mouth 80 below).
inline FV_FACEINFO upright_face(int dx = 0, int dy = 0) {
  return points({48 + dx, 72 + dy, 64 + dx, 72 + dy, 128 + dx, 72 + dy, 144 + dx, 72 + dy, 96 + dx, 110 + dy,
                 80 + dx, 152 + dy, 112 + dx, 152 + dy});
}

inline int extract_nv21(FV_HANDLE h, YuvFrame& f, const FV_FACEINFO& face, Feature* out) {
  std::vector<uint8_t> bytes = f.semi_planar(true);
  FV_IMAGE_YUV420SP image = sp_image(bytes, f.width, f.height, true);
  out->assign(FV_FEATURE_LENGTH, 0);
  return FvExtractFeature_YUV420SP(h, &image, &face, out->data());
}

// (code, message, function) of each report, in the order written.
using Report = std::tuple<int, std::string, std::string>;
inline std::vector<Report> reports(const std::string& text) {
  static const std::regex line("ERROR: code=(-?[0-9]+) \\(([^\\n]*)\\)\\n\\tin function ([^,]*), ");
  std::vector<Report> out;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    out.emplace_back(std::stoi((*it)[1]), (*it)[2], (*it)[3]);
  }
  return out;
}

}  // namespace fvtest
