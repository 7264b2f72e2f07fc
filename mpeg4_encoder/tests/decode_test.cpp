// Streams of the encoder decoded by ffmpeg in strict mode: natural content
// against the encoder's own reconstruction and against ffmpeg's encoders,
// exact pictures, and the input layouts of the component.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ffmpeg_check.h"
#include "mpeg4_encoder/src/coding/quant_tables.h"
#include "mpeg4_encoder/tests/support/clips.h"

namespace {

using enc_check::quote;
using enc_check::shell;
using enc_support::FrameSize;

std::string size_text(const FrameSize& s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

class EncDecode : public ::testing::Test {
 protected:
  void SetUp() override { enc_check::require_ffmpeg(); }

  std::string path(const std::string& name) const { return dir_ / name; }

  // A clip of ffmpeg's mandelbrot source, made once per size.
  // A window moving by (+3, -2) pixels per frame over ffmpeg's mandelbrot.
  std::string mandelbrot_pan(const FrameSize& size, int frames) {
    const std::string p = path("pan_" + size_text(size) + ".yuv");
    std::string err;
    EXPECT_EQ(shell("ffmpeg -nostdin -v error -y -f lavfi -i mandelbrot=size=" + std::to_string(size.width + 3 * frames) +
                        "x" + std::to_string(size.height + 2 * frames) + ":rate=30 -vf crop=" +
                        std::to_string(size.width) + ":" + std::to_string(size.height) + ":x=3*n:y=" +
                        std::to_string(2 * frames) + "-2*n -frames:v " + std::to_string(frames) +
                        " -pix_fmt yuv420p " + quote(p),
                    nullptr, &err),
              0)
        << err;
    return p;
  }

  std::string mandelbrot(const FrameSize& size, int frames) {
    const std::string p = path("mandelbrot_" + size_text(size) + ".yuv");
    if (!testing_support::file_exists(p)) {
      std::string err;
      EXPECT_EQ(shell("ffmpeg -nostdin -v error -y -f lavfi -i mandelbrot=size=" + size_text(size) +
                          ":rate=30 -frames:v " + std::to_string(frames) + " -pix_fmt yuv420p " + quote(p),
                      nullptr, &err),
                0)
          << err;
    }
    return p;
  }

  // Runs mp4enc; returns its exit status and its output lines in out.
  int mp4enc(const std::string& args, std::string* out = nullptr) {
    std::string err;
    const int rc = shell(quote(MP4ENC) + " " + args, out, &err);
    return rc;
  }

  // ffmpeg's own encoder, all intra at the quantiser; returns the mean
  // PSNR-Y of its decode against the source.
  double peer_psnr_y(const std::string& src, const FrameSize& size, bool h263, int qp, int gop = 1) {
    const std::string stream = path(std::string("peer.") + enc_check::demuxer(h263));
    // Encoder and decoder run side by side through a pipe.
    const std::string decoded = path("peer.yuv");
    std::string err;
    EXPECT_EQ(shell("ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt yuv420p -s " + size_text(size) + " -i " +
                        quote(src) + " -c:v " + (h263 ? "h263" : "mpeg4") + " -qscale:v " + std::to_string(qp) +
                        " -g " + std::to_string(gop) + " -bf 0 -threads 1 -f " + enc_check::demuxer(h263) + " - | ffmpeg -nostdin -v error -y -f " +
                        enc_check::demuxer(h263) + " -i - -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " +
                        quote(decoded),
                    nullptr, &err),
              0)
        << err;
    std::vector<std::vector<uint8_t>> source, frames;
    EXPECT_TRUE(enc_support::read_i420_frames(src, size, &source));
    EXPECT_TRUE(enc_support::read_i420_frames(decoded, size, &frames));
    return enc_check::mean_psnr_y(frames, source, size);
  }

  testing_support::TempDir dir_;
};

struct NaturalCase {
  bool h263;
  FrameSize size;
};

class EncDecodeNatural : public EncDecode, public ::testing::WithParamInterface<NaturalCase> {};

// All-intra coding of natural content at every quantiser class: the decode
// is the reconstruction, size and quality fall as the quantiser rises, and
// the quality stays near ffmpeg's own encoder's.
TEST_P(EncDecodeNatural, AllIntraMatchesReconstructionAndPeer) {
  const NaturalCase& c = GetParam();
  const int frames = 2;
  const std::string src = mandelbrot(c.size, frames);
  std::vector<std::vector<uint8_t>> source;
  ASSERT_TRUE(enc_support::read_i420_frames(src, c.size, &source));
  const char* codec = c.h263 ? "h263" : "mpeg4";
  size_t last_bytes = SIZE_MAX;
  double last_psnr = 1e9;
  for (int qp : {2, 4, 8, 16, 31}) {
    SCOPED_TRACE(std::string(codec) + " " + size_text(c.size) + " QP " + std::to_string(qp));
    const std::string stream = path("out.bits"), recon = path("recon.yuv");
    std::string lines;
    ASSERT_EQ(mp4enc(std::string("--codec ") + codec + " --size " + size_text(c.size) + " --pbetweeni 0 --qi " +
                         std::to_string(qp) + " --recon " + quote(recon) + " " + quote(src) + " " + quote(stream),
                     &lines),
              0)
        << lines;
    std::vector<std::vector<uint8_t>> decoded;
    EXPECT_TRUE(enc_check::decodes_strictly_to(stream, c.h263, c.size, path("decoded.yuv"), &decoded));
    std::string types;
    EXPECT_EQ(enc_check::probe(stream, c.h263, &types),
              std::string(codec) + "," + std::to_string(c.size.width) + "," + std::to_string(c.size.height));
    EXPECT_EQ(types, std::string(frames, 'I'));
    std::vector<std::vector<uint8_t>> rec;
    ASSERT_TRUE(enc_support::read_i420_frames(recon, c.size, &rec));
    for (double p : enc_check::psnr_y(decoded, rec, c.size)) EXPECT_GE(p, 50.0);
    const size_t bytes = enc_check::file_size(stream);
    const double ours = enc_check::mean_psnr_y(decoded, source, c.size);
    EXPECT_LT(bytes, last_bytes);
    EXPECT_LT(ours, last_psnr);
    last_bytes = bytes;
    last_psnr = ours;
    const double peer = peer_psnr_y(src, c.size, c.h263, qp);
    EXPECT_GE(ours, peer - 2.5) << "ours " << ours << " peer " << peer;
  }
}

INSTANTIATE_TEST_SUITE_P(Clips, EncDecodeNatural,
                         ::testing::Values(NaturalCase{false, {176, 144}}, NaturalCase{true, {176, 144}},
                                           NaturalCase{false, {352, 288}}, NaturalCase{true, {352, 288}},
                                           NaturalCase{true, {128, 96}}, NaturalCase{false, {640, 480}},
                                           NaturalCase{false, {1280, 720}}),
                         [](const ::testing::TestParamInfo<NaturalCase>& info) {
                           return std::string(info.param.h263 ? "h263_" : "mpeg4_") +
                                  std::to_string(info.param.size.width) + "x" +
                                  std::to_string(info.param.size.height);
                         });

// Groups of pictures on a pan: the decode is the reconstruction on every
// frame, the last P-VOP of each group included, and the quality stays near
// ffmpeg's own encoder's with the same group length.
TEST_P(EncDecodeNatural, PanInGroupsMatchesReconstructionAndPeer) {
  const NaturalCase& c = GetParam();
  if (c.size.width > 352 || c.size.width < 176) GTEST_SKIP() << "the worker tests cover larger pictures";
  const int frames = 12;
  const std::string src = mandelbrot_pan(c.size, frames);
  std::vector<std::vector<uint8_t>> source;
  ASSERT_TRUE(enc_support::read_i420_frames(src, c.size, &source));
  const char* codec = c.h263 ? "h263" : "mpeg4";
  for (int qp : {4, 16}) {
    SCOPED_TRACE(std::string(codec) + " " + size_text(c.size) + " QP " + std::to_string(qp));
    const std::string stream = path("out.bits"), recon = path("recon.yuv");
    std::string lines;
    const std::string q = std::to_string(qp);
    ASSERT_EQ(mp4enc(std::string("--codec ") + codec + " --size " + size_text(c.size) + " --pbetweeni 7 --qi " + q +
                         " --qp " + q + " --recon " + quote(recon) + " " + quote(src) + " " + quote(stream),
                     &lines),
              0)
        << lines;
    std::vector<std::vector<uint8_t>> decoded;
    EXPECT_TRUE(enc_check::decodes_strictly_to(stream, c.h263, c.size, path("decoded.yuv"), &decoded));
    std::string types;
    enc_check::probe(stream, c.h263, &types);
    EXPECT_EQ(types, "IPPPPPPPIPPP");
    std::vector<std::vector<uint8_t>> rec;
    ASSERT_TRUE(enc_support::read_i420_frames(recon, c.size, &rec));
    ASSERT_EQ(decoded.size(), static_cast<size_t>(frames));
    for (double p : enc_check::psnr_y(decoded, rec, c.size)) EXPECT_GE(p, 45.0);
    const double ours = enc_check::mean_psnr_y(decoded, source, c.size);
    const double peer = peer_psnr_y(src, c.size, c.h263, qp, 8);
    EXPECT_GE(ours, peer - 2.5) << "ours " << ours << " peer " << peer;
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
  for (FrameSize s : {FrameSize{176, 144}, FrameSize{352, 288}, FrameSize{1280, 720}}) {
    for (int qp : {4, 8, 31}) cases.push_back({false, s, qp});
  }
  for (FrameSize s : {FrameSize{128, 96}, FrameSize{176, 144}, FrameSize{352, 288}}) cases.push_back({true, s, 8});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.h263 ? "h263 " : "mpeg4 ") + size_text(c.size) + " QP " + std::to_string(c.qp));
    const int sy = c.h263 ? 8 : g_dc_scaler_tbl_y[c.qp], sc = c.h263 ? 8 : g_dc_scaler_tbl_c[c.qp];
    const int lo = c.h263 ? 1 : 0, hi = c.h263 ? 254 : 255;
    const auto clip = enc_support::make_flat_blocks(c.size, 2, exact_values(sy, lo, hi), exact_values(sc, lo, hi),
                                                    static_cast<uint32_t>(c.qp + c.size.width));
    const std::string src = path("flat.yuv"), stream = path("flat.bits");
    ASSERT_TRUE(enc_support::write_file(src, clip));
    std::string lines;
    ASSERT_EQ(mp4enc(std::string("--codec ") + (c.h263 ? "h263" : "mpeg4") + " --size " + size_text(c.size) +
                         " --pbetweeni 0 --qi " + std::to_string(c.qp) + " " + quote(src) + " " + quote(stream),
                     &lines),
              0)
        << lines;
    const auto decoded = enc_check::decode(stream, c.h263, c.size, path("flat_dec.yuv"));
    std::vector<std::vector<uint8_t>> source;
    ASSERT_TRUE(enc_support::read_i420_frames(src, c.size, &source));
    ASSERT_EQ(decoded.size(), source.size());
    for (size_t k = 0; k < source.size(); ++k) EXPECT_TRUE(decoded[k] == source[k]) << "frame " << k;
  }
}

