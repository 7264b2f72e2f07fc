// fa_eval: both alignment builds on held-out renders (identities from
// 1,000,000 on), through their public calls; one table. The same arguments
// print the same bytes.
//   fa_eval --faces N --seed S [--threads T]
//   fa_eval --pose [--faces N] [--seed S] [--report FILE]
// The second form prints the head-pose table (see pose_eval.h), and with
// --report also writes it to FILE. Exit 0, 1 when a call failed or an output
// cannot be written, 2 for a wrong command line.
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "libfacealign/training/evaluator.h"
#include "libfacealign/training/pose_eval.h"
#include "libfacealign/training/samples.h"
#include "platform/command_line.h"
#include "platform/output_file.h"
#include "platform/run_files.h"

namespace {

using platform::kExitBadInput;
using platform::kExitFailed;
using platform::tool_failure;

const char kUsage[] =
    "usage: fa_eval --faces N --seed S [--threads T]\n"
    "       fa_eval --pose [--faces N] [--seed S] [--report FILE]\n";

constexpr uint64_t kMaxSeed = std::numeric_limits<uint64_t>::max();
// The pose table renders one face at a time, so its count is bounded by
// patience alone.
constexpr int kMaxPoseFaces = 1000000;

int poseTable(int argc, char** argv) {
  int faces = 2000;
  uint64_t seed = 1;
  bool pose = false;
  std::string report;
  platform::CommandLine options;
  options.flag("--pose", &pose)
      .number("--faces", 1, kMaxPoseFaces, &faces)
      .number<uint64_t>("--seed", 0, kMaxSeed, &seed)
      .text("--report", &report);
  if (const int bad = options.parse(argc, argv)) return bad;
  if (const int bad = options.refuse_more_than(0)) return bad;
  // The report's file is made before the minutes of renders, not after.
  platform::RunFiles run;
  if (!report.empty()) run.output(report, "pose table");
  if (const int failed = run.start()) return failed;
  const std::string table = fa_eval::poseReport(faces, seed);
  std::fputs(table.c_str(), run.lines());
  if (report.empty()) return 0;
  if (const int failed = run.write(0, table)) return failed;
  return run.finish();
}

void row(const char* name, double a, double b) { std::printf("%-34s %8.4f %8.4f\n", name, a, b); }

struct TableOptions {
  int faces = 0, threads = 2;
  uint64_t seed = 0;
};

// The table's options into o; 0, or the status of a wrong command line.
int parseTable(int argc, char** argv, TableOptions* o) {
  platform::CommandLine options;
  options.number("--faces", 1, fa_training::kMaxHeldOutFaces, &o->faces)
      .number<uint64_t>("--seed", 0, kMaxSeed, &o->seed)
      .number("--threads", 1, fa_training::kMaxThreads, &o->threads);
  if (const int bad = options.parse(argc, argv)) return bad;
  if (const int bad = options.refuse_more_than(0)) return bad;
  if (!options.given("--faces")) return tool_failure(kExitBadInput, "--faces is needed");
  if (!options.given("--seed")) return tool_failure(kExitBadInput, "--seed is needed");
  return 0;
}

bool asksForPose(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--pose") == 0) return true;
  }
  return false;
}

int run(int argc, char** argv) {
  int status = 0;
  if (platform::usage_asked(argc, argv, kUsage, &status)) return status;
  if (asksForPose(argc, argv)) return poseTable(argc, argv);
  TableOptions o;
  if (const int bad = parseTable(argc, argv, &o)) return bad;
  const int faces = o.faces, threads = o.threads;
  const uint64_t seed = o.seed;
  fa_training::SampleRequest r;
  r.seed = seed;
  r.firstIdentity = fa_training::firstHeldOutIdentity(seed);
  r.count = faces;
  r.maxAbsYaw = 70;
  const auto samples = fa_training::renderSamples(r, threads);
  r.firstIdentity += static_cast<uint64_t>(faces);
  r.count = (faces + 3) / 4;
  r.faceFree = true;
  const auto faceFree = fa_training::renderSamples(r, threads);
  const fa_training::EvalFigures a = faln::evaluate(samples, faceFree, seed);
  const fa_training::EvalFigures b = faln7::evaluate(samples, faceFree, seed);
  std::printf("fa_eval --faces %d --seed %llu: %d faces (|yaw| 0-20: %d, 20-40: %d, 40-70: %d), %zu face-free crops\n",
              faces, static_cast<unsigned long long>(seed), faces, a.count[0], a.count[1], a.count[2],
              faceFree.size());
  std::printf("landmark error: mean distance / true eye distance\n");
  std::printf("%-34s %8s %8s\n", "row", "28", "7");
  const char* bins[3] = {"0-20", "20-40", "40-70"};
  for (int k = 0; k < 3; ++k) row(("mean start |yaw| " + std::string(bins[k])).c_str(), a.meanStart[k], b.meanStart[k]);
  for (int k = 0; k < 3; ++k) row(("detect cascade |yaw| " + std::string(bins[k])).c_str(), a.detect[k], b.detect[k]);
  row("track from previous shape", a.track, b.track);
  row("aligned faces scoring >= 30", a.alignedScoring, b.alignedScoring);
  row("off-face boxes scoring >= 30", a.offFaceScoring, b.offFaceScoring);
  row("face-free crops scoring >= 30", a.faceFreeScoring, b.faceFreeScoring);
  if (a.failedCalls + b.failedCalls != 0) {
    std::printf("failed calls: %d %d\n", a.failedCalls, b.failedCalls);
    std::fflush(stdout);
    return tool_failure(kExitFailed, "calls failed: " + std::to_string(a.failedCalls) + " with 28 landmarks, " +
                                         std::to_string(b.failedCalls) + " with 7");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("fa_eval");
  return platform::finish_stdout("fa_eval", run(argc, argv));
}
