// Rate control: the model's arithmetic on hand-fed frame sizes, and end to
// end through mp4enc on a camera pan.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "mpeg4_encoder/src/bitstream.h"
#include "mpeg4_encoder/src/rate_control.h"
#include "mpeg4_encoder/tests/ffmpeg_check.h"
#include "mpeg4_encoder/tests/support/clips.h"
#include "platform/testing/test_support.h"

namespace {

// The records rate control reads and writes, outside any instance.
struct Model {
  Mp4EncVopMode vop = {};
  Mp4EncBitstream bs = {};
  Mp4EncRateCtrl rc = {};
  Mp4EncRateCtrlData data = {};

  Model(int32_t bit_rate, int32_t frame_rate) {
    vop.bitstrm_ptr = &bs;
    vop.rc_ptr = &rc;
    vop.rc_data_ptr = &data;
    vop.targetBitRate = bit_rate;
    vop.FrameRate = frame_rate;
    rc_single_create(&vop);
  }
  // One frame: the quantiser it is coded with.
  int32_t frame(int32_t type, int32_t bytes) {
    rc_single_before(&vop);
    const int32_t q = vop.step_size;
    vop.vop_coding_type = static_cast<uint8_t>(type);
    bs.bytes_out = bytes;
    rc_single_after(&vop);
    return q;
  }
};

struct RcCase {
  const char* name;
  int32_t bit_rate;
  // Checks a fresh model at 30 frames per second.
  void (*check)(Model& m);
};

const RcCase kCases[] = {
    {"384 kbit/s at 30 fps", 384000,
     [](Model& m) {
       EXPECT_EQ(m.rc.bytes_per_second, 48000);
       EXPECT_DOUBLE_EQ(m.rc.target_frame_size, 1600.0);
       EXPECT_EQ(m.data.frame_rate, 30);
     }},
    {"bit rate 0 is 112500 bytes per second", 0,
     [](Model& m) {
       EXPECT_EQ(m.rc.bytes_per_second, 112500);
       EXPECT_DOUBLE_EQ(m.rc.target_frame_size, 3750.0);
     }},
    {"the first VOP uses 8", 384000, [](Model& m) { EXPECT_EQ(m.frame(0, 1600), 8); }},
    {"frames of the target size keep the quantiser at its fixed point", 384000,
     [](Model& m) {
       std::vector<int32_t> q;
       for (int k = 0; k < 400; ++k) q.push_back(m.frame(k % 8 ? 1 : 0, 1600));
       const auto [lo, hi] = std::minmax_element(q.begin() + 200, q.end());
       EXPECT_LE(*hi - *lo, 2) << "settled between " << *lo << " and " << *hi;
       for (size_t k = 201; k < q.size(); ++k) EXPECT_LE(abs(q[k] - q[k - 1]), 1) << k;
     }},
    {"a large positive deviation raises the quantiser by 3 per frame", 384000,
     [](Model& m) {
       int32_t last = m.frame(1, 1600);
       // Up to 24: the target 30 (31 with a carry) is still 6 or more above.
       while (last <= 24) {
         const double carry_before = m.rc.quant_error[29];
         const int32_t q = m.frame(1, 200000);
         (void)q;
         rc_single_before(&m.vop);
         const int32_t next = m.vop.step_size;
         const bool carried = m.rc.quant_error[29] < carry_before;
         // The carry grows the stored quantiser before the step limit.
         EXPECT_EQ(next - last, carried ? 4 : 3) << "from " << last;
         last = next;
       }
     }},
    {"a quantiser result of 1 is 2 at the next frame", 384000,
     [](Model& m) {
       // The deviation moves the model slowly (it is divided by 128).
       for (int k = 0; k < 300; ++k) m.frame(1, 0);
       EXPECT_EQ(m.rc.quantiser, 1);
       rc_single_before(&m.vop);
       EXPECT_EQ(m.vop.step_size, 2);
     }},
    {"total bytes past 2^32 keep the deviation and the quantiser sane", 384000,
     [](Model& m) {
       for (int k = 0; k < 300; ++k) m.frame(1, 1600);
       const int32_t settled = m.vop.step_size;
       // Exactly on budget after a day of stream.
       m.rc.time = 100000.0;
       m.rc.total_bytes = 4800000000;
       for (int k = 0; k < 20; ++k) EXPECT_LE(abs(m.frame(1, 1600) - settled), 1) << k;
       // Far beyond what 32 bits hold over budget: the quantiser climbs, within its range.
       m.rc.total_bytes = int64_t{1} << 42;
       int32_t last = m.frame(1, 1600);
       for (int k = 0; k < 20; ++k) {
         const int32_t q = m.frame(1, 1600);
         EXPECT_GE(q, last);
         EXPECT_LE(q, 31);
         last = q;
       }
       EXPECT_GE(last, 29);
     }},
};

TEST(EncRc, Model) {
  for (const RcCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Model m(c.bit_rate, 30);
    c.check(m);
  }
}

// After every frame the process-wide records mirror the instance's.
TEST(EncRc, ProcessRecordsMirrorTheLastFrame) {
  Model m(256000, 25);
  m.frame(0, 5000);
  m.frame(1, 900);
  EXPECT_EQ(memcmp(&s_rc_ptr, &m.rc, sizeof(m.rc)), 0);
  EXPECT_EQ(s_rc_data_ptr.last_type_plus1, 2);
  EXPECT_EQ(s_rc_data_ptr.last_bytes, 900);
  EXPECT_EQ(s_rc_data_ptr.frame_rate, 25);
  EXPECT_EQ(s_rc_data_ptr.limits[1], 2);
  EXPECT_EQ(s_rc_data_ptr.max_quantiser, 31);
}

// The "Qp:" values of mp4enc's log, in order.
std::vector<int> quantisers(const std::string& log) {
  std::vector<int> q;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find("VOP ,Qp: ");
    if (at != std::string::npos) q.push_back(atoi(line.c_str() + at + 9));
  }
  return q;
}