// Sizes that are not multiples of 16 decode at their true size, near the
// quality of ffmpeg's encoder on the same frames.
TEST_F(EncDecode, SizesOffTheMacroblockGrid) {
  for (FrameSize size : {FrameSize{176, 120}, FrameSize{168, 128}}) {
    SCOPED_TRACE(size_text(size));
    const std::string src = mandelbrot(size, 2), stream = path("odd.m4v");
    ASSERT_EQ(mp4enc("--codec mpeg4 --size " + size_text(size) + " --pbetweeni 0 --qi 4 " + quote(src) + " " +
                     quote(stream)),
              0);
    std::string types;
    EXPECT_EQ(enc_check::probe(stream, false, &types),
              "mpeg4," + std::to_string(size.width) + "," + std::to_string(size.height));
    std::vector<std::vector<uint8_t>> source;
    ASSERT_TRUE(enc_support::read_i420_frames(src, size, &source));
    const double ours = enc_check::mean_psnr_y(enc_check::decode(stream, false, size, path("odd.yuv")), source, size);
    const double peer = peer_psnr_y(src, size, false, 4);
    EXPECT_GE(ours, peer - 2.5) << "ours " << ours << " peer " << peer;
  }
}

// NV21 input with YUV format 3 codes the same bytes as NV12 with format 0.
TEST_F(EncDecode, Nv21AndNv12GiveTheSameStream) {
  const FrameSize size{176, 144};
  std::vector<std::vector<uint8_t>> frames;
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
