// yuv_psnr A B --size WxH: the PSNR of every frame of two I420 files and
// their means ("inf" for equal planes).
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "mpeg4_encoder/tests/support/yuv_io.h"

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

int usage() {
  fprintf(stderr, "usage: yuv_psnr A B --size WxH\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  enc_support::FrameSize size;
  bool have_size = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
      if (!enc_support::parse_size(argv[++i], &size)) return usage();
      have_size = true;
    } else {
      files.push_back(argv[i]);
    }
  }
  if (files.size() != 2 || !have_size) return usage();
  std::vector<std::vector<uint8_t>> a, b;
  if (!enc_support::read_i420_frames(files[0], size, &a) || !enc_support::read_i420_frames(files[1], size, &b)) {
    fprintf(stderr, "yuv_psnr: cannot read whole %dx%d frames\n", size.width, size.height);
    return 2;
  }
  if (a.size() != b.size()) {
    fprintf(stderr, "yuv_psnr: %zu frames against %zu\n", a.size(), b.size());
    return 2;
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
  const double n = a.empty() ? 1 : static_cast<double>(a.size());
  const double my = sum[0] / n, mu = sum[1] / n, mv = sum[2] / n;
  printf("mean Y %s U %s V %s YUV %s\n", psnr_text(my).c_str(), psnr_text(mu).c_str(), psnr_text(mv).c_str(),
         psnr_text((4 * my + mu + mv) / 6).c_str());
  return 0;
}
