// Bad inputs of the encoder's tools.
#include <string>

#include "tools/tests/tool_input_test.h"

namespace tool_testing {
namespace {

using testing_support::write_file;

constexpr size_t kQcifFrame = 176 * 144 * 3 / 2;

// {dir}/NAME holding size bytes of grey picture.
Prepare yuv_bytes(const std::string& name, size_t size) {
  return [=](Scratch& s) { return write_file(s.expand("{dir}/" + name), std::string(size, '\x80')); };
}

// Makes the first inputs, then one more file.
Prepare and_file(Prepare first, const std::string& name, const std::string& content) {
  return [=](Scratch& s) { return first(s) && write_file(s.expand("{dir}/" + name), content); };
}

// mp4enc coding a QCIF clip in MPEG-4, then the row's arguments.
std::vector<std::string> mp4enc(std::vector<std::string> rest) {
  rest.insert(rest.begin(), {TOOL_MP4ENC, "--codec", "mpeg4", "--size", "176x144"});
  return rest;
}

const BadInput kEncoderRows[] = {
    // mp4enc
    {"Mp4encMissingInput", mp4enc({"{dir}/none.yuv", "{dir}/out.m4v"}), kBadInput, "{dir}/none.yuv", {"{dir}/out.m4v"}},
    {"Mp4encEmptyInput", mp4enc({"{dir}/e.yuv", "{dir}/out.m4v"}), kBadInput, "{dir}/e.yuv: empty: no frame of 176x144",
     {"{dir}/out.m4v"}, {}, yuv_bytes("e.yuv", 0)},
    {"Mp4encInputEndingInsideAFrame", mp4enc({"{dir}/f.yuv", "{dir}/out.m4v"}), kBadInput,
     "{dir}/f.yuv: 1.5 frames of 176x144: the input ends inside frame 2", {"{dir}/out.m4v"}, {},
     yuv_bytes("f.yuv", kQcifFrame * 3 / 2)},
    {"Mp4encFramesBeyondTheInput", mp4enc({"--frames", "5", "{dir}/f.yuv", "{dir}/out.m4v"}), kBadInput,
     "--frames 5: {dir}/f.yuv holds 1 frame of 176x144", {"{dir}/out.m4v"}, {}, yuv_bytes("f.yuv", kQcifFrame)},
    {"Mp4encUnknownCodec", {TOOL_MP4ENC, "--codec", "vp8", "--size", "176x144", "{dir}/f.yuv", "{dir}/out.m4v"},
     kBadInput, "--codec: \"vp8\"", {"{dir}/out.m4v"}, {}, yuv_bytes("f.yuv", kQcifFrame)},
    {"Mp4encSizeNotWxH", {TOOL_MP4ENC, "--codec", "h263", "--size", "176", "{dir}/f.yuv", "{dir}/out.h263"}, kBadInput,
     "--size: \"176\" is not WxH", {"{dir}/out.h263"}, {}, yuv_bytes("f.yuv", kQcifFrame)},
    {"Mp4encQuantiserAbove31", mp4enc({"--qp", "32", "{dir}/f.yuv", "{dir}/out.m4v"}), kBadInput,
     "--qp: \"32\" is not 1 to 31", {"{dir}/out.m4v"}, {}, yuv_bytes("f.yuv", kQcifFrame)},
    {"Mp4encWithoutOut", mp4enc({"{dir}/f.yuv"}), kBadInput, "IN and OUT are needed", {}, {},
     yuv_bytes("f.yuv", kQcifFrame)},
    {"Mp4encStreamInAMissingFolder", mp4enc({"{dir}/f.yuv", "{dir}/no/out.m4v"}), kRunFailed,
     "cannot write {dir}/no/out.m4v", {"{dir}/no/out.m4v"}, {}, yuv_bytes("f.yuv", kQcifFrame)},
    {"Mp4encReconInAMissingFolderLeavesTheOldStream",
     mp4enc({"--recon", "{dir}/no/r.yuv", "{dir}/f.yuv", "{dir}/out.m4v"}), kRunFailed, "cannot write {dir}/no/r.yuv",
     {"{dir}/out.m4v"}, {}, and_file(yuv_bytes("f.yuv", kQcifFrame), "out.m4v", "the old stream")},

    // yuv_psnr
    {"YuvPsnrEmptyFiles", {TOOL_YUV_PSNR, "{dir}/e.yuv", "{dir}/e.yuv", "--size", "176x144"}, kBadInput,
     "{dir}/e.yuv: empty: no frame of 176x144", {}, {}, yuv_bytes("e.yuv", 0)},
    {"YuvPsnrPartialFrame", {TOOL_YUV_PSNR, "{dir}/f.yuv", "{dir}/f.yuv", "--size", "176x144"}, kBadInput,
     "{dir}/f.yuv: 0.5 frames of 176x144", {}, {}, yuv_bytes("f.yuv", kQcifFrame / 2)},
    {"YuvPsnrMissingFile", {TOOL_YUV_PSNR, "{dir}/f.yuv", "{dir}/none.yuv", "--size", "176x144"}, kBadInput,
     "{dir}/none.yuv: cannot read", {}, {}, yuv_bytes("f.yuv", kQcifFrame)},
    {"YuvPsnrFrameCountsDiffer", {TOOL_YUV_PSNR, "{dir}/f.yuv", "{dir}/two.yuv", "--size", "176x144"}, kBadInput,
     "{dir}/f.yuv: 1 frame, {dir}/two.yuv: 2 frames: the counts differ", {}, {},
     and_file(yuv_bytes("f.yuv", kQcifFrame), "two.yuv", std::string(2 * kQcifFrame, '\x80'))},
    {"YuvPsnrWithoutSize", {TOOL_YUV_PSNR, "{dir}/f.yuv", "{dir}/f.yuv"}, kBadInput, "--size WxH is needed", {}, {},
     yuv_bytes("f.yuv", kQcifFrame)},

};

INSTANTIATE_TEST_SUITE_P(Encoder, ToolInputTest, ::testing::ValuesIn(kEncoderRows), row_name);

}  // namespace
}  // namespace tool_testing
