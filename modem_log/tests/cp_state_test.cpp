// The CP state listeners and the CP time client in-process: notifications
// turned into events, reconnecting, dump reports to the modem control daemon,
// and the time records.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "modem_log/tests/controller_test_util.h"
#include "modem_log/src/pipes/cp_state_handler.h"
#include "modem_log/tests/modem_test_util.h"
#include "platform/log_capture.h"
#include "modem_log/src/pipes/wan_modem_log_handler.h"
#include "modem_log/src/pipes/wan_modem_time_sync.h"

namespace {

using controller_test::DaemonPhone;
using controller_test::PeerSocket;
using modem_test::JumpClock;

constexpr const char kGnssOnly[] = "storage internal\nstream cp_gnss on 100 0 10 0 on\n";

// Packs both values least significant byte first, so a record is 8 bytes long: 5000 (0x1388)
// begins 88 13 00 00. Zero bytes are appended like the others, which is why the result has to be
// handled by its size and not as a C string.
std::string record(uint32_t sys_cnt, uint32_t uptime) {
  std::string r;
  for (uint32_t v : {sys_cnt, uptime}) {
    for (int i = 0; i < 4; ++i) r += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  return r;
}

TEST(CpStateListener, NotificationsBecomeEvents) {
  DaemonPhone d;
  ASSERT_TRUE(d.start(kGnssOnly));
  LogPipeHandler* gnss = d.ctrl().get_cp(CT_GNSS);
  ModemStateHandler modem(&d.ctrl(), &d.mux(), "modemd", gnss);
  WcndStateHandler wcnd(&d.ctrl(), &d.mux(), "wcnd", "WCN-CP2-EXCEPTION");
  WcndStateHandler wcnd_no_assert(&d.ctrl(), &d.mux(), "wcnd", "");
  // The rows also fix which text wins when a message holds two: a reset beats an assert before it,
  // and the connectivity alive text beats the exception text. "P-ARM Modem Assert" contains the
  // plain assert text too but has to give its own type. The row with a zero byte is built with an
  // explicit length of 12, since the literal would otherwise end after "Modem ".
  struct Case {
    const CpStateHandler* listener;
    std::string text;
    CpStateHandler::CpEvent evt;
    CpType type;
  } cases[] = {
      {&modem, "P-ARM Modem Assert", CpStateHandler::CE_ASSERT, CT_PM_SH},
      {&modem, "TD Modem Assert", CpStateHandler::CE_ASSERT, CT_WANMODEM},
      {&modem, "Modem Assert: watchdog", CpStateHandler::CE_ASSERT, CT_WANMODEM},
      {&modem, "Modem Assert\nModem Reset", CpStateHandler::CE_RESET, CT_WANMODEM},
      {&modem, "Modem Alive", CpStateHandler::CE_ALIVE, CT_WANMODEM},
      {&modem, "Modem Blocked", CpStateHandler::CE_BLOCKED, CT_WANMODEM},
      {&modem, "Modem Asser", CpStateHandler::CE_NONE, CT_UNKNOWN},
      {&modem, std::string("Modem \0Alive", 12), CpStateHandler::CE_NONE, CT_UNKNOWN},
      {&wcnd, "WCN-CP2-ALIVE", CpStateHandler::CE_ALIVE, CT_WCN},
      {&wcnd, "WCN-CP2-EXCEPTION", CpStateHandler::CE_ASSERT, CT_WCN},
      {&wcnd, "WCN-CP2-EXCEPTION WCN-CP2-ALIVE", CpStateHandler::CE_ALIVE, CT_WCN},
      {&wcnd, "Modem Assert", CpStateHandler::CE_NONE, CT_UNKNOWN},
      {&wcnd_no_assert, "WCN-CP2-EXCEPTION", CpStateHandler::CE_NONE, CT_UNKNOWN},
      {&wcnd_no_assert, "WCN-CP2-ALIVE", CpStateHandler::CE_ALIVE, CT_WCN},
  };
  for (const Case& c : cases) {
    CpType type = CT_UNKNOWN;
    EXPECT_EQ(c.listener->parse_notify(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size(), type), c.evt)
        << c.text;
    // For a text that is not recognised only the event counts; the type in those rows is not
    // compared.
    if (c.evt != CpStateHandler::CE_NONE) {
      EXPECT_EQ(type, c.type) << c.text;
    }
  }
}

TEST(CpStateListener, ReachesTheDaemonOnALaterTryAndReportsDumpsOnlyWhileConnected) {
  JumpClock clock;
  DaemonPhone d;
  ASSERT_TRUE(d.start(kGnssOnly));
  LogPipeHandler* gnss = d.ctrl().get_cp(CT_GNSS);
  ModemStateHandler modem(&d.ctrl(), &d.mux(), "modemd", gnss);
  // Nobody listens on "modemd" yet, so this first attempt has to fail and leave the retry to the
  // timer.
  modem.init();
  EXPECT_FALSE(modem.connected());
  // Nothing is kept for later.
  gnss->notify_dump_start();

  PeerSocket modemd("modemd");
  ASSERT_TRUE(modemd.listening());
  // Stops 100 ms short of the delay, where the timer must not fire yet although a server is now
  // listening. The next jump of 100 ms lands exactly on the delay. The timers are run by hand, as
  // moving the clock does not run them.
  clock.jump_ms(CpStateHandler::kRetryDelayMs - 100);
  d.mux().timer_mgr().run();
  EXPECT_FALSE(modem.connected());
  clock.jump_ms(100);
  d.mux().timer_mgr().run();
  ASSERT_TRUE(modem.connected());
  ASSERT_TRUE(modemd.accept_client());

  gnss->notify_dump_start();
  gnss->notify_dump_ongoing();
  gnss->notify_dump_end();
  std::string got;
  // The three reports are 20, 22 and 23 bytes long, 65 together, and carry no separator. A stream
  // may deliver them in pieces, so the text is collected until all of it is there. A report kept
  // from before the connection would show up as an extra BEGIN at the front.
  ASSERT_TRUE(d.pump([&] {
    got += modemd.received();
    return got.size() >= 65;
  }));
  EXPECT_EQ(got, "DRAVMODEM DUMP BEGINDRAVMODEM DUMP ONGOINGDRAVMODEM DUMP COMPLETE");

  // The daemon goes away and comes back: the listener connects again at once.
  modemd.drop();
  ASSERT_TRUE(d.pump([&] { return modemd.accept_client(); }));
  ASSERT_TRUE(modemd.send("Modem Alive"));
  gnss->set_work_state(LogPipeHandler::CWS_NOT_WORKING);
  // "Modem Alive" is the cellular modem's, which this phone lacks.
  platform::LogCapture log;
  // The capture starts after the send and still has to hold both lines, so the message is handled
  // inside this pump. The 11 bytes logged are the length of "Modem Alive".
  ASSERT_TRUE(d.pump([&] { return log.contains("unknown MODEM type 10"); }));
  EXPECT_TRUE(log.contains("process_data: 11 bytes: Modem Alive"));
}

TEST(CpStateListener, ConnectivityEventsReachTheWcnPipe) {
  DaemonPhone d;
  // Made before the phone starts, so that the listener finds a server at its first attempt and the
  // test need not wait for a retry.
  PeerSocket wcnd("wcnd");
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.ctrl().wcn_state());
  ASSERT_TRUE(d.pump([&] { return wcnd.accept_client(); }));
  LogPipeHandler* wcn = d.ctrl().get_cp(CT_WCN);
  // Taken out of the working state first; otherwise the wait below could succeed without the
  // message having done anything.
  wcn->set_work_state(LogPipeHandler::CWS_NOT_WORKING);
  ASSERT_TRUE(wcnd.send("WCN-CP2-ALIVE"));
  ASSERT_TRUE(d.pump([&] { return wcn->work_state() == LogPipeHandler::CWS_WORKING; }));
}

// The CP time client alone, recording what it reports.
struct TimeRig {
  TimeRig() : server("cp_time_sync_server") {
    // The server is made after the phone, whose socket prefix it takes.
    ok = server.listening() && d.start(kGnssOnly);
    client.reset(new WanModemTimeSyncRefnotify(&d.ctrl(), &d.mux()));
    // The lambda captures nothing and gets the rig through the context pointer, so the rig must
    // stay at one address while the client lives.
    client->set_time_update_callback(this, [](void* c, const time_sync& ts) {
      static_cast<TimeRig*>(c)->updates.push_back(ts.sys_cnt);
    });
    // The chain stops at the first step that fails. The outcome is kept in ok because a
    // constructor cannot use the ASSERT macros; each test checks it before anything else.
    ok = ok && client->start() == 0 && client->connected() && server.accept_client();
  }
  // updates_after is the total since the rig was made, not the number this send adds: a test's
  // second record waits for 2.
  bool send(const std::string& bytes, size_t updates_after) {
    return server.send(bytes) && d.pump([&] { return updates.size() >= updates_after; });
  }

