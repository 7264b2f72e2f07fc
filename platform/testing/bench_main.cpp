#include "platform/testing/bench_main.h"

#include <benchmark/benchmark.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/output_file.h"

namespace testing_support {

namespace {

// More rounds than anyone waits for; the library ends by an abort on a
// negative count and reserves room for every round it is given.
constexpr int kMaxRepetitions = 1000;
constexpr char kRepetitions[] = "--benchmark_repetitions=";

// "" when every count of rounds in args is one to run, or why not.
std::string bad_repetitions(int argc, char** argv) {
  const size_t n = strlen(kRepetitions);
  std::string why;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], kRepetitions, n) != 0) continue;
    int rounds = 0;
    if (!platform::parse_number<int>("--benchmark_repetitions", argv[i] + n, 1, kMaxRepetitions, &rounds, &why)) {
      return why;
    }
  }
  return "";
}

// Shows every run through the reporter the flags ask for and keeps the
// first error.
class ErrorKeeper : public benchmark::BenchmarkReporter {
 public:
  // What the library has to say besides the results (the machine, a filter
  // that matched nothing) goes with them on standard output, which leaves
  // standard error to the failure.
  explicit ErrorKeeper(std::unique_ptr<benchmark::BenchmarkReporter> shown) : shown_(std::move(shown)) {
    shown_->SetErrorStream(&std::cout);
    SetErrorStream(&std::cout);
  }
  bool ReportContext(const Context& context) override { return shown_->ReportContext(context); }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred && first_error_.empty()) first_error_ = r.benchmark_name() + ": " + r.error_message;
    }
    shown_->ReportRuns(runs);
  }
  void Finalize() override { shown_->Finalize(); }
  const std::string& first_error() const { return first_error_; }

 private:
  std::unique_ptr<benchmark::BenchmarkReporter> shown_;
  std::string first_error_;
};

// The reporter of --benchmark_format: json, or the console's table.
std::unique_ptr<benchmark::BenchmarkReporter> shown_reporter(int argc, char** argv) {
  std::string format = "console";
  for (int i = 1; i < argc; ++i) {
    if (!strncmp(argv[i], "--benchmark_format=", 19)) format = argv[i] + 19;
  }
  if (format == "json") return std::make_unique<benchmark::JSONReporter>();
  return std::make_unique<benchmark::ConsoleReporter>(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Color
                                                                             : benchmark::ConsoleReporter::OO_None);
}

// The library opens --benchmark_out itself and answers a folder, or a folder
// that is not there, only with "invalid file name" after its run: the output
// is looked at first, as every tool's is.
std::string bad_output(int argc, char** argv) {
  const char kOut[] = "--benchmark_out=";
  std::string why;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], kOut, sizeof kOut - 1) != 0) continue;
    const std::string path = argv[i] + sizeof kOut - 1;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return platform::write_error(path);
    }
    if (!platform::output_folder_exists(path, &why)) return why;
  }
  return "";
}

}  // namespace

int run_benchmarks(const char* name, int argc, char** argv) {
  const std::string why = bad_repetitions(argc, argv);
  if (!why.empty()) {
    fprintf(stderr, "%s: %s\n", name, why.c_str());
    return 2;
  }
  const std::string unwritable = bad_output(argc, argv);
  if (!unwritable.empty()) {
    fprintf(stderr, "%s: --benchmark_out: %s\n", name, unwritable.c_str());
    return 1;
  }
  std::vector<char*> args(argv, argv + argc);
  args.push_back(nullptr);
  int n = argc;
  benchmark::Initialize(&n, args.data());
  if (n > 1) {
    fprintf(stderr, "%s: unknown option %s (--help lists the benchmark flags)\n", name, args[1]);
    return 2;
  }
  ErrorKeeper reporter(shown_reporter(argc, argv));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (reporter.first_error().empty()) return 0;
  fflush(stdout);
  fprintf(stderr, "%s: %s\n", name, reporter.first_error().c_str());
  return 1;
}

}  // namespace testing_support
