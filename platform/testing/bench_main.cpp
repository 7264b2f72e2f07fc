#include "platform/testing/bench_main.h"

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/output_file.h"

namespace testing_support {

namespace {

// The flags the shared main acts on itself, as it shows the runs through
// a reporter of its own: the last of each counts, as in the library.
struct FlagValues {
  std::string format = "console";
  std::string color = "auto";
};

// Takes a flag's value, or returns why not: the line then reads
// "NAME: "VALUE" WHY".
using Take = std::function<std::string(const std::string& value)>;

template <typename T>
Take number_in(T lo, T hi) {
  return [lo, hi](const std::string& text) {
    T value{};
    std::string why;
    if (platform::parse_number<T>("", text, lo, hi, &value, &why)) return std::string();
    // Past ": "TEXT" ", whatever the text holds.
    return why.substr(platform::quoted(text).size() + 3);
  };
}

// A time the library reads as a plain number of seconds.
std::string take_seconds(const std::string& text) {
  double seconds = 0;
  std::string ignored;
  if (platform::parse_number<double>("", text, 0.0, DBL_MAX, &seconds, &ignored)) return "";
  return "is not a number of 0 or more (seconds, written without a unit)";
}

// The filter as the library compiles it (a leading '-' runs the benchmarks
// it does not match).
std::string take_filter(const std::string& text) {
  const std::string pattern = text.empty() || text[0] != '-' ? text : text.substr(1);
  try {
    std::regex(pattern, std::regex_constants::extended | std::regex_constants::nosubs);
  } catch (const std::regex_error& e) {
    return std::string("is no regular expression: ") + e.what();
  }
  return "";
}

// Pairs as the library splits them: at every comma, then at the one '='.
std::string take_context(const std::string& text) {
  for (size_t from = 0; !text.empty();) {
    const size_t comma = text.find(',', from);
    const std::string pair = text.substr(from, comma == std::string::npos ? comma : comma - from);
    if (std::count(pair.begin(), pair.end(), '=') != 1) return "is not KEY=VALUE[,KEY=VALUE...]";
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return "";
}

// One of words ("is not a, b or c"), kept in *kept when kept is not null.
Take one_of(std::vector<std::string> words, std::string* kept = nullptr) {
  return [words, kept](const std::string& text) {
    std::string listed;
    for (size_t i = 0; i < words.size(); ++i) {
      if (words[i] == text) {
        if (kept) *kept = text;
        return std::string();
      }
      listed += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
    }
    return "is not " + listed;
  };
}

Take anything() {
  return [](const std::string&) { return std::string(); };
}

struct ValueFlag {
  const char* name;
  Take take;
};

// Every flag of the library that takes a value, with what it takes.
// Unchecked, the library answers a number it cannot read with a line of its
// own, then leaves the flag in argv, where it reads as an unknown option; a
// format it does not know with its usage and status 0; and a filter that is
// no regular expression with a line among the results and status 0.
std::vector<ValueFlag> value_flags(FlagValues* v) {
  return {
      // More rounds than anyone waits for; the library ends by an abort on
      // a negative count and reserves room for every round it is given.
      {"--benchmark_repetitions", number_in<int>(1, 1000)},
      {"--benchmark_min_time", take_seconds},
      {"--benchmark_min_warmup_time", take_seconds},
      {"--benchmark_filter", take_filter},
      {"--benchmark_context", take_context},
      {"--v", number_in<int32_t>(INT32_MIN, INT32_MAX)},
      // The table or JSON: what run_benchmarks shows itself.
      {"--benchmark_format", one_of({"console", "json"}, &v->format)},
      {"--benchmark_out_format", one_of({"json", "console", "csv"})},
      {"--benchmark_time_unit", one_of({"ns", "us", "ms", "s"})},
      {"--benchmark_color", one_of({"auto", "true", "false"}, &v->color)},
      {"--benchmark_out", anything()},
      {"--benchmark_perf_counters", anything()},
  };
}

// Checks every value flag of argv, written --NAME=VALUE as the library
// takes them, into *v; 0, or the status of the one line said.
int check_values(int argc, char** argv, FlagValues* v) {
  const std::vector<ValueFlag> flags = value_flags(v);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const auto flag = std::find_if(flags.begin(), flags.end(), [&](const ValueFlag& f) { return name == f.name; });
    if (flag == flags.end()) continue;
    // "--benchmark_filter X" would leave both to the library as unknown.
    if (eq == std::string::npos) {
      return platform::tool_failure(platform::kExitBadInput, name + " needs a value, written " + name + "=VALUE");
    }
    const std::string value = arg.substr(eq + 1), why = flag->take(value);
    if (!why.empty()) {
      return platform::tool_failure(platform::kExitBadInput, name + ": " + platform::quoted(value) + " " + why);
    }
  }
  return platform::kExitDone;
}

// Shows every run through the reporter the flags ask for and keeps the
// first error.
class ErrorKeeper : public benchmark::BenchmarkReporter {
 public:
  // What the library has to say besides the results (the machine, a filter
  // that matched nothing) goes with them on lines (standard output, unless
  // --benchmark_out is standard output), which leaves standard error to the
  // failure.
  ErrorKeeper(std::unique_ptr<benchmark::BenchmarkReporter> shown, std::ostream* lines, const RunSeen& seen)
      : shown_(std::move(shown)), seen_(seen) {
    shown_->SetOutputStream(lines);
    shown_->SetErrorStream(lines);
    SetOutputStream(lines);
    SetErrorStream(lines);
  }
  bool ReportContext(const Context& context) override { return shown_->ReportContext(context); }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred && first_error_.empty()) first_error_ = r.benchmark_name() + ": " + r.error_message;
      if (seen_) seen_(r);
    }
    shown_->ReportRuns(runs);
  }
  void Finalize() override { shown_->Finalize(); }
  const std::string& first_error() const { return first_error_; }

 private:
  std::unique_ptr<benchmark::BenchmarkReporter> shown_;
  RunSeen seen_;
  std::string first_error_;
};

