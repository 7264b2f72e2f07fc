/*
 * Conveyance units move, copy or write files into the manager's log tree, working on real
 * directories under the Phone's root. The fixture gives them a StorageManager as destination and a
 * second, separately read tree as source; a test wraps its units in a TransLogConvey or hands them
 * straight to a ConveyWorkshop. After init() the workshop's worker threads convert the units, and
 * their results reach the test only while it pumps the multiplexer. Without init() units stay
 * pending, which lets a test call the media-change and clear entry points and see the callbacks at
 * once.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "modem_log/src/storage/convey_workshop.h"
#include "modem_log/src/storage/copy_dir_to_dir_unit.h"
#include "modem_log/src/storage/copy_to_log_file.h"
#include "modem_log/src/storage/cp_directory.h"
#include "modem_log/src/storage/cp_set_directory.h"
#include "modem_log/src/storage/media_storage.h"
#include "modem_log/src/runtime/multiplexer.h"
#include "modem_log/tests/storage_loop.h"
#include "modem_log/src/storage/storage_manager.h"
#include "modem_log/tests/storage_test_util.h"
#include "modem_log/src/storage/trans_log_convey.h"
#include "modem_log/src/storage/write_to_log_file.h"

namespace {

using storage_test::Phone;
using storage_test::pump;
using UnitPtr = std::unique_ptr<ConveyUnitBase>;

// Has to differ from 0: a unit that names 0 as its source medium counts as coming from the current
// one and is refused by the transaction.
constexpr uint32_t kCardId = 256;

// Collects one result per finished transaction. It deletes nothing, because the fixture's trans
// keeps ownership.
struct Done {
  std::vector<int> results;
  static void cb(void* c, Transaction* t) { static_cast<Done*>(c)->results.push_back(t->result()); }
};

// Members are destroyed in reverse order, so trans goes before the Done it reports to, the manager
// that runs it and the source tree its units point into.
class Convey : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing_support::make_dirs(phone.host("/data/vendor/murl")));
    mgr.init("", "", true, false, &mux);
    ASSERT_EQ(mgr.check_media_change(), 1);
  }
  // A second location's tree, as if on the card.
  CpDirectory* source(const std::vector<std::string>& names, size_t size = 1000) {
    // The fill byte is the last digit of the day: index 11 of "gps_20200101-000000.log" is '1'. A
    // name therefore needs at least 12 characters, and a copy's content tells which source it came
    // from.
    for (const std::string& n : names) EXPECT_TRUE(phone.put("/src/murl/connectivity/gnss/" + n, size, n[11]));
    src.reset(new MediaStorage(nullptr, StorageManager::MT_EXTERNAL));
    src->media_init("/src/murl", kCardId);
    // The files must be on disk by now, since the tree is built from what the scan finds. Later
    // changes on disk stay unknown to it, which some tests use.
    EXPECT_EQ(src->sync_media("/src/murl", kCardId), 0);
    // The directory belongs to src, so the pointer dies when src is next reset.
    return src->sets().front()->get_cp_dir(CT_GNSS);
  }
  // Only prepares the transaction; the caller still has to pass it to cm.start_trans(). The
  // fixture owns it, and a second call destroys the previous one.
  TransLogConvey* start(std::vector<UnitPtr> units, ConveyWorkshop* ws) {
    TransLogConvey* t = new TransLogConvey(&cm, TransModem::LOG_CONVEY, ws);
    t->set_client(&done, Done::cb);
    t->add_units(std::move(units));
    trans.reset(t);
    return t;
  }
  std::string dest(const std::string& name) { return "/data/vendor/murl/connectivity/gnss/" + name; }

  Phone phone;
  Multiplexer mux;
  StorageManager mgr;
  std::unique_ptr<MediaStorage> src;
  CpConveyManager cm;
  Done done;
  std::unique_ptr<TransLogConvey> trans;
};

TEST_F(Convey, MoveSkipsWhatExistsAndKeepsItsSource) {
  CpDirectory* d = source({"gps_20200101-000000.log", "gps_20200102-000000.log", "gps_20200103-000000.log"});
  // Put on disk after the manager has read its tree, so only a look at the file system can reveal
  // the clash.
  ASSERT_TRUE(phone.put(dest("gps_20200103-000000.log"), 5, 'k'));
  ConveyWorkshop ws(&mgr, &mux);
  ASSERT_TRUE(ws.init());
  std::vector<UnitPtr> units;
  units.emplace_back(new MoveDirToDirUnit(&mgr, CT_GNSS, CLASS_CONNECTIVITY, d, kCardId, nullptr, ConveyUnitBase::kNoStorage));
  TransLogConvey* t = start(std::move(units), &ws);
  ASSERT_EQ(cm.start_trans(t), 1);
  ASSERT_TRUE(pump(mux, [&] { return !done.results.empty(); }));
  // A skipped file is no failure: the result is 0 although one of three sources stays behind.
  EXPECT_EQ(done.results, std::vector<int>{0});
  EXPECT_FALSE(phone.exists("/src/murl/connectivity/gnss/gps_20200101-000000.log"));
  EXPECT_FALSE(phone.exists("/src/murl/connectivity/gnss/gps_20200102-000000.log"));
  EXPECT_TRUE(phone.exists("/src/murl/connectivity/gnss/gps_20200103-000000.log"));
  EXPECT_EQ(testing_support::read_file(phone.host(dest("gps_20200101-000000.log"))), std::string(1000, '1'));
  EXPECT_EQ(testing_support::read_file(phone.host(dest("gps_20200103-000000.log"))), "kkkkk");
  CpDirectory* to = mgr.get_media_stor()->sets().front()->get_cp_dir(CT_GNSS);
  ASSERT_NE(to, nullptr);
  // Two moved files of 1000 bytes each. The 5 bytes of the existing file are not in the sum, as
  // the tree was never told of them.
  EXPECT_EQ(to->log_size(), 2000u);
}

TEST_F(Convey, FailedCopyKeepsItsSource) {
  CpDirectory* d = source({"gps_20200101-000000.log", "gps_20200102-000000.log"});
  // Unreadable as a file: a directory stands where the second file was.
  std::string bad = phone.host("/src/murl/connectivity/gnss/gps_20200102-000000.log");
  // The swap comes after source() has scanned, so d still lists this name as an ordinary log file
  // and the unit tries to copy it.
  ASSERT_EQ(unlink(bad.c_str()), 0);
  ASSERT_EQ(mkdir(bad.c_str(), 0755), 0);
  ConveyWorkshop ws(&mgr, &mux);
  ASSERT_TRUE(ws.init());
  std::vector<UnitPtr> units;
  units.emplace_back(new MoveDirToDirUnit(&mgr, CT_GNSS, CLASS_CONNECTIVITY, d, kCardId, nullptr, ConveyUnitBase::kNoStorage));
  ASSERT_EQ(cm.start_trans(start(std::move(units), &ws)), 1);
  ASSERT_TRUE(pump(mux, [&] { return !done.results.empty(); }));
  // One bad file fails the whole transaction, yet the first file, whose copy was complete, has
  // left the source.
  EXPECT_EQ(done.results, std::vector<int>{-1});
  EXPECT_FALSE(phone.exists("/src/murl/connectivity/gnss/gps_20200101-000000.log"));
  EXPECT_TRUE(phone.exists("/src/murl/connectivity/gnss/gps_20200102-000000.log"));
  EXPECT_FALSE(phone.exists(dest("gps_20200102-000000.log")));
}

TEST_F(Convey, SourceGoingInactiveMidMoveKeepsTheCompleteCopies) {
  CpDirectory* d = source({"gps_20200101-000000.log", "gps_20200102-000000.log", "gps_20200103-000000.log"});
  // The second source is a FIFO: the worker waits in it until the test writes.
  std::string fifo = phone.host("/src/murl/connectivity/gnss/gps_20200102-000000.log");
  ASSERT_EQ(unlink(fifo.c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ConveyWorkshop ws(&mgr, &mux);
  ASSERT_TRUE(ws.init());
  std::vector<UnitPtr> units;
  units.emplace_back(new MoveDirToDirUnit(&mgr, CT_GNSS, CLASS_CONNECTIVITY, d, kCardId, nullptr, ConveyUnitBase::kNoStorage));
  ASSERT_EQ(cm.start_trans(start(std::move(units), &ws)), 1);
  // Files are taken in order, so the first copy is complete when this open returns. The worker is
  // now held in the second file.
  int w = open(fifo.c_str(), O_WRONLY);  // returns once the worker reads it
  ASSERT_GE(w, 0);
  // Must come before the write and the close: once the FIFO reaches its end the worker could
  // otherwise finish this file and go on to the third.
  ConveyWorkshop::media_inactive(&ws, kCardId);
  ASSERT_EQ(write(w, "partial", 7), 7);
  close(w);
  ASSERT_TRUE(pump(mux, [&] { return !done.results.empty(); }));
  EXPECT_EQ(done.results, std::vector<int>{-1});
  EXPECT_TRUE(phone.exists(dest("gps_20200101-000000.log")));
  // The 7 bytes that did arrive are discarded with the unfinished copy, and the third file is not
  // begun.
  EXPECT_FALSE(phone.exists(dest("gps_20200102-000000.log")));
  EXPECT_FALSE(phone.exists(dest("gps_20200103-000000.log")));
  CpDirectory* to = mgr.get_media_stor()->sets().front()->get_cp_dir(CT_GNSS);
  ASSERT_NE(to, nullptr);
  // The tree agrees with the disk: the first copy is registered even though its unit failed.
  ASSERT_EQ(to->files().size(), 1u);
  EXPECT_TRUE(testing_support::file_exists(fifo));
}

TEST_F(Convey, PendingUnitsFollowMediaChanges) {
  CpDirectory* d = source({"gps_20200101-000000.log"});
  // No workers: the units stay pending.
  ConveyWorkshop ws(&mgr, &mux);
  std::vector<UnitPtr> units;
  units.emplace_back(new CopyDirToDirUnit(&mgr, CT_GNSS, CLASS_CONNECTIVITY, d, kCardId, nullptr, ConveyUnitBase::kNoStorage));
  units.emplace_back(new CopyDirToDirUnit(&mgr, CT_GNSS, CLASS_CONNECTIVITY, d, 0, nullptr, ConveyUnitBase::kNoStorage));
  // The second claims to come from the current medium itself: refused.
  TransLogConvey* t = start(std::move(units), &ws);
  // add_units drops the refused unit and keeps the other, so the transaction can still start.
  EXPECT_EQ(t->unit_count(), 1u);
  ASSERT_EQ(cm.start_trans(t), 1);
  ASSERT_EQ(ws.client_count(), 1u);
  // A change of medium re-targets the unit (state 6): it goes back pending.
  ConveyWorkshop::current_media_changed(&ws);
  // The callbacks run inside current_media_changed, so without any pumping an empty list already
  // shows that the unit was kept.
  EXPECT_TRUE(done.results.empty());
  EXPECT_EQ(t->remaining(), 1u);
  EXPECT_EQ(t->failed(), 0u);
  // A unit whose source is the current medium has nothing to do (state 10).
  std::vector<UnitPtr> more;
  bool created = false;
  CpDirectory* here = mgr.get_media_stor()->prepare_cp_set(CLASS_CONNECTIVITY)->prepare_cp_dir(CT_GNSS, created);
  ASSERT_TRUE(phone.put(dest("gps_20200105-000000.log"), 3));
  here->add_log_file(new LogFile("gps_20200105-000000.log", here, LogFile::LT_LOG, 3, true));
  struct Seen {
    std::vector<int> states;
    // A call without a unit is recorded as -1. The unit is taken by value, so it is destroyed when
    // the callback returns.
    static void cb(void* c, UnitPtr u) { static_cast<Seen*>(c)->states.push_back(u ? u->state() : -1); }
  } seen;
  more.emplace_back(new CopyDirToDirUnit(&mgr, CT_GNSS, CLASS_CONNECTIVITY, here, 0, nullptr, ConveyUnitBase::kNoStorage));
  // Attached directly, because a TransLogConvey would refuse a unit with source medium 0, as it
  // did above.
  ASSERT_TRUE(ws.attach_request(&seen, Seen::cb, std::move(more)));
  ConveyWorkshop::current_media_changed(&ws);
  EXPECT_EQ(seen.states, std::vector<int>{ConveyUnitBase::DONE});
  EXPECT_FALSE(phone.exists(dest("gps_20200101-000000.log")));
  // Clearing tells every client, with no unit.
  ws.clear();
  // The transaction ends with 0 although its unit was never copied: being cleared does not count
  // as a failed unit.
  EXPECT_EQ(done.results, std::vector<int>{0});
  EXPECT_EQ(ws.client_count(), 0u);
}

TEST_F(Convey, SingleFileUnitsTable) {
  ConveyWorkshop ws(&mgr, &mux);
  ASSERT_TRUE(ws.init());
  std::vector<uint8_t> block(262144, 'w');
  struct Case {
    // Accepted lengths run from 1 to 262143; a full 262144 bytes (256 KiB) is already too long.
    unsigned length;
    bool accepted;
  } cases[] = {{0, false}, {262144, false}, {262143, true}, {1, true}};
  for (const Case& c : cases) {
    std::string name = "blk_" + std::to_string(c.length);
    WriteToLogFile u(&mgr, CT_GNSS, CLASS_CONNECTIVITY, c.length ? block.data() : nullptr, c.length,
                     LogFile::LT_OTHER, ConveyUnitBase::kNoStorage, name, nullptr);
    TransLogConvey check(&cm, TransModem::LOG_CONVEY, &ws);
    // Preparation succeeds for all four lengths, so it is validation_check alone that turns the
    // bad ones down.
    ASSERT_TRUE(u.pre_convey()) << c.length;
    EXPECT_EQ(check.validation_check(&u), c.accepted) << c.length;
  }
  // A short source: state 9 with what was copied.
  ASSERT_TRUE(phone.put("/data/local/tmp/img", 100, 'i'));
  std::vector<UnitPtr> units;
  // The copy starts 10 bytes into a source of 100, so 90 bytes arrive where 150 were asked for.
  // The unit counts as failed, but the short file is kept.
  units.emplace_back(new CopyToLogFile(&mgr, CT_GNSS, CLASS_CONNECTIVITY, "/data/local/tmp/img", LogFile::LT_OTHER, 150,
                                       -1, "img_copy", nullptr, ConveyUnitBase::kNoStorage, 10));
  std::vector<uint8_t> data = {'d', 'a', 't', 'a'};
  units.emplace_back(new WriteToLogFile(&mgr, CT_GNSS, CLASS_CONNECTIVITY, data.data(), 4, LogFile::LT_OTHER,
                                        ConveyUnitBase::kNoStorage, "data_copy", nullptr));
  TransLogConvey* t = start(std::move(units), &ws);
  data.assign(4, 0);  // the unit has its own copy
  ASSERT_EQ(cm.start_trans(t), 1);
  ASSERT_TRUE(pump(mux, [&] { return !done.results.empty(); }));
  // The failed image copy decides the result, while the data unit beside it still completes.
  EXPECT_EQ(done.results, std::vector<int>{-1});
  EXPECT_EQ(testing_support::read_file(phone.host(dest("img_copy"))), std::string(90, 'i'));
  EXPECT_EQ(testing_support::read_file(phone.host(dest("data_copy"))), "data");
}

TEST_F(Convey, EmptySourceDirectoryIsRefused) {
  ASSERT_TRUE(testing_support::make_dirs(phone.host("/src/murl/connectivity/gnss")));
  src.reset(new MediaStorage(nullptr, StorageManager::MT_EXTERNAL));
  ASSERT_EQ(src->sync_media("/src/murl", kCardId), 0);
  CpDirectory* d = src->sets().front()->get_cp_dir(CT_GNSS);
  ASSERT_NE(d, nullptr);
  CopyDirToDirUnit u(&mgr, CT_GNSS, CLASS_CONNECTIVITY, d, kCardId, nullptr, ConveyUnitBase::kNoStorage);
  // The directory object exists but lists no files, and that is enough for the source check to
  // fail.
  EXPECT_FALSE(u.check_src());
}

TEST_F(Convey, EveryUnitComesBackOnceOnTheMainThread) {
  ConveyWorkshop ws(&mgr, &mux);
  ASSERT_TRUE(ws.init());
  struct Seen {
    std::thread::id main = std::this_thread::get_id();
    int units = 0, off_thread = 0;
    static void cb(void* c, UnitPtr u) {
      Seen* s = static_cast<Seen*>(c);
      s->units += u != nullptr;
      s->off_thread += std::this_thread::get_id() != s->main;
      // Here the callback does the work a TransLogConvey would do: post_convey enters the finished
      // file in the tree, without which the final size would not be 12000.
      if (u && u->state() == ConveyUnitBase::DONE) u->post_convey();
    }
  } seen;
  std::vector<UnitPtr> units;
  std::vector<uint8_t> data(1000, 'u');
  for (int i = 0; i < 12; ++i) {
    WriteToLogFile* u = new WriteToLogFile(&mgr, CT_GNSS, CLASS_CONNECTIVITY, data.data(), 1000, LogFile::LT_OTHER,
                                           ConveyUnitBase::kNoStorage, "u" + std::to_string(i), nullptr);
    // Without a transaction the test has to prepare each unit itself before handing it over.
    ASSERT_TRUE(u->pre_convey());
    units.emplace_back(u);
  }
  ASSERT_TRUE(ws.attach_request(&seen, Seen::cb, std::move(units)));
  ASSERT_TRUE(pump(mux, [&] { return seen.units == 12; }));
  EXPECT_EQ(seen.off_thread, 0);
  // The workshop forgets a client once its last unit is back.
  EXPECT_EQ(ws.client_count(), 0u);
  EXPECT_EQ(mgr.get_media_stor()->sets().front()->get_cp_dir(CT_GNSS)->log_size(), 12000u);
}

TEST_F(Convey, FullClientTableRefusesTheRequest) {
  ConveyWorkshop ws(&mgr, &mux);  // no workers: requests stay
  std::vector<uint8_t> data(10, 'x');
  auto unit = [&](int i) {
    WriteToLogFile* u = new WriteToLogFile(&mgr, CT_GNSS, CLASS_CONNECTIVITY, data.data(), 10, LogFile::LT_OTHER,
                                           ConveyUnitBase::kNoStorage, "c" + std::to_string(i), nullptr);
    return UnitPtr(u);
  };
  // Only the addresses matter: each element serves as a distinct client key, and 255 of them fill
  // the table.
  std::vector<int> clients(255);
  for (int i = 0; i < 255; ++i) {
    std::vector<UnitPtr> one;
    one.push_back(unit(i));
    ASSERT_TRUE(ws.attach_request(&clients[i], [](void*, UnitPtr) {}, std::move(one))) << i;
  }
  std::vector<UnitPtr> last;
  last.push_back(unit(255));
  ASSERT_TRUE(last.back()->pre_convey());
  TransLogConvey* t = start(std::move(last), &ws);
  // 0 means that the transaction ended at once, so its result is read directly and no callback is
  // awaited.
  EXPECT_EQ(cm.start_trans(t), 0);
  EXPECT_EQ(t->state(), Transaction::TS_FINISHED);
  EXPECT_EQ(t->result(), -1);
}

}  // namespace
