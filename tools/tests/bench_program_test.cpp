// Every benchmark program runs through the shared main
// (platform/testing/bench_main.h): a flag's value the benchmark library
// does not take, or a filter that matches nothing, is one line naming it,
// and exit 2, where the library said it on two lines, printed its usage or
// ran nothing with status 0; every word its --help lists is taken; a
// results file that cannot be written whole is one line and exit 1, where
// the library left an empty file with status 0 or said "invalid file name"
// on standard output; JSON on standard output is JSON alone, the programs'
// summaries going to standard error; and the results' table carries colour
// codes only for a terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/testing/test_support.h"

namespace {

using testing_support::read_file;
using testing_support::TempDir;

struct Bench {
  const char* name;
  const char* path;
  // A short run of it: a filter that keeps a quick benchmark (and what a
  // summary the program prints after its runs needs), the rest it needs.
  std::vector<std::string> quick;
  std::map<std::string, std::string> env = {};
  int quick_status = 0;
  // Its own flags, as its --help shows them.
  std::vector<std::string> own_flags = {};
};

const Bench kBenches[] = {
    {"enc_kernels_bench", TOOL_ENC_KERNELS_BENCH, {"--benchmark_filter=^BM_GetMBA$"}},
    // Both relays on FIFOs: its table of the two follows the results.
    {"eng_link_relay_bench",
     TOOL_ENG_LINK_RELAY_BENCH,
     {"--benchmark_filter=fifo", "--mib=1"},
     {},
     0,
     {"--mib=N", "--cpus=W,R,D", "--tolvd=PATH"}},
    {"fa_bench", TOOL_FA_BENCH, {"--benchmark_filter=^BM_FaSolvePose$"}},
    {"face_synth_bench", TOOL_FACE_SYNTH_BENCH, {"--benchmark_filter=^BM_Labels$"}},
    {"far_bench", TOOL_FAR_BENCH, {"--benchmark_filter=^BM_FeaturePlanes$"}},
    {"fp_feature_bench", TOOL_FP_FEATURE_BENCH, {"--benchmark_filter=^BM_Extract/0$"}},
    // Its summary needs the float runs of 20 crops, ten seconds under the
    // sanitizers: face_detect_bench and eng_link_relay_bench show where a
    // summary goes.
    {"fv_bench", TOOL_FV_BENCH, {"--benchmark_filter=^BM_Similarity$"}},
    {"fv_layers_bench", TOOL_FV_LAYERS_BENCH, {"--benchmark_filter=^prelu_int16/conv1$"}},
    // Each round pushes 256 MiB through a daemon; one that ends at its start
    // fails the round at once, and the results still show it.
    {"modemlog_daemon_bench",
     TOOL_MODEMLOG_DAEMON_BENCH,
     {"--benchmark_filter=Gnss", "--benchmark_repetitions=1"},
     {{"MODEMLOG_BENCH_DAEMON", "/bin/false"}},
     1},
    {"modemlog_storage_bench", TOOL_MODEMLOG_STORAGE_BENCH, {"--benchmark_filter=^BM_Unescape$"}},
    {"smart_amp_bench", TOOL_SMART_AMP_BENCH, {"--benchmark_filter=^BM_MemcpyOneSecond/960$"}},
#ifdef TOOL_FACE_DETECT_BENCH
    // Its threads summary follows the results.
    {"face_detect_bench", TOOL_FACE_DETECT_BENCH, {"--benchmark_filter=^BM_DetectFaceThreads/threads:1/"}},
#endif
#ifdef TOOL_SMART_AMP_KERNEL_BENCH
    {"smart_amp_kernel_bench", TOOL_SMART_AMP_KERNEL_BENCH, {"--benchmark_filter=^BM_BiquadCascadePortable$"}},
#endif
};

const Bench& shared_main() { return kBenches[0]; }

struct WrongValue {
  const char* name;
  std::string arg;
  std::string says;  // the line after "PROGRAM: "
  // The line goes on with the reason in the regular-expression library's
  // own words, which differ from one standard library to another.
  bool reason_follows = false;
  std::string also = "";  // a second flag, when the fault is in the pair
};

// What the shared main checks, on one of the programs.
const WrongValue kWrongValues[] = {
    // The form a later version of the library takes: this one cannot read it.
    {"MinTimeWithAUnit", "--benchmark_min_time=0.01s",
     "--benchmark_min_time: \"0.01s\" is not a number of 0 or more (seconds, written without a unit)"},
    {"FilterThatIsNoRegularExpression", "--benchmark_filter=(", "--benchmark_filter: \"(\" is no regular expression: ",
     true},
    {"FilterThatMatchesNothing", "--benchmark_filter=^no such benchmark$",
     "--benchmark_filter: \"^no such benchmark$\" matches none of its benchmarks (--benchmark_list_tests=true lists "
     "them)"},
    {"NegatedFilterThatIsNoRegularExpression", "--benchmark_filter=-a{",
     "--benchmark_filter: \"-a{\" is no regular expression: ", true},
    {"FormatItDoesNotKnow", "--benchmark_format=xml", "--benchmark_format: \"xml\" is not console, json or csv"},
    {"TimeUnitItDoesNotKnow", "--benchmark_time_unit=min", "--benchmark_time_unit: \"min\" is not ns, us, ms or s"},
    // The library reads any word as true or false.
    {"SwitchThatIsNeitherTrueNorFalse", "--benchmark_counters_tabular=yes",
     "--benchmark_counters_tabular: \"yes\" is not true or false"},
    // The library splits at every comma: an empty pair is no pair.
    {"ContextEndingInAComma", "--benchmark_context=a=b,",
     "--benchmark_context: \"a=b,\" is not KEY=VALUE[,KEY=VALUE...]"},
    {"VerbosityThatIsNoNumber", "--v=x", "--v: \"x\" is not -2147483648 to 2147483647"},
    {"FilterWithoutItsValue", "--benchmark_filter",
     "--benchmark_filter needs a value, written --benchmark_filter=VALUE"},
    // Plain names where JSON or CSV is asked for would be taken for results.
    {"ListingInJson", "--benchmark_list_tests",
     "--benchmark_list_tests lists the names one a line, with no --benchmark_format=json", false,
     "--benchmark_format=json"},
    {"ListingInCsv", "--benchmark_format=csv",
     "--benchmark_list_tests lists the names one a line, with no --benchmark_format=csv", false,
     "--benchmark_list_tests=true"},
};

struct Ran {
  int status;  // the exit status, or -1 when the run did not end by itself
  std::string out, err;
};

Ran run(const std::vector<std::string>& argv, const TempDir& dir, std::map<std::string, std::string> env = {}) {
  env.insert({{"TMPDIR", dir.path()}, {"DEVICE_LOG", dir / "device.log"}});
  testing_support::Process p;
  if (!p.start(argv, env, dir / "out", dir / "err")) return {-1, "", "not started"};
  int status = p.wait(std::chrono::seconds(120));
  if (status == -1) p.stop(SIGKILL);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(dir / "out"), read_file(dir / "err")};
}

