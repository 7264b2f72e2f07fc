// fp_accuracy: false accept and false reject rates of a model's feature
// algorithm on synthetic fingers (accuracy.h).
#include <cstdio>
#include <string>
#include <vector>

#include "fingerprint/bench/accuracy.h"
#include "platform/command_line.h"
#include "platform/output_file.h"

// Runs the benchmark in stages, and a failure in the options, the touch source or the run itself
// ends the program with a status of its own. The report is built up in a string and printed here
// only once run has succeeded.
int main(int argc, char** argv) {
  platform::set_tool_name("fp_accuracy");
  int status = 0;
  if (platform::usage_asked(argc, argv, fp_accuracy::usage_text(), &status)) return status;
  fp_accuracy::Options options;
  // Starting at argv + 1 leaves out the program's name.
  status = fp_accuracy::parse_options(std::vector<std::string>(argv + 1, argv + argc), &options);
  if (status != 0) return status;
  std::string error;
  std::unique_ptr<fp_accuracy::TouchSource> source = fp_accuracy::make_source(options, &error);
  if (!source) return platform::tool_failure(platform::kExitBadInput, error);
  std::string report;
  if (!fp_accuracy::run(options, *source, &report, &error)) return platform::tool_failure(platform::kExitFailed, error);
  std::fputs(report.c_str(), stdout);
  return platform::finish_stdout("fp_accuracy", 0);
}
