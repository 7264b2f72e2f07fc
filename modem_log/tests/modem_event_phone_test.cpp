// dravmodem's cellular modem on a simulated phone: the event mode on the AT
// channel, the event reports with their exported event logs, and the sleep
// log on the diagnostic device.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "modem_log/tests/modem_phone_fixture.h"

namespace {

using namespace std::chrono_literals;
using modem_phone::hex;
using modem_phone::kModemDir;
using modem_phone::ModemPhone;
using testing_support::read_file;
using testing_support::wait_until;
using testing_support::write_file;

// Drives the daemon from outside and checks what it leaves behind: bytes on the AT and diagnostic
// devices, replies, log lines and files. A test first scripts the simulated modem with ctl(), then
// sends a report or a request, and then polls, because the daemon works in its own time. The event
// tests begin with event_mode(), since a report is exported once the mode is on. The sleep log
// test runs a table of cases on one daemon, and state carries over from case to case.
constexpr const char kAtTty[] = "stty_lte28";
constexpr const char kEventList[] = "/data/vendor/murl/modem/event_list.txt";

// Splits at newlines and drops a tail that has none: "a\nb" gives just "a". A line that is still
// being written is therefore not counted.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

// The size check comes first because the unsigned difference would wrap round when tail is longer
// than s.
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class ModemEvents : public ModemPhone {
 public:
  // The daemon in event mode, with a CP time record known.
  void event_mode() {
    start_daemon();
    ASSERT_EQ(request("ENABLE_EVT_LOG 5MODE").out, "OK\n");
    peer("timesync 5000");
    // Waiting for the log line makes sure the time record has been taken in before a test sends
    // its event report.
    ASSERT_TRUE(wait_for_log("MODEM time info: sys_cnt = 5000"));
  }
  // The exported event logs whose names end so, with their sizes.
  std::vector<std::pair<std::string, size_t>> exports(const std::string& suffix) {
    // Sizes are taken at the moment of the call and may still grow, so callers poll until the size
    // they expect is there.
    std::vector<std::pair<std::string, size_t>> out;
    for (const std::string& n : files(kModemDir, "exception_")) {
      if (ends_with(n, suffix)) out.emplace_back(n, content(kModemDir, n).size());
    }
    return out;
  }
  std::vector<std::string> event_lines() { return lines(read_file(path(kEventList))); }
};

TEST_F(ModemEvents, EventModeIsSwitchedOnAndOffOnTheAtChannel) {
  start_daemon();
  EXPECT_EQ(request("ENABLE_EVT_LOG 5MODE").out, "OK\n");
  EXPECT_EQ(rx(kAtTty), "AT+ARMLOGEVT=1\r");
  EXPECT_EQ(request("GET_LOG_STATE 5MODE").out, "OK EVENT\n");
  EXPECT_NE(read_file(path(kUserConf)).find("stream\tcp_5mode\tevt\t512\t1024\t50\t0\ton\n"), std::string::npos)
      << read_file(path(kUserConf));

  EXPECT_EQ(request("DISABLE_LOG 5MODE").out, "OK\n");
  // rx() gives what was received since the start, so the first command is still in front. The
  // state request between them added nothing.
  EXPECT_EQ(rx(kAtTty), "AT+ARMLOGEVT=1\rAT+ARMLOGEVT=0\r");
  EXPECT_EQ(request("GET_LOG_STATE 5MODE").out, "OK OFF\n");

  // A modem that does not answer: the command's time-out.
  ASSERT_EQ(ctl("atreply silent"), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(request("ENABLE_EVT_LOG 5MODE").out, "ERROR 3\n");
  // The clock is read after ctl(), so the lower bound covers just the unanswered request. The mode
  // must still be off afterwards.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2400ms);
  EXPECT_EQ(request("GET_LOG_STATE 5MODE").out, "OK OFF\n");
}

TEST_F(ModemEvents, EventReportIsListedAndItsLogExported) {
  event_mode();
  // The log's content is scripted before the report, because the report is what starts the export.
  ASSERT_EQ(ctl("evtlog 5000"), 0);
  ASSERT_EQ(ctl("at +ARMLOGEVTU: 1,34"), 0);

  std::vector<std::pair<std::string, size_t>> got;
  ASSERT_TRUE(wait_until(
      [&] {
        got = exports("_sim1_22.log");
        // 5027 is the 16-byte header, 5000 data bytes and the 11 characters of "EVT LOG END".
        // Waiting for the size as well avoids looking at a half-written file.
        return got.size() == 1 && got[0].second == 5027;
      }))
      << (got.empty() ? 0 : got[0].second);
  // The file name carries the event number in hexadecimal, 34 as 22, while the event list has it
  // in decimal.
  EXPECT_TRUE(std::regex_match(got[0].first, std::regex("exception_[0-9]{8}-[0-9]{6}-[0-9]{3}_sim1_22\\.log")))
      << got[0].first;
  const std::string f = content(kModemDir, got[0].first);
  EXPECT_EQ(hex(f.substr(0, 4)), "78563412");
  EXPECT_TRUE(f.substr(16, 5000) == std::string(5000, '\x41'));
  EXPECT_EQ(f.substr(5016), "EVT LOG END");
  EXPECT_TRUE(ends_with(rx(kAtTty), "AT+XEMTADUPM\r"));
  std::vector<std::string> list = event_lines();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(std::regex_match(list[0], std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} "
                                                   "0 SIM1 34")))
      << list[0];
  // The line and the file name carry the same time.
  const std::string& name = got[0].first;
  // The date starts at index 10, after "exception_", and the milliseconds at index 26. In the list
  // line the milliseconds start at index 20.
  EXPECT_EQ(list[0].substr(0, 4) + list[0].substr(5, 2) + list[0].substr(8, 2), name.substr(10, 8));
  EXPECT_EQ(list[0].substr(20, 3), name.substr(26, 3));