// The program's quick run with more flags.
std::vector<std::string> quick_run(const Bench& bench, const std::vector<std::string>& more) {
  std::vector<std::string> argv = {bench.path, "--benchmark_min_time=0"};
  argv.insert(argv.end(), bench.quick.begin(), bench.quick.end());
  argv.insert(argv.end(), more.begin(), more.end());
  return argv;
}

// Whether text is one JSON value with nothing but blanks around it. The
// library writes a figure that is not finite as NaN or Infinity, as
// Python's reader takes them.
class JsonText {
 public:
  explicit JsonText(const std::string& text) : t_(text) {}
  bool whole() {
    blank();
    if (!value()) return false;
    blank();
    return at_ == t_.size();
  }

 private:
  bool value() {
    if (at_ >= t_.size()) return false;
    switch (t_[at_]) {
      case '{': return items('}', [this] { return string() && (blank(), eat(':')) && (blank(), value()); });
      case '[': return items(']', [this] { return value(); });
      case '"': return string();
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }
  template <typename Item>
  bool items(char close, Item item) {
    ++at_;
    blank();
    if (eat(close)) return true;
    do {
      blank();
      if (!item()) return false;
      blank();
    } while (eat(','));
    return eat(close);
  }
  bool string() {
    if (!eat('"')) return false;
    while (at_ < t_.size() && t_[at_] != '"') {
      if (static_cast<unsigned char>(t_[at_]) < 0x20) return false;
      at_ += t_[at_] == '\\' ? 2 : 1;
    }
    return eat('"');
  }
  bool number() {
    static const std::regex kNumber(R"(-?((0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?|NaN|Infinity))");
    std::smatch m;
    if (!std::regex_search(t_.cbegin() + static_cast<std::ptrdiff_t>(at_), t_.cend(), m, kNumber,
                           std::regex_constants::match_continuous)) {
      return false;
    }
    at_ += static_cast<size_t>(m.length(0));
    return true;
  }
  bool word(const char* w) {
    const std::string s = w;
    if (t_.compare(at_, s.size(), s) != 0) return false;
    at_ += s.size();
    return true;
  }
  bool eat(char c) {
    if (at_ >= t_.size() || t_[at_] != c) return false;
    ++at_;
    return true;
  }
  void blank() {
    while (at_ < t_.size() && (t_[at_] == ' ' || t_[at_] == '\t' || t_[at_] == '\n' || t_[at_] == '\r')) ++at_;
  }

  const std::string& t_;
  size_t at_ = 0;
};

bool is_json(const std::string& text) { return JsonText(text).whole(); }

// The library's CSV: its header, then a line for each run, whose name is
// quoted.
bool is_csv(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || line.rfind("name,iterations,", 0) != 0) return false;
  int rows = 0;
  for (; std::getline(lines, line); ++rows) {
    if (line.rfind("\"", 0) != 0) return false;
  }
  return rows > 0;
}

