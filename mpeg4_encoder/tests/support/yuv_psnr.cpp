// yuv_psnr A B --size WxH: the PSNR of every frame of two I420 files and
// their means ("inf" for equal planes). Exit 0, 1 when the lines cannot be
// written, 2 for a bad argument or a file that is missing, a folder, empty,
// not whole frames, or of another frame count than the other.
#include <math.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "mpeg4_encoder/tests/support/yuv_io.h"
#include "platform/command_line.h"
#include "platform/output_file.h"

namespace {

using platform::kExitBadInput;
using platform::tool_failure;
using Frames = std::vector<std::vector<uint8_t>>;

// Sizes of 8192 a side hold 100 MB a frame: larger is no picture this
// meter is meant for.
constexpr int kMaxSide = 8192;

const char kUsage[] = "usage: yuv_psnr A B --size WxH (each side 1 to 8192)\n";

std::string psnr_text(double m) {
  if (m == 0) return "inf";
  char buf[32];
  snprintf(buf, sizeof buf, "%.3f", 10 * log10(255.0 * 255.0 / m));
  return buf;
}

struct Request {
  std::vector<std::string> files;
  enc_support::FrameSize size;
};

// 0, or the exit status after the failure line.
int parse(int argc, char** argv, Request* r) {
  platform::CommandLine cl;
  cl.custom("--size", [r](const std::string& v) { return enc_support::parse_size(v, kMaxSide, &r->size); });
  if (int rc = cl.parse(argc, argv)) return rc;
  if (!cl.given("--size")) return tool_failure(kExitBadInput, "--size WxH is needed");
  if (cl.positional().size() != 2) return tool_failure(kExitBadInput, "two files A and B are needed");
  r->files = cl.positional();
  return 0;
}

// The frames of both files: "" or why they cannot be compared.
std::string read_both(const Request& r, Frames* a, Frames* b) {
  size_t count = 0;
  Frames* into = a;
  const auto keep = [&](const uint8_t* f) { into->emplace_back(f, f + r.size.i420_bytes()); };
  std::string why = enc_support::read_frames(r.files[0], r.size, 0, keep, &count);
  into = b;
  if (why.empty()) why = enc_support::read_frames(r.files[1], r.size, 0, keep, &count);
  if (!why.empty() || a->size() == b->size()) return why;
  auto frames = [](size_t n) { return std::to_string(n) + (n == 1 ? " frame" : " frames"); };
  return r.files[0] + ": " + frames(a->size()) + ", " + r.files[1] + ": " + frames(b->size()) + ": the counts differ";
}

void print_psnr(const Frames& a, const Frames& b, const enc_support::FrameSize& size) {
  const size_t ly = size.luma_bytes(), lc = size.chroma_bytes();
  double sum[3] = {0, 0, 0};
  for (size_t k = 0; k < a.size(); ++k) {
    const double m[3] = {enc_support::mse_plane(a[k].data(), b[k].data(), ly),
                         enc_support::mse_plane(a[k].data() + ly, b[k].data() + ly, lc),
                         enc_support::mse_plane(a[k].data() + ly + lc, b[k].data() + ly + lc, lc)};
    for (int p = 0; p < 3; ++p) sum[p] += m[p];
    printf("frame %zu Y %s U %s V %s\n", k, psnr_text(m[0]).c_str(), psnr_text(m[1]).c_str(),
           psnr_text(m[2]).c_str());
  }
  const double n = static_cast<double>(a.size());
  const double my = sum[0] / n, mu = sum[1] / n, mv = sum[2] / n;
  printf("mean Y %s U %s V %s YUV %s\n", psnr_text(my).c_str(), psnr_text(mu).c_str(), psnr_text(mv).c_str(),
         psnr_text((4 * my + mu + mv) / 6).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("yuv_psnr");
  int status = 0;
  if (platform::usage_asked(argc, argv, kUsage, &status)) return status;
  Request r;
  if (int rc = parse(argc, argv, &r)) return rc;
  Frames a, b;
  const std::string why = read_both(r, &a, &b);
  if (!why.empty()) return tool_failure(kExitBadInput, why);
  print_psnr(a, b, r.size);
  return platform::finish_stdout("yuv_psnr", 0);
}