  // Reports that are not quite right are ignored; a right one after them
  // shows that they have been read.
  ASSERT_EQ(ctl("evtlog 10"), 0);
  for (const char* bad : {"+ARMLOGEVTU: 1,34x", "+ARMLOGEVTU: ,34", "+ARMLOGEVTU: 1 34"}) {
    ASSERT_EQ(ctl(std::string("at ") + bad), 0) << bad;
  }
  ASSERT_EQ(ctl("at +ARMLOGEVTU: 2,35"), 0);
  ASSERT_TRUE(wait_until([&] { return event_lines().size() == 2; }));
  list = event_lines();
  // Had a bad report been accepted, its SIM1 line would stand here, ahead of the SIM2 one.
  EXPECT_TRUE(ends_with(list[1], " 0 SIM2 35")) << list[1];
  ASSERT_TRUE(wait_until([&] { return exports("_sim2_23.log").size() == 1; }));

  // The export ended at the marker, though it came in two reads.
  EXPECT_FALSE(logged("event log received"));
}

TEST_F(ModemEvents, ExportThatTheModemRefusesKeepsWhatArrived) {
  event_mode();
  // The refusal is set after event_mode(), as switching the mode on needs an OK from the modem
  // itself.
  ASSERT_EQ(ctl("atreply error"), 0);
  ASSERT_EQ(ctl("evtlog 5000 nomarker"), 0);
  ASSERT_EQ(ctl("at +ARMLOGEVTU: 1,34"), 0);
  ASSERT_TRUE(wait_for_log("event 34 (SIM 1) log save failed"));
  EXPECT_TRUE(logged("event log received 5000 bytes"));
  std::vector<std::pair<std::string, size_t>> got = exports("_sim1_22.log");
  ASSERT_EQ(got.size(), 1u);
  // 16 header bytes and 5000 of data, with no marker. The file stays and the event is listed
  // although the save is reported as failed.
  EXPECT_EQ(got[0].second, 5016u);
  EXPECT_EQ(event_lines().size(), 1u);
}

