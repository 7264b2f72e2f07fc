// Handles are independent: four threads take turns on two handles (a handle
// serves one thread at a time) and get the features of a serial run.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "libfaceverify/tests/fv_api_fixture.h"

namespace {

using fvtest::Feature;

TEST(FaceVerifyThreads, FourThreadsOnTwoHandlesMatchASerialRun) {
  std::vector<fvtest::YuvFrame> frames = {fvtest::YuvFrame::texture(200, 200, 31),
                                          fvtest::YuvFrame::gradient(240, 200)};
  std::vector<Feature> serial(frames.size());
  {
    fvtest::Handle h;
    for (size_t i = 0; i < frames.size(); ++i)
      ASSERT_EQ(fvtest::extract_nv21(h.get(), frames[i], fvtest::upright_face(), &serial[i]), FACE_OK);
  }
  fvtest::Handle handles[2];
  std::mutex turns[2];
  // Results and codes are sized before the threads start, so each thread writes only its own
  // elements and no vector reallocates. A slot left at -9 would fail the FACE_OK check.
  std::vector<std::vector<Feature>> got(4, std::vector<Feature>(10));
  std::vector<int> codes(4 * 10, -9);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Threads 0 and 2 share handle 0, threads 1 and 3 handle 1. The lock lasts for one
        // extraction, so the sharers can interleave.
        std::lock_guard<std::mutex> turn(turns[t % 2]);
        // The frame alternates by round: thread 1 takes frame 1, then frame 0, so a handle keeps
        // switching between widths 240 and 200.
        fvtest::YuvFrame frame = frames[static_cast<size_t>((t + i) % 2)];
        codes[static_cast<size_t>(t * 10 + i)] =
            fvtest::extract_nv21(handles[t % 2].get(), frame, fvtest::upright_face(), &got[t][i]);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(codes[static_cast<size_t>(t * 10 + i)], FACE_OK);
      EXPECT_EQ(got[t][i], serial[static_cast<size_t>((t + i) % 2)]) << t << " " << i;
    }
}

}  // namespace
