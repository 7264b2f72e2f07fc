// yuv_psnr A B --size WxH: the PSNR of every frame that two I420 files both
// hold, and their means ("inf" for equal planes). The files are read a frame
// at a time, and the comparison stops at the shorter: a line before the
// means says so when one holds more. Exit 0, 1 when the lines cannot be
// written, 2 for a bad argument or a file that is missing, a folder, empty
// or ends inside a frame.
#include <math.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "mpeg4_encoder/tools/yuv_io.h"
#include "platform/command_line.h"
#include "platform/output_file.h"

namespace {

using enc_support::FrameReader;
using enc_support::kMaxClipFrames;
using platform::kExitBadInput;
using platform::tool_failure;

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

// Both files hold more frames than one run compares.
std::string too_many(const FrameReader& a, const FrameReader& b) {
  return enc_support::too_many_frames(a.path() + " and " + b.path(), a.size(), kMaxClipFrames);
}

// A file found wrong as it is read: the lines so far, then its line.
int input_failure(const std::string& why) {
  fflush(stdout);
  return tool_failure(kExitBadInput, why);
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

// What the files' sizes tell before any frame is read: "" or why they
// cannot be compared.
std::string check_sizes(const FrameReader& a, const FrameReader& b) {
  for (const FrameReader* f : {&a, &b}) {
    if (!f->sized()) continue;
    const std::string why = enc_support::frames_ending(f->path(), f->size(), f->frames(), f->tail());
    if (!why.empty()) return why;
  }
  if (a.sized() && b.sized() && a.frames() > kMaxClipFrames && b.frames() > kMaxClipFrames) {
    return too_many(a, b);
  }
  return "";
}

// The sums of the planes' squared differences over the frames compared.
struct Sums {
  double mse[3] = {0, 0, 0};
  size_t frames = 0;
};

void add_frame(const uint8_t* a, const uint8_t* b, const enc_support::FrameSize& size, Sums* sums) {
  const size_t ly = size.luma_bytes(), lc = size.chroma_bytes();
  const double m[3] = {enc_support::mse_plane(a, b, ly), enc_support::mse_plane(a + ly, b + ly, lc),
                       enc_support::mse_plane(a + ly + lc, b + ly + lc, lc)};
  for (int p = 0; p < 3; ++p) sums->mse[p] += m[p];
  printf("frame %zu Y %s U %s V %s\n", sums->frames++, psnr_text(m[0]).c_str(), psnr_text(m[1]).c_str(),
         psnr_text(m[2]).c_str());
}

void print_means(const Sums& sums) {
  const double n = static_cast<double>(sums.frames);
  const double my = sums.mse[0] / n, mu = sums.mse[1] / n, mv = sums.mse[2] / n;
  printf("mean Y %s U %s V %s YUV %s\n", psnr_text(my).c_str(), psnr_text(mu).c_str(), psnr_text(mv).c_str(),
         psnr_text((4 * my + mu + mv) / 6).c_str());
}

// Compares the frames both files hold, printing a line for each. 0, or the
// exit status after the failure line.
int compare(FrameReader& a, FrameReader& b) {
  Sums sums;
  const uint8_t* fa = nullptr;
  const uint8_t* fb = nullptr;
  for (;;) {
    fa = a.next();
    fb = b.next();
    if (!fa || !fb) break;
    if (sums.frames == kMaxClipFrames) return input_failure(too_many(a, b));
    add_frame(fa, fb, a.size(), &sums);
    if (ferror(stdout)) return 0;  // said by the tool's end
  }
  for (const FrameReader* f : {&a, &b}) {
    const std::string why = (f == &a ? fa : fb) ? "" : f->ending();
    if (!why.empty()) return input_failure(why);
  }
  if (fa || fb) {
    const FrameReader& shorter = fa ? b : a;
    const FrameReader& longer = fa ? a : b;
    printf("compared %s: %s ends there, %s holds more\n", enc_support::frame_count_text(sums.frames).c_str(),
           shorter.path().c_str(), longer.path().c_str());
  }
  print_means(sums);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("yuv_psnr");
  int status = 0;
  if (platform::usage_asked(argc, argv, kUsage, &status)) return status;
  Request r;
  if (int rc = parse(argc, argv, &r)) return rc;
  FrameReader a, b;
  std::string why = a.open(r.files[0], r.size);
  if (why.empty()) why = b.open(r.files[1], r.size);
  if (why.empty()) why = check_sizes(a, b);
  if (!why.empty()) return tool_failure(kExitBadInput, why);
  return platform::finish_stdout("yuv_psnr", compare(a, b));
}
