// fv_outside_caller DIR
// An application's view of the verification library: it loads
// libface_verify_jni.so by name with dlopen (from a folder on
// LD_LIBRARY_PATH, as an application's loader would find it), declares the
// six calls and the three records itself (no header of the library: only the
// tools' file reader and failure line), extracts the
// frames that the last fv_accuracy --save-frames run wrote, as its record
// names them (DIR/<identity>_<render>.nv21 with its .txt of "W H x0 y0 ...
// x6 y6"; every frame of that naming in a folder without a record), and
// prints the genuine and
// impostor means of the similarities of every pair. Exit 0; 1 when the
// library cannot be loaded or a call fails; 2 for a wrong command line, a
// folder without frames of two identities, or a frame that is malformed,
// missing, a folder or longer than its .txt says (read no further than that).
#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/input_file.h"
#include "platform/output_file.h"
#include "platform/run_files.h"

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

using platform::kExitBadInput;
using platform::kExitFailed;
using platform::tool_failure;

struct Library {
  GetVersion version;
  CreateHandle create;
  DeleteHandle destroy;
  ExtractSP extract;
  Extract3 extract3;
  Similarity similarity;
};

// The library by name, as an application loads it; 0, or the status of the
// line that says why not. It stays loaded to the end: what its initialisers
// built lives as long as the process, as in an application.
int load(Library* l) {
  void* lib = dlopen("libface_verify_jni.so", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    return tool_failure(kExitFailed, std::string("cannot load the library: ") + dlerror() +
                                         " (put the folder that holds libface_verify_jni.so on LD_LIBRARY_PATH)");
  }
  l->version = reinterpret_cast<GetVersion>(dlsym(lib, "FvGetVersion"));
  l->create = reinterpret_cast<CreateHandle>(dlsym(lib, "FvCreateFvHandle"));
  l->destroy = reinterpret_cast<DeleteHandle>(dlsym(lib, "FvDeleteFvHandle"));
  l->extract = reinterpret_cast<ExtractSP>(dlsym(lib, "FvExtractFeature_YUV420SP"));
  l->extract3 = reinterpret_cast<Extract3>(dlsym(lib, "FvExtractFeature_YUV420"));
  l->similarity = reinterpret_cast<Similarity>(dlsym(lib, "FvComputeSimilarity"));
  if (!l->version || !l->create || !l->destroy || !l->extract || !l->extract3 || !l->similarity)
    return tool_failure(kExitFailed, "a call is missing from libface_verify_jni.so");
  return 0;
}

// The frames of the folder in order of identity and render: those the
// record of the last run names (fv_accuracy's), or in a folder without one
// (from before records were kept) every frame of the naming; 0, or the
// status of the line that says why not.
int list_frames(const std::string& dir, std::vector<Frame>* frames) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return tool_failure(kExitBadInput, dir + ": cannot open the folder: " + std::strerror(errno));
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) names.push_back(e->d_name);
  closedir(d);
  bool recorded = false;
  std::vector<std::string> last_run;
  if (platform::RunFiles::recorded_names(dir, "fv_accuracy", &last_run, &recorded) != 0) return kExitBadInput;
  if (recorded) names = last_run;
  for (const std::string& name : names) {
    Frame f;
    char tail[8] = {0};
    if (std::sscanf(name.c_str(), "%llu_%llu.%7s", &f.identity, &f.render, tail) == 3 && std::string(tail) == "txt") {
      f.base = dir + "/" + std::to_string(f.identity) + "_" + std::to_string(f.render);
      frames->push_back(f);
    }
  }
  std::sort(frames->begin(), frames->end(), [](const Frame& a, const Frame& b) {
    return a.identity != b.identity ? a.identity < b.identity : a.render < b.render;
  });
  return 0;
}

// A frame's .txt: sixteen numbers on a line, each of at most eleven
// characters with its sign, and their spaces: 256 bytes hold any.
constexpr uint64_t kPointsFileBytes = 256;
// What the frame's sides may be.
constexpr int kLargestSide = 16384;

