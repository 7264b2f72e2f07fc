// CP dumps in-process: the post-mortem dump of the modem and the sensor hub
// (end marker, idle time-out with the /proc images, medium gone), the WCN
// chip's own dump, and how the WCN and sensor-hub pipes answer assertions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "modem_log/tests/controller_test_util.h"
#include "modem_log/src/storage/cp_storage.h"
#include "modem_log/src/pipes/ext_gnss_log_handler.h"
#include "modem_log/src/pipes/log_pipe_handler.h"
#include "modem_log/tests/modem_test_util.h"
#include "platform/log_capture.h"
#include "modem_log/src/pipes/pm_sensorhub_log_handler.h"
#include "platform/testing/test_support.h"
#include "modem_log/src/pipes/trans_cp_dump.h"

namespace {

using namespace std::chrono_literals;
using controller_test::assert_time;
using controller_test::Client;
using controller_test::DaemonPhone;
using modem_test::DumpEvents;
using modem_test::JumpClock;
using modem_test::TestPty;
using testing_support::file_exists;
using testing_support::list_dir;
using testing_support::read_file;
using testing_support::write_file;

// The WCN dumps made through DumpRig land here too, because its pipe is of class CLASS_MODEM.
constexpr const char kModemDir[] = "/data/vendor/murl/modem";
constexpr const char kWcnDir[] = "/data/vendor/murl/connectivity/wifi_bt_fm";
// The newline is part of the marker, which has to be the entire payload of a frame to end the
// modem dump.
constexpr const char kMarker[] = "\nmodem_memdump_finish";

// A pipe that only lends its diagnostic device, a pty the test plays.
class DumpPipe : public LogPipeHandler {
 public:
  DumpPipe(LogController& c, CpType type, CpClass cls, const char* name)
      : LogPipeHandler(&c, c.multiplexer(), LogConfig::ConfigEntry{name, type, LogConfig::LM_NORMAL, 0, 0, 10, 0, true},
                       c.stor_mgr(), cls) {}
  int start(LogConfig::LogMode) override { return start_logging(); }
  int stop() override { return stop_logging(); }
  // Does nothing, so the only dumps on this pipe are those a test creates itself.
  void process_assert(const tm&) override {}
};

// A phone with a modem pipe whose diagnostic device is a pty.
struct DumpRig {
  // The pty takes the place of the diagnostic device. It can be made here because d, declared
  // first, has already created /dev.
  DumpRig() : diag(d.host("/dev/md_diag")) {
    // No stream lines are configured, as the pipe under test is built by hand below.
    ok = diag.ok() && d.start("storage internal\n");
    pipe.reset(new DumpPipe(d.ctrl(), CT_5MODE, CLASS_MODEM, "cp_5mode"));
    pipe->set_log_dev_path("/dev/md_log");
    pipe->set_diag_dev_path("/dev/md_diag");
    // The tests dereference pipe->storage(), so they must check ok before they go on.
    ok = ok && pipe->create_storage() == 0;
  }
  // The pipe uses the controller's multiplexer and storage manager, so it has to go before d.
  ~DumpRig() { pipe.reset(); }

  // Sends bytes as the CP and waits until the dump file has them all.
  bool send(TransCpDump& dump, const std::string& data) {
    // The size is taken before sending, so the wait is for growth: after 5000 bytes on file, a
    // read of 30 waits for 5030. A missing dump file also ends the wait, since the last read may
    // finish the dump and release it.
    uint64_t before = dump.dump_file() ? dump.dump_file()->size() : 0;
    return diag.send(data) && d.pump([&] {
      LogFilePtr f = dump.dump_file();
      return !f || f->size() >= before + data.size();
    });
  }
  // Moves the boot-time clock on and fires the timers due.
  void later(JumpClock& clock, long ms) {
    // Due timers run inside this call, so their effects can be checked right after it and no test
    // really waits for seconds.
    clock.jump_ms(ms);
    d.mux().timer_mgr().run();
  }