// Whether text holds the results in format, whole.
bool is_format(const std::string& text, const std::string& format) {
  if (format == "json") return is_json(text);
  if (format == "csv") return is_csv(text);
  // The machine's description, then the table, as on a terminal.
  return text.find("Run on (") < text.find("\nBenchmark ") && text.find("\nBenchmark ") != std::string::npos;
}

TEST(JsonText, TellsOneValueFromAValueWithTextAfterIt) {
  EXPECT_TRUE(is_json("{\"a\": [1, -2.5e3, \"x\\\"y\", true, null, NaN], \"b\": {}}\n"));
  EXPECT_FALSE(is_json("{\"a\": 1}\n\nThreads summary: nproc 8\n"));
  EXPECT_FALSE(is_json("{\"a\": 1,}"));
  EXPECT_FALSE(is_json(""));
}

void PrintTo(const Bench& b, std::ostream* os) { *os << b.name; }
void PrintTo(const WrongValue& w, std::ostream* os) { *os << w.arg; }

void expect_one_line(const Bench& bench, const WrongValue& wrong) {
  TempDir dir;
  std::vector<std::string> argv = {bench.path, wrong.arg};
  if (!wrong.also.empty()) argv.push_back(wrong.also);
  const Ran ran = run(argv, dir);
  EXPECT_EQ(ran.status, 2);
  const std::string line = std::string(bench.name) + ": " + wrong.says;
  if (wrong.reason_follows) {
    EXPECT_EQ(ran.err.substr(0, line.size()), line) << ran.err;
    EXPECT_GT(ran.err.size(), line.size() + 1) << "no reason after the flag";
    EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
    EXPECT_EQ(ran.err.back(), '\n');
  } else {
    EXPECT_EQ(ran.err, line + "\n");
  }
  EXPECT_EQ(ran.out, "");
}

class BenchWrongValueTest : public ::testing::TestWithParam<WrongValue> {};

TEST_P(BenchWrongValueTest, IsOneLineNamingItBeforeAnyBenchmarkRuns) { expect_one_line(shared_main(), GetParam()); }

INSTANTIATE_TEST_SUITE_P(Values, BenchWrongValueTest, ::testing::ValuesIn(kWrongValues),
                         [](const ::testing::TestParamInfo<WrongValue>& info) { return info.param.name; });

