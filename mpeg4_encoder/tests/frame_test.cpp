// One frame through MP4EncStrmEncode: refusals, the overflow of the output
// buffer, the copy path of heights off the MB grid, the H.263 temporal
// reference and GOB headers, and intra MB details on small fixtures.
#include <android/log.h>
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mpeg4_encoder/src/coding/intra_mb.h"
#include "mpeg4_encoder/tests/encoder_fixture.h"
#include "mpeg4_encoder/tests/ffmpeg_check.h"
#include "mpeg4_encoder/tests/support/clips.h"
#include "platform/log_capture.h"
#include "platform/testing/test_support.h"

namespace {

// A configured instance and frames in the component's layout.
class EncFrame : public ::testing::Test {
 protected:
  void start(enc_test::Format f, int32_t qi = 8, int32_t pbetweeni = 0) {
    ASSERT_EQ(instance_.init(f), 0);
    format_ = f;
    coded_w_ = (f.width + 15) / 16 * 16;
    coded_h_ = (f.height + 15) / 16 * 16;
    Mp4EncConfig conf = {0, 0, 30, pbetweeni, 0, qi, qi, f.h263, 8};
    ASSERT_EQ(MP4EncSetConf(instance_.handle(), &conf), 0);
    y_.assign(static_cast<size_t>(coded_w_) * coded_h_, 128);
    uv_.assign(static_cast<size_t>(coded_w_) * coded_h_ / 2, 128);
  }

  // Fills the planes from one I420 frame of the true size.
  void load(const std::vector<uint8_t>& i420) {
    const enc_support::FrameSize s{format_.width, format_.height};
    for (int r = 0; r < s.height; ++r) memcpy(&y_[static_cast<size_t>(r) * coded_w_], &i420[static_cast<size_t>(r) * s.width], s.width);
    const uint8_t* u = i420.data() + s.luma_bytes();
    const uint8_t* v = u + s.chroma_bytes();
    for (int r = 0; r < s.chroma_height(); ++r) {
      for (int c = 0; c < s.chroma_width(); ++c) {
        uv_[static_cast<size_t>(r) * coded_w_ + 2 * c] = u[r * s.chroma_width() + c];
        uv_[static_cast<size_t>(r) * coded_w_ + 2 * c + 1] = v[r * s.chroma_width() + c];
      }
    }
  }

  int32_t encode(int32_t timestamp = 0, Mp4EncStreamOut* out = nullptr) {
    Mp4EncFrameIn in = {};
    in.p_src_y = y_.data();
    in.p_src_uv = uv_.data();
    in.time_stamp = timestamp;
    Mp4EncStreamOut local = {};
    Mp4EncStreamOut* o = out ? out : &local;
    const int32_t rc = MP4EncStrmEncode(instance_.handle(), &in, o);
    if (rc == 0) last_.assign(o->p_out_buf, o->p_out_buf + o->strm_size);
    return rc;
  }

  std::string header() {
    Mp4EncStreamOut out = {};
    EXPECT_EQ(MP4EncGenHeader(instance_.handle(), &out), 0);
    return std::string(reinterpret_cast<char*>(out.p_out_buf), out.strm_size);
  }

