// fvctl: the face verification library from a shell.
//   fvctl version
//   fvctl extract --nv21|--nv12|--i420 FILE --size WxH --points x0,y0,...,x6,y6
//         [--threads N] [--out FEATURE]
//   fvctl similarity A B
// A feature file is 512 little-endian int16. Exit 0; 1 when a library call
// fails (its reports are on standard error); 2 for bad arguments or files.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libfaceverify/include/face_verify.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: fvctl version\n"
               "       fvctl extract --nv21|--nv12|--i420 FILE --size WxH --points x0,y0,...,x6,y6 "
               "[--threads N] [--out FEATURE]\n"
               "       fvctl similarity A B\n");
  return 2;
}

bool read_bytes(const char* path, std::vector<unsigned char>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool parse_int(const std::string& s, int* v) {
  char* end = nullptr;
  const long x = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || x < -1000000 || x > 1000000) return false;
  *v = static_cast<int>(x);
  return true;
}

bool parse_points(const std::string& text, FV_FACEINFO* face) {
  int* p = &face->x0;
  size_t start = 0;
  for (int k = 0; k < 14; ++k) {
    const size_t comma = text.find(',', start);
    if ((k < 13) != (comma != std::string::npos)) return false;
    if (!parse_int(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start), &p[k]))
      return false;
    start = comma + 1;
  }
  return true;
}

bool read_feature(const char* path, std::vector<short>* f) {
  std::vector<unsigned char> bytes;
  if (!read_bytes(path, &bytes) || bytes.size() != 2 * FV_FEATURE_LENGTH) return false;
  f->resize(FV_FEATURE_LENGTH);
  for (int i = 0; i < FV_FEATURE_LENGTH; ++i)
    (*f)[i] = static_cast<short>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return true;
}

int extract(int argc, char** argv) {
  std::string layout, file, out_path;
  int width = 0, height = 0, threads = 1;
  FV_FACEINFO face{};
  bool have_points = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if ((a == "--nv21" || a == "--nv12" || a == "--i420") && has_value) {
      layout = a.substr(2), file = argv[++i];
    } else if (a == "--size" && has_value) {
      const std::string s = argv[++i];
      const size_t x = s.find('x');
      if (x == std::string::npos || !parse_int(s.substr(0, x), &width) || !parse_int(s.substr(x + 1), &height))
        return usage();
    } else if (a == "--points" && has_value) {
      if (!parse_points(argv[++i], &face)) return usage();
      have_points = true;
    } else if (a == "--threads" && has_value) {
      if (!parse_int(argv[++i], &threads)) return usage();
    } else if (a == "--out" && has_value) {
      out_path = argv[++i];
    } else {
      return usage();
    }
  }
  if (layout.empty() || !have_points || width <= 0 || height <= 0) return usage();
  std::vector<unsigned char> frame;
  const size_t luma = size_t(width) * height, cw = (width + 1) / 2, ch = (height + 1) / 2;
  const size_t need = layout == "i420" ? luma + 2 * cw * ch : luma + size_t(height / 2) * width;
  if (!read_bytes(file.c_str(), &frame) || frame.size() < need) {
    std::fprintf(stderr, "fvctl: %s: cannot read a %dx%d frame\n", file.c_str(), width, height);
    return 2;
  }
  FV_HANDLE h = nullptr;
  if (FvCreateFvHandle(&h, threads) != FACE_OK) return 1;
  std::vector<short> feature(FV_FEATURE_LENGTH);
  int code;
  if (layout == "i420") {
    FV_IMAGE_YUV420 image{frame.data(), frame.data() + luma, frame.data() + luma + cw * ch, width, height,
                          width, static_cast<int>(cw), 1};
    code = FvExtractFeature_YUV420(h, &image, &face, feature.data());
  } else {
    FV_IMAGE_YUV420SP image{frame.data(), frame.data() + luma, width, height,
                            static_cast<unsigned char>(layout == "nv21" ? 1 : 0)};
    code = FvExtractFeature_YUV420SP(h, &image, &face, feature.data());
  }
  FvDeleteFvHandle(&h);
  if (code != FACE_OK) return 1;
  std::printf("feature:");
  for (int i = 0; i < 8; ++i) std::printf(" %d", feature[i]);
  std::printf("\n");
  if (!out_path.empty()) {
    std::string bytes;
    for (short v : feature) bytes += {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)};
    std::ofstream out(out_path, std::ios::binary);
    if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
      std::fprintf(stderr, "fvctl: cannot write %s\n", out_path.c_str());
      return 2;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "version") == 0) {
    std::printf("%s\n", FvGetVersion());
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "extract") == 0) return extract(argc, argv);
  if (argc == 4 && std::strcmp(argv[1], "similarity") == 0) {
    std::vector<short> a, b;
    if (!read_feature(argv[2], &a) || !read_feature(argv[3], &b)) {
      std::fprintf(stderr, "fvctl: a feature file is 1024 bytes\n");
      return 2;
    }
    std::printf("%.6f\n", static_cast<double>(FvComputeSimilarity(a.data(), b.data())));
    return 0;
  }
  return usage();
}
