// ffmpeg as the independent decoder (and the peer encoder) of the encoder's
// streams, and the encoder's harness and PSNR meter run as programs.
#pragma once

#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mpeg4_encoder/tools/yuv_io.h"
#include "platform/testing/test_support.h"

namespace enc_check {

inline std::string quote(const std::string& s) { return "'" + s + "'"; }

// Runs a shell command; returns its exit status, stdout in out, stderr in err.
inline int shell(const std::string& command, std::string* out = nullptr, std::string* err = nullptr) {
  static int serial = 0;
  const std::string err_path =
      testing_support::temp_root() + "/enc_check_" + std::to_string(getpid()) + "_" + std::to_string(serial++);
  std::string o;
  const int rc = testing_support::run({"/bin/sh", "-c", command + " 2>" + quote(err_path)}, {}, &o,
                                      std::chrono::milliseconds(120000));
  if (out) *out = o;
  if (err) *err = testing_support::read_file(err_path);
  unlink(err_path.c_str());
  return rc;
}

// ffmpeg and ffprobe must be there: scripts/setup.sh installs them.
inline void require_ffmpeg() {
  ASSERT_EQ(shell("command -v ffmpeg && command -v ffprobe"), 0)
      << "ffmpeg and ffprobe are not on PATH: run scripts/setup.sh";
}

inline const char* demuxer(bool h263) { return h263 ? "h263" : "m4v"; }

// Strict decode: exit 0 and nothing on standard error.
inline ::testing::AssertionResult decodes_strictly(const std::string& stream, bool h263) {
  std::string err;
  const int rc = shell(std::string("ffmpeg -nostdin -v error -xerror -err_detect +crccheck+bitstream+buffer+explode -f ") +
                           demuxer(h263) + " -i " + quote(stream) + " -f null -",
                       nullptr, &err);
  if (rc == 0 && err.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "strict decode of " << stream << " exit " << rc << ": " << err;
}

// Strict decode that also writes the pictures as I420 frames into out_path
// and frames.
inline ::testing::AssertionResult decodes_strictly_to(const std::string& stream, bool h263,
                                                     const enc_support::FrameSize& size, const std::string& out_path,
                                                     std::vector<std::vector<uint8_t>>* frames) {
  std::string err;
  const int rc = shell(std::string("ffmpeg -nostdin -v error -y -xerror -err_detect +crccheck+bitstream+buffer+explode -f ") +
                           demuxer(h263) + " -i " + quote(stream) +
                           " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " + quote(out_path),
                       nullptr, &err);
  if (rc != 0 || !err.empty()) {
    return ::testing::AssertionFailure() << "strict decode of " << stream << " exit " << rc << ": " << err;
  }
  if (!enc_support::read_i420_frames(out_path, size, frames)) {
    return ::testing::AssertionFailure() << "decode of " << stream << " is not whole frames of the size";
  }
  return ::testing::AssertionSuccess();
}

// One stream to decode and the I420 file its pictures go to.
struct DecodeJob {
  std::string stream;
  bool h263;
  std::string out_path;
};

// Strict decode of many streams by one ffmpeg process (its start-up costs
// more than decoding a few small frames); frames receives each job's
// pictures.
inline ::testing::AssertionResult decode_all_strictly(const std::vector<DecodeJob>& jobs,
                                                     const std::vector<enc_support::FrameSize>& sizes,
                                                     std::vector<std::vector<std::vector<uint8_t>>>* frames) {
  std::string cmd = "ffmpeg -nostdin -v error -y -xerror";
  for (const DecodeJob& j : jobs) {
    cmd += std::string(" -err_detect +crccheck+bitstream+buffer+explode -f ") + demuxer(j.h263) + " -i " +
           quote(j.stream);
  }
  for (size_t i = 0; i < jobs.size(); ++i) {
    cmd += " -map " + std::to_string(i) + ":v -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " +
           quote(jobs[i].out_path);
  }
  std::string err;
  const int rc = shell(cmd, nullptr, &err);
  if (rc != 0 || !err.empty()) return ::testing::AssertionFailure() << "strict decode exit " << rc << ": " << err;
  frames->assign(jobs.size(), {});
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (!enc_support::read_i420_frames(jobs[i].out_path, sizes[i], &(*frames)[i])) {
      return ::testing::AssertionFailure() << "decode of " << jobs[i].stream << " is not whole frames of the size";
    }
  }
  return ::testing::AssertionSuccess();
}

// ffmpeg's decode as I420 frames.
inline std::vector<std::vector<uint8_t>> decode(const std::string& stream, bool h263,
                                                const enc_support::FrameSize& size, const std::string& out_path) {
  std::vector<std::vector<uint8_t>> frames;
  EXPECT_TRUE(decodes_strictly_to(stream, h263, size, out_path, &frames));
  return frames;
}

// "codec,width,height" of the stream and its frame types, one letter each.
inline std::string probe(const std::string& stream, bool h263, std::string* types) {
  std::string out;
  shell(std::string("ffprobe -v error -f ") + demuxer(h263) +
            " -show_entries stream=codec_name,width,height:frame=pict_type -of csv " + quote(stream),
        &out);
  // Lines "stream,codec,width,height" and "frame,type".
  std::string info;
  types->clear();
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    if (line.rfind("frame,", 0) == 0) {
      std::string t = line.substr(6);
      while (!t.empty() && t.back() == ',') t.pop_back();
      *types += t;
    } else if (line.rfind("stream,", 0) == 0) {
      info = line.substr(7);
    }
    at = end + 1;
  }
  return info;
}

inline double mse_plane(const uint8_t* a, const uint8_t* b, size_t n) { return enc_support::mse_plane(a, b, n); }

inline double psnr(double mse) { return mse == 0 ? 99.0 : 10 * log10(255.0 * 255.0 / mse); }

// PSNR-Y of each frame pair.
inline std::vector<double> psnr_y(const std::vector<std::vector<uint8_t>>& a,
                                  const std::vector<std::vector<uint8_t>>& b, const enc_support::FrameSize& size) {
  std::vector<double> out;
  EXPECT_EQ(a.size(), b.size());
  for (size_t k = 0; k < a.size() && k < b.size(); ++k) {
    out.push_back(psnr(mse_plane(a[k].data(), b[k].data(), size.luma_bytes())));
  }
  return out;
}

// PSNR-Y of the mean squared error over all frames.
inline double mean_psnr_y(const std::vector<std::vector<uint8_t>>& a, const std::vector<std::vector<uint8_t>>& b,
                          const enc_support::FrameSize& size) {
  double sum = 0;
  for (size_t k = 0; k < a.size() && k < b.size(); ++k) sum += mse_plane(a[k].data(), b[k].data(), size.luma_bytes());
  return psnr(a.empty() ? 0 : sum / static_cast<double>(a.size()));
}

inline size_t file_size(const std::string& path) { return testing_support::read_file(path).size(); }

}  // namespace enc_check
