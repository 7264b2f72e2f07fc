/*
 * Checks how log files are recognised by name, ordered, counted, created and trimmed, and when a
 * medium counts as full. The listing and trimming tests put files into a Phone's directory tree,
 * let a MediaStorage work on it, and compare its lists and totals with what is left on disk. A
 * MediaStorage holds sets, and a set hands out a CpDirectory by CP type, which keeps the ordered
 * file list and the byte totals. The fullness tests feed in free-space figures instead.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "modem_log/src/storage/cp_directory.h"
#include "modem_log/src/storage/cp_set_directory.h"
#include "modem_log/src/storage/log_config.h"
#include "modem_log/src/storage/log_file.h"
#include "modem_log/src/storage/media_storage.h"
#include "modem_log/src/storage/storage_manager.h"
#include "modem_log/tests/fake_clock.h"
#include "modem_log/tests/storage_test_util.h"

namespace {

using storage_test::Phone;
constexpr uint64_t kMiB = 1048576;

std::vector<std::string> names(const CpDirectory* d) {
  std::vector<std::string> out;
  for (const LogFilePtr& f : d->files()) out.push_back(f->name());
  return out;
}

// Sets the global modem type while the object lives; without the restore the value would leak into
// later tests in the same process.
class WanModemType {
 public:
  explicit WanModemType(CpType t) : old_(LogConfig::s_wan_modem_type) { LogConfig::s_wan_modem_type = t; }
  ~WanModemType() { LogConfig::s_wan_modem_type = old_; }

 private:
  CpType old_;
};

// The name alone decides, since the files are built with LT_OTHER and no directory. Fixed names
// must match in full: x_modem_db.gz is not modem_db.gz. 2020010-1000000 has a digit on the wrong
// side of the dash, so it is no date, and that file falls to LT_OTHER in spite of its md_ prefix.
// In a_2020a101-000000_20211231-235959.log the first stamp is broken and the second counts.
TEST(LogFileName, KindAndTimeTable) {
  // A number between the time and the extension becomes the suffix, as 12 in
  // gps_20240305-060708-12.log. In the exception_ row more text follows the 123, and the suffix
  // stays 0. Undated names leave the time fields at 0.
  struct Case {
    const char* name;
    LogFile::LogType type;
    bool removable;
    int year, month, second, suffix;
  } cases[] = {
      {"md_20200101-000000.log", LogFile::LT_LOG, true, 2020, 1, 0, 0},
      {"md_20200101-000000.dmp", LogFile::LT_DUMP, true, 2020, 1, 0, 0},
      {"minidump_20200101-000000.bin", LogFile::LT_MINIDUMP, true, 2020, 1, 0, 0},
      {"sbuf_20200101-000000.log", LogFile::LT_ZELM, true, 2020, 1, 0, 0},
      {"modem_db.gz", LogFile::LT_PARSE_LIB, false, 0, 0, 0, 0},
      {"sha1.txt", LogFile::LT_PARSE_LIB, false, 0, 0, 0, 0},
      {"x_modem_db.gz", LogFile::LT_OTHER, true, 0, 0, 0, 0},
      {"md_2020010-1000000.log", LogFile::LT_OTHER, true, 0, 0, 0, 0},
      {"a_2020a101-000000_20211231-235959.log", LogFile::LT_OTHER, true, 2021, 12, 59, 0},
      {"md_sleeplog_20240305-060708.log", LogFile::LT_LOG, true, 2024, 3, 8, 0},
      {"cp_wiq_20240305-060708.bin", LogFile::LT_IQ, true, 2024, 3, 8, 0},
      {"gps_20240305-060708-12.log", LogFile::LT_LOG, true, 2024, 3, 8, 12},
      {"md_cp_20240305-060708-1.mem", LogFile::LT_DUMP, true, 2024, 3, 8, 1},
      {"exception_20240305-060708-123_sim1_5.log", LogFile::LT_OTHER, true, 2024, 3, 8, 0},
  };
  for (const Case& c : cases) {
    LogFile f(c.name, nullptr, LogFile::LT_OTHER, 0, true);
    // Replaces the LT_OTHER given to the constructor with the kind found from the name, so it has
    // to run before the checks.
    f.get_type();
    EXPECT_EQ(f.type(), c.type) << c.name;
    EXPECT_EQ(f.removable(), c.removable) << c.name;
    EXPECT_EQ(f.time().year, c.year) << c.name;
    EXPECT_EQ(f.time().month, c.month) << c.name;
    EXPECT_EQ(f.time().second, c.second) << c.name;
    EXPECT_EQ(f.time().suffix, c.suffix) << c.name;
  }
}

class LogTree : public ::testing::Test {
 protected:
  Phone phone;
  WanModemType wan{CT_5MODE};
};

// Six files of 10 bytes make 60, the big one adds 5368709120, and the 100-byte minidump goes into
// a sum of its own. 5 GiB is above 4294967295, so a total kept in 32 bits would fail here.
TEST_F(LogTree, ScanClassifiesOrdersAndCountsSixtyFourBitSizes) {
  const char* ten[] = {"md_20200101-000000.log", "md_20200101-000000.dmp", "sbuf_20200101-000000.log",
                       "modem_db.gz", "x_modem_db.gz", "md_2020010-1000000.log"};
  for (const char* n : ten) ASSERT_TRUE(phone.put(std::string("/data/vendor/murl/modem/") + n, 10));
  ASSERT_TRUE(phone.put("/data/vendor/murl/modem/minidump_20200101-000000.bin", 100));
  ASSERT_TRUE(phone.put("/data/vendor/murl/modem/md_20200102-000000.log", 0));
  // Lengthening the empty file gives it its size without writing 5 GiB of data.
  ASSERT_EQ(truncate(phone.host("/data/vendor/murl/modem/md_20200102-000000.log").c_str(), 5LL << 30), 0);

  MediaStorage ms(nullptr, StorageManager::MT_INTERNAL);
  ms.media_init("/data/vendor/murl", 0);
  ASSERT_EQ(ms.sync_media("/data/vendor/murl", 0), 0);
  ASSERT_EQ(ms.sets().size(), 1u);
  CpDirectory* d = ms.sets().front()->get_cp_dir(CT_5MODE);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->log_size(), 5368709120ULL + 60);
  EXPECT_EQ(d->minidump_size(), 100u);
  std::vector<std::string> n = names(d);
  ASSERT_EQ(n.size(), 8u);
  // Undated first; the 5 GiB file, newest, last.
  EXPECT_EQ(n.back(), "md_20200102-000000.log");
  auto it = d->files().begin();
  for (int i = 0; i < 3; ++i, ++it) EXPECT_EQ((*it)->time().year, 0) << n[i];

  // remove has to delete the file on disk and also take its size off the total, which leaves the
  // 60 bytes of the small files.
  EXPECT_EQ(d->remove("md_20200102-000000.log"), 0);
  EXPECT_EQ(d->log_size(), 60u);
  EXPECT_FALSE(phone.exists("/data/vendor/murl/modem/md_20200102-000000.log"));
}

// The files are put out of order on purpose. Time ranks first, then the suffix, with a plain name
// counting as 0. Comparing the bare names would give another order, as '-' comes before '.' in
// ASCII.
TEST_F(LogTree, SameSecondFilesGetSuffixesAndSortBySuffix) {
  ASSERT_TRUE(phone.put("/data/vendor/murl/connectivity/gnss/gps_20200101-000000-2.log", 1));
  ASSERT_TRUE(phone.put("/data/vendor/murl/connectivity/gnss/gps_20200101-000000.log", 1));
  ASSERT_TRUE(phone.put("/data/vendor/murl/connectivity/gnss/gps_20200101-000000-1.log", 1));
  ASSERT_TRUE(phone.put("/data/vendor/murl/connectivity/gnss/gps_20191231-235959.log", 1));
  MediaStorage ms(nullptr, StorageManager::MT_INTERNAL);
  ms.media_init("/data/vendor/murl", 0);
  ASSERT_EQ(ms.sync_media("/data/vendor/murl", 0), 0);
  CpDirectory* d = ms.sets().front()->get_cp_dir(CT_GNSS);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(names(d), (std::vector<std::string>{"gps_20191231-235959.log", "gps_20200101-000000.log",
                                                "gps_20200101-000000-1.log", "gps_20200101-000000-2.log"}));

  // New files made faster than one per second never share a name.
  std::vector<std::string> made;
  for (int i = 0; i < 4; ++i) {
    LogFilePtr f = d->create_log_file(0).lock();
    ASSERT_TRUE(f);
    f->write("abc", 3, true);
    f->close();
    made.push_back(f->name());
  }
  for (size_t i = 0; i < made.size(); ++i)
    for (size_t k = i + 1; k < made.size(); ++k) EXPECT_NE(made[i], made[k]);
  // Trimming the plain name does not let a later file sort before the rest
  // (whether it is made in the same second, with a higher suffix, or in the
  // next one, with none).
  d->remove(made[0]);
  LogFilePtr again = d->create_log_file(0).lock();
  ASSERT_TRUE(again);
  EXPECT_EQ(std::prev(d->files().end())->get(), again.get());
  // Negating <= makes the check strict: a new file whose time and suffix equal its neighbour's
  // fails too.
  EXPECT_FALSE(again->time() <= (*std::prev(d->files().end(), 2))->time()) << again->name();
}

// A taken name is handled in three ways: a fixed name without O_APPEND is refused, with O_APPEND
// the existing file is opened, and a dated name moves on to a free suffix.
TEST_F(LogTree, CreateRefusesToReuseAnExistingFile) {
  ASSERT_TRUE(phone.put("/data/vendor/murl/sensorhub/event_list.txt", 4, 'e'));
  MediaStorage ms(nullptr, StorageManager::MT_INTERNAL);
  ms.media_init("/data/vendor/murl", 0);
  CpSetDirectory* set = ms.prepare_cp_set(CLASS_SENSORHUB);
  ASSERT_NE(set, nullptr);
  // A fixed name that is taken is refused; appending keeps the old content.
  EXPECT_TRUE(set->create_file(CT_PM_SH, "event_list.txt", LogFile::LT_OTHER, 0).expired());
  LogFilePtr f = set->create_file(CT_PM_SH, "event_list.txt", LogFile::LT_OTHER, O_APPEND).lock();
  ASSERT_TRUE(f);
  f->write("+", 1, false);
  f->close();
  EXPECT_EQ(testing_support::read_file(phone.host("/data/vendor/murl/sensorhub/event_list.txt")), "eeee+");
  // Opened again, it is the same file, listed once.
  LogFilePtr again = set->create_file(CT_PM_SH, "event_list.txt", LogFile::LT_OTHER, O_APPEND).lock();
  // Equal pointers mean the set returned the object it already had instead of making a second one
  // for the same path.
  EXPECT_EQ(again, f);
  std::vector<std::string> listed = names(set->get_cp_dir(CT_PM_SH));
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "event_list.txt"), 1);
  // A dated name that is taken gets a suffix.
  ASSERT_TRUE(phone.put("/data/vendor/murl/sensorhub/sbuf_20200101-000000.log", 1));
  LogFilePtr z = set->create_file(CT_PM_SH, "sbuf_20200101-000000.log", LogFile::LT_ZELM, 0).lock();
  ASSERT_TRUE(z);
  EXPECT_EQ(z->name(), "sbuf_20200101-000000-1.log");
}

TEST_F(LogTree, DatedSideFilesOfOneSecondKeepTheirOrder) {
  ASSERT_TRUE(testing_support::make_dirs(phone.host("/data/vendor/murl")));
  MediaStorage ms(nullptr, StorageManager::MT_INTERNAL);
  ms.media_init("/data/vendor/murl", 0);
  CpSetDirectory* set = ms.prepare_cp_set(CLASS_MODEM);
  ASSERT_NE(set, nullptr);
  const std::string name = "cp_5mode_wiq_20200101-000000.bin";
  std::vector<std::string> made;
  for (int i = 0; i < 3; ++i) {
    LogFilePtr f = set->create_file(CT_5MODE, name, LogFile::LT_IQ, 0).lock();
    ASSERT_TRUE(f);
    made.push_back(f->name());
  }
  EXPECT_EQ(made, (std::vector<std::string>{name, "cp_5mode_wiq_20200101-000000-1.bin",
                                            "cp_5mode_wiq_20200101-000000-2.bin"}));
  // The oldest goes; its free name is not given to the newest.
  ASSERT_EQ(set->get_cp_dir(CT_5MODE)->remove(name), 0);
  // With -1 and -2 still listed, the next suffix is -3. If the freed plain name were handed out
  // again, the newest file would sort as the oldest and be the first to go when trimming.
  LogFilePtr next = set->create_file(CT_5MODE, name, LogFile::LT_IQ, 0).lock();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->name(), "cp_5mode_wiq_20200101-000000-3.bin");
}

// Builds a fresh MediaStorage from what is on disk now. The caller's unique_ptr owns it, so the
// returned pointer goes stale with the next call on the same unique_ptr. EXPECT_EQ is used because
// ASSERT_EQ cannot stand in a function that returns a value.
MediaStorage* scanned(std::unique_ptr<MediaStorage>& ms, const char* root = "/data/vendor/murl") {
  ms.reset(new MediaStorage(nullptr, StorageManager::MT_INTERNAL));
  ms->media_init(root, 0);
  EXPECT_EQ(ms->sync_media(root, 0), 0);
  return ms.get();
}

// Three logs make 3 MiB in use. Being exactly at a quota of 3 MiB gives -1 without trimming; with
// trimming it gives 0 and nothing has to go. A quota of 2 MiB costs one file, the oldest. A quota
// of 0 means no limit.
TEST_F(LogTree, QuotaTrimsOnlyWhatIsMissing) {
  for (const char* d : {"01", "02", "03"})
    ASSERT_TRUE(phone.put(std::string("/data/vendor/murl/modem/md_202001") + d + "-000000.log", kMiB));
  // The rows share one disk and run in order: those expecting three files must come before the one
  // that trims to 2 MiB, and the last row finds the two files left by it.
  struct Case {
    uint64_t quota_mib;
    bool trim;
    int result;
    size_t left;
  } cases[] = {
      {3, false, -1, 3}, {3, true, 0, 3}, {4, false, 0, 3}, {0, false, 0, 3}, {2, true, 0, 2}, {0, true, 0, 2},
  };
  std::unique_ptr<MediaStorage> ms;
  for (const Case& c : cases) {
    MediaStorage* m = scanned(ms);
    EXPECT_EQ(m->check_cp_quota(CT_5MODE, CLASS_MODEM, c.quota_mib * kMiB, kMiB, c.trim, false), c.result)
        << c.quota_mib << " " << c.trim;
    EXPECT_EQ(m->sets().front()->get_cp_dir(CT_5MODE)->files().size(), c.left) << c.quota_mib << " " << c.trim;
  }
  EXPECT_FALSE(phone.exists("/data/vendor/murl/modem/md_20200101-000000.log"));
}

// Trimming gives up with -1 rather than passing over the oldest file to a newer one. The file that
// could not be deleted stays in the list and in the total, which remains 2 MiB.
TEST_F(LogTree, OldestFileThatCannotBeDeletedStopsTrimming) {
  ASSERT_TRUE(phone.put("/data/vendor/murl/modem/md_20200101-000000.log", kMiB));
  ASSERT_TRUE(phone.put("/data/vendor/murl/modem/md_20200102-000000.log", kMiB));
  std::unique_ptr<MediaStorage> ms;
  MediaStorage* m = scanned(ms);
  // A directory where the oldest file is: unlink fails (EISDIR).
  std::string oldest = phone.host("/data/vendor/murl/modem/md_20200101-000000.log");
  // This comes after the scan, so the directory still lists the path as a 1 MiB file.
  ASSERT_EQ(unlink(oldest.c_str()), 0);
  ASSERT_TRUE(testing_support::write_file(oldest + "/keep", "x"));
  EXPECT_EQ(m->check_cp_quota(CT_5MODE, CLASS_MODEM, kMiB, kMiB, true, false), -1);
  CpDirectory* d = m->sets().front()->get_cp_dir(CT_5MODE);
  EXPECT_EQ(d->files().size(), 2u);
  EXPECT_EQ(d->log_size(), 2 * kMiB);
  EXPECT_TRUE(phone.exists("/data/vendor/murl/modem/md_20200102-000000.log"));
}

// Files of kind LT_PARSE_LIB are not removable. With more than 1 MiB in use and nothing to delete,
// a quota of 1 byte cannot be met, so the call reports -1.
TEST_F(LogTree, ParseLibraryIsNeverTrimmed) {
  ASSERT_TRUE(phone.put("/data/vendor/murl/modem/modem_db.gz", kMiB));
  ASSERT_TRUE(phone.put("/data/vendor/murl/modem/sha1.txt", 40));
  std::unique_ptr<MediaStorage> ms;
  MediaStorage* m = scanned(ms);
  EXPECT_EQ(m->check_cp_quota(CT_5MODE, CLASS_MODEM, 1, kMiB, true, false), -1);
  EXPECT_TRUE(phone.exists("/data/vendor/murl/modem/modem_db.gz"));
  EXPECT_TRUE(phone.exists("/data/vendor/murl/modem/sha1.txt"));
}

// 3 MiB against a quota of 1 MiB leaves 2 MiB to free. The first set gives its single file, and
// the second is asked for the other 1 MiB, which costs its older file. Asked for the full 2 MiB,
// it would lose md_20200103 as well.
TEST_F(LogTree, SecondSetIsAskedOnlyForTheRemainder) {
  // Two locations feeding one medium: each has a modem class set.
  ASSERT_TRUE(phone.put("/data/vendor/murl/modem/md_20200101-000000.log", kMiB));
  ASSERT_TRUE(phone.put("/cfg/murl/modem/md_20200102-000000.log", kMiB));
  ASSERT_TRUE(phone.put("/cfg/murl/modem/md_20200103-000000.log", kMiB));
  MediaStorage m(nullptr, StorageManager::MT_INTERNAL);
  ASSERT_EQ(m.sync_media("/data/vendor/murl", 0), 0);
  ASSERT_EQ(m.sync_media("/cfg/murl", 1), 0);
  m.media_init("/data/vendor/murl", 0);
  ASSERT_EQ(m.sets().size(), 2u);
  EXPECT_EQ(m.check_cp_quota(CT_5MODE, CLASS_MODEM, kMiB, kMiB, true, false), 0);
  EXPECT_FALSE(phone.exists("/data/vendor/murl/modem/md_20200101-000000.log"));
  EXPECT_FALSE(phone.exists("/cfg/murl/modem/md_20200102-000000.log"));
  EXPECT_TRUE(phone.exists("/cfg/murl/modem/md_20200103-000000.log"));
}

// The last argument of check_cp_quota selects the minidump total. 2 MiB of minidumps against 1 MiB
// costs the older one; the log is neither counted nor deleted, though it carries the same date.
TEST_F(LogTree, MiniDumpsAreCountedAndTrimmedApart) {
  ASSERT_TRUE(phone.put("/data/vendor/murl/modem/minidump_20200101-000000.bin", kMiB));
  ASSERT_TRUE(phone.put("/data/vendor/murl/modem/minidump_20200102-000000.bin", kMiB));
  ASSERT_TRUE(phone.put("/data/vendor/murl/modem/md_20200101-000000.log", kMiB));
  std::unique_ptr<MediaStorage> ms;
  MediaStorage* m = scanned(ms);
  EXPECT_EQ(m->check_cp_quota(CT_5MODE, CLASS_MODEM, kMiB, kMiB, true, true), 0);
  EXPECT_FALSE(phone.exists("/data/vendor/murl/modem/minidump_20200101-000000.bin"));
  EXPECT_TRUE(phone.exists("/data/vendor/murl/modem/minidump_20200102-000000.bin"));
  EXPECT_TRUE(phone.exists("/data/vendor/murl/modem/md_20200101-000000.log"));
}

// Creating a log in a power-on directory cuts the older logs down to three: of the five dated 1 to
// 5 January, those of the 3rd, 4th and 5th stay. The dump is not counted among the three and stays
// too.
TEST_F(LogTree, PowerOnDirectoryKeepsThreeNewestLogsAndTheNewOne) {
  const char* files[] = {"md_20200101-000000.log", "md_20200102-000000.log", "md_20200103-000000.log",
                         "md_20200104-000000.log", "md_20200105-000000.log", "md_20200104-000000.dmp"};
  for (const char* f : files) ASSERT_TRUE(phone.put(std::string("/data/vendor/murl/poweron/modem/") + f, 10));
  std::unique_ptr<MediaStorage> ms;
  MediaStorage* m = scanned(ms);
  bool created = false;
  LogFilePtr f = m->create_file(CT_5MODE, CLASS_POWERON, LogFile::LT_LOG, created, 0, "").lock();
  ASSERT_TRUE(f);
  CpDirectory* d = m->sets().front()->get_cp_dir(CT_5MODE);
  EXPECT_EQ(names(d), (std::vector<std::string>{"md_20200103-000000.log", "md_20200104-000000.dmp",
                                                "md_20200104-000000.log", "md_20200105-000000.log", f->name()}));
  EXPECT_FALSE(phone.exists("/data/vendor/murl/poweron/modem/md_20200102-000000.log"));
}

// A line gives a path, its total bytes and its free bytes. The external medium turns full just
// below 800000000, a tenth of its total, and the internal one just below 62914560, which is 60
// MiB. Free space equal to the limit is still enough.
TEST_F(LogTree, FullMediumTable) {
  struct Case {
    const char* lines;
    int type;
    const char* root;
    bool full;
  } cases[] = {
      {"/storage/1234-ABCD/murl 8000000000 799999999\n", 1, "/storage/1234-ABCD/murl", true},
      {"/storage/1234-ABCD/murl 8000000000 800000000\n", 1, "/storage/1234-ABCD/murl", false},
      {"/data/vendor/murl 8000000000 62914559\n", 0, "/data/vendor/murl", true},
      {"/data/vendor/murl 8000000000 62914560\n", 0, "/data/vendor/murl", false},
      // The longest covering line wins.
      {"/data 8000000000 0\n/data/vendor 8000000000 100000000\n", 0, "/data/vendor/murl", false},
  };
  for (const Case& c : cases) {
    phone.set_statvfs(c.lines);
    // Each row needs its own object, because a storage that has seen room goes on using that
    // figure for up to a second.
    MediaStorage m(nullptr, c.type);
    m.media_init(c.root, 0);
    EXPECT_EQ(m.is_media_full(), c.full) << c.lines;
  }
  // Without figures: internal counts as full, external never.
  phone.set_statvfs("");
  MediaStorage in(nullptr, 0), ext(nullptr, 1);
  in.media_init("/nowhere/murl", 0);
  ext.media_init("/nowhere/murl", 256);
  EXPECT_TRUE(in.is_media_full());
  EXPECT_FALSE(ext.is_media_full());
}

// The free space is asked after every completed log write; between two
// measurements the daemon counts its own writes against the room it saw.
TEST_F(LogTree, RoomSeenStandsForASecondUntilOwnWritesUseItUp) {
  modemlog_test::FakeClock clock;
  const char* room = "/data/vendor/murl 8000000000 62915560\n";  // 1000 bytes over the reserve
  const char* none = "/data/vendor/murl 8000000000 0\n";
  phone.set_statvfs(room);
  MediaStorage m(nullptr, 0);
  m.media_init("/data/vendor/murl", 0);
  EXPECT_FALSE(m.is_media_full());
  phone.set_statvfs(none);
  // The first look saw 1000 bytes of room. After 999 bytes of own writes 1 is left, so that figure
  // still stands, although the medium now reports 0 free.
  m.add_size(999);
  EXPECT_FALSE(m.is_media_full());
  // The 1000th byte uses up the room seen, which forces a new measurement, and that finds 0 free.
  m.add_size(1);
  EXPECT_TRUE(m.is_media_full());
  // Full is measured every time: trimming makes room at once.
  phone.set_statvfs(room);
  EXPECT_FALSE(m.is_media_full());
  phone.set_statvfs(none);
  // The clock has not moved until here, so the last measurement is 999 ms old now and is replaced
  // at 1000 ms.
  clock.advance_ms(999);
  EXPECT_FALSE(m.is_media_full());
  clock.advance_ms(1);
  EXPECT_TRUE(m.is_media_full());
}

// clear takes the class directories along with their files, including connectivity, which holds
// two of them. rate_statistic.txt lies directly under murl and must survive.
TEST_F(LogTree, ClearDeletesFilesAndDirectories) {
  ASSERT_TRUE(phone.put("/data/vendor/murl/modem/md_20200101-000000.log", 10));
  ASSERT_TRUE(phone.put("/data/vendor/murl/connectivity/gnss/gps_20200101-000000.log", 10));
  ASSERT_TRUE(phone.put("/data/vendor/murl/connectivity/wifi_bt_fm/wcn_20200101-000000.log", 10));
  ASSERT_TRUE(phone.put("/data/vendor/murl/rate_statistic.txt", 10));
  std::unique_ptr<MediaStorage> ms;
  MediaStorage* m = scanned(ms);
  m->clear();
  EXPECT_EQ(testing_support::list_dir(phone.host("/data/vendor/murl")), std::vector<std::string>{"rate_statistic.txt"});
  EXPECT_EQ(m->log_size(), 0u);
}

}  // namespace
