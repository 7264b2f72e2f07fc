// fa_eval: both alignment builds on held-out renders (identities from
// 1,000,000 on), through their public calls; one table. The same arguments
// print the same bytes.
//   fa_eval --faces N --seed S [--threads T]
//   fa_eval --pose [--faces N] [--seed S] [--report FILE]
// The second form prints the head-pose table (see pose_eval.h), and with
// --report also writes it to FILE. Exit 0, 1 when a call failed or an output
// cannot be written, 2 for a wrong command line.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "face_common/tests/support/face_image_io.h"
#include "libfacealign/training/evaluator.h"
#include "libfacealign/training/pose_eval.h"
#include "libfacealign/training/samples.h"
#include "platform/output_file.h"

namespace {

const char kUsage[] =
    "usage: fa_eval --faces N --seed S [--threads T]\n"
    "       fa_eval --pose [--faces N] [--seed S] [--report FILE]\n";

// A wrong command line: one line saying what is wrong.
int usage(const std::string& why) {
  std::fprintf(stderr, "fa_eval: %s\n", why.c_str());
  return 2;
}

bool number(const char* text, long long* out) {
  char* end = nullptr;
  errno = 0;
  *out = std::strtoll(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && *out >= 0;
}

int poseTable(int argc, char** argv) {
  long long faces = 2000, seed = 1;
  std::string report;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--faces" && i + 1 < argc) {
      if (!number(argv[++i], &faces) || faces < 1 || faces > 1000000) return usage("--faces takes 1 to 1000000");
    } else if (a == "--seed" && i + 1 < argc) {
      if (!number(argv[++i], &seed)) return usage("--seed takes a whole number");
    } else if (a == "--report" && i + 1 < argc) {
      report = argv[++i];
    } else {
      return usage("unknown or incomplete option " + a);
    }
  }
  std::string why;
  if (!report.empty() && !faceio::output_folder_exists(report, &why)) {
    std::fprintf(stderr, "fa_eval: %s\n", why.c_str());
    return 1;
  }
  const std::string table = fa_eval::poseReport(static_cast<int>(faces), static_cast<uint64_t>(seed));
  std::fputs(table.c_str(), stdout);
  if (report.empty() || platform::write_output_file(report, table.data(), table.size()) == 0) return 0;
  std::fprintf(stderr, "fa_eval: cannot write %s: %s\n", report.c_str(), std::strerror(errno));
  return 1;
}

void row(const char* name, double a, double b) { std::printf("%-34s %8.4f %8.4f\n", name, a, b); }

// The table's options, or a status to exit with.
struct TableOptions {
  long long faces = 0, seed = 0, threads = 2;
  bool haveFaces = false, haveSeed = false;
};

int parseTable(int argc, char** argv, TableOptions* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage(a + ": a value is needed");
    const char* v = argv[++i];
    if (a == "--faces") {
      if (!number(v, &o->faces) || o->faces < 1 || o->faces > 1000000) return usage("--faces takes 1 to 1000000");
      o->haveFaces = true;
    } else if (a == "--seed") {
      if (!number(v, &o->seed)) return usage("--seed takes a whole number");
      o->haveSeed = true;
    } else if (a == "--threads") {
      if (!number(v, &o->threads) || o->threads < 1 || o->threads > 64) return usage("--threads takes 1 to 64");
    } else {
      return usage("unknown option " + a);
    }
  }
  if (!o->haveFaces) return usage("--faces is needed");
  if (!o->haveSeed) return usage("--seed is needed");
  return 0;
}

int run(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) == "--help") {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  if (std::string(argv[1]) == "--pose") return poseTable(argc, argv);
  TableOptions o;
  if (const int status = parseTable(argc, argv, &o)) return status;
  const int faces = static_cast<int>(o.faces), threads = static_cast<int>(o.threads);
  const uint64_t seed = static_cast<uint64_t>(o.seed);
  fa_training::SampleRequest r;
  r.seed = seed;
  r.firstIdentity = 1000000 + (seed % 1000) * 100000;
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
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return platform::finish_stdout("fa_eval", run(argc, argv)); }
