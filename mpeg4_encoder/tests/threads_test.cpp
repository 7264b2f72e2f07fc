// MPEG-4 P-VOPs analysed by worker threads over MB-row ranges: the stream
// does not change from run to run, depends only on the worker count, decodes
// strictly, and survives a worker that cannot be started.
#include <gtest/gtest.h>
#include <math.h>
#include <pthread.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "ffmpeg_check.h"
#include "mpeg4_encoder/src/setup.h"
#include "mpeg4_encoder/src/vop_loops.h"
#include "mpeg4_encoder/tests/encoder_fixture.h"
#include "platform/log_capture.h"
#include "platform/testing/test_support.h"

namespace {

// A textured picture panned by (+3, -2) per frame, in the component's layout.
void pan_frame(int w, int h, int k, std::vector<uint8_t>* y, std::vector<uint8_t>* uv) {
  y->resize(static_cast<size_t>(w) * h);
  uv->resize(static_cast<size_t>(w) * h / 2);
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      const double x = c + 3 * k, yy = r + 60 - 2 * k;
      (*y)[static_cast<size_t>(r) * w + c] =
          static_cast<uint8_t>(128 + 60 * sin(x * 0.11) * cos(yy * 0.07) + 30 * sin((x + 2 * yy) * 0.031));
    }
  }
  for (int r = 0; r < h / 2; ++r) {
    for (int c = 0; c < w; ++c) (*uv)[static_cast<size_t>(r) * w + c] = static_cast<uint8_t>(128 + ((c + r + k) & 15));
  }
}

// Codes frames of the pan with the given worker count; returns the stream.
std::string encode_pan(int w, int h, int frames, int workers) {
  Mp4Enc_ForceThreadNumberForTest(workers);
  enc_test::Instance instance;
  const int32_t rc = instance.init({w, h});
  Mp4Enc_ForceThreadNumberForTest(0);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(instance.ctx()->thread_num, workers);
  Mp4EncConfig conf = {0, 0, 30, 7, 0, 6, 6, 0, 8};
  EXPECT_EQ(MP4EncSetConf(instance.handle(), &conf), 0);
  Mp4EncStreamOut out = {};
  EXPECT_EQ(MP4EncGenHeader(instance.handle(), &out), 0);
  std::string stream(reinterpret_cast<char*>(out.p_out_buf), out.strm_size);
  std::vector<uint8_t> y, uv;
  for (int k = 0; k < frames; ++k) {
    pan_frame(w, h, k, &y, &uv);
    Mp4EncFrameIn in = {};
    in.p_src_y = y.data();
    in.p_src_uv = uv.data();
    in.time_stamp = k;
    EXPECT_EQ(MP4EncStrmEncode(instance.handle(), &in, &out), 0);
    stream.append(reinterpret_cast<char*>(out.p_out_buf), out.strm_size);
  }
  return stream;
}

::testing::AssertionResult decodes(const std::string& stream) {
  testing_support::TempDir dir;
  const std::string file = dir / "s.m4v";
  if (!testing_support::write_file(file, stream)) return ::testing::AssertionFailure() << "cannot write";
  return enc_check::decodes_strictly(file, false);
}

TEST(EncThreads, StreamsRepeatAndDependOnlyOnTheWorkerCount) {
  enc_check::require_ffmpeg();
  const std::string one = encode_pan(640, 480, 10, 1);
  const std::string four = encode_pan(640, 480, 10, 4);
  const std::string five = encode_pan(640, 480, 10, 5);
  EXPECT_NE(one, four);
  EXPECT_NE(four, five);
  for (const std::string* s : {&one, &four, &five}) EXPECT_TRUE(decodes(*s));
  for (int run = 0; run < 3; ++run) EXPECT_EQ(encode_pan(640, 480, 10, 4), four) << run;
  const std::string hd = encode_pan(1280, 720, 4, 5);
  EXPECT_TRUE(decodes(hd));
  EXPECT_EQ(encode_pan(1280, 720, 4, 5), hd);
}

TEST(EncThreads, FewerRowsThanWorkersLeavesAllRowsToTheLast) {
  const std::string five = encode_pan(1280, 32, 4, 5);
  EXPECT_EQ(encode_pan(1280, 32, 4, 1), five) << "one range covers both rows either way";
  EXPECT_TRUE(decodes(five));
}

std::atomic<int> g_starts{0};

int fail_second_start(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg) {
  if (g_starts.fetch_add(1) == 1) return 11;  // EAGAIN
  return pthread_create(t, a, f, arg);
}

TEST(EncThreads, AFailedStartIsAnalysedByTheCaller) {
  const std::string normal = encode_pan(640, 480, 3, 4);
  platform::LogCapture log;
  g_starts = 0;
  Mp4Enc_SetThreadStartForTest(fail_second_start);
  const std::string failed = encode_pan(640, 480, 3, 4);
  Mp4Enc_SetThreadStartForTest(nullptr);
  EXPECT_EQ(failed, normal);
  EXPECT_EQ(log.count("Mp4Enc_PVOP,243,init thread fail\n"), 1u);
}

}  // namespace
