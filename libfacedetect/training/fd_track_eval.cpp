// fd_track_eval: movie mode against still mode on held-out rendered
// sequences, and with --account where movie mode lost each face.
//   fd_track_eval [--sequences N] [--frames F] [--seed S] [--account]
//                 [--interval N] [--hold N] [--retry N] [--report FILE]
// --interval, --hold and --retry set movie mode's detectInterval,
// lostHoldCount and lostRetryCount.
// Exit 0, 1 when the report cannot be written, 2 for bad usage.
#include <cstdio>
#include <string>

#include "libfacedetect/include/face_detect.h"
#include "libfacedetect/training/track_eval.h"
#include "platform/command_line.h"
#include "platform/output_file.h"
#include "platform/run_files.h"

namespace {

using platform::kExitBadInput;
using platform::kExitFailed;
using platform::tool_failure;

const char kUsage[] =
    "usage: fd_track_eval [--sequences N] [--frames F] [--seed S] [--account] [--interval N] [--hold N] [--retry N] "
    "[--report FILE]\n";

// Every frame of a sequence is held while it is measured, about 1.2 MB each.
constexpr int kMostFrames = 2000;

struct Settings {
  int sequences = 20, frames = 100, seed = 1;
  std::string report;
  bool account = false, help = false;
  fd_eval::TrackSettings track;
};

// A value of movie mode's own, or its default when the option is not given.
int given(int value, int fallback) { return value >= 0 ? value : fallback; }

int parse(int argc, char** argv, Settings* s) {
  platform::CommandLine cl;
  cl.number("--sequences", 1, 10000, &s->sequences)
      .number("--frames", 1, kMostFrames, &s->frames)
      .number("--seed", 0, 1000000, &s->seed)
      .flag("--account", &s->account)
      .number("--interval", 0, 50, &s->track.detectInterval)
      .number("--hold", 0, 10, &s->track.lostHoldCount)
      .number("--retry", 0, 10, &s->track.lostRetryCount)
      .text("--report", &s->report)
      .flag("--help", &s->help);
  if (int rc = cl.parse(argc, argv)) return rc;
  if (int rc = cl.refuse_more_than(0)) return rc;
  FD_OPTION defaults;
  FdInitOption(&defaults);
  const int hold = given(s->track.lostHoldCount, defaults.lostHoldCount);
  const int retry = given(s->track.lostRetryCount, defaults.lostRetryCount);
  if (hold > retry) {
    return tool_failure(kExitBadInput, "--hold " + std::to_string(hold) + " is larger than --retry " + std::to_string(retry));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("fd_track_eval");
  Settings s;
  if (int rc = parse(argc, argv, &s)) return rc;
  if (s.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // The report's temporary before the minutes of the run: a folder that
  // cannot be written ends it at once.
  platform::RunFiles run;
  const size_t reportOut = s.report.empty() ? 0 : run.output(s.report, "tracking report");
  if (int rc = run.start()) return rc;
  const std::string text =
      fd_eval::trackReport(s.sequences, s.frames, static_cast<uint64_t>(s.seed), s.track, s.account);
  if (text.empty()) return tool_failure(kExitFailed, "the detector could not be made with these options");
  FILE* lines = run.lines();
  std::fputs(text.c_str(), lines);
  // Said with its reason; the report is not written either.
  if (platform::lines_lost(lines)) return kExitFailed;
  if (s.report.empty()) return 0;
  if (int rc = run.write(reportOut, text)) return rc;
  return run.finish();
}
