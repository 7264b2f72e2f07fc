// fd_track_eval: movie mode against still mode on held-out rendered
// sequences, and with --account where movie mode lost each face.
//   fd_track_eval [--sequences N] [--frames F] [--seed S] [--account]
//                 [--interval N] [--hold N] [--retry N] [--report FILE]
// --interval, --hold and --retry set movie mode's detectInterval,
// lostHoldCount and lostRetryCount.
// Exit 0, 1 when the report cannot be written, 2 for bad usage.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "face_common/tests/support/face_image_io.h"
#include "libfacedetect/training/track_eval.h"
#include "platform/output_file.h"

namespace {

// A wrong command line: one line saying what is wrong.
int usage(const std::string& why) {
  std::fprintf(stderr, "fd_track_eval: %s\n", why.c_str());
  return 2;
}

bool number(const char* text, long long lo, long long hi, long long* out) {
  char* end = nullptr;
  errno = 0;
  *out = std::strtoll(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && *out >= lo && *out <= hi;
}

}  // namespace

int main(int argc, char** argv) {
  long long sequences = 20, frames = 100, seed = 1;
  std::string report;
  bool account = false;
  fd_eval::TrackSettings settings;
  long long value = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--sequences" && more) {
      if (!number(argv[++i], 1, 10000, &sequences)) return usage("--sequences takes 1 to 10000");
    } else if (a == "--frames" && more) {
      if (!number(argv[++i], 1, 100000, &frames)) return usage("--frames takes 1 to 100000");
    } else if (a == "--seed" && more) {
      if (!number(argv[++i], 0, 1000000, &seed)) return usage("--seed takes 0 to 1000000");
    } else if (a == "--account") {
      account = true;
    } else if (a == "--interval" && more) {
      if (!number(argv[++i], 0, 50, &value)) return usage("--interval takes 0 to 50");
      settings.detectInterval = static_cast<int>(value);
    } else if (a == "--hold" && more) {
      if (!number(argv[++i], 0, 10, &value)) return usage("--hold takes 0 to 10");
      settings.lostHoldCount = static_cast<int>(value);
    } else if (a == "--retry" && more) {
      if (!number(argv[++i], 0, 10, &value)) return usage("--retry takes 0 to 10");
      settings.lostRetryCount = static_cast<int>(value);
    } else if (a == "--report" && more) {
      report = argv[++i];
    } else if (a == "--help") {
      std::fputs("usage: fd_track_eval [--sequences N] [--frames F] [--seed S] [--account] [--interval N] "
                 "[--hold N] [--retry N] [--report FILE]\n",
                 stdout);
      return 0;
    } else {
      return usage("unknown or incomplete option " + a);
    }
  }
  std::string why;
  if (!report.empty() && !faceio::output_folder_exists(report, &why)) {
    std::fprintf(stderr, "fd_track_eval: %s\n", why.c_str());
    return 1;
  }
  const std::string text = fd_eval::trackReport(static_cast<int>(sequences), static_cast<int>(frames),
                                                 static_cast<uint64_t>(seed), settings, account);
  if (text.empty()) {
    std::fprintf(stderr, "fd_track_eval: the detector could not be made with these options\n");
    return 1;
  }
  if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "fd_track_eval: cannot write the standard output\n");
    return 1;
  }
  if (!report.empty() && platform::write_output_file(report, text.data(), text.size()) != 0) {
    std::fprintf(stderr, "fd_track_eval: cannot write %s: %s\n", report.c_str(), std::strerror(errno));
    return 1;
  }
  return 0;
}
