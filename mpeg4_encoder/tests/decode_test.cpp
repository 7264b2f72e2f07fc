// Streams of the encoder decoded by ffmpeg in strict mode: natural content
// against the encoder's own reconstruction and against ffmpeg's encoders,
// exact pictures, and the input layouts of the component. ffmpeg's start-up
// costs more than its work on these small clips, so each test gathers its
// streams and has one ffmpeg process decode them all.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "mpeg4_encoder/src/coding/quant_tables.h"
#include "mpeg4_encoder/tests/ffmpeg_check.h"
#include "mpeg4_encoder/tests/support/clips.h"
#include "mpeg4_encoder/tests/support/encode_clip.h"

namespace {

using enc_check::DecodeJob;
using enc_check::quote;
using enc_check::shell;
using enc_support::FrameSize;
using Frames = std::vector<std::vector<uint8_t>>;

std::string size_text(const FrameSize& s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

class EncDecode : public ::testing::Test {
 protected:
  void SetUp() override { enc_check::require_ffmpeg(); }

  std::string path(const std::string& name) const { return dir_ / name; }

  // Source clips are made once for the whole program.
  static testing_support::TempDir& clips() {
    static testing_support::TempDir dir;
    return dir;
  }

  struct ClipSpec {
    std::string name, lavfi, filter;
    int frames;
  };

  // A window moving by (+3, -2) pixels per frame over ffmpeg's mandelbrot.
  static ClipSpec pan_spec(const FrameSize& size, int frames) {
    return {"pan_" + size_text(size) + "_" + std::to_string(frames) + ".yuv",
            "mandelbrot=size=" + std::to_string(size.width + 3 * frames) + "x" +
                std::to_string(size.height + 2 * frames) + ":rate=30",
            "crop=" + std::to_string(size.width) + ":" + std::to_string(size.height) + ":x=3*n:y=" +
                std::to_string(2 * frames) + "-2*n",
            frames};
  }

  // scripts/encoder_bench.sh's pan: the same window moving over one
  // mandelbrot picture that stands still, in 4:2:0 before the crop.
  static ClipSpec bench_pan_spec(const FrameSize& size, int frames) {
    return {"bench_pan_" + size_text(size) + "_" + std::to_string(frames) + ".yuv",
            "mandelbrot=size=" + std::to_string(size.width + 3 * frames) + "x" +
                std::to_string(size.height + 2 * frames) + ":rate=30",
            "format=yuv420p,loop=loop=" + std::to_string(frames - 1) + ":size=1:start=0,crop=" +
                std::to_string(size.width) + ":" + std::to_string(size.height) + ":x=3*n:y=" +
                std::to_string(2 * frames) + "-2*n",
            frames};
  }

  static ClipSpec still_spec(const FrameSize& size, int frames) {
    return {"mandelbrot_" + size_text(size) + "_" + std::to_string(frames) + ".yuv",
            "mandelbrot=size=" + size_text(size) + ":rate=30", "null", frames};
  }

  static std::string clip(const ClipSpec& spec) {
    const std::string p = clips() / spec.name;
    if (!testing_support::file_exists(p)) {
      std::string err;
      EXPECT_EQ(shell("ffmpeg -nostdin -v error -y -f lavfi -i " + spec.lavfi + " -filter:v " + quote(spec.filter) +
                          " -frames:v " + std::to_string(spec.frames) + " -pix_fmt yuv420p " + quote(p),
                      nullptr, &err),
                0)
          << err;
    }
    return p;
  }

  static std::string mandelbrot_pan(const FrameSize& size, int frames) { return clip(pan_spec(size, frames)); }
  static std::string mandelbrot(const FrameSize& size, int frames) { return clip(still_spec(size, frames)); }

  // Runs mp4enc; returns its exit status and its output lines in out.
  int mp4enc(const std::string& args, std::string* out = nullptr) {
    std::string err;
    return shell(quote(MP4ENC) + " " + args, out, &err);
  }

  // ffmpeg's own encoder at each quantiser, by one process; the streams.
  std::vector<std::string> peer_streams(const std::string& src, const FrameSize& size, bool h263,
                                        const std::vector<int>& qps, int gop) {
    std::string cmd = "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt yuv420p -s " + size_text(size) + " -i " +
                      quote(src);
    std::vector<std::string> streams;
    for (int qp : qps) {
      streams.push_back(path("peer_" + size_text(size) + "_" + std::to_string(qp) + "." + enc_check::demuxer(h263)));
      cmd += std::string(" -map 0 -c:v ") + (h263 ? "h263" : "mpeg4") + " -qscale:v " + std::to_string(qp) +
             " -g " + std::to_string(gop) + " -bf 0 -threads 1 -f " + enc_check::demuxer(h263) + " " +
             quote(streams.back());
    }
    std::string err;
    EXPECT_EQ(shell(cmd, nullptr, &err), 0) << err;
    return streams;
  }

  testing_support::TempDir dir_;
};

struct NaturalCase {
  bool h263;
  FrameSize size;
};

class EncDecodeNatural : public EncDecode, public ::testing::WithParamInterface<NaturalCase> {
 protected:
  // Our streams at each quantiser (with their reconstructions) and the
  // peer's with the same group length, all decoded strictly by one process.
  struct Run {
    std::vector<std::string> streams;
    std::vector<Frames> ours, recon, peer;
  };
  Run code_and_decode(const std::string& src, const std::vector<int>& qps, int pbetweeni) {
    const NaturalCase& c = GetParam();
    Run run;
    std::vector<DecodeJob> jobs;
    Frames source;
    EXPECT_TRUE(enc_support::read_i420_frames(src, c.size, &source));
    for (int qp : qps) {
      const std::string q = std::to_string(qp);
      run.streams.push_back(path("ours_" + q + ".bits"));
      std::string stream;
      run.recon.emplace_back();
      EXPECT_TRUE(enc_support::encode_clip(source, c.size, {c.h263, pbetweeni, qp}, &stream, &run.recon.back()));
      EXPECT_TRUE(testing_support::write_file(run.streams.back(), stream));
      jobs.push_back({run.streams.back(), c.h263, path("ours_" + q + ".yuv")});
    }
    const std::vector<std::string> peers = peer_streams(src, c.size, c.h263, qps, pbetweeni + 1);
    for (size_t i = 0; i < peers.size(); ++i) jobs.push_back({peers[i], c.h263, path("peer_" + std::to_string(i) + ".yuv")});
    std::vector<Frames> decoded;
    EXPECT_TRUE(enc_check::decode_all_strictly(jobs, std::vector<FrameSize>(jobs.size(), c.size), &decoded));
    decoded.resize(jobs.size());
    run.ours.assign(std::make_move_iterator(decoded.begin()),
                    std::make_move_iterator(decoded.begin() + static_cast<long>(qps.size())));
    run.peer.assign(std::make_move_iterator(decoded.begin() + static_cast<long>(qps.size())),
                    std::make_move_iterator(decoded.end()));
    return run;
  }
};

std::string case_name(const ::testing::TestParamInfo<NaturalCase>& info) {
  return std::string(info.param.h263 ? "h263_" : "mpeg4_") + std::to_string(info.param.size.width) + "x" +
         std::to_string(info.param.size.height);
}

class EncDecodeIntra : public EncDecodeNatural {};
class EncDecodePan : public EncDecodeNatural {};

// All-intra coding of natural content at every quantiser class: the decode
// is the reconstruction, size and quality fall as the quantiser rises, and
// the quality stays near ffmpeg's own encoder's.
TEST_P(EncDecodeIntra, AllIntraMatchesReconstructionAndPeer) {
  const NaturalCase& c = GetParam();
  const int frames = 2;
  const std::string src = mandelbrot(c.size, frames);
  Frames source;
  ASSERT_TRUE(enc_support::read_i420_frames(src, c.size, &source));
  const char* codec = c.h263 ? "h263" : "mpeg4";
  // Every quantiser class at the small sizes; the large ones add what their
  // size may break (long rows, many MBs), which one low and one high
  // quantiser show.
  const std::vector<int> qps = c.size.width > 352 ? std::vector<int>{4, 31} : std::vector<int>{2, 4, 8, 16, 31};
  const Run run = code_and_decode(src, qps, 0);
  std::string types;
  EXPECT_EQ(enc_check::probe(run.streams[0], c.h263, &types),
            std::string(codec) + "," + std::to_string(c.size.width) + "," + std::to_string(c.size.height));
  EXPECT_EQ(types, std::string(frames, 'I'));
  size_t last_bytes = SIZE_MAX;
  double last_psnr = 1e9;
  for (size_t i = 0; i < qps.size(); ++i) {
    SCOPED_TRACE(std::string(codec) + " " + size_text(c.size) + " QP " + std::to_string(qps[i]));
    for (double p : enc_check::psnr_y(run.ours[i], run.recon[i], c.size)) EXPECT_GE(p, 50.0);
    const size_t bytes = enc_check::file_size(run.streams[i]);
    const double ours = enc_check::mean_psnr_y(run.ours[i], source, c.size);
    EXPECT_LT(bytes, last_bytes);
    EXPECT_LT(ours, last_psnr);
    last_bytes = bytes;
    last_psnr = ours;
    const double peer = enc_check::mean_psnr_y(run.peer[i], source, c.size);
    EXPECT_GE(ours, peer - 2.5) << "ours " << ours << " peer " << peer;
  }
}

// The H.263 source formats and MPEG-4 up to the largest size.
INSTANTIATE_TEST_SUITE_P(Clips, EncDecodeIntra,
                         ::testing::Values(NaturalCase{false, {176, 144}}, NaturalCase{true, {176, 144}},
                                           NaturalCase{false, {352, 288}}, NaturalCase{true, {352, 288}},
                                           NaturalCase{true, {128, 96}}, NaturalCase{false, {1280, 720}}),
                         case_name);

// Groups of pictures on a pan: the decode is the reconstruction on every
// frame, the last P-VOP of each group included (no drift), and the quality
// stays near ffmpeg's own encoder's with the same group length. Twelve
// frames reach into the second group; scripts/encoder_bench.sh runs 300.
TEST_P(EncDecodePan, PanInGroupsMatchesReconstructionAndPeer) {
  const NaturalCase& c = GetParam();
  const int frames = 12;
  const std::string src = mandelbrot_pan(c.size, frames);
  Frames source;
  ASSERT_TRUE(enc_support::read_i420_frames(src, c.size, &source));
  const char* codec = c.h263 ? "h263" : "mpeg4";
  const std::vector<int> qps = {4, 16};
  // The frame types as ffprobe sees them are EncFrameGroups' subject.
  const Run run = code_and_decode(src, qps, 7);
  for (size_t i = 0; i < qps.size(); ++i) {
    SCOPED_TRACE(std::string(codec) + " " + size_text(c.size) + " QP " + std::to_string(qps[i]));
    ASSERT_EQ(run.ours[i].size(), static_cast<size_t>(frames));
    for (double p : enc_check::psnr_y(run.ours[i], run.recon[i], c.size)) EXPECT_GE(p, 45.0);
    const double ours = enc_check::mean_psnr_y(run.ours[i], source, c.size);
    const double peer = enc_check::mean_psnr_y(run.peer[i], source, c.size);
    EXPECT_GE(ours, peer - 2.5) << "ours " << ours << " peer " << peer;
  }
}

// One worker (up to 352 pixels) and four (640); the five of 1280 x 720 are
// the worker tests' and the bench's.
INSTANTIATE_TEST_SUITE_P(Clips, EncDecodePan,
                         ::testing::Values(NaturalCase{false, {176, 144}}, NaturalCase{true, {176, 144}},
                                           NaturalCase{false, {352, 288}}, NaturalCase{true, {352, 288}},
                                           NaturalCase{false, {640, 480}}),
                         case_name);

// The H.263 pan whose top row and right column the content crosses: intra
// stays near those edges instead of spreading from them over the picture, so
// the P-pictures carry fewer intra MBs than the counts recorded (from the
// encoder's own MB records) before H.263 candidates were moved inside the
// picture and its edge MBs stopped counting as intra neighbours; every stream
// decodes strictly to the encoder's reconstruction. The decoder's inverse DCT
// is not the encoder's (the standard bounds their difference rather than
// fixing one transform), so on this fine texture a sample may differ by the
// rounding of one transform, or two once a P-picture adds its own; drift
// would grow past that within a group.
TEST_F(EncDecode, H263PanKeepsIntraAtTheEdges) {
  constexpr int kIdctMismatch = 2;
  struct Case {
    FrameSize size;
    int frames;
    int intra_before;  // intra MBs in the P-pictures before the change
  };
  const Case cases[] = {{{176, 144}, 40, 116}, {{352, 288}, 24, 124}};
  std::vector<DecodeJob> jobs;
  std::vector<FrameSize> sizes;
  std::vector<Frames> recons;
  for (const Case& c : cases) {
    SCOPED_TRACE(size_text(c.size));
    const std::vector<uint8_t> clip = enc_support::make_pan(c.size, c.frames, 3, -2);
    Frames source;
    for (int k = 0; k < c.frames; ++k) {
      const auto at = clip.begin() + static_cast<long>(c.size.i420_bytes() * k);
      source.emplace_back(at, at + static_cast<long>(c.size.i420_bytes()));
    }
    int intra = 0;
    const auto count_intra = [&intra](const Mp4EncVopMode& vop) {
      if (vop.vop_coding_type != 1) return;
      for (int i = 0; i < vop.mb_count; ++i) intra += vop.pMbMode[i].intra;
    };
    std::string stream;
    recons.emplace_back();
    ASSERT_TRUE(enc_support::encode_clip(source, c.size, {true, 7, 8}, &stream, &recons.back(), count_intra));
    EXPECT_LT(intra, c.intra_before);
    jobs.push_back({path("pan_" + size_text(c.size) + ".h263"), true, path("pan_" + size_text(c.size) + ".yuv")});
    ASSERT_TRUE(testing_support::write_file(jobs.back().stream, stream));
    sizes.push_back(c.size);
  }
  std::vector<Frames> decoded;
  ASSERT_TRUE(enc_check::decode_all_strictly(jobs, sizes, &decoded));
  for (size_t i = 0; i < jobs.size(); ++i) {
    ASSERT_EQ(decoded[i].size(), recons[i].size());
    for (size_t k = 0; k < recons[i].size(); ++k) {
      int worst = 0;
      for (size_t j = 0; j < recons[i][k].size(); ++j) worst = std::max(worst, abs(decoded[i][k][j] - recons[i][k][j]));
      EXPECT_LE(worst, kIdctMismatch) << jobs[i].stream << " frame " << k;
    }
  }
}

// The bench's 300-frame pan at QP 8 in both codecs, one I-picture every 8
// frames: every stream decodes strictly, but not to the reconstruction bit
// for bit. The decoder's inverse DCT is not the encoder's (the standard
// bounds their difference instead of fixing one transform), so an I-picture
// comes back within the rounding of one transform, and the P-pictures that
// predict from it add their own roundings on a prediction that already
// differs; the next I-picture ends what a group gathered. Drift, a mismatch
// that outlives its group, would show on the I-pictures of the later groups.
TEST_F(EncDecode, BenchPanStaysWithinTheTransformsRoundingOfTheReconstruction) {
  constexpr int kFrames = 300, kGroup = 8, kQp = 8;
  constexpr int kIntraMismatch = 1;  // one inverse transform's rounding
  constexpr int kGroupMismatch = 3;  // the most a group gathers on this pan
  const FrameSize size{176, 144};
  Frames source;
  ASSERT_TRUE(enc_support::read_i420_frames(clip(bench_pan_spec(size, kFrames)), size, &source));
  ASSERT_EQ(source.size(), static_cast<size_t>(kFrames));
  std::vector<DecodeJob> jobs;
  std::vector<Frames> recons;
  for (bool h263 : {false, true}) {
    std::string stream;
    recons.emplace_back();
    ASSERT_TRUE(enc_support::encode_clip(source, size, {h263, kGroup - 1, kQp}, &stream, &recons.back()));
    const std::string name = std::string("bench_pan.") + enc_check::demuxer(h263);
    jobs.push_back({path(name), h263, path(name + ".yuv")});
    ASSERT_TRUE(testing_support::write_file(jobs.back().stream, stream));
  }
  std::vector<Frames> decoded;
  ASSERT_TRUE(enc_check::decode_all_strictly(jobs, {size, size}, &decoded));
  for (size_t i = 0; i < jobs.size(); ++i) {
    ASSERT_EQ(decoded[i].size(), recons[i].size()) << jobs[i].stream;
    for (size_t k = 0; k < recons[i].size(); ++k) {
      const int worst = enc_support::max_difference(decoded[i][k].data(), recons[i][k].data(), size.i420_bytes());
      EXPECT_LE(worst, k % kGroup == 0 ? kIntraMismatch : kGroupMismatch) << jobs[i].stream << " frame " << k;
    }
  }
}

// Values whose 8 x value is a multiple of the dc_scaler: their flat blocks
// code DC-only and come back exactly.
std::vector<uint8_t> exact_values(int scaler, int lo, int hi) {
  std::vector<uint8_t> v;
  for (int x = lo; x <= hi; ++x) {
    if (8 * x % scaler == 0) v.push_back(static_cast<uint8_t>(x));
  }
  return v;
}

TEST_F(EncDecode, FlatBlocksComeBackExactly) {
  struct Case {
    bool h263;
    FrameSize size;
    int qp;
  };
  std::vector<Case> cases;
  // The DC scalers by quantiser class at the small sizes; long rows at one.
  for (FrameSize s : {FrameSize{176, 144}, FrameSize{352, 288}}) {
    for (int qp : {4, 8, 31}) cases.push_back({false, s, qp});
  }
  cases.push_back({false, {1280, 720}, 8});
  for (FrameSize s : {FrameSize{128, 96}, FrameSize{176, 144}, FrameSize{352, 288}}) cases.push_back({true, s, 8});
  std::vector<DecodeJob> jobs;
  std::vector<FrameSize> sizes;
  std::vector<Frames> sources;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.h263 ? "h263 " : "mpeg4 ") + size_text(c.size) + " QP " + std::to_string(c.qp));
    const int sy = c.h263 ? 8 : g_dc_scaler_tbl_y[c.qp], sc = c.h263 ? 8 : g_dc_scaler_tbl_c[c.qp];
    const int lo = c.h263 ? 1 : 0, hi = c.h263 ? 254 : 255;
    const auto clip = enc_support::make_flat_blocks(c.size, 2, exact_values(sy, lo, hi), exact_values(sc, lo, hi),
                                                    static_cast<uint32_t>(c.qp + c.size.width));
    const std::string n = std::to_string(i), stream = path("flat" + n + ".bits");
    std::string bits;
    Frames recon;
    sources.emplace_back();
    for (size_t k = 0; k < 2; ++k) {
      sources.back().emplace_back(clip.begin() + static_cast<long>(k * c.size.i420_bytes()),
                                  clip.begin() + static_cast<long>((k + 1) * c.size.i420_bytes()));
    }
    ASSERT_TRUE(enc_support::encode_clip(sources.back(), c.size, {c.h263, 0, c.qp}, &bits, &recon));
    ASSERT_TRUE(testing_support::write_file(stream, bits));
    jobs.push_back({stream, c.h263, path("flat" + n + "_dec.yuv")});
    sizes.push_back(c.size);
  }
  std::vector<Frames> decoded;
  ASSERT_TRUE(enc_check::decode_all_strictly(jobs, sizes, &decoded));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].h263 ? "h263 " : "mpeg4 ") + size_text(cases[i].size) + " QP " +
                 std::to_string(cases[i].qp));
    ASSERT_EQ(decoded[i].size(), sources[i].size());
    for (size_t k = 0; k < sources[i].size(); ++k) EXPECT_TRUE(decoded[i][k] == sources[i][k]) << "frame " << k;
  }
}