  DaemonPhone d;
  TestPty diag;
  std::unique_ptr<DumpPipe> pipe;
  bool ok = false;
};

std::string host_dir_file(DumpRig& r, const char* dir, const std::string& name) { return r.d.host(dir) + "/" + name; }

TEST(PmModemDump, EndsAtTheFrameThatCarriesTheEndMarker) {
  const std::string data(5000, 'A');
  const std::string end = modem_test::frame(0, 0, kMarker);
  // The reads are sent one by one, and only the last may end the dump. With the end frame cut
  // after 15 bytes, the parser has to carry a partial frame over to the next read. A payload of
  // the marker plus "x" must not match, so a comparison of the beginning alone would be wrong.
  struct Case {
    const char* name;
    std::vector<std::string> reads;
  } cases[] = {
      {"data and end frame in one read", {data + end}},
      {"end marker split over two reads", {data + end.substr(0, 15), end.substr(15)}},
      {"split between 7D and its byte", {data + modem_test::frame(0, 0, std::string("\x7E") + "x"), end}},
      {"marker inside a longer frame does not end the dump", {data + modem_test::frame(0, 0, std::string(kMarker) + "x"), end}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DumpRig r;
    ASSERT_TRUE(r.ok);
    Client client;
    TransPmModemDump dump(r.pipe.get(), *r.pipe->storage(), assert_time(), "md", "/proc/cptl/mem", kMarker, '3');
    dump.set_client(&client, Client::done);
    // 1 means that the dump is under way; its result comes later through the client callback.
    ASSERT_EQ(dump.execute(), 1);
    EXPECT_EQ(r.pipe->work_state(), LogPipeHandler::CWS_DUMP);
    // The character '3' given to the constructor goes to the CP as a line of its own. Waiting for
    // it keeps the order of a real exchange, the request first and then the data.
    ASSERT_TRUE(r.d.pump([&] { return r.diag.take() == "3\n"; }));
    std::string all;
    for (size_t i = 0; i < c.reads.size(); ++i) {
      all += c.reads[i];
      ASSERT_TRUE(r.send(dump, c.reads[i]));
      // The last read is left out, because the dump may already have ended while send() was
      // pumping.
      if (i + 1 < c.reads.size()) {
        EXPECT_TRUE(client.results.empty()) << "ended after read " << i;
      }
    }
    ASSERT_TRUE(r.d.pump([&] { return !client.results.empty(); }));
    EXPECT_EQ(client.results, std::vector<int>{0});
    // The file holds the raw stream, end frame and framing bytes included.
    EXPECT_EQ(read_file(host_dir_file(r, kModemDir, "md_20240305-060708.dmp")), all);
    // The post-mortem dump leaves the CP not working.
    EXPECT_EQ(r.pipe->work_state(), LogPipeHandler::CWS_NOT_WORKING);
    EXPECT_FALSE(r.pipe->diag_trans());
  }
}

TEST(PmModemDump, IdleForSixSecondsSavesTheProcImagesInstead) {
  JumpClock clock;
  DumpRig r;
  ASSERT_TRUE(r.ok);
  write_file(r.d.host("/proc/cptl/mem"), "memory image");
  write_file(r.d.host("/proc/cptl/aon-iram"), "aon image");
  Client client;
  unsigned ongoing = 0;
  TransPmModemDump dump(r.pipe.get(), *r.pipe->storage(), assert_time(), "md", "/proc/cptl/mem", kMarker, '3');
  dump.set_client(&client, Client::done);
  // The address of the counter is the key of the registration, and the same key removes it at the
  // end.
  r.pipe->register_dump_ongoing(&ongoing, [](void* c) { ++*static_cast<unsigned*>(c); });
  // The dump reports to its pipe, which passes the news on to those registered. Without this relay
  // the counter would stay at 0.
  dump.set_ongoing_callback([](LogPipeHandler* p) { p->notify_dump_ongoing(); });
  ASSERT_EQ(dump.execute(), 1);
  EXPECT_EQ(ongoing, 1u);

  // Three quiet periods, then data: the count starts again.
  for (int i = 0; i < 3; ++i) r.later(clock, TransPmModemDump::kReadCheckMs);
  // The data arrives between two checks, so the next check finds the dump active and sets the idle
  // count back to zero.
  ASSERT_TRUE(r.send(dump, "some data"));
  r.later(clock, TransPmModemDump::kReadCheckMs);
  for (int i = 0; i < 3; ++i) r.later(clock, TransPmModemDump::kReadCheckMs);
  EXPECT_TRUE(client.results.empty());
  // One call from execute(), three from the first quiet checks, one from the check after the data
  // and three more quiet ones: 1 + 3 + 1 + 3 = 8.
  EXPECT_EQ(ongoing, 8u);
  // The fourth quiet check in a row ends it.
  r.later(clock, TransPmModemDump::kReadCheckMs);
  ASSERT_EQ(client.results, std::vector<int>{0});

  // The incomplete stream is removed, and the result is still 0 because the memory image could be
  // saved in its place.
  EXPECT_FALSE(file_exists(host_dir_file(r, kModemDir, "md_20240305-060708.dmp")));
  EXPECT_EQ(read_file(host_dir_file(r, kModemDir, "md_memory_20240305-060708.mem")), "memory image");
  // Only the path of the memory image was passed in; the dump looks for this second image by
  // itself.
  EXPECT_EQ(read_file(host_dir_file(r, kModemDir, "md_aon-iram_20240305-060708.mem")), "aon image");
  // Only the images the kernel has are copied.
  EXPECT_FALSE(file_exists(host_dir_file(r, kModemDir, "md_pubcp-iram_20240305-060708.mem")));
  // The counter is declared after the rig and so dies first; the pipe must not keep its address.
  r.pipe->unregister_dump_ongoing(&ongoing);
}

TEST(PmModemDump, FailedStreamWithoutMemoryImageFails) {
  // kMissing creates nothing, so it serves both the case without a path and the one whose path
  // leads nowhere.
  enum Image { kMissing, kFile, kFifoWithoutWriter };
  struct Case {
    const char* name;
    const char* mem_path;
    Image image;
    int result;
  } cases[] = {
      {"no memory path", nullptr, kMissing, -1},
      {"memory image missing", "/proc/cptl/mem", kMissing, -1},
      {"memory image copied", "/proc/cptl/mem", kFile, 0},
      // Not waited for: nothing can come.
      {"memory image a FIFO that no writer holds", "/proc/cptl/mem", kFifoWithoutWriter, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JumpClock clock;
    DumpRig r;
    ASSERT_TRUE(r.ok);
    if (c.image == kFile) write_file(r.d.host("/proc/cptl/mem"), "image");
    if (c.image == kFifoWithoutWriter) {
      ASSERT_TRUE(testing_support::make_dirs(r.d.host("/proc/cptl")));
      // A plain blocking open for reading would hang here for good, as no writer ever comes.
      ASSERT_EQ(mkfifo(r.d.host("/proc/cptl/mem").c_str(), 0600), 0);
    }
    Client client;
    TransPmModemDump dump(r.pipe.get(), *r.pipe->storage(), assert_time(), "md", c.mem_path, kMarker, '3');
    dump.set_client(&client, Client::done);
    ASSERT_EQ(dump.execute(), 1);
    // One check more than the idle limit, so the dump is sure to have given up without receiving a
    // byte.
    for (unsigned i = 0; i <= TransPmModemDump::kMaxIdleChecks; ++i) r.later(clock, TransPmModemDump::kReadCheckMs);
    EXPECT_EQ(client.results, std::vector<int>{c.result});
    // The stream's file is gone; a memory file is made whenever there is a
    // path to copy from.
    EXPECT_EQ(list_dir(r.d.host(kModemDir)), c.mem_path ? std::vector<std::string>{"md_memory_20240305-060708.mem"}
                                                         : std::vector<std::string>{});
  }
}

TEST(PmModemDump, MediumGoneCancelsTheDump) {
  DumpRig r;
  ASSERT_TRUE(r.ok);
  Client client;
  TransPmModemDump dump(r.pipe.get(), *r.pipe->storage(), assert_time(), "md", "/proc/cptl/mem", kMarker, '3');
  dump.set_client(&client, Client::done);
  ASSERT_EQ(dump.execute(), 1);
  ASSERT_TRUE(r.send(dump, "partial"));
  // The cancellation happens inside this call: the result is there without any pumping, and the
  // partial file is gone with it.
  r.d.ctrl().stor_mgr().enable_media(StorageManager::MT_INTERNAL, false);
  EXPECT_EQ(client.results, std::vector<int>{-1});
  EXPECT_FALSE(file_exists(host_dir_file(r, kModemDir, "md_20240305-060708.dmp")));
  EXPECT_FALSE(r.pipe->diag_trans());
}

TEST(ExtWcnDump, EndTextIsFoundWhereverTheReadsSplitIt) {
  const std::string data(3000, 'A');
  // This end mark is plain text in the stream, not the payload of a frame, so a match begun in one
  // read has to continue in the next.
  const std::string text = TransExtWcnDump::kEndText;
  struct Case {
    const char* name;
    std::vector<std::string> reads;
  } cases[] = {
      {"one read", {data + text}},
      {"split inside the text", {data + text.substr(0, 7), text.substr(7)}},
      {"text in its own read", {data, text}},
      {"one byte at a time at the end", {data + text.substr(0, 20), text.substr(20)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DumpRig r;
    ASSERT_TRUE(r.ok);
    Client client;
    TransExtWcnDump dump(r.pipe.get(), *r.pipe->storage(), assert_time(), "wcn");
    dump.set_client(&client, Client::done);
    ASSERT_EQ(dump.execute(), 1);
    std::string all;
    for (const std::string& part : c.reads) {
      // Checked before each part goes out: nothing sent so far may have ended the dump.
      EXPECT_TRUE(client.results.empty());
      all += part;
      ASSERT_TRUE(r.send(dump, part));
    }
    ASSERT_TRUE(r.d.pump([&] { return !client.results.empty(); }));
    EXPECT_EQ(client.results, std::vector<int>{0});
    // The end text is stored as well; nothing is cut off the stream.
    EXPECT_EQ(read_file(host_dir_file(r, kModemDir, "wcn_20240305-060708.dmp")), all);
    // The external chip's dump leaves the pipe working.
    EXPECT_EQ(r.pipe->work_state(), LogPipeHandler::CWS_WORKING);
  }
}

TEST(ExtWcnDump, DumpWithoutEndTextIsRemovedAfterAMinute) {
  JumpClock clock;
  DumpRig r;
  ASSERT_TRUE(r.ok);
  Client client;
  TransExtWcnDump dump(r.pipe.get(), *r.pipe->storage(), assert_time(), "wcn");
  dump.set_client(&client, Client::done);
  ASSERT_EQ(dump.execute(), 1);
  // Resembles the end text but is not complete, so the dump has to go on waiting.
  ASSERT_TRUE(r.send(dump, "hollin_memdump_finis"));
  // The limit is approached in two steps: 100 ms short of it nothing may happen, and the remaining
  // 100 ms bring the failure.
  r.later(clock, TransExtWcnDump::kReadTimeoutMs - 100);
  EXPECT_TRUE(client.results.empty());
  r.later(clock, 100);
  EXPECT_EQ(client.results, std::vector<int>{-1});
  EXPECT_FALSE(file_exists(host_dir_file(r, kModemDir, "wcn_20240305-060708.dmp")));
}

// ---- assertions of the WCN and sensor-hub pipes ----

void set_property(DaemonPhone& d, const std::string& line) {
  // Appends to the file and keeps the other properties. The text must already end in a newline, as
  // kProperties does, or the new line would join the last one.
  write_file(d.host("/properties"), read_file(d.host("/properties")) + line + "\n");
}

TEST(CpAssert, WcnAndSensorHubFollowTheirRules) {
  // Each pipe obeys its own reset property: the sensor hub follows the modem's, WCN has one for
  // itself.
  struct Pipe {
    CpType type;
    const char* reset_prop;
  } pipes[] = {{CT_WCN, "persist.vendor.sys.wcnreset"}, {CT_PM_SH, "persist.vendor.sys.modemreset"}};
  // Only LOGGING leads to a new dump. In three of the others the assertion is closed at once with
  // "end" and the pipe stops working, while a pipe already dumping ignores it.
  enum Setup { NOT_WORKING, DUMPING, WILL_BE_RESET, LOGGING, LOG_OFF };
  struct Case {
    const char* name;
    Setup setup;
    std::vector<std::string> events;
    LogPipeHandler::CpWorkState state;
    bool dump;
  } cases[] = {
      {"not working", NOT_WORKING, {"end"}, LogPipeHandler::CWS_NOT_WORKING, false},
      {"dumping", DUMPING, {}, LogPipeHandler::CWS_DUMP, false},
      {"will be reset", WILL_BE_RESET, {"end"}, LogPipeHandler::CWS_NOT_WORKING, false},
      {"logging enabled", LOGGING, {"start"}, LogPipeHandler::CWS_DUMP, true},
      {"logging disabled", LOG_OFF, {"end"}, LogPipeHandler::CWS_NOT_WORKING, false},
  };
  for (const Pipe& p : pipes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(LogConfig::cp_type_to_name(p.type)) + ": " + c.name);
      DaemonPhone d;
      ASSERT_TRUE(d.start());
      LogPipeHandler* pipe = d.ctrl().get_cp(p.type);
      ASSERT_TRUE(pipe);
      switch (c.setup) {
        case NOT_WORKING:
          pipe->set_work_state(LogPipeHandler::CWS_NOT_WORKING);
          break;
        case DUMPING:
          pipe->set_work_state(LogPipeHandler::CWS_DUMP);
          break;
        case WILL_BE_RESET:
          // Set after the controller has started, so the pipe has to read the property when the
          // assertion arrives.
          set_property(d, std::string(p.reset_prop) + "=1");
          break;
        case LOGGING:
          // The default configuration already has both streams on.
          break;
        case LOG_OFF:
          pipe->stop();
          break;
      }
      // Attached after the setup, so that events caused by stopping the pipe are not counted.
      DumpEvents ev(pipe);
      pipe->process_assert(assert_time());
      EXPECT_EQ(ev.events, c.events);
      EXPECT_EQ(pipe->work_state(), c.state);
      EXPECT_EQ(pipe->diag_trans() != nullptr, c.dump);
      EXPECT_EQ(pipe->trans_count(), c.dump ? 1u : 0u);
    }
  }
}

TEST(CpAssert, SensorHubAssertCancelsTheControlFileRetry) {
  DaemonPhone d;
  // DaemonPhone has created this file; removing it before start() makes the hub's first open fail
  // and leaves a retry pending.
  unlink(d.host("/dev/sctl_pm").c_str());
  ASSERT_TRUE(d.start());
  auto* hub = static_cast<PmSensorhubLogHandler*>(d.ctrl().get_cp(CT_PM_SH));
  ASSERT_TRUE(hub->output_retry_pending());
  hub->process_assert(assert_time());
  EXPECT_FALSE(hub->output_retry_pending());
}

TEST(CpAssert, WcnStopAndCollectionWaitForTheDump) {
  DaemonPhone d;
  ASSERT_TRUE(d.start());
  auto* wcn = static_cast<ExtWcnLogHandler*>(d.ctrl().get_cp(CT_WCN));
  wcn->process_assert(assert_time());
  ASSERT_EQ(wcn->work_state(), LogPipeHandler::CWS_DUMP);

  Client stop_client, collect_client;
  Transaction* stop = nullptr;
  // Stopping has to wait for the running dump, hence 1. The callback deletes this transaction,
  // whereas collect stays with its unique_ptr and uses plain done.
  EXPECT_EQ(wcn->stop_log(&stop_client, Client::done_delete, stop), 1);
  std::unique_ptr<Transaction> collect(wcn->create_log_collect());
  collect->set_client(&collect_client, Client::done);
  EXPECT_EQ(collect->execute(), 1);
  // The mode changes only when the queued stop runs, not when it is requested.
  EXPECT_EQ(wcn->get_log_mode(), LogConfig::LM_NORMAL);

  // A non-blocking open for writing fails on a FIFO without a reader, so a valid descriptor also
  // shows that the pipe still holds the device open during the dump.
  int fd = open(d.host("/dev/wcn_log").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string dump = std::string(2000, 'A') + TransExtWcnDump::kEndText;
  ASSERT_EQ(write(fd, dump.data(), dump.size()), static_cast<ssize_t>(dump.size()));
  close(fd);
  // The end text completes the dump, which lets the waiting stop and collection go ahead.
  ASSERT_TRUE(d.pump([&] { return !stop_client.results.empty(); }));
  EXPECT_EQ(stop_client.results, std::vector<int>{0});
  EXPECT_EQ(wcn->get_log_mode(), LogConfig::LM_OFF);
  // Nothing of WCN on another medium: the conveyance fails, after the dump.
  EXPECT_EQ(collect_client.results, std::vector<int>{-1});
  // The real WCN pipe stores its dump in its own connectivity directory, and the stop that was
  // waiting has not cut it short.
  EXPECT_EQ(read_file(d.host(kWcnDir) + "/wcn_20240305-060708.dmp"), dump);
  // The pipe itself writes this property in the course of the dump; the test does not set it.
  EXPECT_NE(read_file(d.host("/properties")).find("persist.vendor.sys.wcnlog.result=1"), std::string::npos);
}

}  // namespace