class EveryBenchTest : public ::testing::TestWithParam<Bench> {};

// Each program, with a time written with a unit (two lines from the
// library), a filter that is no regular expression and one that matches
// nothing (a run of nothing, status 0): the shared main's line shows that
// the program runs through it, and a program that prints its own table
// after the runs prints none.
TEST_P(EveryBenchTest, RunsThroughTheSharedMain) {
  for (const WrongValue& wrong : {kWrongValues[0], kWrongValues[1], kWrongValues[2]}) {
    SCOPED_TRACE(wrong.arg);
    expect_one_line(GetParam(), wrong);
  }
}

// The library's usage named no program and left out the programs' own flags.
TEST_P(EveryBenchTest, HelpNamesItAndListsItsFlags) {
  TempDir dir;
  const Ran ran = run({GetParam().path, "--help"}, dir);
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.err, "");
  const std::string usage = std::string("usage: ") + GetParam().name + " ";
  EXPECT_EQ(ran.out.substr(0, usage.size()), usage) << ran.out;
  std::vector<std::string> flags = GetParam().own_flags;
  flags.push_back("--benchmark_format=");
  for (const std::string& flag : flags) EXPECT_NE(ran.out.find("\n  " + flag), std::string::npos) << flag;
}

// A reader of the results parses standard output: face_detect_bench's
// summary, eng_link_relay_bench's table and fv_bench's comparison came
// after the JSON.
TEST_P(EveryBenchTest, JsonOnStandardOutputIsJsonAlone) {
  TempDir dir;
  const Ran ran = run(quick_run(GetParam(), {"--benchmark_format=json"}), dir, GetParam().env);
  EXPECT_EQ(ran.status, GetParam().quick_status) << ran.err;
  EXPECT_TRUE(is_json(ran.out)) << ran.out;
  EXPECT_NE(ran.out.find("\"run_name\""), std::string::npos) << "no run in the results";
}

INSTANTIATE_TEST_SUITE_P(Benches, EveryBenchTest, ::testing::ValuesIn(kBenches),
                         [](const ::testing::TestParamInfo<Bench>& info) { return std::string(info.param.name); });

// Where --benchmark_out goes.
struct ResultsFile {
  const char* what;
  const Bench& bench;
  std::string out;  // {dir} stands for the run's folder
  std::vector<std::string> more;
  int status;
  std::string says;    // standard error, after "PROGRAM: "; empty: nothing
  bool ran;            // whether the results were shown: the check came after the runs
  std::string format;  // of the file written; empty: no file
  std::string link_to = "";  // out is made a symbolic link to this first
  size_t file_limit = 0;     // every file the run writes stays within this many bytes
};

std::string in_dir(std::string text, const TempDir& dir) {
  const size_t at = text.find("{dir}");
  return at == std::string::npos ? text : text.replace(at, 5, dir.path());
}

