// Detectors on several threads at once: each handle is used by one thread,
// and they share only the read-only models.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "libfacedetect/include/face_detect.h"
#include "libfacedetect/models/model_file.h"
#include "libfacedetect/src/classifier.h"
#include "libfacedetect/src/test_seams.h"

namespace {

TEST(DetectorThreads, HandlesOnSeveralThreadsAtOnce) {
  const std::vector<uint8_t> data = fd_model::marker();
  fd::ViewModel table[fd::kViewCount];
  fd::makeViewTable(data.data(), table);
  fd::seam::setViewTable(table, fd::kViewCount, data.data());
  std::vector<uint8_t> px(160 * 120, fd_model::kMarkerDark);
  fd_model::drawMarker(px.data(), 160, 40, 30);
  fd_model::drawMarker(px.data(), 160, 100, 80);
  const FD_IMAGE image{px.data(), 160, 120, 160};
  std::vector<std::string> results(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([t, &image, &results] {
      FD_OPTION o;
      FdInitOption(&o);
      o.threadNum = 1 + t % 2;
      FD_DETECTOR h = nullptr;
      if (FdCreateDetector(&h, &o) != 0) return;
      for (int round = 0; round < 2; ++round) {
        if (FdDetectFace(h, &image) != 0) break;
        std::string r;
        for (int i = 0; i < FdGetFaceCount(h); ++i) {
          FD_FACEINFO f;
          FdGetFaceInfo(h, i, &f);
          r += std::to_string(f.x) + "," + std::to_string(f.y) + "," + std::to_string(f.id) + ";";
        }
        results[static_cast<size_t>(t)] = r;
      }
      FdDeleteDetector(&h);
    });
  }
  for (std::thread& th : threads) th.join();
  fd::seam::setViewTable(nullptr, 0, nullptr);
  for (const std::string& r : results) EXPECT_EQ(r, "38,28,0;98,78,1;");
}

}  // namespace
