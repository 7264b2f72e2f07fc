// fv_outside_caller DIR
// An application's view of the verification library: it loads
// libface_verify_jni.so by name with dlopen, declares the six calls and the
// three records itself (no project header), extracts the frames that
// fv_accuracy --save-frames wrote (DIR/<identity>_<render>.nv21 with its
// .txt of "W H x0 y0 ... x6 y6") and prints the genuine and impostor means
// of the similarities of every pair. Exit 0; 1 on any failure.
#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

typedef void* FV_HANDLE;
struct FV_IMAGE_YUV420SP {
  unsigned char* yData;
  unsigned char* uvData;
  int width;
  int height;
  unsigned char uvOrder;
};
struct FV_IMAGE_YUV420 {
  unsigned char *yData, *uData, *vData;
  int width, height, yStride, uvStride, uvPixelStep;
};
struct FV_FACEINFO {
  int x0, y0, x1, y1, x2, y2, x3, y3, x4, y4, x5, y5, x6, y6;
};

using GetVersion = const char* (*)();
using CreateHandle = int (*)(FV_HANDLE*, int);
using DeleteHandle = void (*)(FV_HANDLE*);
using ExtractSP = int (*)(FV_HANDLE, const FV_IMAGE_YUV420SP*, const FV_FACEINFO*, short*);
using Extract3 = int (*)(FV_HANDLE, const FV_IMAGE_YUV420*, const FV_FACEINFO*, short*);
using Similarity = float (*)(const short*, const short*);

struct Frame {
  unsigned long long identity = 0, render = 0;
  std::string base;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fv_outside_caller DIR\n");
    return 1;
  }
  void* lib = dlopen("libface_verify_jni.so", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  auto version = reinterpret_cast<GetVersion>(dlsym(lib, "FvGetVersion"));
  auto create = reinterpret_cast<CreateHandle>(dlsym(lib, "FvCreateFvHandle"));
  auto destroy = reinterpret_cast<DeleteHandle>(dlsym(lib, "FvDeleteFvHandle"));
  auto extract = reinterpret_cast<ExtractSP>(dlsym(lib, "FvExtractFeature_YUV420SP"));
  auto extract3 = reinterpret_cast<Extract3>(dlsym(lib, "FvExtractFeature_YUV420"));
  auto similarity = reinterpret_cast<Similarity>(dlsym(lib, "FvComputeSimilarity"));
  if (!version || !create || !destroy || !extract || !extract3 || !similarity) {
    std::fprintf(stderr, "a call is missing from the library\n");
    return 1;
  }
  std::vector<Frame> frames;
  DIR* d = opendir(argv[1]);
  if (d == nullptr) return 1;
  while (dirent* e = readdir(d)) {
    Frame f;
    char tail[8] = {0};
    if (std::sscanf(e->d_name, "%llu_%llu.%7s", &f.identity, &f.render, tail) == 3 && std::string(tail) == "txt") {
      f.base = std::string(argv[1]) + "/" + std::to_string(f.identity) + "_" + std::to_string(f.render);
      frames.push_back(f);
    }
  }
  closedir(d);
  std::sort(frames.begin(), frames.end(), [](const Frame& a, const Frame& b) {
    return a.identity != b.identity ? a.identity < b.identity : a.render < b.render;
  });
  FV_HANDLE h = nullptr;
  if (create(&h, 1) != 0) return 1;
  std::vector<std::vector<short>> features;
  for (const Frame& f : frames) {
    std::ifstream t(f.base + ".txt");
    int w = 0, ht = 0;
    FV_FACEINFO face{};
    int* p = &face.x0;
    t >> w >> ht;
    for (int k = 0; k < 14; ++k) t >> p[k];
    std::ifstream in(f.base + ".nv21", std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!t || w <= 0 || ht <= 0 || bytes.size() != size_t(w) * size_t(ht) * 3 / 2) {
      std::fprintf(stderr, "%s: bad frame\n", f.base.c_str());
      return 1;
    }
    FV_IMAGE_YUV420SP image{bytes.data(), bytes.data() + size_t(w) * size_t(ht), w, ht, 1};
    std::vector<short> feature(512);
    if (extract(h, &image, &face, feature.data()) != 0) return 1;
    features.push_back(feature);
  }
  destroy(&h);
  double g = 0, im = 0;
  size_t ng = 0, ni = 0;
  for (size_t a = 0; a < frames.size(); ++a) {
    for (size_t b = a + 1; b < frames.size(); ++b) {
      const double s = similarity(features[a].data(), features[b].data());
      if (frames[a].identity == frames[b].identity) g += s, ++ng;
      else im += s, ++ni;
    }
  }
  if (ng == 0 || ni == 0) return 1;
  std::printf("frames %zu\ngenuine mean %.4f\nimpostor mean %.4f\n", frames.size(), g / double(ng), im / double(ni));
  // The library stays loaded to the end: what its initialisers built lives
  // as long as the process, as in an application.
  return 0;
}