TEST(BenchResultsFile, IsWrittenWholeOrTheRunSaysWhyNot) {
  const Bench& relay = kBenches[1];
  // Fifty rounds' results, four lines of them shown.
  const std::vector<std::string> long_results = {"--benchmark_repetitions=50",
                                                 "--benchmark_display_aggregates_only=true"};
  const ResultsFile cases[] = {
      {"a file", shared_main(), "{dir}/r/results.json", {}, 0, "", true, "json"},
      {"a file in CSV", shared_main(), "{dir}/r/results.csv", {"--benchmark_out_format=csv"}, 0, "", true, "csv"},
      {"a file of the console's table", shared_main(), "{dir}/r/results.txt", {"--benchmark_out_format=console"}, 0,
       "", true, "console"},
      // The library's stream failed unseen: an empty file, status 0.
      {"a full device", shared_main(), "/dev/full", {}, 1, "cannot write /dev/full: No space left on device", true, ""},
      {"a disk that fills", shared_main(), "{dir}/r/results.json", long_results, 1,
       "cannot write {dir}/r/results.json: File too large", true, "", "", 4096},
      // The library said "invalid file name" on standard output after the
      // run's set-up.
      {"a folder that is not there", shared_main(), "{dir}/r/none/results.json", {}, 1,
       "cannot write {dir}/r/none/results.json: No such file or directory", false, ""},
      {"a link that leads nowhere", shared_main(), "{dir}/r/results.json", {}, 1,
       "cannot write {dir}/r/results.json: No such file or directory", false, "", "{dir}/none/results.json"},
      // It printed its table, empty, after the refusal.
      {"a link that leads nowhere, for a program with a table of its own", relay, "{dir}/r/results.json", {}, 1,
       "cannot write {dir}/r/results.json: No such file or directory", false, "", "{dir}/none/results.json"},
  };
  const std::string kEarlier = "an earlier run's results\n";
  for (const ResultsFile& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(testing_support::make_dirs(dir / "r"));
    const std::string out = in_dir(c.out, dir);
    if (!c.link_to.empty()) {
      ASSERT_EQ(symlink(in_dir(c.link_to, dir).c_str(), out.c_str()), 0);
    } else if (out.rfind(dir / "r/results", 0) == 0) {
      ASSERT_TRUE(testing_support::write_file(out, kEarlier));
    }
    const std::vector<std::string> before = testing_support::list_dir(dir / "r");
    std::vector<std::string> argv = quick_run(c.bench, c.more);
    argv.push_back("--benchmark_out=" + out);
    if (c.file_limit) argv = testing_support::with_file_size_limit(argv, c.file_limit);
    const Ran ran = run(argv, dir);
    EXPECT_EQ(ran.status, c.status);
    EXPECT_EQ(ran.err, c.says.empty() ? "" : std::string(c.bench.name) + ": " + in_dir(c.says, dir) + "\n");
    EXPECT_EQ(ran.out.empty(), !c.ran) << ran.out;
    // Nothing beside it: no temporary.
    EXPECT_EQ(testing_support::list_dir(dir / "r"), before);
    if (c.format.empty()) {
      if (before.size() == 1 && c.link_to.empty()) {
        EXPECT_EQ(read_file(out), kEarlier);
      }
      EXPECT_FALSE(testing_support::file_exists(dir / "none"));
      continue;
    }
    const std::string written = read_file(out);
    EXPECT_TRUE(is_format(written, c.format)) << written;
    EXPECT_NE(written.find("BM_GetMBA"), std::string::npos) << written;
  }
  struct stat st;
  EXPECT_TRUE(stat("/dev/full", &st) == 0 && S_ISCHR(st.st_mode));
}

TEST(BenchResultsFile, InAFolderThatTakesNoFileIsRefusedBeforeItRuns) {
  TempDir dir;
  ASSERT_TRUE(testing_support::make_dirs(dir / "read-only"));
  const std::string out = dir / "read-only/results.json";
  const std::vector<std::string> argv =
      testing_support::with_read_only_folder(quick_run(shared_main(), {"--benchmark_out=" + out}), dir / "read-only");
  if (argv.empty()) GTEST_SKIP() << "no mount namespace on this host: no folder that root cannot write into";
  const Ran ran = run(argv, dir);
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "enc_kernels_bench: cannot write " + out + ": Read-only file system\n");
  EXPECT_EQ(ran.out, "");
  EXPECT_TRUE(testing_support::list_dir(dir / "read-only").empty());
}

