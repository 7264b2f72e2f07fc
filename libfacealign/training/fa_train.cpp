// fa_train: trains the 28- and 7-landmark models on rendered faces and
// writes one model file per build.
//   fa_train --out DIR [--faces N] [--half N] [--free N] [--seed S]
//            [--threads T] [--stages K] [--size PIXELS]
// Training identities are 1 .. below 1,000,000; the same seed writes the
// same bytes whatever the thread count. DIR must be a folder already, and
// both files are claimed there before the training starts, so a folder that
// cannot be written or a full disk ends the run at once. The two files are
// one pair: both are replaced, or, when a model cannot be trained or
// written or the run is interrupted, neither. They are the trainer's own
// files: a symbolic link (or anything but a regular file) at either name is
// refused before the training and left as it is.
// A line it prints that does not reach its reader (`| head -1`, a full
// disk) ends the run there, the pair as it was.
// Exit 0, 1 when a model cannot be trained or written or a line is lost, 2
// for a wrong command line or two names of one file.
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "face_common/renderer/synthetic_face.h"
#include "libfacealign/models/model_tools.h"
#include "libfacealign/training/samples.h"
#include "libfacealign/training/trainer.h"
#include "platform/command_line.h"
#include "platform/output_file.h"
#include "platform/run_files.h"

namespace {

using platform::kExitBadInput;
using platform::kExitFailed;
using platform::tool_failure;

const char kUsage[] =
    "usage: fa_train --out DIR [--faces N] [--half N] [--free N] [--seed S] [--threads T] [--stages K] "
    "[--size PIXELS]\n";

// Renders of one kind: the last seeds start their training identities near
// 900,000, about this many below the held-out ones; checkIdentities judges
// the three counts together.
constexpr int kMaxRenders = 100000;

struct Options {
  std::string out;
  int faces = 1200, half = 900, freeCrops = 300, threads = 2, stages = 6, size = 192;
  uint64_t seed = 1;
};

std::string modelPath(const std::string& dir, int points) {
  return dir + "/face_align" + std::to_string(points) + ".fam";
}

// The seed's training renders must end below the held-out identities.
int checkIdentities(const Options& o) {
  const uint64_t first = fa_training::firstTrainingIdentity(o.seed);
  const uint64_t last = first + static_cast<uint64_t>(o.faces) + o.half + o.freeCrops - 1;
  if (last < facesynth::kFirstHeldOutIdentity) return 0;
  return tool_failure(kExitBadInput, "--faces, --half and --free: the renders of --seed " + std::to_string(o.seed) +
                                         " would run from identity " + std::to_string(first) + " to " +
                                         std::to_string(last) + ", into the held-out ones from " +
                                         std::to_string(facesynth::kFirstHeldOutIdentity));
}

// The options into o; 0, or the status of a wrong command line. Pictures
// smaller than 64 pixels are refused by the library's image check, and one
// of 1024 is already a megabyte held per render; the cascades have six
// detect stages.
int parse(int argc, char** argv, Options* o) {
  platform::CommandLine options;
  options.text("--out", &o->out)
      .number("--faces", 2, kMaxRenders, &o->faces)
      .number("--half", 2, kMaxRenders, &o->half)
      .number("--free", 0, kMaxRenders, &o->freeCrops)
      .number("--threads", 1, fa_training::kMaxThreads, &o->threads)
      .number("--stages", 1, 6, &o->stages)
      .number("--size", 64, 1024, &o->size)
      .number<uint64_t>("--seed", 0, std::numeric_limits<uint64_t>::max(), &o->seed);
  if (const int bad = options.parse(argc, argv)) return bad;
  if (const int bad = options.refuse_more_than(0)) return bad;
  if (!options.given("--out")) return tool_failure(kExitBadInput, "--out is needed");
  if (const int bad = platform::refuse_empty_folder("--out", o->out, kExitBadInput)) return bad;
  return checkIdentities(*o);
}

// The frontal, half-profile and face-free renders of consecutive
// identities.
fa_training::TrainData render(const Options& o) {
  fa_training::TrainData data;
  fa_training::SampleRequest r;
  r.seed = o.seed;
  r.size = o.size;
  r.firstIdentity = fa_training::firstTrainingIdentity(o.seed);
  r.count = o.faces;
  r.maxAbsYaw = 45;
  data.frontal = fa_training::renderSamples(r, o.threads);
  r.firstIdentity += static_cast<uint64_t>(o.faces);
  r.count = o.half;
  r.minAbsYaw = 35;
  r.maxAbsYaw = 70;
  data.halfProfile = fa_training::renderSamples(r, o.threads);
  r.firstIdentity += static_cast<uint64_t>(o.half);
  r.count = o.freeCrops;
  r.faceFree = true;
  data.faceFree = fa_training::renderSamples(r, o.threads);
  std::printf("fa_train: rendered %d frontal, %d half-profile, %d face-free pictures\n", o.faces, o.half,
              o.freeCrops);
  platform::end_if_lines_lost(stdout);
  return data;
}

// Trains one build into its file's temporary (output file_number of run); 0
// or kExitFailed.
int train(const fa_training::TrainData& data, const Options& o, int points, platform::RunFiles* run,
          size_t file_number) {
  fa_training::TrainOptions options;
  options.seed = o.seed;
  options.threads = o.threads;
  options.detectStages = o.stages;
  options.trackStages = o.stages < 3 ? o.stages : 3;
  fa_training::TrainReport report;
  const std::vector<uint8_t> file =
      points == 28 ? faln::trainModels(data, options, &report) : faln7::trainModels(data, options, &report);
  std::printf("points %d\n%s", points, report.text.c_str());
  platform::end_if_lines_lost(stdout);
  std::string problem = fa_model::check(file.data(), file.size(), points);
  if (problem.empty() && report.wrapped) problem = "a stage sum wraps";
  if (!problem.empty()) {
    return tool_failure(kExitFailed, modelPath(o.out, points) + ": not written, nor its pair: " + problem);
  }
  return run->write(file_number, file.data(), file.size());
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("fa_train");
  int status = 0;
  if (platform::usage_asked(argc, argv, kUsage, &status)) return status;
  Options o;
  if (const int bad = parse(argc, argv, &o)) return bad;
  // Both files, of their fixed sizes, before the hours of training.
  platform::RunFiles run;
  const int builds[] = {28, 7};
  run.folder(o.out, "fa_train", false);
  for (int points : builds) run.member(modelPath(o.out, points), fa_model::kind(points), fa_model::fileSize(points));
  if (const int failed = run.start()) return failed;
  const fa_training::TrainData data = render(o);
  for (size_t n = 0; n < 2 && status == 0; ++n) status = train(data, o, builds[n], &run, n);
  if (status == 0) status = run.finish();
  return platform::finish_stdout("fa_train", status);
}
