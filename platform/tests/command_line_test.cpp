// The command line every project program reads: numbers within their range,
// the option table's answers to an unknown option, a missing value and a bad
// value, and the one failure line.
#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/testing/stderr_capture.h"

namespace {

// One text and the answer due for it; value is compared only when ok is true.
struct NumberCase {
  const char* text;
  bool ok;
  long long value;  // when ok
};

// As --n from -5 to 31.
const NumberCase kNumbers[] = {
    {"0", true, 0},   {"31", true, 31},  {"-5", true, -5},  {"0x1f", true, 31}, {"32", false, 0},
    {"-6", false, 0}, {"", false, 0},    {"3x", false, 0},  {"+3", false, 0},   {" 3", false, 0},
    {"99999999999999999999", false, 0},  {"3.0", false, 0}, {"0x", false, 0},
};

TEST(ParseNumber, TakesAWholeNumberWithinItsRangeOnly) {
  for (const NumberCase& c : kNumbers) {
    // 1234 lies outside -5 to 31, so a refused text that still wrote its result would show.
    int v = 1234;
    std::string why;
    EXPECT_EQ(platform::parse_number<int>("--n", c.text, -5, 31, &v, &why), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    } else {
      EXPECT_EQ(v, 1234) << c.text;
      EXPECT_EQ(why, std::string("--n: \"") + c.text + "\" is not -5 to 31");
    }
  }
}

TEST(ParseNumber, AnUnsignedRangeRefusesANegativeNumber) {
  uint32_t v = 0;
  std::string why;
  EXPECT_FALSE(platform::parse_number<uint32_t>("N", "-1", 1, 10, &v, &why));
  EXPECT_EQ(why, "N: \"-1\" is not 1 to 10");
  // One above UINT32_MAX: cut to 32 bits it would be 0, which is within this range, so the check
  // has to come before any narrowing.
  EXPECT_FALSE(platform::parse_number<uint32_t>("N", "4294967296", 0, UINT32_MAX, &v, &why));
  EXPECT_EQ(why, "N: \"4294967296\" is not 0 to 4294967295");
}

TEST(ParseNumber, ATopBelowTheTypesOwnIsSaid) {
  int64_t v = 0;
  std::string why;
  // The type holds far more than the bounds passed in, and the message must give those bounds, not
  // the type's own.
  EXPECT_FALSE(platform::parse_number<int64_t>("--fs", "x", INT32_MIN, INT32_MAX, &v, &why));
  EXPECT_EQ(why, "--fs: \"x\" is not -2147483648 to 2147483647");
}

TEST(ParseNumber, RealsAreFiniteAndWithinRange) {
  double v = 0;
  std::string why;
  EXPECT_TRUE(platform::parse_number<double>("--gain", "-1.5e1", -20, 20, &v, &why));
  EXPECT_EQ(v, -15);
  // A whole number in the form every option takes.
  EXPECT_TRUE(platform::parse_number<double>("--gain", "0x10", -20, 20, &v, &why));
  EXPECT_EQ(v, 16);
  // Some of these are numbers in another notation: "0x1.8p1" is 3 as a hexadecimal real, within
  // range yet refused for its form. "0x15" has an accepted form but is 21, one past the top, and
  // "1e999" is beyond what a double holds.
  for (const char* bad : {"nan", "inf", "1e999", "0x15", "0x", "0x1.8p1", "-0x1", "0x-1", "21", "", "+5", "1.5.2"}) {
    EXPECT_FALSE(platform::parse_number<double>("--gain", bad, -20, 20, &v, &why)) << bad;
  }
  // The last refusal of the loop is the whole text, so each failure replaces the message before it
  // and does not add to it.
  EXPECT_EQ(why, "--gain: \"1.5.2\" is not -20 to 20");
}

// Where the options of table() put their values. The defaults of qp and codec differ from what the
// first row of kLines sets, so a value that was never stored is noticed.
struct Parsed {
  bool time = false;
  int qp = 8;
  std::string codec = "mpeg4", out;
  std::vector<int> modes;
  std::string size;
};

// The options write through p when the line is parsed, after this function has returned, so *p
// must outlive the parse.
platform::CommandLine table(Parsed* p) {
  platform::CommandLine cl;
  cl.flag("--time", &p->time)
      .number("--qp", 1, 31, &p->qp)
      .choice("--codec", {"mpeg4", "h263"}, &p->codec)
      .text("-o", &p->out)
      .numbers("--mode", 0, 7, &p->modes)
      .custom("--size", [p](const std::string& v) {
        // A custom option answers with the words that follow the quoted value in the failure line,
        // as in --size: "176" is not WxH; an empty answer accepts the value.
        if (v.find('x') == std::string::npos) return std::string("is not WxH");
        p->size = v;
        return std::string();
      });
  return cl;
}

struct LineCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* says;  // the line after "tool: ", or "" when accepted
};

