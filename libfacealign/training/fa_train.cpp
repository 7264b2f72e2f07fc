// fa_train: trains the 28- and 7-landmark models on rendered faces and
// writes one model file per build.
//   fa_train --out DIR [--faces N] [--half N] [--free N] [--seed S]
//            [--threads T] [--stages K] [--size PIXELS]
// Training identities are 1 .. below 1,000,000; the same seed writes the
// same bytes whatever the thread count. Each file is written whole or not at
// all. Exit 0, 1 when a model cannot be trained or written, 2 for a wrong
// command line.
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

const char kUsage[] =
    "usage: fa_train --out DIR [--faces N] [--half N] [--free N] [--seed S] [--threads T] [--stages K] "
    "[--size PIXELS]\n";

// A wrong command line: one line saying what is wrong.
int usage(const std::string& why) {
  std::fprintf(stderr, "fa_train: %s\n", why.c_str());
  return 2;
}

// A whole number from lo to hi, or false.
bool number(const std::string& text, long long lo, long long hi, long long* out) {
  char* end = nullptr;
  errno = 0;
  *out = std::strtoll(text.c_str(), &end, 10);
  return errno == 0 && !text.empty() && *end == '\0' && *out >= lo && *out <= hi;
}

struct Options {
  std::string out;
  long long faces = 1200, half = 900, freeCrops = 300, threads = 2, stages = 6, size = 192, seed = 1;
};

// The options into o; 0, or the status of a wrong command line.
int parse(int argc, char** argv, Options* o) {
  struct Number {
    const char* name;
    long long* value;
    long long lo, hi;
  };
  const Number numbers[] = {{"--faces", &o->faces, 2, 1000000},   {"--half", &o->half, 2, 1000000},
                            {"--free", &o->freeCrops, 0, 1000000}, {"--threads", &o->threads, 1, 64},
                            {"--stages", &o->stages, 1, 6},        {"--size", &o->size, 64, 1024},
                            {"--seed", &o->seed, 0, 0x7FFFFFFF}};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage(a + ": a value is needed");
    const std::string v = argv[++i];
    if (a == "--out") {
      o->out = v;
      continue;
    }
    const Number* n = nullptr;
    for (const Number& c : numbers) n = a == c.name ? &c : n;
    if (n == nullptr) return usage("unknown option " + a);
    if (!number(v, n->lo, n->hi, n->value)) {
      return usage(a + " takes " + std::to_string(n->lo) + " to " + std::to_string(n->hi) + ": " + v);
    }
  }
  return o->out.empty() ? usage("--out is needed") : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  Options o;
  if (const int status = parse(argc, argv, &o)) return status;
  const std::string out = o.out;
  const int faces = static_cast<int>(o.faces), half = static_cast<int>(o.half);
  const int freeCrops = static_cast<int>(o.freeCrops), threads = static_cast<int>(o.threads);
  const int stages = static_cast<int>(o.stages), size = static_cast<int>(o.size);
  const uint64_t seed = static_cast<uint64_t>(o.seed);
  // Before the hours of training, not after.
  if (platform::make_output_dir(out) != 0) {
    std::fprintf(stderr, "fa_train: cannot make the folder %s: %s\n", out.c_str(), std::strerror(errno));
    return 1;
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
                   problem.empty() ? (report.wrapped ? "a stage sum wraps" : std::strerror(errno)) : problem.c_str());
      status = 1;
    }
  }
  return status;
}