  // The order of these members matters: d is constructed before server, and client, which is given
  // d's controller and multiplexer, is destroyed before d.
  DaemonPhone d;
  PeerSocket server;
  std::unique_ptr<WanModemTimeSyncRefnotify> client;
  std::vector<uint32_t> updates;
  bool ok = false;
};

TEST(CpTimeSync, TakesTheFirstWholeRecordOfARead) {
  TimeRig r;
  ASSERT_TRUE(r.ok);
  time_sync ts{};
  EXPECT_FALSE(r.client->get_time_sync_info(ts));
  // Sixteen bytes in one send are two whole records. Only the first may be reported, so updates
  // ends with the single entry 5000.
  ASSERT_TRUE(r.send(record(5000, 100) + record(6000, 101), 1));
  ASSERT_TRUE(r.client->get_time_sync_info(ts));
  EXPECT_EQ(ts.sys_cnt, 5000u);
  EXPECT_EQ(ts.uptime, 100u);
  EXPECT_EQ(r.updates, std::vector<uint32_t>{5000});
}

TEST(CpTimeSync, PutsARecordSplitOverReadsTogether) {
  TimeRig r;
  ASSERT_TRUE(r.ok);
  platform::LogCapture log;
  // The bytes are 04 03 02 01 07 00 00 00. The cut after five leaves sys_cnt whole and uptime with
  // one byte; the remaining three complete the 8. Four different bytes in sys_cnt would expose a
  // wrong order or a lost piece.
  const std::string rec = record(0x01020304, 7);
  ASSERT_TRUE(r.server.send(rec.substr(0, 5)));
  ASSERT_TRUE(r.d.pump([&] { return log.contains("information length 5 is not correct"); }));
  EXPECT_TRUE(r.updates.empty());
  ASSERT_TRUE(r.send(rec.substr(5), 1));
  EXPECT_EQ(r.updates, std::vector<uint32_t>{0x01020304});
}

TEST(CpTimeSync, AnAssertDropsTheRecordUntilTheNext) {
  TimeRig r;
  ASSERT_TRUE(r.ok);
  ASSERT_TRUE(r.send(record(5000, 100), 1));
  time_sync ts{};
  r.client->on_modem_assert();
  EXPECT_FALSE(r.client->get_time_sync_info(ts));
  // Coming alive must not bring the old record back, since only a record received after the assert
  // is valid. The connection itself outlives the assert: the next record arrives over it as update
  // number 2.
  r.client->on_modem_alive();
  EXPECT_FALSE(r.client->get_time_sync_info(ts));
  ASSERT_TRUE(r.send(record(7000, 101), 2));
  ASSERT_TRUE(r.client->get_time_sync_info(ts));
  EXPECT_EQ(ts.sys_cnt, 7000u);
}

TEST(CpTimeSync, TriesEveryHalfSecondUntilTheServerIsThere) {
  JumpClock clock;
  DaemonPhone d;
  ASSERT_TRUE(d.start(kGnssOnly));
  platform::LogCapture log;
  WanModemTimeSyncRefnotify client(&d.ctrl(), &d.mux());
  ASSERT_EQ(client.start(), 0);
  EXPECT_FALSE(client.connected());
  // Each round has to find a timer due again, so a failed attempt must arm the next one.
  for (int i = 0; i < 3; ++i) {
    clock.jump_ms(WanModemTimeSyncRefnotify::kRetryDelayMs);
    d.mux().timer_mgr().run();
  }
  EXPECT_FALSE(client.connected());
  // Quietly.
  EXPECT_EQ(log.entries().size(), 0u);
  PeerSocket server("cp_time_sync_server");
  clock.jump_ms(WanModemTimeSyncRefnotify::kRetryDelayMs);
  d.mux().timer_mgr().run();
  EXPECT_TRUE(client.connected());
  // The server goes away: the client tries again at once.
  ASSERT_TRUE(server.accept_client());
  // No clock jump follows, unlike the retries above: the reconnect has to come from the closed
  // connection itself.
  server.drop();
  ASSERT_TRUE(d.pump([&] { return server.accept_client(); }));
}

}  // namespace
