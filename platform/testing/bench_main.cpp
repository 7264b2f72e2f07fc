#include "platform/testing/bench_main.h"

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>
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
  // that matched nothing) goes with them on lines (standard output, unless
  // --benchmark_out is standard output), which leaves standard error to the
  // failure.
  ErrorKeeper(std::unique_ptr<benchmark::BenchmarkReporter> shown, std::ostream* lines) : shown_(std::move(shown)) {
    shown_->SetOutputStream(lines);
    shown_->SetErrorStream(lines);
    SetOutputStream(lines);
    SetErrorStream(lines);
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

// The files --benchmark_out names (the library takes the last).
std::vector<std::string> named_outputs(int argc, char** argv) {
  const char kOut[] = "--benchmark_out=";
  std::vector<std::string> outputs;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], kOut, sizeof kOut - 1) == 0) outputs.push_back(argv[i] + sizeof kOut - 1);
  }
  return outputs;
}

// The library opens --benchmark_out itself and answers a folder, or a folder
// that is not there, only with "invalid file name" after its run: the output
// is looked at first, as every tool's is.
std::string bad_output(int argc, char** argv) {
  std::string why;
  for (const std::string& out : named_outputs(argc, argv)) {
    if (!platform::output_folder_exists(out, &why)) return why;
  }
  return "";
}

}  // namespace

int check_benchmark_flags(const char* name, int argc, char** argv) {
  platform::set_tool_name(name);
  const std::string why = bad_repetitions(argc, argv);
  if (!why.empty()) return platform::tool_failure(platform::kExitBadInput, why);
  const std::string unwritable = bad_output(argc, argv);
  if (!unwritable.empty()) return platform::tool_failure(platform::kExitFailed, "--benchmark_out: " + unwritable);
  return platform::kExitDone;
}

FILE* benchmark_lines(int argc, char** argv) { return platform::tool_lines(named_outputs(argc, argv)); }

int run_benchmarks(const char* name, int argc, char** argv) {
  if (const int status = check_benchmark_flags(name, argc, argv)) return status;
  std::vector<char*> args(argv, argv + argc);
  args.push_back(nullptr);
  int n = argc;
  benchmark::Initialize(&n, args.data());
  if (n > 1) {
    return platform::tool_failure(platform::kExitBadInput, std::string("unknown option ") + args[1] +
                                                               " (--help lists the benchmark flags)");
  }
  const bool to_stderr = benchmark_lines(argc, argv) == stderr;
  ErrorKeeper reporter(shown_reporter(argc, argv), to_stderr ? &std::cerr : &std::cout);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (reporter.first_error().empty()) return platform::kExitDone;
  fflush(stdout);
  return platform::tool_failure(platform::kExitFailed, reporter.first_error());
}

}  // namespace testing_support
