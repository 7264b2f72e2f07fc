// Every benchmark program runs through the shared main
// (platform/testing/bench_main.h): a flag's value the benchmark library
// does not take is one line naming it, and exit 2, where the library said
// it on two lines, printed its usage or ran nothing with status 0; and the
// results' table carries colour codes only for a terminal.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <ostream>
#include <string>
#include <vector>

#include "platform/testing/test_support.h"

namespace {

using testing_support::read_file;
using testing_support::TempDir;

struct Bench {
  const char* name;
  const char* path;
};

const Bench kBenches[] = {
    {"enc_kernels_bench", TOOL_ENC_KERNELS_BENCH},
    {"eng_link_relay_bench", TOOL_ENG_LINK_RELAY_BENCH},
    {"fa_bench", TOOL_FA_BENCH},
    {"face_synth_bench", TOOL_FACE_SYNTH_BENCH},
    {"far_bench", TOOL_FAR_BENCH},
    {"fp_feature_bench", TOOL_FP_FEATURE_BENCH},
    {"fv_bench", TOOL_FV_BENCH},
    {"fv_layers_bench", TOOL_FV_LAYERS_BENCH},
    {"modemlog_daemon_bench", TOOL_MODEMLOG_DAEMON_BENCH},
    {"modemlog_storage_bench", TOOL_MODEMLOG_STORAGE_BENCH},
    {"smart_amp_bench", TOOL_SMART_AMP_BENCH},
#ifdef TOOL_FACE_DETECT_BENCH
    {"face_detect_bench", TOOL_FACE_DETECT_BENCH},
#endif
#ifdef TOOL_SMART_AMP_KERNEL_BENCH
    {"smart_amp_kernel_bench", TOOL_SMART_AMP_KERNEL_BENCH},
#endif
};

struct WrongValue {
  const char* name;
  std::string arg;
  std::string says;  // the line after "PROGRAM: "
};

// What the shared main checks, on one of the programs.
const WrongValue kWrongValues[] = {
    // The form a later version of the library takes: this one cannot read it.
    {"MinTimeWithAUnit", "--benchmark_min_time=0.01s",
     "--benchmark_min_time: \"0.01s\" is not a number of 0 or more (seconds, written without a unit)"},
    {"FilterThatIsNoRegularExpression", "--benchmark_filter=(",
     "--benchmark_filter: \"(\" is no regular expression: Mismatched '(' and ')' in regular expression"},
    {"NegatedFilterThatIsNoRegularExpression", "--benchmark_filter=-a{",
     "--benchmark_filter: \"-a{\" is no regular expression: Invalid range in '{}' in regular expression"},
    {"FormatItDoesNotKnow", "--benchmark_format=xml", "--benchmark_format: \"xml\" is not console or json"},
    {"TimeUnitItDoesNotKnow", "--benchmark_time_unit=min", "--benchmark_time_unit: \"min\" is not ns, us, ms or s"},
    // The library splits at every comma: an empty pair is no pair.
    {"ContextEndingInAComma", "--benchmark_context=a=b,",
     "--benchmark_context: \"a=b,\" is not KEY=VALUE[,KEY=VALUE...]"},
    {"VerbosityThatIsNoNumber", "--v=x", "--v: \"x\" is not -2147483648 to 2147483647"},
    {"FilterWithoutItsValue", "--benchmark_filter",
     "--benchmark_filter needs a value, written --benchmark_filter=VALUE"},
};

struct Ran {
  int status;  // the exit status, or -1 when the run did not end by itself
  std::string out, err;
};

Ran run(const std::vector<std::string>& argv, const TempDir& dir) {
  testing_support::Process p;
  if (!p.start(argv, {{"TMPDIR", dir.path()}, {"DEVICE_LOG", dir / "device.log"}}, dir / "out", dir / "err")) {
    return {-1, "", "not started"};
  }
  int status = p.wait(std::chrono::seconds(120));
  if (status == -1) p.stop(SIGKILL);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(dir / "out"), read_file(dir / "err")};
}

void PrintTo(const Bench& b, std::ostream* os) { *os << b.name; }
void PrintTo(const WrongValue& w, std::ostream* os) { *os << w.arg; }

void expect_one_line(const Bench& bench, const WrongValue& wrong) {
  TempDir dir;
  const Ran ran = run({bench.path, wrong.arg}, dir);
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.err, std::string(bench.name) + ": " + wrong.says + "\n");
  EXPECT_EQ(ran.out, "");
}

class BenchWrongValueTest : public ::testing::TestWithParam<WrongValue> {};

TEST_P(BenchWrongValueTest, IsOneLineNamingItBeforeAnyBenchmarkRuns) {
  expect_one_line({"enc_kernels_bench", TOOL_ENC_KERNELS_BENCH}, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Values, BenchWrongValueTest, ::testing::ValuesIn(kWrongValues),
                         [](const ::testing::TestParamInfo<WrongValue>& info) { return info.param.name; });

// Each program, with a time written with a unit (two lines from the library)
// and a filter that is no regular expression (a run of nothing, status 0):
// the shared main's line shows that the program runs through it.
class EveryBenchTest : public ::testing::TestWithParam<Bench> {};

TEST_P(EveryBenchTest, RunsThroughTheSharedMain) {
  for (const WrongValue& wrong : {kWrongValues[0], kWrongValues[1]}) {
    SCOPED_TRACE(wrong.arg);
    expect_one_line(GetParam(), wrong);
  }
}

INSTANTIATE_TEST_SUITE_P(Benches, EveryBenchTest, ::testing::ValuesIn(kBenches),
                         [](const ::testing::TestParamInfo<Bench>& info) { return std::string(info.param.name); });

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
