// The cellular modem's AT channel, the export of its event log, its sleep
// log and its part of a log collection, in-process.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "modem_log/src/pipes/modem_at_controller.h"
#include "modem_log/tests/modem_test_util.h"
#include "platform/log_capture.h"
#include "modem_log/tests/storage_loop.h"
#include "modem_log/tests/storage_test_util.h"
#include "modem_log/src/pipes/trans_modem_log_collect.h"
#include "modem_log/src/pipes/trans_save_event_log.h"
#include "modem_log/src/pipes/trans_save_sleep_log.h"
#include "modem_log/tests/wan_rig.h"

namespace {

using modem_test::Client;
using modem_test::hex;
using modem_test::JumpClock;
using modem_test::kModemDir;
using modem_test::TestPty;
using modem_test::WanRig;
using testing_support::read_file;
using testing_support::write_file;

// Runs the AT channel, the two log-saving transactions and the collection in the test's own
// process, with pseudo terminals in place of the modem. AtChannel tests the controller alone;
// EventRig and WanRig put the modem's pipe around it, and a Client gathers the transactions'
// results. The loop turns when a test pumps it, so input is sent and then pumped until it has been
// read. Time-outs need two steps: JumpClock moves the time, and timer_mgr().run() then fires what
// is due.
constexpr const char kTty[] = "/dev/stty_lte28";

// ---- the AT channel ----

class AtChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing_support::make_dirs(phone.host("/dev")));
    tty.reset(new TestPty(phone.host(kTty)));
    ASSERT_TRUE(tty->ok());
    at.set_path(kTty);
  }
  // Results are appended, so a callback that came twice would show up as an extra element.
  static void on_result(void* c, ModemAtController::ActionType, int result) {
    static_cast<AtChannel*>(c)->results.push_back(result);
  }
  static void on_event(void* c, int sim, int event) { static_cast<AtChannel*>(c)->events.emplace_back(sim, event); }
  // Sends bytes and runs the loop until the channel has read them.
  void input(const std::string& bytes) {
    ASSERT_TRUE(tty->send_arrived(bytes));
    // Returning before the bytes are read would let the next check pass or fail by chance, and
    // could merge two inputs into one read.
    ASSERT_TRUE(storage_test::pump(mux, [&] { return tty->unread() == 0; }));
  }

  storage_test::Phone phone;
  Multiplexer mux;
  std::unique_ptr<TestPty> tty;
  // Declared after mux, whose address it takes, so it is built later and destroyed earlier.
  ModemAtController at{nullptr, &mux};
  std::vector<int> results;
  std::vector<std::pair<int, int>> events;
};

