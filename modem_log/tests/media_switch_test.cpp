/*
 * Checks how writers are moved between internal storage and a memory card. StorageManager chooses
 * the medium; a switch closes the files in use, and the next write through CpStorage opens a new
 * one on the medium chosen. The tests steer this with a monotonic clock of their own, a mount
 * table, free-space figures and uevents sent to a socket. Uevents take effect once the multiplexer
 * runs, so a test pumps it until the result shows.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "modem_log/src/storage/cp_storage.h"
#include "modem_log/src/storage/media_stor_check.h"
#include "modem_log/src/storage/media_storage.h"
#include "modem_log/src/runtime/multiplexer.h"
#include "platform/clock.h"
#include "modem_log/tests/storage_loop.h"
#include "modem_log/src/storage/storage_manager.h"
#include "modem_log/tests/storage_test_util.h"

namespace {

using storage_test::Phone;
using storage_test::pump;
using storage_test::TestOwner;

// The monotonic clock under the test's control; the others run on.
std::atomic<long> g_mono_s{1000};
// Answers CLOCK_MONOTONIC in whole seconds from g_mono_s and passes the other clocks on to the
// system.
int fake_clock(clockid_t clock, timespec* ts) {
  if (clock == CLOCK_MONOTONIC) {
    ts->tv_sec = g_mono_s.load();
    ts->tv_nsec = 0;
    return 0;
  }
  return ::clock_gettime(clock, ts);
}

class MediaSwitch : public ::testing::Test {
 protected:
  // Clock, directories and mount table are put in place before mgr.init. The table ties the card
  // to block device 179,65, the numbers by which a removal event is matched to it.
  void SetUp() override {
    g_mono_s = 1000;
    platform::set_clock_source(fake_clock);
    ASSERT_TRUE(testing_support::make_dirs(phone.host("/data/vendor/murl")));
    ASSERT_TRUE(testing_support::make_dirs(phone.host("/mnt/media_rw/1234-ABCD")));
    ASSERT_TRUE(testing_support::make_dirs(phone.host("/storage/1234-ABCD")));
    ASSERT_TRUE(testing_support::write_file(phone.host("/proc/mounts"),
                                            "/dev/block/vold/public:179,65 /mnt/media_rw/1234-ABCD vfat rw 0 0\n"
                                            "/mnt/media_rw/1234-ABCD /storage/1234-ABCD sdcardfs rw 0 0\n"));
    ASSERT_EQ(mgr.init("", "", true, true, &mux), 0);
    ASSERT_NE(mgr.uevent_monitor(), nullptr);
    storage = mgr.create_storage(owner, 100, 4, 100);
    ASSERT_NE(storage, nullptr);
    mgr.subscribe_media_change_evt(this, [](void* c) { ++static_cast<MediaSwitch*>(c)->changes; });
  }
  void TearDown() override {
    mgr.delete_storage(storage);
    platform::set_clock_source(nullptr);
  }
  // The storage takes over the buffer only when write returns 0; after a refusal it still belongs
  // to the caller and must be freed. -2 means there was no buffer to fill, which keeps it apart
  // from a refused write.
  int put(char c) {
    DataBuffer* b = storage->get_buffer();
    if (!b) return -2;
    memset(b->buffer, c, 100);
    b->data_len = 100;
    int r = storage->write(b);
    if (r != 0) storage->free_buffer(b);
    return r;
  }
  std::string current_path() {
    MediaStorCheck* c = mgr.current();
    return c ? c->path() : "";
  }
  // After a hand-over that fell back from the card: the writer's file,
  // flushed, on internal storage.
  LogFilePtr expect_internal_file() {
    EXPECT_EQ(current_path(), "/data/vendor");
    storage->flush();
    LogFilePtr f = storage->current_file().lock();
    EXPECT_TRUE(f);
    if (f) {
      EXPECT_EQ(f->path().compare(0, 18, "/data/vendor/murl/"), 0);
    }
    return f;
  }
  // One datagram carries one event. Its fields end in NULs, so callers build the string with an
  // explicit length; otherwise it would stop after "remove@/x".
  void send_uevent(const std::string& msg) {
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, uevent_path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)),
              static_cast<ssize_t>(msg.size()));
    close(fd);
  }

  // Declaration order matters: uevent_path needs phone, uevent_env needs uevent_path, and mux has
  // to outlive mgr, which is given its address.
  Phone phone;
  std::string uevent_path = phone.host("/uevent.sock");
  testing_support::ScopedEnv uevent_env{"DEVICE_UEVENT_SOCKET", uevent_path};
  Multiplexer mux;
  StorageManager mgr;
  TestOwner owner;
  CpStorage* storage = nullptr;
  int changes = 0;
};

// The first look is at second 1000. At 1010 the card is still passed over; at 1011 it is taken,
// check_media_change returns 1 and the subscriber is called once. The next write then opens a file
// on the card.
TEST_F(MediaSwitch, CardIsUsedElevenSecondsAfterTheFirstLook) {
  ASSERT_EQ(put('a'), 0);
  EXPECT_EQ(current_path(), "/data/vendor");
  int after_first = changes;
  g_mono_s = 1010;
  EXPECT_EQ(mgr.check_media_change(), 0);
  EXPECT_EQ(current_path(), "/data/vendor");
  EXPECT_FALSE(storage->current_file().expired());
  g_mono_s = 1011;
  EXPECT_EQ(mgr.check_media_change(), 1);
  EXPECT_EQ(current_path(), "/storage/1234-ABCD");
  EXPECT_EQ(changes, after_first + 1);
  EXPECT_TRUE(storage->current_file().expired());  // the writers were stopped
  ASSERT_EQ(put('b'), 0);
  storage->flush();
  EXPECT_EQ(testing_support::list_dir(phone.host("/storage/1234-ABCD/murl/connectivity/gnss")).size(), 1u);
}

TEST_F(MediaSwitch, RemovedCardStopsWritersAndTheNextWriteFallsBack) {
  g_mono_s = 2000;
  ASSERT_EQ(put('a'), 0);
  g_mono_s = 2011;
  ASSERT_EQ(put('b'), 0);
  ASSERT_TRUE(pump(mux, [&] { return storage->scheduler().in_flight_count() == 0; }));
  mgr.check_media_change();
  ASSERT_EQ(current_path(), "/storage/1234-ABCD");
  ASSERT_EQ(put('c'), 0);
  ASSERT_FALSE(storage->current_file().expired());
  // Another device's removal changes nothing.
  send_uevent(std::string("remove@/x\0ACTION=remove\0SUBSYSTEM=block\0MAJOR=179\0MINOR=66\0", 60));
  // These numbers match the card's 179,65 in the mount table, so this event closes the writer's
  // file.
  send_uevent(std::string("remove@/x\0ACTION=remove\0SUBSYSTEM=block\0MAJOR=179\0MINOR=65\0", 60));
  ASSERT_TRUE(pump(mux, [&] { return storage->current_file().expired(); }));
  ASSERT_EQ(put('d'), 0);
  expect_internal_file();
}

// A writer blocked by a full card hands nothing to the I/O thread, so no
// completed write looks at the media for it: its own hand-overs must.
TEST_F(MediaSwitch, AFullCardTakenOutGivesTheWriterBackToInternalStorage) {
  // The card has 1000000 of 1000000000 bytes free, far below a tenth, while internal storage has
  // plenty.
  phone.set_statvfs("/ 1000000000000 500000000000\n/storage/1234-ABCD 1000000000 1000000\n");
  g_mono_s = 3000;
  ASSERT_EQ(put('a'), 0);
  g_mono_s = 3011;
  ASSERT_EQ(put('b'), 0);
  ASSERT_TRUE(pump(mux, [&] { return storage->scheduler().in_flight_count() == 0; }));
  ASSERT_EQ(current_path(), "/storage/1234-ABCD");
  ASSERT_EQ(put('c'), -1);  // below the card's reserve

  send_uevent(std::string("remove@/x\0ACTION=remove\0SUBSYSTEM=block\0MAJOR=179\0MINOR=65\0", 60));
  ASSERT_TRUE(pump(mux, [&] { return phone.log().find("remove event") != std::string::npos; }));
  EXPECT_EQ(put('d'), 0);
  LogFilePtr f = expect_internal_file();
  ASSERT_TRUE(f);
  // The new file holds just the 100 bytes of 'd'; the refused 'c' is not carried over.
  EXPECT_EQ(testing_support::read_file(phone.host(f->path())), std::string(100, 'd'));
}

TEST_F(MediaSwitch, DisablingTheCurrentCardFlushesAndClosesFiles) {
  g_mono_s = 3000;
  ASSERT_EQ(put('a'), 0);
  g_mono_s = 3011;
  ASSERT_EQ(mgr.check_media_change(), 1);
  ASSERT_EQ(put('b'), 0);
  ASSERT_EQ(put('c'), 0);
  LogFilePtr f = storage->current_file().lock();
  ASSERT_TRUE(f);
  std::string host = phone.host(f->path());
  // A strong reference kept here would hold the file alive, and current_file() could not expire.
  f.reset();
  // The test does not flush first, so disabling the card must itself bring both buffers, 200
  // bytes, to the file.
  EXPECT_EQ(mgr.enable_media(StorageManager::MT_EXTERNAL, false), 0);
  EXPECT_TRUE(storage->current_file().expired());
  EXPECT_EQ(mgr.current(), nullptr);
  EXPECT_EQ(testing_support::read_file(host), std::string(100, 'b') + std::string(100, 'c'));
  ASSERT_EQ(put('d'), 0);
  EXPECT_EQ(current_path(), "/data/vendor");
}

// Without a card every completed write looks for one in the mount table.
TEST_F(MediaSwitch, ACardMountedLaterIsFoundWithinASecondOrAtOnceWhenAnnounced) {
  const std::string mounts = phone.host("/proc/mounts");
  const std::string with_card = testing_support::read_file(mounts);
  MediaStorCheck* card = mgr.checks().back();
  g_mono_s = 5000;
  ASSERT_TRUE(testing_support::write_file(mounts, ""));
  ASSERT_EQ(put('a'), 0);
  ASSERT_TRUE(testing_support::write_file(mounts, with_card));
  // It is still second 5000, so the table is not read again and the card stays unseen until 5001.
  mgr.check_media_change();
  EXPECT_EQ(card->path(), "");
  g_mono_s = 5001;
  mgr.check_media_change();
  EXPECT_EQ(card->path(), "/storage/1234-ABCD");

  // Lost again within that second; the block device's arrival is news.
  card->clear_path();
  mgr.check_media_change();
  EXPECT_EQ(card->path(), "");
  // The clock stays at 5001, so it is the add event that lets a check read the table early. The
  // length 53 is 7 + 11 + 16 + 10 + 9 bytes, each field with its NUL.
  send_uevent(std::string("add@/x\0ACTION=add\0SUBSYSTEM=block\0MAJOR=179\0MINOR=65\0", 53));
  // The check is part of the condition because the event may be handled only after some turns of
  // the loop.
  EXPECT_TRUE(pump(mux, [&] {
    mgr.check_media_change();
    return !card->path().empty();
  }));
}

// A mount table linked to an endless device is read only as far as a
// table can be: the check ends, finding no card.
TEST_F(MediaSwitch, AnEndlessMountTableIsReadNoFurtherThanATableCanBe) {
  const std::string mounts = phone.host("/proc/mounts");
  ASSERT_EQ(::unlink(mounts.c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", mounts.c_str()), 0);
  MediaStorCheck* card = mgr.checks().back();
  card->clear_path();
  // Moves well past the second in which the table would not be read again, so the next check
  // really opens /dev/zero and has to come to an end.
  g_mono_s = 6000;
  mgr.check_media_change();
  EXPECT_EQ(card->path(), "");
}

// The murl directory is looked for at each check and not just in init: created after init, it
// turns the result from 0 to 1.
TEST(MediaCheck, InternalStorageNeedsItsMurlDirectory) {
  Phone phone;
  Multiplexer mux;
  StorageManager mgr;
  ASSERT_EQ(mgr.init("", "", true, false, &mux), 0);
  EXPECT_EQ(mgr.check_media_change(), 0);
  EXPECT_EQ(mgr.current(), nullptr);
  ASSERT_TRUE(testing_support::make_dirs(phone.host("/data/vendor/murl")));
  EXPECT_EQ(mgr.check_media_change(), 1);
  ASSERT_NE(mgr.current(), nullptr);
  EXPECT_EQ(mgr.current()->storage_id(), 0u);
}

}  // namespace