TEST_F(ModemEvents, SleepLog) {
  start_daemon();
  ASSERT_TRUE(wait_for_log("WAN MODEM ver: MOCKVER"));
  auto set_save_dump = [&](const char* v) {
    // Appends and leaves earlier lines in place, so after both calls the file has the property
    // twice, 0 and then 1.
    write_file(path("/properties"),
               read_file(path("/properties")) + "persist.vendor.sys.modem.save_dump=" + std::string(v) + "\n");
  };
  enum Outcome { CONTENT, NO_FILE, EMPTY_FILE };
  struct Case {
    const char* what;
    std::function<void()> setup;
    const char* request;
    const char* reply;
    Outcome file;
    // Lower bound for the time the request takes; 0 ms checks nothing.
    std::chrono::milliseconds at_least;
    // A modem assert while the request waits.
    bool assert_meanwhile;
  };
  // The order matters. The event mode case leaves that mode on, the next one goes back to the
  // normal log and ends with an asserted modem, and the one after it calls modem_alive() first.
  const std::vector<Case> cases = {
      {"payloads", [&] { ASSERT_EQ(ctl("sleeplog abc def"), 0); }, "SAVE_SLEEP_LOG 5MODE", "OK\n", CONTENT, 0ms, false},
      {"no sleep log", [&] { ASSERT_EQ(ctl("sleeplog fail"), 0); }, "SAVE_SLEEP_LOG 5MODE", "ERROR 6\n", NO_FILE, 0ms,
       false},
      {"silence", [&] { ASSERT_EQ(ctl("sleeplog silent"), 0); }, "SAVE_SLEEP_LOG 5MODE", "ERROR 3\n", EMPTY_FILE,
       2900ms, false},
      {"event mode",
       [&] {
         // The modem has payloads ready, so the error comes from the mode and not from a missing
         // sleep log.
         ASSERT_EQ(ctl("sleeplog abc def"), 0);
         ASSERT_EQ(request("ENABLE_EVT_LOG 5MODE").out, "OK\n");
       },
       "SAVE_SLEEP_LOG 5MODE", "ERROR 5\n", NO_FILE, 0ms, false},
      {"modem asserted, no dump",
       [&] {
         ASSERT_EQ(request("ENABLE_LOG 5MODE").out, "OK\n");
         set_save_dump("0");
         peer("modemd Modem Assert");
         // The assert must have been handled before the request is sent.
         ASSERT_TRUE(wait_for_log("dump mode is off"));
       },
       "SAVE_SLEEP_LOG 5MODE", "ERROR 8\n", NO_FILE, 0ms, false},
      {"assert during the request",
       [&] {
         set_save_dump("1");
         modem_alive();
         ASSERT_EQ(ctl("sleeplog silent"), 0);
       },
       "SAVE_SLEEP_LOG 5MODE", "ERROR 3\n", NO_FILE, 0ms, true},
      {"not the modem", [] {}, "SAVE_SLEEP_LOG GNSS", "ERROR 2\n", NO_FILE, 0ms, false},
  };
  // The length is given because the frame has zero bytes; without it the string would end after
  // the first byte.
  const std::string request_frame = std::string("\x7e\x00\x00\x00\x00\x08\x00\x3b\x00\x7e", 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.setup();
    // A failed ASSERT in a setup lambda leaves just the lambda, so the test has to stop here.
    if (HasFatalFailure()) return;
    // Files of earlier cases stay in the directory; new ones are found by comparing with this
    // list.
    const std::vector<std::string> before = files(kModemDir, "md_sleeplog_");
    const size_t asked = rx("md_diag").size();
    auto start = std::chrono::steady_clock::now();
    Reply r;
    if (c.assert_meanwhile) {
      // The client runs as its own process, so that the test can act while the request is waiting.
      testing_support::Process cli;
      const std::string out = path("/sim/sleeplog-reply");
      ASSERT_TRUE(cli.start({DRAVCLI_PATH, "-t", reply_wait_ms(), c.request}, env(), out));
      // New bytes on the device show that the request is under way, so the assert falls into its
      // wait and not before it.
      ASSERT_TRUE(wait_until([&] { return rx("md_diag").size() > asked; }));
      peer("modemd Modem Assert");
      // The client exits with 0 even though the reply it printed is an error.
      EXPECT_EQ(cli.wait(), 0);
      r.out = read_file(out);
    } else {
      r = request(c.request);
    }
    EXPECT_EQ(r.out, c.reply);
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.at_least);
    std::vector<std::string> made;
    for (const std::string& n : files(kModemDir, "md_sleeplog_")) {
      if (std::find(before.begin(), before.end(), n) == before.end()) made.push_back(n);
    }
    switch (c.file) {
      case CONTENT:
        ASSERT_EQ(made.size(), 1u);
        EXPECT_EQ(content(kModemDir, made[0]), "abcdef");
        EXPECT_EQ(hex(rx("md_diag").substr(rx("md_diag").size() - 10)), hex(request_frame));
        break;
      case EMPTY_FILE:
        ASSERT_EQ(made.size(), 1u);
        EXPECT_EQ(content(kModemDir, made[0]), "");
        break;
      case NO_FILE:
        // made[0] is evaluated just when the check fails, and then the list is not empty.
        EXPECT_TRUE(made.empty()) << made[0];
        break;
    }
  }
}

}  // namespace