TEST_F(AtChannel, FinalResultEndsTheCommand) {
  struct Case {
    const char* what;
    std::vector<std::string> reads;
    int result;
  } cases[] = {
      {"OK in one read", {"\r\nOK\r\n"}, 0},
      {"OK split after the O", {"\r\nO", "K\r\n"}, 0},
      {"ERROR", {"\r\nERROR\r\n"}, -1},
      {"a report before the result", {"\r\n+ARMLOGEVTU: 1,2\r\n", "\r\nOK\r\n"}, 0},
      {"echo and blank lines first", {"AT+ARMLOGEVT=1\r\r\n\r\n", "\r\n\r\nERROR\r\n"}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    results.clear();
    ASSERT_EQ(at.start_subscribe_event(this, on_result), 0);
    // take() also empties what was collected, so the next case again sees one command.
    EXPECT_EQ(tty->take(), "AT+ARMLOGEVT=1\r");
    for (size_t i = 0; i < c.reads.size(); ++i) {
      input(c.reads[i]);
      if (i + 1 < c.reads.size()) {
        // Neither an event report, an echo, a blank line nor half an "OK" may end the command.
        EXPECT_TRUE(results.empty());
      }
    }
    // Exactly one result, and the channel must be idle again or the next case could not start its
    // command.
    EXPECT_EQ(results, std::vector<int>{c.result});
    EXPECT_EQ(at.action(), ModemAtController::AT_NONE);
  }
}

TEST_F(AtChannel, OneCommandAtATime) {
  JumpClock clock;
  platform::LogCapture log;
  // A result with no command only logs.
  ASSERT_EQ(at.register_events(this, on_event), 0);
  input("\r\nOK\r\n");
  EXPECT_TRUE(results.empty());
  EXPECT_TRUE(log.contains("result code 0 when no command"));

  ASSERT_EQ(at.start_export_evt_log(this, on_result, 40000), 0);
  // The refused command gives -1 at once. It writes nothing to the tty and its callback is not
  // called, as the checks below show.
  EXPECT_EQ(at.start_unsubscribe_event(this, on_result), -1);
  EXPECT_TRUE(log.contains("busy"));
  EXPECT_EQ(tty->take(), "AT+XEMTADUPM\r");

  // No reply: the command's own time-out.
  clock.jump_ms(39000);
  // 39000 ms is short of the 40000 given at the start; the further 1000 ms reach it and the
  // command ends with -2.
  mux.timer_mgr().run();
  EXPECT_TRUE(results.empty());
  clock.jump_ms(1000);
  mux.timer_mgr().run();
  EXPECT_EQ(results, std::vector<int>{-2});

  // A cancelled command reports nothing, and the channel is free again.
  ASSERT_EQ(at.start_subscribe_event(this, on_result), 0);
  at.cancel_trans();
  // This late OK belongs to the cancelled command and must not be added to the results.
  input("\r\nOK\r\n");
  EXPECT_EQ(results, std::vector<int>{-2});
  EXPECT_EQ(at.start_unsubscribe_event(this, on_result), 0);
}

// Blanks are allowed before the report and around both numbers. A missing number or comma, text
// after the second number, a number too large for an int or another command name makes the line no
// report at all.
TEST_F(AtChannel, EventReports) {
  struct Case {
    const char* line;
    std::vector<std::pair<int, int>> events;
  } cases[] = {
      {"+ARMLOGEVTU: 1,34", {{1, 34}}},
      {"+ARMLOGEVTU:2 , \t5 ", {{2, 5}}},
      {"  +ARMLOGEVTU:0,0", {{0, 0}}},
      {"+ARMLOGEVTU: 1,34x", {}},
      {"+ARMLOGEVTU: ,34", {}},
      {"+ARMLOGEVTU: 1 34", {}},
      {"+ARMLOGEVTU: 1,", {}},
      {"+ARMLOGEVTU: 99999999999,1", {}},
      {"+ARMLOGEVT: 1,34", {}},
  };
  ASSERT_EQ(at.register_events(this, on_event), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    events.clear();
    input(std::string("\r\n") + c.line + "\r\n");
    EXPECT_EQ(events, c.events);
  }
  // The same well-formed line that gave an event above must now be dropped.
  at.unregister_events();
  events.clear();
  input("\r\n+ARMLOGEVTU: 1,34\r\n");
  EXPECT_TRUE(events.empty());
}

TEST_F(AtChannel, HungUpTtyIsClosedAndOpenedByTheNextCommand) {
  ASSERT_EQ(at.register_events(this, on_event), 0);
  ASSERT_TRUE(at.is_open());
  tty.reset();
  // The channel has to notice the hang-up before a new terminal appears under the same path;
  // otherwise the reopening would not be tested.
  ASSERT_TRUE(storage_test::pump(mux, [&] { return !at.is_open(); }));
  tty.reset(new TestPty(phone.host(kTty)));
  ASSERT_EQ(at.start_subscribe_event(this, on_result), 0);
  // The command arrives at the new terminal, so starting it has opened the tty again.
  EXPECT_EQ(tty->take(), "AT+ARMLOGEVT=1\r");
  input("\r\nOK\r\n");
  EXPECT_EQ(results, std::vector<int>{0});
}

// ---- the event log export ----

// The modem's pipe in event mode, with its AT tty.
struct EventRig : WanRig {
  bool start_event_mode() {
    // The property holds /dev/stty_lte and the terminal is at /dev/stty_lte28, so the AT path is
    // the property's value with 28 added. Both are set up before the daemon part starts.
    write_file(d.host("/properties"),
               std::string(controller_test::kProperties) + "ro.vendor.modem.tty=/dev/stty_lte\n");
    tty.reset(new TestPty(d.host(kTty)));
    if (!tty->ok() || !start("storage internal\nstream cp_5mode evt 512 1024 50 0 on\n")) return false;
    if (!answer(modem_test::frame(0, 0, "MOCKVER"))) return false;
    std::string got;
    // take() returns pieces, so they are joined until the whole command is there. Other bytes make
    // the comparison fail until the pump gives up, and the next line then returns false.
    d.pump([&] { return (got += tty->take()) == "AT+ARMLOGEVT=1\r"; });
    return got == "AT+ARMLOGEVT=1\r" && tty->send("\r\nOK\r\n") &&
           d.pump([&] { return wan->get_log_mode() == LogConfig::LM_EVENT; });
  }
  // Modem log bytes, read by the daemon in one read.
  bool modem_writes(const std::string& bytes) {
    int fd = open(d.host("/dev/md_log").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    bool ok = fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
              d.pump([&] {
                // Waits until nothing is queued any more. Two calls in a row therefore arrive as
                // separate reads, which the split marker needs.
                int queued = -1;
                return ioctl(fd, FIONREAD, &queued) == 0 && queued == 0;
              });
    if (fd >= 0) close(fd);
    return ok;
  }
  bool modem_answers(const std::string& bytes) {
    return tty->send_arrived(bytes) && d.pump([&] { return tty->unread() == 0; });
  }

  std::unique_ptr<TestPty> tty;
};

TEST(EventLogExport, EndsAtTheMarkerOrByItsTimers) {
  JumpClock clock;
  EventRig r;
  ASSERT_TRUE(r.start_event_mode());
  const std::string data(100, 'x');
  enum Step { OK, ERROR, DATA, MARKER, MARKER_SPLIT, IDLE, WAIT_800, ANSWER_TIMEOUT };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    // An OK counts before or after the marker, but one that comes after the time-out no longer
    // turns the result into 0. An unanswered command gives -1 here, not the channel's -2.
    int result;
    // An ERROR does not stop the receiving: data that comes after it is still in the file. The
    // marker is kept in the file too.
    std::string file;  // what follows the time record
    bool by_timer;     // "event log received" logged
  } cases[] = {
      {"marker in one read", {OK, MARKER}, 0, data + "EVT LOG END", false},
      {"marker split over two reads", {OK, MARKER_SPLIT}, 0, data + "EVT LOG END", false},
      {"OK after the marker", {MARKER, OK}, 0, data + "EVT LOG END", false},
      {"ERROR with the marker", {ERROR, MARKER}, -1, data + "EVT LOG END", false},
      {"1000 ms of silence", {OK, DATA, IDLE}, 0, data, true},
      {"1500 ms in all", {OK, DATA, WAIT_800, DATA, WAIT_800}, 0, data + data, true},
      {"OK after the time-out", {DATA, IDLE, OK}, -1, data, true},
      {"ERROR, then silence", {ERROR, DATA, IDLE}, -1, data, true},
      {"no answer", {DATA, IDLE, ANSWER_TIMEOUT}, -1, data, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::LogCapture log;
    CalendarTime ct{2024, 5, 6, 7, 8, 9, 10, 0};
    Client client;
    // Event 0x22 is the 34 of the phone tests and gives the 22 in the file name; the time's 10 ms
    // become 010.
    auto t = std::make_unique<TransSaveEventLog>(r.wan, *r.wan->storage(), 1, 0x22, ct);
    t->set_client(&client, Client::done);
    timeval tv{1000, 2000};
    t->set_time_alignment(tv, 5000);
    // 1 means that the transaction is still running; its result comes later through the client.
    ASSERT_EQ(t->execute(), 1);
    EXPECT_EQ(r.tty->take(), "AT+XEMTADUPM\r");
    for (Step s : c.steps) {
      switch (s) {
        case OK: ASSERT_TRUE(r.modem_answers("\r\nOK\r\n")); break;
        case ERROR: ASSERT_TRUE(r.modem_answers("\r\nERROR\r\n")); break;
        case DATA: ASSERT_TRUE(r.modem_writes(data)); break;
        case MARKER: ASSERT_TRUE(r.modem_writes(data + "EVT LOG END")); break;
        case MARKER_SPLIT:
          ASSERT_TRUE(r.modem_writes(data + "EVT L"));
          // Half a marker must not end the export. The search has to go across the border between
          // two reads.
          ASSERT_TRUE(client.results.empty());
          ASSERT_TRUE(r.modem_writes("OG END"));
          break;
        case IDLE: clock.jump_ms(1000); r.d.mux().timer_mgr().run(); break;
        // With data in between, no silence reaches 1000 ms, but two of these steps make 1600 ms
        // and pass the limit of 1500 in all.
        case WAIT_800: clock.jump_ms(800); r.d.mux().timer_mgr().run(); break;
        case ANSWER_TIMEOUT: clock.jump_ms(40000); r.d.mux().timer_mgr().run(); break;
      }
    }
    EXPECT_EQ(client.results, std::vector<int>{c.result});
    EXPECT_EQ(log.contains("event log received"), c.by_timer);
    const std::string f = read_file(r.d.host(kModemDir) + "/" + t->file_name());
    // Compares the first 37 characters, up to the event number, and leaves the rest of the name
    // open.
    EXPECT_EQ(t->file_name().substr(0, 37), "exception_20240506-070809-010_sim1_22");
    ASSERT_GE(f.size(), 16u);
    // Four 32-bit numbers, low byte first. The last three are the time alignment set above:
    // e8030000 is 1000 seconds, d0070000 is 2000 microseconds and 88130000 is the count 5000.
    EXPECT_EQ(hex(f.substr(0, 16)), "78563412" "e8030000" "d0070000" "88130000");
    EXPECT_EQ(f.substr(16), c.file);
    // The channel must be free, or the next case could not send its export command.
    EXPECT_EQ(r.wan->at_channel().action(), ModemAtController::AT_NONE);
  }
}

// ---- the sleep log ----

TEST(SleepLog, FramesOfTheModem) {
  JumpClock clock;
  WanRig r;
  ASSERT_TRUE(r.start());
  ASSERT_TRUE(r.queried());
  ASSERT_TRUE(r.answer(modem_test::frame(0, 0, "MOCKVER")));
  ASSERT_TRUE(r.d.pump([&] { return r.wan->version_state() == WanModemLogHandler::VS_KNOWN; }));
  using modem_test::frame;
  // 0x7E also begins and ends a frame, as the request below shows, so the payload with that byte
  // checks that it comes through as data.
  struct Case {
    const char* what;
    std::string reply;
    bool pause;  // then 3 s without a frame
    int result;
    // A refusal removes the file even when a payload had arrived, whereas a pause keeps what is
    // there although the result is an error.
    bool kept;
    std::string file;
  } cases[] = {
      {"payloads, then the end", frame(0x3B, 0x64, "ab") + frame(0x3B, 0x64, "c\x7E") + frame(0x3B, 0x01, ""), false,
       0, true, "abc\x7E"},
      {"other frames are skipped", frame(0, 0, "V") + frame(0x3B, 0x64, "xy") + frame(0x3B, 0x01, ""), false, 0, true,
       "xy"},
      {"no sleep log", frame(0x3B, 0x64, "ab") + frame(0x3B, 0x00, ""), false, -5, false, ""},
      {"another subtype", frame(0x3B, 0x07, ""), false, -1, false, ""},
      {"a 3 s pause", frame(0x3B, 0x64, "xy"), true, -1, true, "xy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Client client;
    Transaction* t = nullptr;
    ASSERT_EQ(r.wan->save_sleep_log(&client, Client::done, t), 1);
    // The caller owns the transaction. It is kept beyond the result because the file name is asked
    // from it below.
    std::unique_ptr<TransSaveSleepLog> owned(static_cast<TransSaveSleepLog*>(t));
    EXPECT_EQ(hex(r.diag.take()), "7e0000000008003b007e");
    ASSERT_TRUE(r.diag.send_arrived(c.reply));
    if (c.pause) {
      // The payload must have been read before the clock jumps, or the time-out could come ahead
      // of it and the file would lack "xy".
      ASSERT_TRUE(r.d.pump([&] { return r.diag.unread() == 0; }));
      EXPECT_TRUE(client.results.empty());
      clock.jump_ms(TransSaveSleepLog::kReadTimeoutMs);
      r.d.mux().timer_mgr().run();
    }
    ASSERT_TRUE(r.d.pump([&] { return !client.results.empty(); }));
    EXPECT_EQ(client.results, std::vector<int>{c.result});
    const std::string path = r.d.host(kModemDir) + "/" + owned->file_name();
    EXPECT_EQ(testing_support::file_exists(path), c.kept) << owned->file_name();
    if (c.kept) {
      EXPECT_EQ(read_file(path), c.file);
    }
    // The diagnostic device is the pipe's again.
    EXPECT_EQ(r.wan->work_state(), LogPipeHandler::CWS_WORKING);
    EXPECT_EQ(r.wan->diag_trans(), nullptr);
  }
}

// ---- the modem's part of a collection ----

TEST(ModemLogCollect, WaitsForTheDumpsEnd) {
  WanRig r;
  ASSERT_TRUE(r.start());
  platform::LogCapture log;
  r.wan->set_work_state(LogPipeHandler::CWS_DUMP);
  Client client;
  std::unique_ptr<Transaction> t(r.wan->create_log_collect());
  t->set_client(&client, Client::done);
  ASSERT_EQ(t->execute(), 1);
  // The condition is never true, so this runs the loop for 50 ms and gives a conveyance that
  // starts too early the chance to show.
  r.d.pump([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_FALSE(log.contains("start_log_convey"));
  EXPECT_TRUE(client.results.empty());
  // The state leaves the dump before the notice is given. The conveyance then starts within the
  // call, as the log is checked without pumping.
  r.wan->set_work_state(LogPipeHandler::CWS_NOT_WORKING);
  r.wan->notify_dump_end();
  EXPECT_TRUE(log.contains("start_log_convey"));
  ASSERT_TRUE(r.d.pump([&] { return !client.results.empty(); }));
}

TEST(ModemLogCollect, NormalModeFlushesAfterTheLastLogBeforeConveying) {
  JumpClock clock;
  WanRig r;
  ASSERT_TRUE(r.start());
  ASSERT_TRUE(r.queried());
  ASSERT_TRUE(r.answer(modem_test::frame(0, 0, "MOCKVER")));
  ASSERT_TRUE(r.d.pump([&] { return r.wan->version_state() == WanModemLogHandler::VS_KNOWN; }));
  // Data read into the pipe's buffer, not yet in a file.
  int fd = open(r.d.host("/dev/md_log").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "LASTLOG", 7), 7);
  // An empty queue means that the bytes have moved into the pipe's buffer; the check for no files
  // below depends on that.
  ASSERT_TRUE(r.d.pump([&] {
    int queued = -1;
    return ioctl(fd, FIONREAD, &queued) == 0 && queued == 0;
  }));
  close(fd);
  platform::LogCapture log;
  Client client;
  std::unique_ptr<Transaction> t(r.wan->create_log_collect());
  t->set_client(&client, Client::done);
  ASSERT_EQ(t->execute(), 1);
  // Stops 100 ms short of the flush wait: nothing may be written or conveyed yet.
  clock.jump_ms(TransModemLogCollect::kFlushWaitMs - 100);
  r.d.mux().timer_mgr().run();
  EXPECT_TRUE(r.files().empty());
  EXPECT_FALSE(log.contains("start_log_convey"));

  // Then the last log goes to its file, and the conveyance starts.
  clock.jump_ms(100);
  r.d.mux().timer_mgr().run();
  ASSERT_TRUE(log.contains("start_log_convey"));
  std::vector<std::string> f = r.files();
  ASSERT_EQ(f.size(), 1u);
  const std::string content = read_file(r.d.host(kModemDir) + "/" + f[0]);
  // The file begins with other bytes, so just its last seven are compared.
  EXPECT_EQ(content.substr(content.size() - 7), "LASTLOG");
  ASSERT_TRUE(r.d.pump([&] { return !client.results.empty(); }));
}

}  // namespace