  enc_test::Instance instance_;
  enc_test::Format format_ = {0, 0};
  int coded_w_ = 0, coded_h_ = 0;
  std::vector<uint8_t> y_, uv_;
  std::vector<uint8_t> last_;
};

TEST_F(EncFrame, RefusalsCodeNothing) {
  ASSERT_EQ(instance_.init({176, 144}), 0);
  std::vector<uint8_t> y(176 * 144, 100), uv(176 * 72, 128);
  Mp4EncFrameIn in = {};
  in.p_src_y = y.data();
  in.p_src_uv = uv.data();
  Mp4EncStreamOut out = {};
  EXPECT_EQ(MP4EncStrmEncode(instance_.handle(), &in, &out), -2) << "before any MP4EncSetConf";
  EXPECT_EQ(MP4EncStrmEncode(nullptr, &in, &out), -2);
  EXPECT_EQ(MP4EncStrmEncode(instance_.handle(), nullptr, &out), -2);
  EXPECT_EQ(MP4EncStrmEncode(instance_.handle(), &in, nullptr), -2);
  Mp4EncConfig conf = {0, 0, 30, 7, 0, 8, 8, 0, 8};
  ASSERT_EQ(MP4EncSetConf(instance_.handle(), &conf), 0);

  in.time_stamp = -1;
  EXPECT_EQ(MP4EncStrmEncode(instance_.handle(), &in, &out), -2);
  EXPECT_EQ(instance_.ctx()->frame_count, 0);

  in.time_stamp = 0;
  for (int missing = 0; missing < 2; ++missing) {
    Mp4EncFrameIn bad = in;
    (missing ? bad.p_src_uv : bad.p_src_y) = nullptr;
    out.vop_type = 77;
    platform::LogCapture log;
    EXPECT_EQ(MP4EncStrmEncode(instance_.handle(), &bad, &out), -1);
    EXPECT_EQ(out.vop_type, 0) << "the judged type is written";
    ASSERT_FALSE(log.entries().empty());
    EXPECT_EQ(log.entries().back().msg, "MP4EncStrmEncode,308,input buffer is null\n");
    EXPECT_EQ(log.entries().back().prio, ANDROID_LOG_ERROR);
  }
  EXPECT_EQ(instance_.ctx()->frame_count, 0);
  EXPECT_EQ(MP4EncStrmEncode(instance_.handle(), &in, &out), 0);
  EXPECT_EQ(instance_.ctx()->frame_count, 1);
}

// Groups of pictures: the first frame and every eighth are I-VOPs, a forced
// intra frame restarts the group, PbetweenI 0 codes only I-VOPs; the type
// handed back agrees with the stream and with ffprobe, which decodes it
// strictly.
struct GroupCase {
  bool h263;
  int32_t pbetweeni;
  int force_at;  // -1: none
  const char* types;
};

class EncFrameGroups : public EncFrame, public ::testing::WithParamInterface<GroupCase> {};

TEST_P(EncFrameGroups, TypesFollowTheGroupAndDecode) {
  const GroupCase& c = GetParam();
  enc_check::require_ffmpeg();
  start({176, 144, 30, c.h263}, 8, c.pbetweeni);
  const enc_support::FrameSize size{176, 144};
  const int frames = static_cast<int>(strlen(c.types));
  const std::vector<uint8_t> clip = enc_support::make_clip(enc_support::Pattern::kTexture, size, frames, 5);
  std::string stream = c.h263 ? std::string() : header();
  std::string got;
  platform::LogCapture log;
  for (int k = 0; k < frames; ++k) {
    load(std::vector<uint8_t>(clip.begin() + static_cast<long>(k * size.i420_bytes()),
                              clip.begin() + static_cast<long>((k + 1) * size.i420_bytes())));
    Mp4EncFrameIn in = {};
    in.p_src_y = y_.data();
    in.p_src_uv = uv_.data();
    in.time_stamp = k;
    in.force_intra = k == c.force_at;
    Mp4EncStreamOut out = {};
    ASSERT_EQ(MP4EncStrmEncode(instance_.handle(), &in, &out), 0) << k;
    got += out.vop_type ? 'P' : 'I';
    stream.append(reinterpret_cast<const char*>(out.p_out_buf), out.strm_size);
  }
  EXPECT_EQ(got, c.types);
  const size_t p_count = static_cast<size_t>(std::count(got.begin(), got.end(), 'P'));
  EXPECT_EQ(log.count("PVOP ,Qp: 8 \n"), p_count);
  EXPECT_EQ(log.count("IVOP ,Qp: 8 \n"), got.size() - p_count);
  testing_support::TempDir dir;
  const std::string file = dir / "s.bits";
  ASSERT_TRUE(testing_support::write_file(file, stream));
  EXPECT_TRUE(enc_check::decodes_strictly(file, c.h263));
  std::string types;
  enc_check::probe(file, c.h263, &types);
  EXPECT_EQ(types, c.types);
}

INSTANTIATE_TEST_SUITE_P(Groups, EncFrameGroups,
                         ::testing::Values(GroupCase{false, 7, -1, "IPPPPPPPIPPPPPPPIPPPPPPP"},
                                           GroupCase{true, 7, -1, "IPPPPPPPIPPPPPPPIPPPPPPP"},
                                           GroupCase{false, 0, -1, "IIII"},
                                           GroupCase{false, 7, 5, "IPPPPIPPPPPPPIP"},
                                           GroupCase{true, 7, 5, "IPPPPIPPPPPPPIP"}));

// A picture of flat 8 x 8 blocks given again and again: every MB of every
// P-VOP is not coded, and every decoded frame equals the source exactly
// (the values are multiples of the DC scalers at QP 8).
struct StillCase {
  bool h263;
  enc_support::FrameSize size;
};

class EncFrameStill : public EncFrame, public ::testing::WithParamInterface<StillCase> {};

TEST_P(EncFrameStill, RepeatedPictureCodesNothingAndDecodesExactly) {
  const StillCase& c = GetParam();
  enc_check::require_ffmpeg();
  start({c.size.width, c.size.height, 30, c.h263}, 8, 7);
  const std::vector<uint8_t> clip = enc_support::make_flat_blocks(c.size, 1, {16, 64, 100, 200}, {40, 120, 200}, 3);
  load(clip);
  std::string stream = c.h263 ? std::string() : header();
  const int frames = 4;
  for (int k = 0; k < frames; ++k) {
    Mp4EncStreamOut out = {};
    ASSERT_EQ(encode(k, &out), 0) << k;
    EXPECT_EQ(out.vop_type, k == 0 ? 0 : 1);
    stream.append(last_.begin(), last_.end());
    if (k == 0) continue;
    const Mp4EncVopMode* vop = instance_.vop();
    for (int i = 0; i < vop->mb_count; ++i) ASSERT_EQ(vop->pMbMode[i].not_coded, 1) << "frame " << k << " MB " << i;
    // MPEG-4: at most the VOP header, one bit per MB and stuffing.
    if (!c.h263) {
      EXPECT_LE(last_.size(), 8u + static_cast<size_t>(vop->mb_count + 7) / 8) << k;
    }
  }
  testing_support::TempDir dir;
  const std::string file = dir / "s.bits";
  ASSERT_TRUE(testing_support::write_file(file, stream));
  std::vector<std::vector<uint8_t>> decoded;
  ASSERT_TRUE(enc_check::decodes_strictly_to(file, c.h263, c.size, dir / "d.yuv", &decoded));
  ASSERT_EQ(decoded.size(), static_cast<size_t>(frames));
  for (int k = 0; k < frames; ++k) EXPECT_TRUE(decoded[k] == clip) << "frame " << k;
}

INSTANTIATE_TEST_SUITE_P(Sizes, EncFrameStill,
                         ::testing::Values(StillCase{false, {176, 144}}, StillCase{true, {176, 144}},
                                           StillCase{false, {640, 480}}, StillCase{false, {1280, 720}}),
                         [](const ::testing::TestParamInfo<StillCase>& info) {
                           return std::string(info.param.h263 ? "h263_" : "mpeg4_") +
                                  std::to_string(info.param.size.width) + "x" +
                                  std::to_string(info.param.size.height);
                         });

// Inside a group: a flat I-VOP, then uniform noise at quantiser 1 judged a
// P-VOP, which cannot fit the output buffer.
TEST_F(EncFrame, OverflowReturnsMinus3AndTheNextFrameIsIntra) {
  start({176, 144}, 1, 7);
  testing_support::TempDir dir;
  std::string stream = header();
  const enc_support::FrameSize size{176, 144};
  load(enc_support::make_clip(enc_support::Pattern::kFlat, size, 1, 112));
  ASSERT_EQ(encode(0), 0);
  stream.append(last_.begin(), last_.end());
  const int32_t seconds = instance_.vop()->last_seconds;

  load(enc_support::make_clip(enc_support::Pattern::kNoise, size, 1, 2));
  Mp4EncStreamOut out = {};
  platform::LogCapture log;
  EXPECT_EQ(encode(95, &out), -3);  // 3 seconds later
  EXPECT_EQ(out.vop_type, 1);
  EXPECT_EQ(out.strm_size, 0u);
  EXPECT_TRUE(log.contains("output buffer overflow"));
  EXPECT_EQ(instance_.vop()->last_vop_result, 0);
  EXPECT_EQ(instance_.vop()->last_seconds, seconds);
  EXPECT_EQ(instance_.ctx()->frame_count, 1);

  load(enc_support::make_clip(enc_support::Pattern::kGradient, size, 1, 1));
  ASSERT_EQ(encode(96, &out), 0);
  EXPECT_EQ(out.vop_type, 0);
  stream.append(last_.begin(), last_.end());
  ASSERT_TRUE(testing_support::write_file(dir / "s.m4v", stream));
  std::vector<std::vector<uint8_t>> frames;
  EXPECT_TRUE(enc_check::decodes_strictly_to(dir / "s.m4v", false, size, dir / "s.yuv", &frames));
  EXPECT_EQ(frames.size(), 2u);
}

// The copy path: the caller's rows of the coded width are copied, an odd
// height's last chroma row (its last luma row's alone) among them, and the
// rows below the picture keep luma 16 and chroma 128 in every frame.
class EncFrameCopy : public EncFrame, public ::testing::WithParamInterface<enc_test::Format> {};

TEST_P(EncFrameCopy, HeightOffTheGridIsCopiedWithFixedPadding) {
  const enc_test::Format f = GetParam();
  start(f);
  const int chroma_rows = (f.height + 1) / 2;
  // Planes of the picture's rows alone, as a caller may give them: a copy
  // that read a row more shows under AddressSanitizer.
  y_ = std::vector<uint8_t>(static_cast<size_t>(coded_w_) * f.height);
  uv_ = std::vector<uint8_t>(static_cast<size_t>(coded_w_) * chroma_rows);
  for (int k = 0; k < 2; ++k) {
    std::fill(y_.begin(), y_.end(), static_cast<uint8_t>(200 + k));
    std::fill(uv_.begin(), uv_.end(), static_cast<uint8_t>(40 + k));
    ASSERT_EQ(encode(k), 0);
    const Mp4EncFrame* src = instance_.vop()->src_frm_ptr;
    EXPECT_NE(src->imgYUV[0], y_.data());
    for (int r = 0; r < coded_h_; ++r) {
      EXPECT_EQ(src->imgYUV[0][r * coded_w_ + coded_w_ - 1], r < f.height ? 200 + k : 16) << "row " << r;
    }
    for (int r = 0; r < coded_h_ / 2; ++r) {
      for (int c : {0, coded_w_ - 1}) {
        EXPECT_EQ(src->imgYUV[1][r * coded_w_ + c], r < chroma_rows ? 40 + k : 128) << "chroma row " << r << " byte " << c;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Heights, EncFrameCopy,
                         ::testing::Values(enc_test::Format{176, 120}, enc_test::Format{64, 33},
                                           enc_test::Format{177, 145}),
                         [](const ::testing::TestParamInfo<enc_test::Format>& info) {
                           return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

// Reads bits of a byte string.
uint32_t bits_at(const std::vector<uint8_t>& b, size_t bit, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i, ++bit) v = v << 1 | ((b[bit / 8] >> (7 - bit % 8)) & 1);
  return v;
}

TEST_F(EncFrame, H263TemporalReferenceAndGobHeaders) {
  start({176, 144, 30, 1}, 8);
  for (int k = 0; k < 257; ++k) {
    ASSERT_EQ(encode(k % 3 == 0 ? -5 : 1000 * k), 0);  // timestamps are not read
    EXPECT_EQ(bits_at(last_, 22, 8), static_cast<uint32_t>(k % 256)) << "frame " << k;
  }
  // Flat content: every start code found is a header. PSC then one GBSC per
  // MB row but the first: GN = row, GFID 0, GQUANT 8.
  std::vector<size_t> starts;
  for (size_t bit = 0; bit + 17 <= last_.size() * 8; ++bit) {
    if (bits_at(last_, bit, 17) == 1) starts.push_back(bit);
  }
  ASSERT_EQ(starts.size(), 9u);
  EXPECT_EQ(starts[0], 0u);
  for (uint32_t row = 1; row < 9; ++row) {
    EXPECT_EQ(bits_at(last_, starts[row] + 17, 5), row);
    EXPECT_EQ(bits_at(last_, starts[row] + 22, 2), 0u);
    EXPECT_EQ(bits_at(last_, starts[row] + 24, 5), 8u);
  }
}

struct IntraDcCase {
  const char* name;
  bool h263;
  uint8_t luma;
  int32_t qp;
  int32_t dc_level;
};

// DC levels of flat blocks: H.263 clamps to 1..254; MPEG-4 divides 8 x value
// by the dc_scaler with rounding. A flat block has no AC level.
TEST_F(EncFrame, FlatBlocksGiveDcLevelsOnly) {
  const IntraDcCase cases[] = {
      {"h263_black", true, 0, 8, 1},      {"h263_white", true, 255, 8, 254},
      {"h263_grey", true, 100, 8, 100},   {"mpeg4_qp4", false, 100, 4, 100},
      {"mpeg4_qp31", false, 100, 31, 17},  // 800 / 46 = 17.39
      {"mpeg4_qp12", false, 255, 12, 102},  // 2040 / 20
  };
  for (const IntraDcCase& c : cases) {
    enc_test::Instance inst;
    ASSERT_EQ(inst.init({176, 144, 30, c.h263 ? 1 : 0}), 0);
    Mp4EncVopMode* vop = inst.vop();
    vop->step_size = static_cast<uint8_t>(c.qp);
    Mp4EncMbCache* cache = vop->mb_cache_ptr;
    memset(cache->mb_pixel.pMBBfrY, c.luma, 256);
    memset(cache->mb_pixel.pMBBfrU, 128, 64);
    memset(cache->mb_pixel.pMBBfrV, 128, 64);
    Mp4EncMbMode* mb = vop->pMbMode;
    int32_t* const* blocks = c.h263 ? vop->pCoeff : mb->coeff;
    if (c.h263) {
      Mp4Enc_DctQuantIntraMB_H263(vop, mb, cache);
    } else {
      Mp4Enc_DctQuantIntraMB(vop, mb, cache);
    }
    EXPECT_EQ(mb->cbp, 0) << c.name;
    for (int b = 0; b < 4; ++b) EXPECT_EQ(blocks[b][0], c.dc_level) << c.name << " block " << b;
  }
}

// DC prediction takes C (above) when the left-to-above-left step is smaller
// than the above-left-to-above step, else A (left); missing neighbours are
// 1024.
TEST(EncIntraPrediction, ChoosesTheSmootherDirection) {
  Mp4EncMbMode mb = {};
  int16_t cur[12] = {0}, abv[12] = {0};
  int16_t* here = cur + 6;
  int16_t* above = abv + 6;
  EXPECT_EQ(Mp4Enc_DCPrediction(0, &mb, here, above), 1024);
  mb.left_avail = mb.top_avail = mb.top_left_avail = 1;
  cur[1] = 800;     // left MB block 1: A of block 0
  abv[3] = 800;     // above-left MB block 3: B
  above[2] = 1600;  // above MB block 2: C
  EXPECT_EQ(Mp4Enc_DCPrediction(0, &mb, here, above), 1600) << "|A - B| 0 < |B - C| 800";
  abv[3] = 1600;
  EXPECT_EQ(Mp4Enc_DCPrediction(0, &mb, here, above), 800) << "|A - B| 800 >= |B - C| 0";
  mb.left_avail = mb.top_left_avail = 0;  // an inter MB on the left
  EXPECT_EQ(Mp4Enc_DCPrediction(0, &mb, here, above), 1600) << "A = B = 1024";
  here[0] = 500, here[1] = 510, here[2] = 700;
  EXPECT_EQ(Mp4Enc_DCPrediction(3, &mb, here, above), 700) << "block 3: A 700, B 500, C 510";
  here[2] = 505;
  EXPECT_EQ(Mp4Enc_DCPrediction(3, &mb, here, above), 510) << "block 3: A 505, B 500, C 510";
}

}  // namespace
