// fp_accuracy: false accept and false reject rates of a model's feature
// algorithm on synthetic fingers (accuracy.h).
#include <cstdio>
#include <string>
#include <vector>

#include "fingerprint/tests/support/accuracy.h"
#include "platform/output_file.h"

// Runs the accuracy measurement from the command line: options, then the image source, then the
// run, and the report goes to stdout only when all three succeed. Bad usage ends with 2, a failed
// run with 1, each with a message on stderr; otherwise finish_stdout decides the exit code.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fputs(fp_accuracy::usage_text(), stderr);
    return 2;
  }
  // Looked for before parsing, so help is printed even beside invalid options.
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      std::fputs(fp_accuracy::usage_text(), stdout);
      return 0;
    }
  }
  fp_accuracy::Options options;
  std::string error;
  if (!fp_accuracy::parse_options(args, &options, &error)) {
    std::fprintf(stderr, "fp_accuracy: %s\n", error.c_str());
    return 2;
  }
  std::unique_ptr<fp_accuracy::TouchSource> source = fp_accuracy::make_source(options, &error);
  if (!source) {
    std::fprintf(stderr, "fp_accuracy: %s\n", error.c_str());
    return 2;
  }
  std::string report;
  if (!fp_accuracy::run(options, *source, &report, &error)) {
    std::fprintf(stderr, "fp_accuracy: %s\n", error.c_str());
    return 1;
  }
  std::fputs(report.c_str(), stdout);
  return platform::finish_stdout("fp_accuracy", 0);
}