// The first row must stay first: KeepsTheValuesAndThePositionalArgumentsInOrder parses it by
// index. In it "-" and "-7" are positional, while "-x" in a later row is an unknown option.
const LineCase kLines[] = {
    {"EveryKindOfOption", {"--time", "--qp", "4", "in", "--codec", "h263", "-o", "x", "--mode", "1", "--mode", "3",
                           "--size", "2x2", "-", "-7"}, 0, ""},
    {"AnUnknownOptionIsNamedAsUnknown", {"--bogus", "in"}, 2, "unknown option --bogus"},
    {"AnUnknownShortOption", {"-x"}, 2, "unknown option -x"},
    {"ALastOptionWithoutItsValue", {"in", "--qp"}, 2, "--qp needs a value"},
    {"AValueBeyondItsRange", {"--qp", "32"}, 2, "--qp: \"32\" is not 1 to 31"},
    {"ANegativeValueIsTheOptionsValue", {"--qp", "-1"}, 2, "--qp: \"-1\" is not 1 to 31"},
    {"AWordNotAmongTheChoices", {"--codec", "vp8"}, 2, "--codec: \"vp8\" is not mpeg4 or h263"},
    {"ACustomValueRefused", {"--size", "176"}, 2, "--size: \"176\" is not WxH"},
    {"ARepeatedOptionOutOfRange", {"--mode", "1", "--mode", "8"}, 2, "--mode: \"8\" is not 0 to 7"},
    {"AfterTheEndOfOptionsEverythingIsPositional", {"--", "--qp"}, 0, ""},
};

TEST(CommandLine, AnswersEveryArgumentAlike) {
  platform::set_tool_name("tool");
  for (const LineCase& c : kLines) {
    // Fresh for each row, since --mode adds to its list and would carry values over from an
    // earlier row.
    Parsed p;
    platform::CommandLine cl = table(&p);
    testing_support::StderrCapture err;
    const int status = cl.parse(c.args);
    const std::string said = err.text();
    EXPECT_EQ(status, c.status) << c.name;
    // An accepted line must print nothing at all, and a refused one exactly one line.
    EXPECT_EQ(said, c.status ? std::string("tool: ") + c.says + "\n" : "") << c.name;
  }
}

TEST(CommandLine, KeepsTheValuesAndThePositionalArgumentsInOrder) {
  Parsed p;
  platform::CommandLine cl = table(&p);
  // Stops here on a refusal, as the values below would then say nothing about storing.
  ASSERT_EQ(cl.parse(kLines[0].args), 0);
  EXPECT_TRUE(p.time);
  EXPECT_EQ(p.qp, 4);
  EXPECT_EQ(p.codec, "h263");
  EXPECT_EQ(p.out, "x");
  // A repeated --mode keeps both values, in the order given.
  EXPECT_EQ(p.modes, (std::vector<int>{1, 3}));
  EXPECT_EQ(p.size, "2x2");
  // "in" stood between options and the other two at the end; their order on the line is kept.
  EXPECT_EQ(cl.positional(), (std::vector<std::string>{"in", "-", "-7"}));
  EXPECT_TRUE(cl.given("--qp"));
  EXPECT_FALSE(cl.given("--bogus"));
}

}  // namespace

namespace {

TEST(CommandLine, ArgumentsBeyondThoseTakenAreNamed) {
  platform::set_tool_name("tool");
  platform::CommandLine cl;
  ASSERT_EQ(cl.parse(std::vector<std::string>{"a", "b"}), 0);
  // Two arguments against a limit of two: the limit itself is still allowed.
  EXPECT_EQ(cl.refuse_more_than(2), 0);
  testing_support::StderrCapture err;
  EXPECT_EQ(cl.refuse_more_than(1), platform::kExitBadInput);
  // With a limit of one, the argument named is "b", the first past the limit.
  EXPECT_EQ(err.text(), "tool: unexpected argument b\n");
}

}  // namespace
