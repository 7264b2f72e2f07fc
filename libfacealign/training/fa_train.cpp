// fa_train: trains the 28- and 7-landmark models on rendered faces and
// writes one model file per build.
//   fa_train --out DIR [--faces N] [--half N] [--free N] [--seed S]
//            [--threads T] [--stages K] [--size PIXELS]
// Training identities are 1 .. below 1,000,000; the same seed writes the
// same bytes whatever the thread count.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libfacealign/models/model_tools.h"
#include "libfacealign/training/samples.h"
#include "libfacealign/training/trainer.h"
#include "platform/output_file.h"

namespace {

int usage(const char* why) {
  std::fprintf(stderr,
               "fa_train: %s\nusage: fa_train --out DIR [--faces N] [--half N] [--free N] [--seed S] "
               "[--threads T] [--stages K] [--size PIXELS]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  int faces = 1200, half = 900, freeCrops = 300, threads = 2, stages = 6, size = 192;
  uint64_t seed = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage(("a value is needed after " + a).c_str());
    const std::string v = argv[++i];
    if (a == "--out") out = v;
    else if (a == "--faces") faces = std::atoi(v.c_str());
    else if (a == "--half") half = std::atoi(v.c_str());
    else if (a == "--free") freeCrops = std::atoi(v.c_str());
    else if (a == "--seed") seed = std::strtoull(v.c_str(), nullptr, 10);
    else if (a == "--threads") threads = std::atoi(v.c_str());
    else if (a == "--stages") stages = std::atoi(v.c_str());
    else if (a == "--size") size = std::atoi(v.c_str());
    else return usage(("unknown option " + a).c_str());
  }
  if (out.empty()) return usage("--out is needed");
  // Before the hours of training, not after.
  if (platform::make_output_dir(out) != 0) {
    std::fprintf(stderr, "fa_train: cannot make the folder %s: %s\n", out.c_str(), std::strerror(errno));
    return 1;
  }
  if (faces < 2 || half < 2 || freeCrops < 0 || threads < 1 || stages < 1 || stages > 6 || size < 64) {
    return usage("a value is out of range");
  }
  fa_training::TrainData data;
  fa_training::SampleRequest r;
  r.seed = seed;
  r.size = size;
  r.firstIdentity = 1 + (seed % 1000) * 900;
  r.count = faces;
  r.maxAbsYaw = 45;
  data.frontal = fa_training::renderSamples(r, threads);
  r.firstIdentity += static_cast<uint64_t>(faces);
  r.count = half;
  r.minAbsYaw = 35;
  r.maxAbsYaw = 70;
  data.halfProfile = fa_training::renderSamples(r, threads);
  r.firstIdentity += static_cast<uint64_t>(half);
  r.count = freeCrops;
  r.faceFree = true;
  data.faceFree = fa_training::renderSamples(r, threads);
  std::fprintf(stderr, "fa_train: rendered %d frontal, %d half-profile, %d face-free pictures\n", faces, half,
               freeCrops);

  fa_training::TrainOptions options;
  options.seed = seed;
  options.threads = threads;
  options.detectStages = stages;
  options.trackStages = stages < 3 ? stages : 3;
  int status = 0;
  for (int points : {28, 7}) {
    fa_training::TrainReport report;
    const std::vector<uint8_t> file = points == 28 ? faln::trainModels(data, options, &report)
                                                   : faln7::trainModels(data, options, &report);
    std::printf("points %d\n%s", points, report.text.c_str());
    const std::string problem = fa_model::check(file.data(), file.size(), points);
    const std::string path = out + "/face_align" + std::to_string(points) + ".fam";
    if (!problem.empty() || report.wrapped || !fa_model::writeFileAtomically(path, file)) {
      std::fprintf(stderr, "fa_train: %s not written: %s\n", path.c_str(),
                   problem.empty() ? (report.wrapped ? "a stage sum wraps" : "cannot write") : problem.c_str());
      status = 1;
    }
  }
  return status;
}
