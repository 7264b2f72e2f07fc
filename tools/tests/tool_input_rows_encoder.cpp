// Bad inputs of the encoder's tools.
#include <unistd.h>

#include <string>

#include "tools/tests/tool_input_test.h"

namespace tool_testing {
namespace {

using testing_support::write_file;

// 176 x 144 is 25344 luma bytes, and two chroma planes of 88 x 72 add 12672, which makes 38016,
// the buffer size that the output buffer rows expect in their message. Rows take fractions of it
// for broken inputs: times 3/2 gives 57024 bytes, or 1.5 frames. The factor 3/2 holds only for
// even sizes; at 177x145 it would give 38497 bytes, fewer than the 38659 of kOddFrame, where the
// chroma sides are rounded up.
constexpr size_t kQcifFrame = 176 * 144 * 3 / 2;
// A 177x145 frame as ffmpeg writes it, in I420 and NV12 alike: chroma of
// 89 x 73 samples (or pairs).
constexpr size_t kOddFrame = 177 * 145 + 2 * 89 * 73;

// {dir}/NAME holding size bytes of grey picture.
Prepare enc_yuv_bytes(const std::string& name, size_t size) {
  // Name and size are captured by value, because the closure runs long after the row's temporaries
  // are gone. Luma and chroma bytes are all 0x80, so the same content serves as I420 and as NV12
  // and only the length matters to a row. Size 0 makes an empty file, which is a different case
  // from a missing one.
  return [=](Scratch& s) { return write_file(s.expand("{dir}/" + name), std::string(size, '\x80')); };
}

// {dir}/noise.yuv, one QCIF frame of noise, which no quantiser of 1 codes
// within the encoder's output buffer of one raw frame.
bool enc_noise_frame(Scratch& s) {
  // Exactly one whole frame, so the length check passes and the run gets as far as coding it.
  std::string frame(kQcifFrame, '\0');
  // A fixed start value gives the same noise in every run, so whether the frame overflows the
  // buffer does not change from one run to the next.
  uint32_t seed = 1;
  for (char& c : frame) {
    // A linear congruential step modulo 2 to the 32; the wrap is well defined because the type is
    // unsigned. From 1 the first step gives 1103527590.
    seed = seed * 1103515245u + 12345u;
    // Bits 16 to 23 are taken because the low bits of such a generator repeat quickly: the lowest
    // one just alternates, and the low byte has a period of 256. For the first step, 1103527590
    // shifted right by 16 is 16838, or 0x41C6, so the first byte is 0xC6.
    c = static_cast<char>(seed >> 16);
  }
  // The function already has the signature of a Prepare, so the H.263 row passes it as it is,
  // while the MPEG-4 row wraps it in with_file to add an old stream that must survive the lost
  // frame.
  return write_file(s.expand("{dir}/noise.yuv"), frame);
}

// The first inputs, then the old outputs of an earlier run: {dir}/out.m4v,
// {dir}/r.yuv and {dir}/s.txt.
Prepare enc_old_outputs(Prepare first) {
  // The innermost call runs first: the given inputs, then out.m4v, r.yuv and s.txt, and a failure
  // stops the rest. Each file gets its own text, so one written over another would show. A
  // with_link around this can therefore point at out.m4v, which exists by the time the link is
  // made.
  return with_file(with_file(with_file(first, "out.m4v", "the old stream"), "r.yuv", "the old reconstruction"),
                   "s.txt", "the old statistics");
}

// The log lines of every frame of an endless input would be most of its run.
const std::map<std::string, std::string> kErrorsOnly = {{"TULK_DEBUG", "1"}};

// mp4enc coding a QCIF clip in MPEG-4, then the row's arguments.
std::vector<std::string> enc_mp4enc(std::vector<std::string> rest) {
  // The fixed options go in front, so whatever the row gives comes after them. Mp4encSize relies
  // on that: its command line holds --size twice, first 176x144 and then the bad value, and the
  // row expects the second to be refused. Rows for another codec or size spell out the whole
  // command instead.
  rest.insert(rest.begin(), {TOOL_MP4ENC, "--codec", "mpeg4", "--size", "176x144"});
  return rest;
}

// mp4enc with an option's value spelled {value}, on a QCIF clip.
std::vector<std::string> enc_mp4enc_with(const std::string& option) {
  // The range rows built from this give no preparation that makes f.yuv. The bad value therefore
  // has to be refused while the options are read; a tool that opened its input first would report
  // the missing file and not the option.
  return enc_mp4enc({option, "{value}", "{dir}/f.yuv", "{dir}/out.m4v"});
}

// Unlike enc_mp4enc this adds no --size, since YuvPsnrWithoutSize tests its absence; every other
// row has to give one.
std::vector<std::string> enc_yuv_psnr(std::vector<std::string> rest) {
  rest.insert(rest.begin(), TOOL_YUV_PSNR);
  return rest;
}

// The groups are single mistakes, values outside an option's range, outputs that share a file with
// the input or with each other, and inputs that never end or are folders. Messages count frames
// from zero: 5/2 of a frame size is 95040 bytes, so frames 0 and 1 are whole and the input "ends
// inside frame 2". Rows that list out.m4v without making it expect that none appears; those that
// make it first expect the old one to stay. The table copies kErrorsOnly, so that map has to be
// defined above it.
const std::vector<BadInput> kEncoderRows = all_rows({
    {
        // mp4enc
        {"Mp4encMissingInput", enc_mp4enc({"{dir}/none.yuv", "{dir}/out.m4v"}), kBadInput, "{dir}/none.yuv",
         {"{dir}/out.m4v"}},
        {"Mp4encEmptyInput", enc_mp4enc({"{dir}/e.yuv", "{dir}/out.m4v"}), kBadInput,
         "{dir}/e.yuv: empty: no frame of 176x144", {"{dir}/out.m4v"}, {}, enc_yuv_bytes("e.yuv", 0)},
        {"Mp4encInputEndingInsideAFrame", enc_mp4enc({"{dir}/f.yuv", "{dir}/out.m4v"}), kBadInput,
         "{dir}/f.yuv: 1.5 frames of 176x144: the input ends inside frame 1", {"{dir}/out.m4v"}, {},
         enc_yuv_bytes("f.yuv", kQcifFrame * 3 / 2)},
        {"Mp4encFramesBeyondTheInput", enc_mp4enc({"--frames", "5", "{dir}/f.yuv", "{dir}/out.m4v"}), kBadInput,
         "--frames 5: {dir}/f.yuv holds 1 frame of 176x144", {"{dir}/out.m4v"}, {},
         enc_yuv_bytes("f.yuv", kQcifFrame)},
        // An odd size's frame is as long as ffmpeg writes it: the file holds
        // one whole frame, not 0.98 or 1.02.
        {"Mp4encOddSizeI420FrameIsWhole",
         {TOOL_MP4ENC, "--codec", "mpeg4", "--size", "177x145", "--frames", "2", "{dir}/o.yuv", "{dir}/out.m4v"},
         kBadInput, "--frames 2: {dir}/o.yuv holds 1 frame of 177x145", {"{dir}/out.m4v"}, {},
         enc_yuv_bytes("o.yuv", kOddFrame)},
        {"Mp4encOddSizeNv12FrameIsWhole",
         {TOOL_MP4ENC, "--codec", "mpeg4", "--size", "177x145", "--pixfmt", "nv12", "--frames", "2", "{dir}/o.nv12",
          "{dir}/out.m4v"},
         kBadInput, "--frames 2: {dir}/o.nv12 holds 1 frame of 177x145", {"{dir}/out.m4v"}, {},
         enc_yuv_bytes("o.nv12", kOddFrame)},
        {"Mp4encUnknownCodec", {TOOL_MP4ENC, "--codec", "vp8", "--size", "176x144", "{dir}/f.yuv", "{dir}/out.m4v"},
         kBadInput, "--codec: \"vp8\"", {"{dir}/out.m4v"}, {}, enc_yuv_bytes("f.yuv", kQcifFrame)},
        {"Mp4encUnknownOption", enc_mp4enc({"--bogus", "3", "{dir}/f.yuv", "{dir}/out.m4v"}), kBadInput,
         "unknown option --bogus", {"{dir}/out.m4v"}, {}, enc_yuv_bytes("f.yuv", kQcifFrame)},
        {"Mp4encSizeNotWxH", {TOOL_MP4ENC, "--codec", "h263", "--size", "176", "{dir}/f.yuv", "{dir}/out.h263"},
         kBadInput, "--size: \"176\" is not WxH", {"{dir}/out.h263"}, {}, enc_yuv_bytes("f.yuv", kQcifFrame)},
        {"Mp4encSizeH263DoesNotTake",
         {TOOL_MP4ENC, "--codec", "h263", "--size", "177x145", "{dir}/o.yuv", "{dir}/out.h263"}, kBadInput,
         "--size: \"177x145\" is not a size H.263 takes (128x96, 176x144 or 352x288)", {"{dir}/out.h263"}, {},
         enc_yuv_bytes("o.yuv", kOddFrame)},
        {"Mp4encQuantiserAbove31", enc_mp4enc({"--qp", "32", "{dir}/f.yuv", "{dir}/out.m4v"}), kBadInput,
         "--qp: \"32\" is not 1 to 31", {"{dir}/out.m4v"}, {}, enc_yuv_bytes("f.yuv", kQcifFrame)},
        {"Mp4encWithoutOut", enc_mp4enc({"{dir}/f.yuv"}), kBadInput, "IN and OUT are needed", {}, {},
         enc_yuv_bytes("f.yuv", kQcifFrame)},
        {"Mp4encStreamInAMissingFolder", enc_mp4enc({"{dir}/f.yuv", "{dir}/no/out.m4v"}), kRunFailed,
         "cannot write {dir}/no/out.m4v", {"{dir}/no/out.m4v"}, {}, enc_yuv_bytes("f.yuv", kQcifFrame)},
        {"Mp4encReconInAMissingFolderLeavesTheOldStream",
         enc_mp4enc({"--recon", "{dir}/no/r.yuv", "{dir}/f.yuv", "{dir}/out.m4v"}), kRunFailed,
         "cannot write {dir}/no/r.yuv", {"{dir}/out.m4v"}, {},
         with_file(enc_yuv_bytes("f.yuv", kQcifFrame), "out.m4v", "the old stream")},
        // A frame whose bits do not fit the encoder's output buffer is lost:
        // no output is written, the old stream stays.
        {"Mp4encMpeg4FrameBeyondTheOutputBuffer",
         enc_mp4enc({"--qi", "1", "--recon", "{dir}/r.yuv", "{dir}/noise.yuv", "{dir}/out.m4v"}), kRunFailed,
         "{dir}/out.m4v: not written: frame 0 did not fit the encoder's output buffer of 38016 bytes (result -3); a "
         "higher --qi and --qp give fewer bytes",
         {"{dir}/out.m4v", "{dir}/r.yuv"}, {}, with_file(enc_noise_frame, "out.m4v", "the old stream")},
        {"Mp4encH263FrameBeyondTheOutputBuffer",
         {TOOL_MP4ENC, "--codec", "h263", "--size", "176x144", "--qi", "1", "{dir}/noise.yuv", "{dir}/out.h263"},
         kRunFailed, "{dir}/out.h263: not written: frame 0 did not fit the encoder's output buffer of 38016 bytes",
         {"{dir}/out.h263"}, {}, enc_noise_frame},

        // yuv_psnr
        {"YuvPsnrEmptyFiles", enc_yuv_psnr({"{dir}/e.yuv", "{dir}/e.yuv", "--size", "176x144"}), kBadInput,
         "{dir}/e.yuv: empty: no frame of 176x144", {}, {}, enc_yuv_bytes("e.yuv", 0)},
        {"YuvPsnrPartialFrame", enc_yuv_psnr({"{dir}/f.yuv", "{dir}/f.yuv", "--size", "176x144"}), kBadInput,
         "{dir}/f.yuv: 0.5 frames of 176x144", {}, {}, enc_yuv_bytes("f.yuv", kQcifFrame / 2)},
        {"YuvPsnrMissingFile", enc_yuv_psnr({"{dir}/f.yuv", "{dir}/none.yuv", "--size", "176x144"}), kBadInput,
         "{dir}/none.yuv: cannot read", {}, {}, enc_yuv_bytes("f.yuv", kQcifFrame)},
        {"YuvPsnrWithoutSize", enc_yuv_psnr({"{dir}/f.yuv", "{dir}/f.yuv"}), kBadInput, "--size WxH is needed", {},
         {}, enc_yuv_bytes("f.yuv", kQcifFrame)},
        {"YuvPsnrUnknownOption", enc_yuv_psnr({"{dir}/f.yuv", "{dir}/f.yuv", "--size", "176x144", "--bogus"}),
         kBadInput, "unknown option --bogus", {}, {}, enc_yuv_bytes("f.yuv", kQcifFrame)},
    },
    beyond_range({
        {"Mp4encSize", enc_mp4enc_with("--size"), "--size", "0x144", "1921x144", {"{dir}/out.m4v"}},
        {"Mp4encFrames", enc_mp4enc_with("--frames"), "--frames", "0", "100001", {"{dir}/out.m4v"}},
        {"Mp4encTimeResolution", enc_mp4enc_with("--res"), "--res", "0", "65536", {"{dir}/out.m4v"}},
        {"Mp4encIQuantiser", enc_mp4enc_with("--qi"), "--qi", "0", "32", {"{dir}/out.m4v"}},
        {"Mp4encPQuantiser", enc_mp4enc_with("--qp"), "--qp", "0", "99999999999999999999", {"{dir}/out.m4v"}},
        {"Mp4encPBetweenI", enc_mp4enc_with("--pbetweeni"), "--pbetweeni", "-1", "256", {"{dir}/out.m4v"}},
        {"Mp4encProfileAndLevel", enc_mp4enc_with("--pli"), "--pli", "-1", "256", {"{dir}/out.m4v"}},
        {"Mp4encRate", enc_mp4enc_with("--rate"), "--rate", "7", "2147483648", {"{dir}/out.m4v"}},
        {"Mp4encFramesPerSecond", enc_mp4enc_with("--fps"), "--fps", "0", "1001", {"{dir}/out.m4v"}},
        {"Mp4encForcedIntraFrame", enc_mp4enc_with("--force-intra"), "--force-intra", "-1", "100000",
         {"{dir}/out.m4v"}},
        {"YuvPsnrSize", enc_yuv_psnr({"{dir}/f.yuv", "{dir}/f.yuv", "--size", "{value}"}), "--size", "176x0",
         "8193x144"},
    }),
    {
        // Two outputs that are one file, or an output that is the input:
        // refused before the input is read, every file as it was.
        {"Mp4encReconIsTheStream", enc_mp4enc({"--recon", "{dir}/out.m4v", "{dir}/f.yuv", "{dir}/out.m4v"}),
         kBadInput, "{dir}/out.m4v: one file cannot be both the MPEG-4 stream and the reconstruction",
         {"{dir}/out.m4v", "{dir}/f.yuv"}, {}, enc_old_outputs(enc_yuv_bytes("f.yuv", kQcifFrame))},
        {"Mp4encStatsAreTheReconstruction",
         enc_mp4enc({"--recon", "{dir}/r.yuv", "--mb-stats", "{dir}/r.yuv", "{dir}/f.yuv", "{dir}/out.m4v"}),
         kBadInput, "{dir}/r.yuv: one file cannot be both the reconstruction and the MB statistics",
         {"{dir}/out.m4v", "{dir}/r.yuv", "{dir}/f.yuv"}, {}, enc_old_outputs(enc_yuv_bytes("f.yuv", kQcifFrame))},
        {"Mp4encStreamIsTheInput", enc_mp4enc({"{dir}/f.yuv", "{dir}/f.yuv"}), kBadInput,
         "{dir}/f.yuv: the raw video read cannot also be the MPEG-4 stream written", {"{dir}/f.yuv"}, {},
         enc_yuv_bytes("f.yuv", kQcifFrame)},
        {"Mp4encReconIsTheInput", enc_mp4enc({"--recon", "{dir}/f.yuv", "{dir}/f.yuv", "{dir}/out.m4v"}), kBadInput,
         "{dir}/f.yuv: the raw video read cannot also be the reconstruction written", {"{dir}/f.yuv", "{dir}/out.m4v"},
         {}, enc_old_outputs(enc_yuv_bytes("f.yuv", kQcifFrame))},
        {"Mp4encStreamIsALinkToTheInput", enc_mp4enc({"{dir}/f.yuv", "{dir}/link.m4v"}), kBadInput,
         "{dir}/link.m4v: the same file as {dir}/f.yuv: the raw video read cannot also be the MPEG-4 stream written",
         {"{dir}/f.yuv", "{dir}/link.m4v"}, {},
         with_link(enc_yuv_bytes("f.yuv", kQcifFrame), "link.m4v", "f.yuv")},
        {"Mp4encReconIsASecondNameOfTheInput",
         enc_mp4enc({"--recon", "{dir}/r.yuv", "{dir}/f.yuv", "{dir}/out.m4v"}), kBadInput,
         "{dir}/r.yuv: the same file as {dir}/f.yuv: the raw video read cannot also be the reconstruction",
         {"{dir}/f.yuv", "{dir}/out.m4v"}, {},
         with_link(enc_yuv_bytes("f.yuv", kQcifFrame), "r.yuv", "f.yuv", Link::kHard)},
        {"Mp4encStatsAreALinkToTheStream",
         enc_mp4enc({"--mb-stats", "{dir}/link.txt", "{dir}/f.yuv", "{dir}/out.m4v"}), kBadInput,
         "{dir}/link.txt: the same file as {dir}/out.m4v: one file cannot be both the MPEG-4 stream and the MB "
         "statistics",
         {"{dir}/out.m4v", "{dir}/f.yuv"}, {},
         with_link(enc_old_outputs(enc_yuv_bytes("f.yuv", kQcifFrame)), "link.txt", "out.m4v")},
    },
    {
        // mp4enc takes frames from an input without a size until it ends, at
        // most as many as one run codes; yuv_psnr stops at the shorter file.
        endless_input("Mp4encEndlessInput",
                      {TOOL_MP4ENC, "--codec", "mpeg4", "--size", "16x16", "--recon", "{dir}/r.yuv", "--mb-stats",
                       "{dir}/s.txt", "{zero}", "{dir}/out.m4v"},
                      kBadInput, "/dev/zero: more than 100000 frames of 16x16",
                      {"{dir}/out.m4v", "{dir}/r.yuv", "{dir}/s.txt"}, enc_old_outputs(nothing), kErrorsOnly),
        endless_input("YuvPsnrEndlessAgainstAMissingFile",
                      enc_yuv_psnr({"{zero}", "{dir}/none.yuv", "--size", "176x144"}), kBadInput,
                      "{dir}/none.yuv: cannot read"),
        endless_input("YuvPsnrEndlessAgainstAnEmptyFile",
                      enc_yuv_psnr({"{dir}/e.yuv", "{zero}", "--size", "176x144"}), kBadInput,
                      "{dir}/e.yuv: empty: no frame of 176x144", {}, enc_yuv_bytes("e.yuv", 0)),
        endless_input("YuvPsnrEndlessAgainstAPartialFrame",
                      enc_yuv_psnr({"{zero}", "{dir}/f.yuv", "--size", "176x144"}), kBadInput,
                      "{dir}/f.yuv: 2.5 frames of 176x144: the input ends inside frame 2", {},
                      enc_yuv_bytes("f.yuv", kQcifFrame * 5 / 2)),
        endless_input("YuvPsnrBothEndless", enc_yuv_psnr({"{zero}", "{zero}", "--size", "16x16"}), kBadInput,
                      "/dev/zero and /dev/zero: more than 100000 frames of 16x16"),
        folder_for_file("Mp4encInputFolder", enc_mp4enc({"{folder}", "{dir}/out.m4v"}), {"{dir}/out.m4v"}),
        folder_for_file("YuvPsnrFirstFileFolder", enc_yuv_psnr({"{folder}", "{dir}/f.yuv", "--size", "176x144"}), {},
                        enc_yuv_bytes("f.yuv", kQcifFrame)),
        folder_for_file("YuvPsnrSecondFileFolder", enc_yuv_psnr({"{dir}/f.yuv", "{folder}", "--size", "176x144"}), {},
                        enc_yuv_bytes("f.yuv", kQcifFrame)),
    },
});

INSTANTIATE_TEST_SUITE_P(Encoder, ToolInputTest, ::testing::ValuesIn(kEncoderRows), row_name);

}  // namespace
}  // namespace tool_testing