// Every word the help lists in braces is one the program takes: it listed
// csv and refused it. A run gives each flag one of its words, the next run
// the next one, so that every word is tried in as many runs as the longest
// list has words; a listing goes with the console format only (a listing
// in another is refused: ListingInJson).
TEST(BenchFlags, EveryWordTheHelpListsIsTaken) {
  TempDir dir;
  const Ran help = run({shared_main().path, "--help"}, dir);
  ASSERT_EQ(help.status, 0);
  const std::regex listed(R"(^  (--[a-z_]+)=\{([a-z|]+)\}$)");
  std::vector<std::pair<std::string, std::vector<std::string>>> flags;
  std::istringstream lines(help.out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, listed)) continue;
    flags.push_back({m[1].str(), {}});
    std::istringstream words(m[2].str());
    for (std::string word; std::getline(words, word, '|');) flags.back().second.push_back(word);
  }
  EXPECT_GT(flags.size(), 5u) << help.out;
  size_t runs = 0;
  for (const auto& flag : flags) runs = std::max(runs, flag.second.size());
  for (size_t k = 0; k < runs; ++k) {
    std::vector<std::string> given;
    for (const auto& flag : flags) given.push_back(flag.first + "=" + flag.second[k % flag.second.size()]);
    if (std::find(given.begin(), given.end(), "--benchmark_format=console") == given.end()) {
      std::replace(given.begin(), given.end(), std::string("--benchmark_list_tests=true"),
                   std::string("--benchmark_list_tests=false"));
    }
    SCOPED_TRACE(::testing::PrintToString(given));
    const Ran ran = run(quick_run(shared_main(), given), dir);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_NE(ran.out.find("BM_GetMBA"), std::string::npos) << ran.out;
  }
}

// Asked for, the counters are columns of their own; the library ignored it.
TEST(BenchFlags, CountersTabularMakesTheCountersColumns) {
  for (const bool tabular : {false, true}) {
    SCOPED_TRACE(tabular);
    TempDir dir;
    const Ran ran = run({TOOL_FV_LAYERS_BENCH, "--benchmark_filter=^prelu_int16/conv1$", "--benchmark_min_time=0",
                         std::string("--benchmark_counters_tabular=") + (tabular ? "true" : "false")},
                        dir);
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out.find("rate=") == std::string::npos, tabular) << ran.out;
    EXPECT_EQ(std::regex_search(ran.out, std::regex("Iterations +rate\n")), tabular) << ran.out;
  }
}

// What a program prints after its runs follows the console's table, and
// goes to standard error beside CSV, which a reader parses.
TEST(BenchSummary, FollowsTheTableOrGoesToStandardError) {
  const Bench& relay = kBenches[1];
  const std::string summary = "MiB a run, median of each relay's runs";
  for (const char* format : {"console", "csv"}) {
    SCOPED_TRACE(format);
    TempDir dir;
    const Ran ran = run(quick_run(relay, {std::string("--benchmark_format=") + format}), dir);
    ASSERT_EQ(ran.status, 0) << ran.err;
    if (std::string(format) == "console") {
      EXPECT_NE(ran.out.find(summary), std::string::npos) << ran.out;
      EXPECT_LT(ran.out.find("tolvd/fifo"), ran.out.find(summary)) << ran.out;
      continue;
    }
    EXPECT_NE(ran.err.find(summary), std::string::npos) << ran.err;
    EXPECT_TRUE(is_csv(ran.out)) << ran.out;
  }
}

// Into a file, as into a pipe, the table is plain text; --benchmark_color
// still asks for the codes. fv_bench showed its runs through a table of its
// own, in colour wherever it went.
TEST(BenchTable, IsPlainTextInAFileUnlessColourIsAsked) {
  const struct {
    const char* what;
    const char* program;
    std::string benchmark;  // a quick one
    std::vector<std::string> more;
    bool colour;
  } cases[] = {
      {"shared main", TOOL_ENC_KERNELS_BENCH, "BM_GetMBA", {}, false},
      {"shared main, colour asked", TOOL_ENC_KERNELS_BENCH, "BM_GetMBA", {"--benchmark_color=true"}, true},
      {"fv_bench", TOOL_FV_BENCH, "BM_Similarity", {}, false},
      {"fv_bench, colour asked", TOOL_FV_BENCH, "BM_Similarity", {"--benchmark_color=true"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::vector<std::string> argv = {c.program, "--benchmark_filter=^" + c.benchmark + "$", "--benchmark_min_time=0"};
    argv.insert(argv.end(), c.more.begin(), c.more.end());
    const Ran ran = run(argv, dir);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_NE(ran.out.find(c.benchmark), std::string::npos) << ran.out;
    EXPECT_EQ(ran.out.find('\x1b') != std::string::npos, c.colour) << ran.out;
  }
}

}  // namespace
