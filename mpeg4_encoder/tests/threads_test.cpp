// MPEG-4 P-VOPs analysed by worker threads over MB-row ranges: the stream
// does not change from run to run, depends only on the worker count, decodes
// strictly, and survives a worker that cannot be started.
#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>

#include <atomic>
#include <list>
#include <thread>
#include <string>
#include <vector>

#include "mpeg4_encoder/src/setup.h"
#include "mpeg4_encoder/src/rate_control.h"
#include "mpeg4_encoder/src/vop_loops.h"
#include "mpeg4_encoder/tests/encoder_fixture.h"
#include "mpeg4_encoder/tests/ffmpeg_check.h"
#include "mpeg4_encoder/tests/support/clips.h"
#include "platform/log_capture.h"
#include "platform/testing/test_support.h"

namespace {

// A pan of (+3, -2) pixels per frame in the component's layout, made once
// per size.
struct Clip {
  int w, h;
  std::vector<std::vector<uint8_t>> y, uv;
};

const Clip& pan(int w, int h, int frames) {
  static std::list<Clip> made;  // elements stay where they are
  for (const Clip& c : made) {
    if (c.w == w && c.h == h && static_cast<int>(c.y.size()) >= frames) return c;
  }
  Clip* c = &made.emplace_back(Clip{w, h, {}, {}});
  const enc_support::FrameSize size{w, h};
  const std::vector<uint8_t> i420 = enc_support::make_pan(size, frames, 3, -2);
  for (int k = 0; k < frames; ++k) {
    const uint8_t* f = i420.data() + size.i420_bytes() * k;
    c->y.emplace_back(f, f + size.luma_bytes());
    std::vector<uint8_t> uv(size.luma_bytes() / 2);
    const uint8_t* u = f + size.luma_bytes();
    const uint8_t* v = u + size.chroma_bytes();
    for (size_t i = 0; i < size.chroma_bytes(); ++i) {
      uv[2 * i] = u[i];
      uv[2 * i + 1] = v[i];
    }
    c->uv.push_back(std::move(uv));
  }
  return *c;
}

// Codes frames of the pan with the given worker count (0: the count chosen
// by width, and nothing forced, so threads may call at once), at fixed
// quantisers or under rate control at a bit rate; returns the stream.
std::string encode_pan(int w, int h, int frames, int workers, int32_t bit_rate = -1) {
  const Clip& clip = pan(w, h, frames);
  if (workers) Mp4Enc_ForceThreadNumberForTest(workers);
  enc_test::Instance instance;
  const int32_t rc = instance.init({w, h});
  if (workers) Mp4Enc_ForceThreadNumberForTest(0);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(instance.ctx()->thread_num, workers ? workers : Mp4Enc_ThreadNumber(w));
  Mp4EncConfig conf = {bit_rate >= 0, bit_rate >= 0 ? bit_rate : 0, 30, 7, 0, 6, 6, 0, 8};
  EXPECT_EQ(MP4EncSetConf(instance.handle(), &conf), 0);
  Mp4EncStreamOut out = {};
  EXPECT_EQ(MP4EncGenHeader(instance.handle(), &out), 0);
  std::string stream(reinterpret_cast<char*>(out.p_out_buf), out.strm_size);
  for (int k = 0; k < frames; ++k) {
    Mp4EncFrameIn in = {};
    in.p_src_y = const_cast<uint8_t*>(clip.y[k].data());
    in.p_src_uv = const_cast<uint8_t*>(clip.uv[k].data());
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

// Runs of the same stream: ThreadSanitizer reports a race on its first run,
// the other builds need repetitions to show one.
#if defined(__SANITIZE_THREAD__)
constexpr int kRuns = 2;
#else
constexpr int kRuns = 5;
#endif

// Worker counts forced at 640 x 480 give different streams that all decode;
// the counts chosen by width repeat byte for byte, over twelve frames (a
// group and the start of the next).
TEST(EncThreads, StreamsRepeatAndDependOnlyOnTheWorkerCount) {
  enc_check::require_ffmpeg();
  const std::string one = encode_pan(640, 480, 6, 1);
  const std::string four = encode_pan(640, 480, 12, 4);
  const std::string five = encode_pan(640, 480, 6, 5);
  EXPECT_NE(one, four.substr(0, one.size()));
  EXPECT_NE(five, four.substr(0, five.size()));
  for (const std::string* s : {&one, &four, &five}) EXPECT_TRUE(decodes(*s));
  for (int run = 1; run < kRuns; ++run) EXPECT_EQ(encode_pan(640, 480, 12, 4), four) << run;
  const std::string hd = encode_pan(1280, 720, 12, 5);
  EXPECT_TRUE(decodes(hd));
  for (int run = 1; run < (kRuns + 1) / 2; ++run) EXPECT_EQ(encode_pan(1280, 720, 12, 5), hd) << run;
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

// Two instances under rate control coding at once on two threads: each
// gives the bytes of its run alone, so neither sees the other's model.
TEST(EncThreads, TwoRateControlledInstancesAtOnce) {
  const std::string alone_a = encode_pan(640, 480, 8, 0, 384000);
  const std::string alone_b = encode_pan(352, 288, 8, 0, 64000);
  ASSERT_NE(alone_a, encode_pan(640, 480, 8, 0, 1000000)) << "the rate must matter";
  std::string a, b;
  std::thread ta([&] { a = encode_pan(640, 480, 8, 0, 384000); });
  std::thread tb([&] { b = encode_pan(352, 288, 8, 0, 64000); });
  ta.join();
  tb.join();
  EXPECT_EQ(a, alone_a);
  EXPECT_EQ(b, alone_b);
  EXPECT_GT(s_rc_data_ptr.last_quantiser, 0) << "the process records show a last frame";
}

}  // namespace