// Bytes of the first n frames from mp4enc's "frame K type T bytes B" lines.
size_t first_frames_bytes(const std::string& out, int n) {
  std::istringstream in(out);
  std::string line;
  size_t sum = 0;
  for (int k = 0; k < n && std::getline(in, line);) {
    const size_t at = line.find(" bytes ");
    if (line.rfind("frame ", 0) != 0 || at == std::string::npos) continue;
    sum += strtoul(line.c_str() + at + 7, nullptr, 10);
    ++k;
  }
  return sum;
}

// mp4enc at 384 kbit/s on 300 frames of a 352 x 288 pan: every quantiser in
// 2..31 and at most 4 from the one before, the achieved rate near the
// target; a four times higher target gives a larger stream from the start.
TEST(EncRc, Mp4encHoldsTheRateOnAPan) {
  testing_support::TempDir dir;
  const enc_support::FrameSize size{352, 288};
  const std::string src = dir / "pan.yuv", stream = dir / "out.m4v";
  ASSERT_TRUE(enc_support::write_file(src, enc_support::make_pan(size, 300, 3, -2)));
  const auto run = [&](int rate, int frames, std::string* out, std::string* err) {
    return enc_check::shell(enc_check::quote(MP4ENC) + " --codec mpeg4 --size 352x288 --frames " +
                                std::to_string(frames) + " --rate " + std::to_string(rate) + " --fps 30 " +
                                enc_check::quote(src) + " " + enc_check::quote(stream),
                            out, err);
  };
  std::string out, err;
  ASSERT_EQ(run(384000, 300, &out, &err), 0) << err;
  const std::vector<int> q = quantisers(err);
  ASSERT_EQ(q.size(), 300u);
  EXPECT_EQ(q[0], 8);
  for (size_t k = 0; k < q.size(); ++k) {
    EXPECT_GE(q[k], 2) << k;
    EXPECT_LE(q[k], 31) << k;
    if (k) {
      EXPECT_LE(abs(q[k] - q[k - 1]), 4) << k;
    }
  }
  const size_t at = out.find("achieved bit rate ");
  ASSERT_NE(at, std::string::npos) << out;
  const double achieved = atof(out.c_str() + at + 18);
  EXPECT_GT(achieved, 384000 / 2.0);
  EXPECT_LT(achieved, 384000 * 2.0);
  printf("384000 bit/s over 300 frames: achieved %.0f bit/s (%+.1f %%)\n", achieved,
         100.0 * (achieved - 384000) / 384000);

  std::string high_out;
  ASSERT_EQ(run(4 * 384000, 60, &high_out, &err), 0) << err;
  EXPECT_GT(first_frames_bytes(high_out, 60), first_frames_bytes(out, 60));
}

}  // namespace