// Sizes that are not multiples of 16 decode at their true size, near the
// quality of ffmpeg's encoder on the same frames.
TEST_F(EncDecode, SizesOffTheMacroblockGrid) {
  const std::vector<FrameSize> sizes = {FrameSize{176, 120}, FrameSize{168, 128}};
  std::vector<DecodeJob> jobs;
  std::vector<FrameSize> job_sizes;
  for (const FrameSize& size : sizes) {
    SCOPED_TRACE(size_text(size));
    const std::string src = mandelbrot(size, 2), stream = path("odd_" + size_text(size) + ".m4v");
    ASSERT_EQ(mp4enc("--codec mpeg4 --size " + size_text(size) + " --pbetweeni 0 --qi 4 " + quote(src) + " " +
                     quote(stream)),
              0);
    std::string types;
    EXPECT_EQ(enc_check::probe(stream, false, &types),
              "mpeg4," + std::to_string(size.width) + "," + std::to_string(size.height));
    jobs.push_back({stream, false, path("odd_" + size_text(size) + ".yuv")});
    jobs.push_back({peer_streams(src, size, false, {4}, 1)[0], false, path("peer_" + size_text(size) + ".yuv")});
    job_sizes.insert(job_sizes.end(), {size, size});
  }
  std::vector<Frames> decoded;
  ASSERT_TRUE(enc_check::decode_all_strictly(jobs, job_sizes, &decoded));
  for (size_t i = 0; i < sizes.size(); ++i) {
    Frames source;
    ASSERT_TRUE(enc_support::read_i420_frames(mandelbrot(sizes[i], 2), sizes[i], &source));
    const double ours = enc_check::mean_psnr_y(decoded[2 * i], source, sizes[i]);
    const double peer = enc_check::mean_psnr_y(decoded[2 * i + 1], source, sizes[i]);
    EXPECT_GE(ours, peer - 2.5) << size_text(sizes[i]) << " ours " << ours << " peer " << peer;
  }
}