// The reporter of --benchmark_format: json, or the console's table, whose
// colour codes are for a terminal: a file or a pipe gets plain text.
std::unique_ptr<benchmark::BenchmarkReporter> shown_reporter(const FlagValues& v, FILE* lines) {
  if (v.format == "json") return std::make_unique<benchmark::JSONReporter>();
  const bool colour = v.color == "true" || (v.color == "auto" && isatty(fileno(lines)));
  return std::make_unique<benchmark::ConsoleReporter>(colour ? benchmark::ConsoleReporter::OO_Color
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

FILE* benchmark_lines(int argc, char** argv) { return platform::tool_lines(named_outputs(argc, argv)); }

int run_benchmarks(const char* name, int argc, char** argv, const RunSeen& seen) {
  platform::set_tool_name(name);
  FlagValues values;
  if (const int status = check_values(argc, argv, &values)) return status;
  const std::string unwritable = bad_output(argc, argv);
  if (!unwritable.empty()) return platform::tool_failure(platform::kExitFailed, "--benchmark_out: " + unwritable);
  // Asked before the library takes its flags out of argv.
  FILE* lines = benchmark_lines(argc, argv);
  std::vector<char*> args(argv, argv + argc);
  args.push_back(nullptr);
  int n = argc;
  benchmark::Initialize(&n, args.data());
  if (n > 1) {
    return platform::tool_failure(platform::kExitBadInput, std::string("unknown option ") + args[1] +
                                                               " (--help lists the benchmark flags)");
  }
  ErrorKeeper reporter(shown_reporter(values, lines), lines == stderr ? &std::cerr : &std::cout, seen);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (reporter.first_error().empty()) return platform::kExitDone;
  fflush(stdout);
  return platform::tool_failure(platform::kExitFailed, reporter.first_error());
}

}  // namespace testing_support
