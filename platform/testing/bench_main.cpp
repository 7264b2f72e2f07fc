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
#include <sstream>
#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/output_file.h"
#include "platform/run_files.h"

namespace testing_support {

namespace {

// The flags the shared main acts on itself, as it shows the runs through
// reporters of its own: the last of each counts, as in the library.
struct FlagValues {
  std::string format = "console";
  std::string out_format = "json";
  std::string color = "auto";
  std::string tabular = "false";
  std::string list_tests = "false";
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

Take anything() {
  return [](const std::string&) { return std::string(); };
}

struct ValueFlag {
  const char* name;
  std::string shown;  // the value as --help shows it
  Take take;
  bool bare = false;  // may be written without a value, which then means true
};

// A flag that takes one of words ("is not a, b or c"), kept in *kept when
// kept is not null.
ValueFlag one_of(const char* name, std::vector<std::string> words, std::string* kept = nullptr, bool bare = false) {
  std::string listed, shown;
  for (size_t i = 0; i < words.size(); ++i) {
    listed += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
    shown += (i == 0 ? "{" : "|") + words[i];
  }
  Take take = [words, kept, listed](const std::string& text) {
    if (std::find(words.begin(), words.end(), text) == words.end()) return "is not " + listed;
    if (kept) *kept = text;
    return std::string();
  };
  return {name, shown + "}", take, bare};
}

// A switch, written bare or with true or false; the library would read any
// other word as one of the two.
ValueFlag yes_no(const char* name, std::string* kept = nullptr) { return one_of(name, {"true", "false"}, kept, true); }

// Every flag of the library, in the order of its own usage, with what the
// shared main takes. Unchecked, the library answers a number it cannot read
// with a line of its own, then leaves the flag in argv, where it reads as an
// unknown option; a format it does not know with its usage and status 0;
// and a filter that is no regular expression with a line among the results
// and status 0.
std::vector<ValueFlag> value_flags(FlagValues* v) {
  return {
      yes_no("--benchmark_list_tests", &v->list_tests),
      {"--benchmark_filter", "<regex>", take_filter},
      {"--benchmark_min_time", "<seconds>", take_seconds},
      {"--benchmark_min_warmup_time", "<seconds>", take_seconds},
      // More rounds than anyone waits for; the library ends by an abort on
      // a negative count and reserves room for every round it is given.
      {"--benchmark_repetitions", "<1 to 1000>", number_in<int>(1, 1000)},
      yes_no("--benchmark_enable_random_interleaving"),
      yes_no("--benchmark_report_aggregates_only"),
      yes_no("--benchmark_display_aggregates_only"),
      // The results shown and written: what run_benchmarks makes itself.
      one_of("--benchmark_format", {"console", "json", "csv"}, &v->format),
      {"--benchmark_out", "<filename>", anything()},
      one_of("--benchmark_out_format", {"json", "console", "csv"}, &v->out_format),
      one_of("--benchmark_color", {"auto", "true", "false"}, &v->color),
      yes_no("--benchmark_counters_tabular", &v->tabular),
      {"--benchmark_context", "<key>=<value>,...", take_context},
      one_of("--benchmark_time_unit", {"ns", "us", "ms", "s"}),
      {"--benchmark_perf_counters", "<counter>,...", anything()},
      {"--v", "<verbosity>", number_in<int32_t>(INT32_MIN, INT32_MAX)},
  };
}

// Checks every flag of argv, written --NAME=VALUE as the library takes
// them, into *v; 0, or the status of the one line said.
int check_values(int argc, char** argv, FlagValues* v) {
  const std::vector<ValueFlag> flags = value_flags(v);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const auto flag = std::find_if(flags.begin(), flags.end(), [&](const ValueFlag& f) { return name == f.name; });
    if (flag == flags.end()) continue;
    // "--benchmark_filter X" would leave both to the library as unknown.
    if (eq == std::string::npos && !flag->bare) {
      return platform::tool_failure(platform::kExitBadInput, name + " needs a value, written " + name + "=VALUE");
    }
    const std::string value = eq == std::string::npos ? "true" : arg.substr(eq + 1), why = flag->take(value);
    if (!why.empty()) {
      return platform::tool_failure(platform::kExitBadInput, name + ": " + platform::quoted(value) + " " + why);
    }
  }
  // The library lists the names as plain lines whatever the format: a
  // reader of JSON or CSV would take the listing for results.
  if (v->list_tests == "true" && v->format != "console") {
    return platform::tool_failure(platform::kExitBadInput, "--benchmark_list_tests lists the names one a line, "
                                                           "with no --benchmark_format=" + v->format);
  }
  return platform::kExitDone;
}

// What --help prints; the library calls it with no context, so the program's
// name and own flags wait here.
const char* g_help_name = "";
const char* g_own_flags = nullptr;

void print_help() {
  std::string text = std::string("usage: ") + g_help_name + " [FLAG=VALUE...]\n";
  if (g_own_flags) text += std::string("its own flags:\n") + g_own_flags;
  text += "the benchmark library's flags:\n";
  FlagValues ignored;
  for (const ValueFlag& f : value_flags(&ignored)) text += std::string("  ") + f.name + "=" + f.shown + "\n";
  fputs(text.c_str(), stdout);
}

// A reporter of the format named (console, json or csv), its streams left
// to its owner. The library's CSV reporter is marked for removal in a later
// version of it; this version has it, and --help lists csv as the library's
// own usage does.
std::unique_ptr<benchmark::BenchmarkReporter> reporter_of(const std::string& format, bool colour, bool tabular) {
  if (format == "json") return std::make_unique<benchmark::JSONReporter>();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (format == "csv") return std::make_unique<benchmark::CSVReporter>();
#pragma GCC diagnostic pop
  int options = benchmark::ConsoleReporter::OO_None;
  if (colour) options |= benchmark::ConsoleReporter::OO_Color;
  if (tabular) options |= benchmark::ConsoleReporter::OO_Tabular;
  return std::make_unique<benchmark::ConsoleReporter>(static_cast<benchmark::ConsoleReporter::OutputOptions>(options));
}

// Discards what is written to it.
std::ostream& nowhere() {
  static std::ostream sink(nullptr);
  return sink;
}

// Shows every run through the reporter the flags ask for and keeps the
// first error.
class ErrorKeeper : public benchmark::BenchmarkReporter {
 public:
  // The results go to lines (standard output, unless --benchmark_out is
  // standard output). The machine's description goes with the console's
  // table; beside JSON it is within the results, and beside CSV, which a
  // reader parses, it goes to standard error. The library's own words (the
  // filter that matched nothing) are the shared main's to say.
  ErrorKeeper(std::unique_ptr<benchmark::BenchmarkReporter> shown, std::ostream* lines, bool table,
              const RunSeen& seen)
      : shown_(std::move(shown)), seen_(seen) {
    shown_->SetOutputStream(lines);
    shown_->SetErrorStream(table ? lines : &std::cerr);
    SetOutputStream(lines);
    SetErrorStream(&nowhere());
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

// The reporter the library hands the results file's runs to (those its
// aggregate flags leave the file). The library would open --benchmark_out
// itself, write it unchecked and close it unseen, so that a full disk left
// an empty file and status 0: it is given the null device instead, and this
// keeps what it would have written, for RunFiles to write whole or say why
// not. A console file holds the machine's description above its table, as
// the library writes one; CSV is the runs alone.
class KeptResults : public benchmark::BenchmarkReporter {
 public:
  explicit KeptResults(const std::string& format) : format_(reporter_of(format, false, false)) {
    format_->SetOutputStream(&text_);
    format_->SetErrorStream(format == "console" ? static_cast<std::ostream*>(&text_) : &nowhere());
  }
  bool ReportContext(const Context& context) override { return format_->ReportContext(context); }
  void ReportRuns(const std::vector<Run>& runs) override { format_->ReportRuns(runs); }
  void Finalize() override { format_->Finalize(); }
  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::unique_ptr<benchmark::BenchmarkReporter> format_;
};

const char kOut[] = "--benchmark_out=";

bool is_out(const char* arg) { return strncmp(arg, kOut, sizeof kOut - 1) == 0; }

// The files --benchmark_out names (the library takes the last; an empty
// name asks for none).
std::vector<std::string> named_outputs(int argc, char** argv) {
  std::vector<std::string> outputs;
  for (int i = 1; i < argc; ++i) {
    if (is_out(argv[i])) outputs.push_back(argv[i] + sizeof kOut - 1);
  }
  return outputs;
}

// The last --NAME=VALUE's value, or fallback.
std::string last_value(int argc, char** argv, const std::string& name, const std::string& fallback) {
  std::string value = fallback;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], name.c_str(), name.size()) == 0 && argv[i][name.size()] == '=') {
      value = argv[i] + name.size() + 1;
    }
  }
  return value;
}

