// The log controller in-process: pipes made from the configuration, the
// rate file, the IPC-driver and trace saves, clearing, settings, and the
// transactions of the GNSS, WCN and sensor-hub pipes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "modem_log/tests/controller_test_util.h"
#include "modem_log/src/storage/cp_storage.h"
#include "modem_log/src/pipes/ext_gnss_log_handler.h"
#include "modem_log/tests/fake_clock.h"
#include "modem_log/src/pipes/log_pipe_handler.h"
#include "platform/log_capture.h"
#include "platform/testing/test_support.h"
#include "modem_log/src/pipes/trans_ext_log_collect.h"
#include "modem_log/src/pipes/trans_wcn_last_log.h"
#include "modem_log/src/pipes/wan_modem_log_handler.h"

namespace {

using namespace std::chrono_literals;
using controller_test::assert_time;
using controller_test::Client;
using controller_test::DaemonPhone;
using testing_support::file_exists;
using testing_support::list_dir;
using testing_support::read_file;
using testing_support::write_file;

// Runs the log controller in the test's own process on a DaemonPhone, whose host() maps device
// paths to files the test can write and read. Files, properties and volume sizes that start() is
// to see are set up before it; the test then calls the controller, its pipes and their storage
// directly. Work that cannot end at once returns 1 and reports through a Client callback, while
// work done at once returns 0 and leaves its outcome in the transaction. Timers are driven by hand
// through the multiplexer's timer manager.
constexpr const char kGnssDir[] = "/data/vendor/murl/connectivity/gnss";

TEST(LogController, MakesPipesForTheProcessorsItServes) {
  DaemonPhone d;
  ASSERT_TRUE(d.start(
      "stream cp_wcdma on 1 1 1 0 on\n"
      "stream cp_5mode on 1 1 1 0 on\n"
      "stream cp_wcn on 1 1 1 0 on\n"
      "stream cp_gnss evt 1 1 1 0 on\n"
      "stream pm_sh off 1 1 1 0 on\n"));
  // Collected in the controller's own order, so the comparison below fixes the order of the pipes
  // as well as which ones exist.
  std::vector<CpType> types;
  for (LogPipeHandler* p : d.ctrl().pipes()) types.push_back(p->get_cp_type());
  // Only the modem actually fitted ("l": 5MODE) gets a cellular pipe.
  EXPECT_EQ(types, (std::vector<CpType>{CT_5MODE, CT_WCN, CT_GNSS, CT_PM_SH}));
  EXPECT_EQ(d.ctrl().get_log_state(CT_WCN), LogConfig::LM_NORMAL);
  // "evt" leaves a GNSS or sensor-hub pipe stopped.
  EXPECT_EQ(d.ctrl().get_log_state(CT_GNSS), LogConfig::LM_OFF);
  // An "off" stream still gets its pipe, as the list above shows; it is only not logging.
  EXPECT_EQ(d.ctrl().get_log_state(CT_PM_SH), LogConfig::LM_OFF);
  EXPECT_EQ(d.ctrl().get_log_state(CT_5MODE), LogConfig::LM_NORMAL);
  // A type without a pipe also reads as LM_OFF, so this state alone does not tell a stopped pipe
  // from an absent one.
  EXPECT_EQ(d.ctrl().get_log_state(CT_WCDMA), LogConfig::LM_OFF);
}

TEST(LogController, PipeWithoutDevicePropertyIsNotMade) {
  DaemonPhone d;
  // Replaces the whole property file before start, leaving a device path for GNSS alone.
  write_file(d.host("/properties"), "ro.vendor.modem.gnss.diag=/dev/gnss_log\n");
  // Capturing begins before start(), since the message is written while the pipes are being made.
  platform::LogCapture log;
  ASSERT_TRUE(d.start());
  EXPECT_TRUE(d.ctrl().get_cp(CT_GNSS));
  EXPECT_FALSE(d.ctrl().get_cp(CT_WCN));
  EXPECT_TRUE(log.contains("Can not get log/diag path for cp_wcn"));
}

// The limit is 600 * 1024 = 614400 bytes and is itself too much: 614399 bytes are kept whole,
// 614400 are dropped to 0. The size is looked at during start, so each case needs a new phone with
// the file already in place.
TEST(LogController, RateFileIsEmptiedAtStartFrom600KiB) {
  struct Case {
    size_t size;
    size_t kept;
  } cases[] = {{614399, 614399}, {614400, 0}, {700000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    DaemonPhone d;
    write_file(d.host(LogController::kRateFile), std::string(c.size, 'r'));
    ASSERT_TRUE(d.start());
    EXPECT_EQ(read_file(d.host(LogController::kRateFile)).size(), c.kept);
  }
}

TEST(LogController, SavesTheTraceBuffer) {
  struct Case {
    const char* what;
    // An empty trace differs from a missing device: it counts as success, 0, but leaves no file
    // behind.
    const char* content;  // null: no /dev/tmc_etb
    int result;
    bool file;
  } cases[] = {
      {"missing", nullptr, -1, false},
      {"empty", "", 0, false},
      {"holding a trace", "trace bytes", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DaemonPhone d;
    ASSERT_TRUE(d.start());
    if (c.content) write_file(d.host("/dev/tmc_etb"), c.content);
    CpStorage* storage = d.ctrl().get_cp(CT_GNSS)->storage();
    ASSERT_TRUE(storage);
    // Opened after start, so that only lines from the save itself are counted.
    platform::LogCapture log;
    EXPECT_EQ(LogController::save_etb(storage, assert_time()), c.result);
    // The stamp in the name comes from the assert time handed in, not from the clock: 2024-03-05
    // 06:07:08 becomes 20240305-060708.
    const std::string etb = d.host(kGnssDir) + "/etb_20240305-060708.log";
    EXPECT_EQ(file_exists(etb), c.file);
    if (c.file) {
      EXPECT_EQ(read_file(etb), c.content);
    }
    // A phone without the trace device is not worth a line.
    if (!c.content) {
      EXPECT_EQ(log.count("save_etb"), 0u);
    }
  }
}

TEST(LogController, IpcDriverStateFilesAreSavedOneByOne) {
  DaemonPhone d;
  ASSERT_TRUE(d.start());
  write_file(d.host("/d/zelm/smsg"), "smsg state");
  write_file(d.host("/d/zelm/sblock"), "sblock state");
  // The source is called mbox, but its copy is stored under the name mailbox.
  write_file(d.host("/d/zelm/mbox"), "mailbox state");
  CpStorage* storage = d.ctrl().get_cp(CT_GNSS)->storage();
  platform::LogCapture log;
  // With sbuf missing the call as a whole gives -1, yet the three files that exist are still
  // saved. A caller must not read -1 as "nothing was written".
  EXPECT_EQ(LogController::save_zelm_dump(storage, assert_time()), -1);
  const std::string dir = d.host(kGnssDir) + "/";
  EXPECT_EQ(read_file(dir + "smsg_20240305-060708.log"), "smsg state");
  EXPECT_EQ(read_file(dir + "sblock_20240305-060708.log"), "sblock state");
  EXPECT_EQ(read_file(dir + "mailbox_20240305-060708.log"), "mailbox state");
  EXPECT_FALSE(file_exists(dir + "sbuf_20240305-060708.log"));
  EXPECT_TRUE(log.contains("save ZELM sbuf info failed"));

  write_file(d.host("/d/zelm/sbuf"), "sbuf state");
  tm later = assert_time();
  // One second later gives a new stamp, so the sbuf file checked below can only come from the
  // second save.
  later.tm_sec = 9;
  EXPECT_EQ(LogController::save_zelm_dump(storage, later), 0);
  EXPECT_EQ(read_file(dir + "sbuf_20240305-060709.log"), "sbuf state");
}

TEST(LogController, ClearingWaitsUntilNoPipeLendsItsDiagnosticDevice) {
  DaemonPhone d;
  ASSERT_TRUE(d.start());
  LogPipeHandler* gnss = d.ctrl().get_cp(CT_GNSS);
  write_file(d.host("/x/kept.log"), "kept");
  // Puts one file into the pipe's directory, so that there is something for the clearing to
  // remove.
  ASSERT_EQ(gnss->copy_files(LogFile::LT_DUMP, {"/x/kept.log"}), 0);
  ASSERT_EQ(list_dir(d.host(kGnssDir)).size(), 1u);

  gnss->set_work_state(LogPipeHandler::CWS_DUMP);
  // The refusal is complete: -2 comes back and the copied file is still there afterwards.
  EXPECT_EQ(d.ctrl().clear_log(), -2);
  EXPECT_EQ(list_dir(d.host(kGnssDir)).size(), 1u);

  gnss->set_work_state(LogPipeHandler::CWS_WORKING);
  EXPECT_EQ(d.ctrl().clear_log(), 0);
  // The pipe's whole directory goes, not just its files; the rate file alone stays in the root.
  EXPECT_EQ(list_dir(d.host("/data/vendor/murl")), std::vector<std::string>{"rate_statistic.txt"});
  // Logging goes on into a fresh tree.
  EXPECT_EQ(d.ctrl().get_log_state(CT_GNSS), LogConfig::LM_NORMAL);
}

TEST(LogController, QuotaOfZeroIsTheMediumsCapacityOnceInUse) {
  DaemonPhone d;
  // The first number is the capacity in bytes: 8589934592 / 1048576 = 8192, the size in MiB
  // expected once the medium is in use.
  d.phone().set_statvfs("/data/vendor/murl 8589934592 4294967296\n");
  ASSERT_TRUE(d.start("storage internal\nstream cp_gnss on 0 0 10 0 on\n"));
  // Starts at 1 so that the 0 read below proves the call wrote it.
  unsigned size = 1;
  // Neither medium has been used yet.
  EXPECT_EQ(d.ctrl().get_cp_log_size(CT_GNSS, StorageManager::MT_INTERNAL, size), 0);
  EXPECT_EQ(size, 0u);
  write_file(d.host("/x/f"), "f");
  // Storing a file is what brings the internal medium into use; the external one stays unused and
  // goes on reporting 0.
  ASSERT_EQ(d.ctrl().get_cp(CT_GNSS)->copy_files(LogFile::LT_DUMP, {"/x/f"}), 0);
  EXPECT_EQ(d.ctrl().get_cp_log_size(CT_GNSS, StorageManager::MT_INTERNAL, size), 0);
  EXPECT_EQ(size, 8192u);
  EXPECT_EQ(d.ctrl().get_cp_log_size(CT_GNSS, StorageManager::MT_EXTERNAL, size), 0);
  EXPECT_EQ(size, 0u);
  // The configuration names only cp_gnss, so WCN has no pipe and the call gives -7 instead of a
  // size.
  EXPECT_EQ(d.ctrl().get_cp_log_size(CT_WCN, StorageManager::MT_INTERNAL, size), -7);
}

TEST(LogController, SettingsReachPipeAndUserCopy) {
  DaemonPhone d;
  ASSERT_TRUE(d.start());
  LogController& c = d.ctrl();
  LogPipeHandler* gnss = c.get_cp(CT_GNSS);
  EXPECT_EQ(c.set_log_file_size(CT_GNSS, 3), 0);
  // Sizes are set in MiB but kept by the pipe in bytes: 3 becomes 3145728.
  EXPECT_EQ(gnss->get_log_file_size(), 3u * 1048576);
  EXPECT_EQ(c.set_cp_log_size(CT_GNSS, StorageManager::MT_EXTERNAL, 7), 0);
  EXPECT_EQ(gnss->get_external_limit(), 7u * 1048576);
  EXPECT_EQ(c.set_log_overwrite(CT_GNSS, false), 0);
  EXPECT_FALSE(gnss->get_overwrite());
  EXPECT_EQ(c.active_external_storage(true), 0);
  EXPECT_TRUE(c.use_external_storage());
  const std::string user = read_file(d.host("/data/vendor/local/dravmodem/drav_modem.conf"));
  EXPECT_NE(user.find("storage external\n"), std::string::npos) << user;
  // After the mode come the internal quota, the external quota, the file size and, last, the
  // overwrite switch. The 100 was not touched by this test; 7, 3 and off are the values set above,
  // written in MiB.
  EXPECT_NE(user.find("stream\tcp_gnss\ton\t100\t7\t3\t0\toff\n"), std::string::npos) << user;

  // The cellular pipe's own settings.
  auto* wan = c.wan_modem();
  ASSERT_TRUE(wan);
  EXPECT_EQ(c.enable_md(), 0);
  EXPECT_TRUE(wan->md_enabled());
  EXPECT_EQ(c.set_md_int_stor(true), 0);
  EXPECT_TRUE(wan->md_internal());
  EXPECT_EQ(c.enable_wcdma_iq(CT_5MODE), 0);
  EXPECT_TRUE(wan->wcdma_iq_enabled());
  std::string conf = read_file(d.host("/data/vendor/local/dravmodem/drav_modem.conf"));
  EXPECT_NE(conf.find("minidump\tenable\tinternal\t\t50\t50\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("iq cp_5mode WCDMA\n"), std::string::npos) << conf;
  EXPECT_EQ(c.disable_wcdma_iq(CT_5MODE), 0);
  EXPECT_FALSE(wan->wcdma_iq_enabled());
  // Switching I/Q off takes its line out of the file altogether.
  EXPECT_EQ(read_file(d.host("/data/vendor/local/dravmodem/drav_modem.conf")).find("WCDMA"), std::string::npos);

  // No pipe: nothing is set, and the caller learns it.
  struct Case {
    const char* what;
    int result;
  } none[] = {
      {"file size", c.set_log_file_size(CT_TD, 3)},
      {"overwrite", c.set_log_overwrite(CT_TD, true)},
      {"quota", c.set_cp_log_size(CT_TD, StorageManager::MT_INTERNAL, 1)},
      {"I/Q of a modem", c.enable_wcdma_iq(CT_WCDMA)},
      {"copy", c.copy_cp_files(CT_TD, LogFile::LT_DUMP, {"/x"})},
  };
  for (const Case& n : none) EXPECT_EQ(n.result, -7) << n.what;
  // GNSS has a pipe but is no cellular modem, hence -1 and not the -7 of a missing pipe.
  EXPECT_EQ(c.enable_wcdma_iq(CT_GNSS), -1);

  // Mini-dump settings need the cellular pipe.
  DaemonPhone no_modem;
  ASSERT_TRUE(no_modem.start("stream cp_gnss on 100 0 10 0 on\n"));
  EXPECT_EQ(no_modem.ctrl().set_md_int_stor(true), -7);
  EXPECT_EQ(no_modem.ctrl().enable_md(), -7);
}

TEST(LogController, EventsReachThePipeOfTheirType) {
  DaemonPhone d;
  ASSERT_TRUE(d.start());
  platform::LogCapture log;
  LogPipeHandler* wcn = d.ctrl().get_cp(CT_WCN);
  // Moved away from the working state first, so that only the alive event can bring it back.
  wcn->set_work_state(LogPipeHandler::CWS_NOT_WORKING);
  d.ctrl().process_cp_evt(CT_WCN, CpStateHandler::CE_ALIVE);
  EXPECT_EQ(wcn->work_state(), LogPipeHandler::CWS_WORKING);
  // The fitted modem stands for its own type.
  LogPipeHandler* wan = d.ctrl().get_cp(CT_5MODE);
  ASSERT_TRUE(wan);
  wan->set_work_state(LogPipeHandler::CWS_NOT_WORKING);
  // CT_WANMODEM is no pipe's own type here; the event has to be led to the 5MODE pipe.
  d.ctrl().process_cp_evt(CT_WANMODEM, CpStateHandler::CE_ALIVE);
  EXPECT_EQ(wan->work_state(), LogPipeHandler::CWS_WORKING);
  // The audio DSP has no pipe.
  d.ctrl().process_cp_evt(CT_AGDSP, CpStateHandler::CE_ALIVE);
  EXPECT_TRUE(log.contains("unknown MODEM type 7"));
}

// A transaction that runs until the test ends it, holding a pipe's queue.
class Blocker : public TransModem {
 public:
  // Execution returns 1, "still running", and nothing but finish() called by the test ends it. It
  // takes the type of a WCN dump.
  explicit Blocker(TransactionManager* m) : TransModem(m, EXT_WCN_DUMP) {}
  int execute() override {
    on_executing();
    return 1;
  }
  int cancel() override {
    on_canceled();
    return state();
  }
};

TEST(ExtWcnLog, StopWaitsBehindARunningTransaction) {
  DaemonPhone d;
  ASSERT_TRUE(d.start());
  auto* wcn = static_cast<ExtWcnLogHandler*>(d.ctrl().get_cp(CT_WCN));
  ASSERT_EQ(wcn->get_log_mode(), LogConfig::LM_NORMAL);
  // Lives on the stack, so it must be finished, and thereby out of the pipe's queue, before the
  // test returns.
  Blocker dump(wcn);
  dump.execute();
  wcn->add(&dump);

  Client client;
  Transaction* stop = nullptr;
  // 1 means queued: logging goes on until the blocker ends. The test never deletes this stop
  // itself but leaves that to done_delete, unlike the second one below, which uses done.
  EXPECT_EQ(wcn->stop_log(&client, Client::done_delete, stop), 1);
  EXPECT_EQ(wcn->get_log_mode(), LogConfig::LM_NORMAL);
  // Ending the blocker runs the waiting stop within this very call; no loop is turned before the
  // result is checked.
  dump.finish(0);
  EXPECT_EQ(client.results, std::vector<int>{0});
  EXPECT_EQ(wcn->get_log_mode(), LogConfig::LM_OFF);
  EXPECT_TRUE(wcn->trans_empty());

  // With nothing running the stop is done at once.
  wcn->start(LogConfig::LM_NORMAL);
  // Here 0 means finished already, so the outcome is read from the transaction, which the caller
  // then deletes.
  EXPECT_EQ(wcn->stop_log(&client, Client::done, stop), 0);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->result(), 0);
  delete stop;
}

TEST(ExtLogCollect, WaitsForTheDumpEndThenConveys) {
  DaemonPhone d;
  ASSERT_TRUE(d.start());
  LogPipeHandler* gnss = d.ctrl().get_cp(CT_GNSS);
  // Set by hand to make the collection find a dump under way and wait.
  gnss->set_work_state(LogPipeHandler::CWS_DUMP);
  Client client;
  Transaction* t = gnss->create_log_collect();
  t->set_client(&client, Client::done);
  ASSERT_EQ(t->execute(), 1);
  EXPECT_TRUE(client.results.empty());
  // The state leaves CWS_DUMP before the notice is given, so the woken collection finds the dump
  // over.
  gnss->set_work_state(LogPipeHandler::CWS_NOT_WORKING);
  gnss->notify_dump_end();
  // Nothing of GNSS on another medium: the convey ends at once, failed.
  EXPECT_EQ(client.results, std::vector<int>{-1});
  delete t;

  // Cancelled while waiting, it never reports.
  gnss->set_work_state(LogPipeHandler::CWS_DUMP);
  t = gnss->create_log_collect();
  t->set_client(&client, Client::done);
  ASSERT_EQ(t->execute(), 1);
  // Deleting is the cancelling here. The notice that follows must no longer reach the freed
  // transaction, and the count stays at the one result of the first run.
  delete t;
  gnss->notify_dump_end();
  EXPECT_EQ(client.results.size(), 1u);
}

// The time stands still but where the test moves it: the second is checked
// to the millisecond, whatever the machine's load, and written out here so
// that the transaction's own constant gone astray fails it.
TEST(WcnLastLog, FlushesAfterASecondOfLoggingOrAtOnceWhenOff) {
  constexpr unsigned kSecondMs = 1000;
  // Made before the phone, so that timers armed during start already use the standing clock.
  modemlog_test::FakeClock clock;
  DaemonPhone d;
  ASSERT_TRUE(d.start());
  LogPipeHandler* wcn = d.ctrl().get_cp(CT_WCN);
  Client client;
  TransWcnLastLog* t = nullptr;
  ASSERT_EQ(d.ctrl().save_wcn_last_log(Client::done, &client, t), 1);
  // At 999 ms the flush must not have happened; the single millisecond added below makes it due.
  // Moving the clock fires nothing by itself, run() does.
  clock.advance_ms(kSecondMs - 1);
  d.mux().timer_mgr().run();
  EXPECT_TRUE(client.results.empty());
  clock.advance_ms(1);
  d.mux().timer_mgr().run();
  EXPECT_EQ(client.results, std::vector<int>{0});
  delete t;

  wcn->stop();
  t = nullptr;
  // With the pipe stopped there is nothing to wait for: the call gives 0 and hands back a finished
  // transaction, with no timer run.
  ASSERT_EQ(d.ctrl().save_wcn_last_log(Client::done, &client, t), 0);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->result(), 0);
  delete t;
}

}  // namespace