// A frame's width, height and seven points from its .txt; 0, or the status
// of the line that says why not.
int frame_header(const Frame& f, int* w, int* h, FV_FACEINFO* face) {
  std::string text;
  if (platform::read_tool_input(f.base + ".txt", platform::InputFormat{"frame's points file", kPointsFileBytes}, &text))
    return kExitBadInput;
  std::istringstream t(text);
  int* p = &face->x0;
  t >> *w >> *h;
  for (int k = 0; k < 14; ++k) t >> p[k];
  if (!t || *w <= 0 || *h <= 0 || *w > kLargestSide || *h > kLargestSide)
    return tool_failure(kExitBadInput, f.base + ".txt: not a width, a height and fourteen point values");
  return 0;
}

// One frame's feature; 0, or the status of the line that says why not.
int feature_of(const Library& l, FV_HANDLE h, const Frame& f, std::vector<short>* feature) {
  int w = 0, ht = 0;
  FV_FACEINFO face{};
  if (const int r = frame_header(f, &w, &ht, &face)) return r;
  const size_t need = size_t(w) * size_t(ht) * 3 / 2;
  const std::string what = std::to_string(w) + "x" + std::to_string(ht) + " NV21 frame";
  std::vector<unsigned char> bytes;
  if (platform::read_tool_input(f.base + ".nv21", platform::InputFormat{what.c_str(), need, platform::EmptyInput::kAllowed},
                                &bytes))
    return kExitBadInput;
  if (bytes.size() != need) {
    return tool_failure(kExitBadInput,
                        f.base + ".nv21: " + std::to_string(bytes.size()) + " bytes, where a " + what + " has " +
                            std::to_string(need));
  }
  FV_IMAGE_YUV420SP image{bytes.data(), bytes.data() + size_t(w) * size_t(ht), w, ht, 1};
  feature->assign(512, 0);
  const int code = l.extract(h, &image, &face, feature->data());
  return code == 0
             ? 0
             : tool_failure(kExitFailed, f.base + ".nv21: FvExtractFeature_YUV420SP answered " + std::to_string(code));
}

const char kUsage[] = "usage: fv_outside_caller DIR   (frames of fv_accuracy --save-frames DIR)\n";

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("fv_outside_caller");
  int status = 0;
  if (platform::usage_asked(argc, argv, kUsage, &status)) return status;
  platform::CommandLine cl;
  if (const int r = cl.parse(argc, argv)) return r;
  if (cl.positional().size() != 1)
    return tool_failure(kExitBadInput, "takes one argument, the folder of fv_accuracy --save-frames");
  const std::string dir = cl.positional()[0];
  Library l{};
  std::vector<Frame> frames;
  if (const int r = load(&l)) return r;
  if (const int r = list_frames(dir, &frames)) return r;
  FV_HANDLE h = nullptr;
  if (l.create(&h, 1) != 0) return tool_failure(kExitFailed, "FvCreateFvHandle failed");
  std::vector<std::vector<short>> features(frames.size());
  for (size_t k = 0; k < frames.size(); ++k) {
    const int r = feature_of(l, h, frames[k], &features[k]);
    if (r != 0) {
      l.destroy(&h);
      return r;
    }
  }
  l.destroy(&h);
  double g = 0, im = 0;
  size_t ng = 0, ni = 0;
  for (size_t a = 0; a < frames.size(); ++a) {
    for (size_t b = a + 1; b < frames.size(); ++b) {
      const double s = l.similarity(features[a].data(), features[b].data());
      if (frames[a].identity == frames[b].identity) g += s, ++ng;
      else im += s, ++ni;
    }
  }
  if (ng == 0 || ni == 0) {
    return tool_failure(kExitBadInput, dir + ": " + std::to_string(frames.size()) +
                                           " frames, not two identities of two renders each (N_R.txt and N_R.nv21)");
  }
  std::printf("frames %zu\ngenuine mean %.4f\nimpostor mean %.4f\n", frames.size(), g / double(ng), im / double(ni));
  return platform::finish_stdout("fv_outside_caller", 0);
}