// Runs what the flags ask for, the file's runs into kept when it is not
// null. The number of benchmarks the filter matched, as the library counts
// them.
size_t run_all(const FlagValues& values, FILE* lines, KeptResults* kept, const RunSeen& seen,
               std::string* first_error) {
  const bool table = values.format == "console";
  const bool colour = values.color == "true" || (values.color == "auto" && isatty(fileno(lines)));
  ErrorKeeper shown(reporter_of(values.format, table && colour, values.tabular == "true"),
                    lines == stderr ? &std::cerr : &std::cout, table, seen);
  const size_t matched = benchmark::RunSpecifiedBenchmarks(&shown, kept);
  *first_error = shown.first_error();
  return matched;
}

}  // namespace

FILE* benchmark_lines(int argc, char** argv) {
  if (last_value(argc, argv, "--benchmark_format", "console") != "console") return stderr;
  return platform::tool_lines(named_outputs(argc, argv));
}

int run_benchmarks(const char* name, int argc, char** argv, const RunSeen& seen, const char* own_flags) {
  platform::set_tool_name(name);
  FlagValues values;
  if (const int status = check_values(argc, argv, &values)) return status;
  const std::vector<std::string> outputs = named_outputs(argc, argv);
  const std::string results = outputs.empty() ? "" : outputs.back();
  // Asked before the library takes its flags out of argv.
  FILE* lines = platform::tool_lines(outputs);
  std::vector<char*> args(argv, argv + argc);
  // The library opens the file it is named itself: see KeptResults.
  static char null_device[] = "--benchmark_out=/dev/null";
  for (char*& a : args) {
    if (!results.empty() && is_out(a)) a = null_device;
  }
  args.push_back(nullptr);
  int n = argc;
  g_help_name = name;
  g_own_flags = own_flags;
  benchmark::Initialize(&n, args.data(), print_help);
  if (n > 1) {
    return platform::tool_failure(platform::kExitBadInput, std::string("unknown option ") + args[1] +
                                                               " (--help lists the flags it takes)");
  }
  // The file's temporary is made now: a folder it cannot go into ends the
  // run before any benchmark.
  platform::RunFiles files;
  std::unique_ptr<KeptResults> kept;
  if (!results.empty()) {
    files.output(results, "benchmark results");
    if (const int status = files.start()) return status;
    kept = std::make_unique<KeptResults>(values.out_format);
  }
  std::string first_error;
  const size_t matched = run_all(values, lines, kept.get(), seen, &first_error);
  benchmark::Shutdown();
  if (matched == 0) {
    return platform::tool_failure(platform::kExitBadInput,
                                  "--benchmark_filter: " + platform::quoted(benchmark::GetBenchmarkFilter()) +
                                      " matches none of its benchmarks (--benchmark_list_tests=true lists them)");
  }
  if (!first_error.empty()) {
    fflush(stdout);
    return platform::tool_failure(platform::kExitFailed, first_error);
  }
  // A listing (--benchmark_list_tests) reports no run: an earlier results
  // file stays.
  if (!kept || kept->text().empty()) return platform::kExitDone;
  if (const int status = files.write(0, kept->text())) return status;
  return files.finish();
}

}  // namespace testing_support
