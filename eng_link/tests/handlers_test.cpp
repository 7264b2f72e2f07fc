// The two built-in AT handlers on their texts: the log level and the
// modem log destination queries, as plain AT commands and inside frames.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "eng_link/cp_ctl.h"
#include "eng_link/eng_log.h"
#include "eng_link/tests/port_harness.h"
#include "platform/log_capture.h"

namespace {

using testing_support::ScopedEnv;
using tolvd_test::at_frame;
using tolvd_test::B;
using tolvd_test::DeviceRoot;

// An AT command inside a decoded frame of type 0x68, followed by a zero as in the chain's buffers.
std::string framed(const std::string& text) { return at_frame(text) + B({0}); }

// Gives the handler a writable, zero-terminated copy, as it takes a char pointer that is not
// const. The result is built from the returned length and not from the terminator, so a wrong
// length shows as a wrong text. A result of 0 or less gives an empty string.
std::string call(int (*handler)(char*, char*), const std::string& request, int* len = nullptr) {
  std::string req = request + std::string(1, '\0');
  char rsp[65537] = "";
  int n = handler(&req[0], rsp);
  if (len) *len = n;
  return std::string(rsp, n > 0 ? static_cast<size_t>(n) : 0);
}

// The new level is the character after "=" minus '0', whatever the character is: '2' gives 2, '?'
// gives 63 - 48 = 15 and 'A' gives 65 - 48 = 17. Only an end of text there is refused: the
// terminating zero, a CR, or the closing flag of a frame. The framed rows also need the command to
// be found behind the zero bytes of the header.
TEST(LogLevelHandler, Texts) {
  platform::LogCapture log;
  struct Row {
    std::string request;
    std::string answer;
    int level;  // after the command
  } rows[] = {
      {"AT+XETOLVDLOGLEVEL?", "\r\n+XETOLVDLOGLEVEL: 4\r\n", 4},
      {"at+xetolvdloglevel?\r\n", "\r\n+XETOLVDLOGLEVEL: 4\r\n", 4},
      {"AT+XETOLVDLOGLEVEL=0", "\r\n+XETOLVDLOGLEVEL: 0\r\n", 0},
      {"AT+XETOLVDLOGLEVEL=?", "\r\n+XETOLVDLOGLEVEL: 15\r\n", 15},
      {"AT+XETOLVDLOGLEVEL=A", "\r\n+XETOLVDLOGLEVEL: 17\r\n", 17},
      {"AT+XETOLVDLOGLEVEL=9", "\r\n+XETOLVDLOGLEVEL: 9\r\n", 9},
      {"AT+XETOLVDLOGLEVEL=2\r\n", "\r\n+XETOLVDLOGLEVEL: 2\r\n", 2},
      {"AT+XETOLVDLOGLEVEL=", "\r\n+XETOLVDLOGLEVEL: invalid param\r\n", 4},
      {"AT+XETOLVDLOGLEVEL=\r", "\r\n+XETOLVDLOGLEVEL: invalid param\r\n", 4},
      {"AT+XETOLVDLOGLEVEL", "\r\n+XETOLVDLOGLEVEL: unknown at\r\n", 4},
      {"AT+XETOLVDLOGLEVEL!", "\r\n+XETOLVDLOGLEVEL: unknown at\r\n", 4},
      {"AT+XEATCPLOG=1,2", "\r\n+XETOLVDLOGLEVEL: unknown at\r\n", 4},
      {framed("AT+XETOLVDLOGLEVEL?"), "\r\n+XETOLVDLOGLEVEL: 4\r\n", 4},
      {framed("AT+XETOLVDLOGLEVEL=2"), "\r\n+XETOLVDLOGLEVEL: 2\r\n", 2},
      {framed("AT+XETOLVDLOGLEVEL="), "\r\n+XETOLVDLOGLEVEL: invalid param\r\n", 4},
      {framed("AT+XETOLVDLOGLEVEL=3\r\n"), "\r\n+XETOLVDLOGLEVEL: 3\r\n", 3},
  };
  for (const Row& r : rows) {
    // Each row starts from 4, so the rows do not depend on their order, and a 4 after a refused
    // command shows that the level was left alone.
    EngLog::setLevel(4);
    int len = 0;
    EXPECT_EQ(call(EngLog::logLevelHandle, r.request, &len), r.answer) << r.request;
    EXPECT_EQ(len, static_cast<int>(r.answer.size())) << r.request;
    EXPECT_EQ(EngLog::level(), r.level) << r.request;
  }
  // The last row leaves the level at 3. The checks below and the tests that follow count on 4,
  // because the level is shared by the whole process.
  EngLog::setLevel(4);

  char rsp[64] = "";
  // A null request still gets an answer, and 9 is the length of "\r\nERROR\r\n".
  EXPECT_EQ(EngLog::logLevelHandle(nullptr, rsp), 9);
  EXPECT_STREQ(rsp, "\r\nERROR\r\n");
  char req[] = "AT+XETOLVDLOGLEVEL=1";
  // Without a buffer for the answer a valid command is not carried out either: it returns 0 and
  // the level stays 4 instead of going to 1.
  EXPECT_EQ(EngLog::logLevelHandle(req, nullptr), 0);
  EXPECT_EQ(EngLog::level(), 4);
}

TEST(LogLevelHandler, LevelZeroSilencesEvenErrors) {
  platform::LogCapture log;
  call(EngLog::logLevelHandle, "AT+XETOLVDLOGLEVEL=0");
  EngLog::error("an error");
  // Put back at once, since the level outlives this test and would silence the logs that others
  // look for.
  EngLog::setLevel(4);
  EXPECT_FALSE(log.contains("an error"));
}

// The digit after "=" picks the stored file, logdest_1 for MODEMLOG and logdest_2 for WCNLOG, and
// the "?" makes it a query. A known command with bad parameters gives ERROR PARAM, while a
// different or shortened name gives "unknown at".
TEST(CpLogHandler, QueriesAndMalformedCommands) {
  DeviceRoot root;
  // The handler finds its files through DEVICE_ROOT, so this has to be set before the first call.
  ScopedEnv env("DEVICE_ROOT", root.path());
  platform::LogCapture log;
  // The two files hold different values, so an answer read from the wrong one would be noticed.
  root.put("/data/vendor/tolvd_adapt/logdest_1", "2");
  root.put("/data/vendor/tolvd_adapt/logdest_2", "1");
  struct Row {
    std::string request;
    std::string answer;
  } rows[] = {
      {"AT+XEATCPLOG=1?", "+XEATCPLOG: MODEMLOG=2\r\n"},
      {"at+xeatcplog=2?\r\n", "+XEATCPLOG: WCNLOG=1\r\n"},
      {"AT+XEATCPLOG=3?", "+XEATCPLOG: ERROR PARAM\r\n"},
      {"AT+XEATCPLOG?", "+XEATCPLOG: ERROR PARAM\r\n"},
      {"AT+XEATCPLOG=1", "+XEATCPLOG: ERROR PARAM\r\n"},
      {"AT+XEATCPLOG", "+XEATCPLOG: ERROR PARAM\r\n"},
      {"AT+XEATCPLOF=1,2", "+XEATCPLOG: unknown at\r\n"},
      {"AT+XEATCP", "+XEATCPLOG: unknown at\r\n"},
      {framed("AT+XEATCPLOG=1?"), "+XEATCPLOG: MODEMLOG=2\r\n"},
      // No switch object: nothing is switched.
      {"AT+XEATCPLOG=1,1", "+XEATCPLOG: error -1\r\n"},
  };
  for (const Row& r : rows) EXPECT_EQ(call(CCPCtl::CpCtlHandle, r.request), r.answer) << r.request;
  EXPECT_TRUE(log.contains("CpCtlHandle: ERROR: invalid cmmond"));

  // A destination never stored reads as 0.
  unlink(root.host("/data/vendor/tolvd_adapt/logdest_1").c_str());
  EXPECT_EQ(call(CCPCtl::CpCtlHandle, "AT+XEATCPLOG=1?"), "+XEATCPLOG: MODEMLOG=0\r\n");

  char rsp[64] = "";
  EXPECT_EQ(CCPCtl::CpCtlHandle(nullptr, rsp), 9);
  EXPECT_STREQ(rsp, "\r\nERROR\r\n");
  // With no request and no buffer there is nowhere to put the error text, so the length is 0.
  EXPECT_EQ(CCPCtl::CpCtlHandle(nullptr, nullptr), 0);
}

}  // namespace