// PSNR of one plane (0 Y, 1 U, 2 V) over all frames, from the mean squared
// error.
double plane_psnr(const Frames& a, const Frames& b, const FrameSize& size, int plane) {
  const size_t at = plane == 0 ? 0 : size.luma_bytes() + (plane - 1) * size.chroma_bytes();
  const size_t n = plane == 0 ? size.luma_bytes() : size.chroma_bytes();
  double sum = 0;
  for (size_t k = 0; k < a.size() && k < b.size(); ++k) sum += enc_check::mse_plane(a[k].data() + at, b[k].data() + at, n);
  return enc_check::psnr(a.empty() ? 0 : sum / static_cast<double>(a.size()));
}

// Odd heights, in ffmpeg's I420 layout (chroma planes of (height + 1) / 2
// rows), through mp4enc: the streams decode strictly, and the last chroma
// row, which an odd height has for its last luma row alone, is coded like
// the others: every plane comes back within 1 dB of the same picture cut
// one row taller, which has as many chroma rows. (ffmpeg's test sources
// round odd sizes down; the odd cut needs crop's exact mode.)
TEST_F(EncDecode, OddHeightsCodeEveryChromaRow) {
  constexpr int kFrames = 8;
  struct Case {
    FrameSize source, odd, even;
  };
  const Case cases[] = {{{178, 146}, {177, 145}, {177, 146}}, {{64, 34}, {64, 33}, {64, 34}}};
  std::vector<DecodeJob> jobs;
  std::vector<FrameSize> sizes;
  std::vector<Frames> sources;
  for (const Case& c : cases) {
    for (const FrameSize& s : {c.odd, c.even}) {
      const std::string src = clip({"testsrc2_" + size_text(s) + ".yuv", "testsrc2=size=" + size_text(c.source) + ":rate=30",
                                    "crop=" + std::to_string(s.width) + ":" + std::to_string(s.height) + ":0:0:exact=1",
                                    kFrames});
      const std::string stream = path("testsrc2_" + size_text(s) + ".m4v");
      ASSERT_EQ(mp4enc("--codec mpeg4 --size " + size_text(s) + " --qi 6 --qp 6 " + quote(src) + " " + quote(stream)), 0)
          << size_text(s);
      sources.emplace_back();
      ASSERT_TRUE(enc_support::read_i420_frames(src, s, &sources.back())) << size_text(s);
      jobs.push_back({stream, false, path("testsrc2_" + size_text(s) + "_dec.yuv")});
      sizes.push_back(s);
    }
  }
  std::vector<Frames> decoded;
  ASSERT_TRUE(enc_check::decode_all_strictly(jobs, sizes, &decoded));
  for (size_t i = 0; i < jobs.size(); i += 2) {
    for (int plane = 0; plane < 3; ++plane) {
      const double odd = plane_psnr(decoded[i], sources[i], sizes[i], plane);
      const double even = plane_psnr(decoded[i + 1], sources[i + 1], sizes[i + 1], plane);
      EXPECT_GE(odd, even - 1.0) << size_text(sizes[i]) << " plane " << "YUV"[plane] << ": " << odd << " dB, "
                                 << size_text(sizes[i + 1]) << ": " << even << " dB";
    }
  }
}

