// fa_eval: the alignment library measured on held-out renders.
//   fa_eval --pose [--faces N] [--seed S] [--report FILE]
// prints the head-pose table (see pose_eval.h); with --report also writes it
// to FILE. Exit 0, or 2 for bad usage.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "libfacealign/training/pose_eval.h"

namespace {

int usage(const char* why) {
  std::fprintf(stderr, "fa_eval: %s\nusage: fa_eval --pose [--faces N] [--seed S] [--report FILE]\n", why);
  return 2;
}

bool number(const char* text, long long* out) {
  char* end = nullptr;
  *out = std::strtoll(text, &end, 10);
  return end != text && *end == '\0' && *out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool pose = false;
  long long faces = 2000, seed = 1;
  std::string report;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--pose") {
      pose = true;
    } else if (a == "--faces" && i + 1 < argc) {
      if (!number(argv[++i], &faces) || faces < 1 || faces > 1000000) return usage("--faces takes 1 to 1000000");
    } else if (a == "--seed" && i + 1 < argc) {
      if (!number(argv[++i], &seed)) return usage("--seed takes a whole number");
    } else if (a == "--report" && i + 1 < argc) {
      report = argv[++i];
    } else {
      return usage(("unknown or incomplete option " + a).c_str());
    }
  }
  if (!pose) return usage("--pose is the table this tool makes");
  const std::string table = fa_eval::poseReport(static_cast<int>(faces), static_cast<uint64_t>(seed));
  std::fputs(table.c_str(), stdout);
  if (!report.empty()) {
    std::ofstream out(report, std::ios::binary);
    out << table;
    if (!out) {
      std::fprintf(stderr, "fa_eval: cannot write %s\n", report.c_str());
      return 1;
    }
  }
  return 0;
}
