// busmon_report as a process: captures in, comma-separated text out.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/testing/test_support.h"

namespace {

using testing_support::read_file;

// Runs the busmon_report program on capture files and compares its standard output, standard error
// and exit status with exact expected values. Each parameterized case builds its input in a fresh
// scratch folder, and one shared test body starts the program on it. Two further tests go through
// a shell, because they need a pipe or a closed standard input. Expected text comes from the
// golden CSV loaded here, and the last test checks that golden pair against literal values.
const std::string kCapture = read_file(TOOLS_TEST_DATA "/two_records.bin");
const std::string kCsv = read_file(TOOLS_TEST_DATA "/two_records.csv");

// The + 1 keeps the newline, so the result equals the whole output for a capture without one full
// record.
std::string header() { return kCsv.substr(0, kCsv.find('\n') + 1); }

// The golden capture with other bytes where the record has no field.
std::string with_unread_bytes_changed() {
  std::string bytes = kCapture;
  // A record is 284 bytes, so the two start at 0 and 284. The indexing is unchecked and relies on
  // a capture of whole records. Bytes 16 to 19 and 188 to 283 get new values, and the case using
  // them still expects the unchanged CSV.
  for (size_t record = 0; record < bytes.size(); record += 284) {
    for (size_t i = 16; i < 20; ++i) bytes[record + i] = static_cast<char>(0x5A + i);
    for (size_t i = 188; i < 284; ++i) bytes[record + i] = static_cast<char>(i * 7);
  }
  return bytes;
}

struct Case {
  const char* name;
  // Builds the arguments after the program's name, in a scratch folder.
  std::function<std::vector<std::string>(const testing_support::TempDir&)> args;
  std::string out;
  std::string err;
  int status;
};

std::function<std::vector<std::string>(const testing_support::TempDir&)> capture_of(const std::string& bytes) {
  // The bytes are captured by value because the lambda runs later, inside the test, when the
  // argument may be gone.
  return [bytes](const testing_support::TempDir& dir) {
    testing_support::write_file(dir / "capture.bin", bytes);
    return std::vector<std::string>{dir / "capture.bin"};
  };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// failures then show the name instead of raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class BusmonReport : public testing::TestWithParam<Case> {};

TEST_P(BusmonReport, ConvertsTheCapture) {
  const Case& c = GetParam();
  testing_support::TempDir dir;
  std::vector<std::string> argv{BUSMON_REPORT_PATH};
  for (const std::string& a : c.args(dir)) argv.push_back(a);
  testing_support::Process report;
  ASSERT_TRUE(report.start(argv, {}, dir / "out", dir / "err"));
  int status = report.wait();
  // WEXITSTATUS means something only after a normal exit, so a death by signal has to stop the
  // test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(c.status, WEXITSTATUS(status));
  EXPECT_EQ(c.out, read_file(dir / "out"));
  EXPECT_EQ(c.err, read_file(dir / "err"));
}

// The sizes probe the record boundary: 570 bytes still give two lines, 283 give the header alone.
// The streams matter too: a failed open reports on standard output, while a directory opens,
// yields the header and then reports its failed read on standard error.
INSTANTIATE_TEST_SUITE_P(
    Files, BusmonReport,
    testing::Values(
        Case{"two_records", capture_of(kCapture), kCsv, "", 0},
        Case{"trailing_partial_record", capture_of(kCapture + "\x01\x02"), kCsv, "", 0},
        Case{"empty", capture_of(""), header(), "", 0},
        Case{"shorter_than_a_record", capture_of(kCapture.substr(0, 283)), header(), "", 0},
        Case{"unread_bytes_changed", capture_of(with_unread_bytes_changed()), kCsv, "", 0},
        Case{"further_arguments_ignored",
             [](const testing_support::TempDir& dir) {
               testing_support::write_file(dir / "capture.bin", kCapture);
               return std::vector<std::string>{dir / "capture.bin", dir / "missing"};
             },
             kCsv, "", 0},
        Case{"no_argument", [](const testing_support::TempDir&) { return std::vector<std::string>{}; },
             "file open failed!\n", "", 1},
        Case{"missing_file",
             [](const testing_support::TempDir& dir) { return std::vector<std::string>{dir / "missing"}; },
             "file open failed!\n", "", 1},
        Case{"directory", [](const testing_support::TempDir& dir) { return std::vector<std::string>{dir.path()}; },
             header(), "file read failed!\n", 1}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// `busmon_report BIG | head -1`: the lines that follow the reader's going
// fail, and the run ends with its write failure, not by SIGPIPE.
TEST(BusmonReportPipe, AClosedReaderIsAFailedWrite) {
  testing_support::TempDir dir;
  std::string big;
  // 10000 records make far more text than a pipe normally buffers, so the program is still writing
  // when head leaves.
  for (int i = 0; i < 5000; ++i) big += kCapture;  // about 1 MB of lines
  testing_support::write_file(dir / "capture.bin", big);
  std::string out;
  // PIPESTATUS needs bash; without it the shell would return the status of head, not that of the
  // program.
  const std::string command = std::string(BUSMON_REPORT_PATH) + " " + (dir / "capture.bin") + " 2>" + (dir / "err") +
                              " | head -1; exit ${PIPESTATUS[0]}";
  EXPECT_EQ(1, testing_support::run({"/bin/bash", "-c", command}, {}, &out));
  EXPECT_EQ(header(), out);
  EXPECT_EQ("file write failed!\n", read_file(dir / "err"));
}

// `busmon_report /dev/stdin`: the capture on standard input is converted;
// a standard input the tool was started without (`<&-`) is no file to open,
// not an empty capture.
TEST(BusmonReportStdin, ReadsStandardInputAndRefusesOneItWasStartedWithout) {
  testing_support::TempDir dir;
  testing_support::write_file(dir / "capture.bin", kCapture);
  const struct {
    const char* input;
    std::string redirect;
    std::string out;
    int status;
  } cases[] = {{"the capture", "<\"$0\"", kCsv, 0}, {"closed", "<&-", "file open failed!\n", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::string out;
    // The shell takes the capture path as $0, used only by the redirection, and the program with
    // its argument as $@. Through exec the status is the program's own.
    EXPECT_EQ(c.status, testing_support::run({"/bin/sh", "-c", "exec \"$@\" " + c.redirect, dir / "capture.bin",
                                              BUSMON_REPORT_PATH, "/dev/stdin"},
                                             {}, &out));
    EXPECT_EQ(c.out, out);
  }
}

TEST(BusmonGolden, HeaderHas46ColumnsAndTheFirstRecordItsKnownLine) {
  ASSERT_EQ(568u, kCapture.size());
  EXPECT_EQ(0u, kCsv.rfind("count,time,t_start,t_stop,WCN/AON rt,WCN/AON rb,", 0));
  const std::string head = header();
  EXPECT_NE(std::string::npos, head.find(",AP wt,AP wb,AP wl\n"));
  // 45 commas separate 46 columns.
  EXPECT_EQ(45, std::count(head.begin(), head.end(), ','));
  // The leading newline ties the match to the start of a line. The values -1 and 2147483648 pin
  // the number formats: count prints as signed, while t_start goes past the signed 32-bit maximum
  // without turning negative.
  EXPECT_NE(std::string::npos,
            kCsv.find("\n-1,1000,2147483648,5,7,512,14,0,0,33,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
                      "0,0,0,3,0,3,4,0,2\n"));
}

}  // namespace