// NV21 input with YUV format 3 codes the same bytes as NV12 with format 0.
TEST_F(EncDecode, Nv21AndNv12GiveTheSameStream) {
  const FrameSize size{176, 144};
  Frames frames;
  ASSERT_TRUE(enc_support::read_i420_frames(mandelbrot(size, 2), size, &frames));
  std::vector<uint8_t> nv12, nv21;
  for (const auto& f : frames) {
    const uint8_t* u = f.data() + size.luma_bytes();
    const uint8_t* v = u + size.chroma_bytes();
    nv12.insert(nv12.end(), f.begin(), f.begin() + static_cast<long>(size.luma_bytes()));
    nv21.insert(nv21.end(), f.begin(), f.begin() + static_cast<long>(size.luma_bytes()));
    for (size_t i = 0; i < size.chroma_bytes(); ++i) {
      nv12.push_back(u[i]);
      nv12.push_back(v[i]);
      nv21.push_back(v[i]);
      nv21.push_back(u[i]);
    }
  }
  ASSERT_TRUE(enc_support::write_file(path("in.nv12"), nv12));
  ASSERT_TRUE(enc_support::write_file(path("in.nv21"), nv21));
  ASSERT_EQ(mp4enc("--codec mpeg4 --size 176x144 --pixfmt nv12 " + quote(path("in.nv12")) + " " + quote(path("a.m4v"))), 0);
  ASSERT_EQ(mp4enc("--codec mpeg4 --size 176x144 --pixfmt nv21 " + quote(path("in.nv21")) + " " + quote(path("b.m4v"))), 0);
  const std::string a = testing_support::read_file(path("a.m4v"));
  EXPECT_FALSE(a.empty());
  EXPECT_TRUE(a == testing_support::read_file(path("b.m4v")));
}

}  // namespace
