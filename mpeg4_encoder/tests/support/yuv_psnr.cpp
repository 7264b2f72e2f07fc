// yuv_psnr A B --size WxH: the PSNR of every frame of two I420 files and
// their means ("inf" for equal planes). Exit 0, 1 when the lines cannot be
// written, 2 for a bad argument or a file that is missing, empty, not whole
// frames, or of another frame count than the other.
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "mpeg4_encoder/tests/support/yuv_io.h"
#include "platform/output_file.h"

namespace {

double mse(const uint8_t* a, const uint8_t* b, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    sum += d * d;
  }
  return sum / static_cast<double>(n);
}

std::string psnr_text(double m) {
  if (m == 0) return "inf";
  char buf[32];
  snprintf(buf, sizeof buf, "%.3f", 10 * log10(255.0 * 255.0 / m));
  return buf;
}

constexpr int kExitBadInput = 2;

void usage(FILE* to) { fprintf(to, "usage: yuv_psnr A B --size WxH\n"); }

// A bad argument or input: one line, exit status 2.
int bad(const std::string& why) {
  fprintf(stderr, "yuv_psnr: %s\n", why.c_str());
  return kExitBadInput;
}

// The whole frames of an I420 file; "" or why they cannot be had.
std::string read_frames(const std::string& path, const enc_support::FrameSize& size,
                        std::vector<std::vector<uint8_t>>* frames) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return path + ": cannot read: " + strerror(errno);
  fseek(f, 0, SEEK_END);
  const long bytes = ftell(f);
  fclose(f);
  const std::string frame = " of " + std::to_string(size.width) + "x" + std::to_string(size.height);
  if (bytes == 0) return path + ": empty: no frame" + frame;
  const size_t n = size.i420_bytes();
  if (bytes < 0 || static_cast<size_t>(bytes) % n != 0) {
    const double count = static_cast<double>(bytes) / static_cast<double>(n);
    return path + ": " + enc_support::frames_text(count) + " frames" + frame + ": the file ends inside a frame";
  }
  if (!enc_support::read_i420_frames(path, size, frames)) return path + ": cannot read: " + strerror(errno);
  return "";
}

struct Request {
  std::vector<std::string> files;
  enc_support::FrameSize size;
};

// 0, or the exit status of a bad command line.
int parse(int argc, char** argv, Request* r) {
  bool have_size = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--size") != 0) {
      if (argv[i][0] == '-' && argv[i][1] == '-') return bad(std::string("unknown option ") + argv[i]);
      r->files.push_back(argv[i]);
      continue;
    }
    if (i + 1 == argc) return bad("--size needs a value");
    if (!enc_support::parse_size(argv[++i], &r->size)) {
      return bad(std::string("--size: \"") + argv[i] + "\" is not WxH (each 1 to 8192)");
    }
    have_size = true;
  }
  if (!have_size) return bad("--size WxH is needed");
  if (r->files.size() != 2) return bad("two files A and B are needed");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage(stderr), kExitBadInput;
  if (strcmp(argv[1], "--help") == 0) return usage(stdout), 0;
  Request r;
  if (int rc = parse(argc, argv, &r)) return rc;
  const enc_support::FrameSize size = r.size;
  std::vector<std::vector<uint8_t>> a, b;
  std::string why = read_frames(r.files[0], size, &a);
  if (why.empty()) why = read_frames(r.files[1], size, &b);
  if (!why.empty()) return bad(why);
  if (a.size() != b.size()) {
    auto frames = [](size_t n) { return std::to_string(n) + (n == 1 ? " frame" : " frames"); };
    return bad(r.files[0] + ": " + frames(a.size()) + ", " + r.files[1] + ": " + frames(b.size()) +
               ": the counts differ");
  }
  const size_t ly = size.luma_bytes(), lc = size.chroma_bytes();
  double sum[3] = {0, 0, 0};
  for (size_t k = 0; k < a.size(); ++k) {
    const double m[3] = {mse(a[k].data(), b[k].data(), ly), mse(a[k].data() + ly, b[k].data() + ly, lc),
                         mse(a[k].data() + ly + lc, b[k].data() + ly + lc, lc)};
    for (int p = 0; p < 3; ++p) sum[p] += m[p];
    printf("frame %zu Y %s U %s V %s\n", k, psnr_text(m[0]).c_str(), psnr_text(m[1]).c_str(),
           psnr_text(m[2]).c_str());
  }
  const double n = static_cast<double>(a.size());
  const double my = sum[0] / n, mu = sum[1] / n, mv = sum[2] / n;
  printf("mean Y %s U %s V %s YUV %s\n", psnr_text(my).c_str(), psnr_text(mu).c_str(), psnr_text(mv).c_str(),
         psnr_text((4 * my + mu + mv) / 6).c_str());
  return platform::finish_stdout("yuv_psnr", 0);
}
