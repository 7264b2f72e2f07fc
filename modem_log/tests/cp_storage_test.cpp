/*
 * Drives the log writer against a temporary phone tree and checks both its buffer accounting and
 * the bytes that reach the files. A test takes a buffer from the pool, fills it and hands it to
 * the storage, which queues it until a batch is due and then writes the batch with a gathered
 * write. That write passes through a hook which records it and can shorten it or make it fail.
 * Results are taken up when the multiplexer is pumped or a flush or stop waits for them, so tests
 * hand over data, pump until nothing is in flight, and only then look at counts and files.
 */
#include "modem_log/src/storage/cp_storage.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "modem_log/src/storage/cp_directory.h"
#include "modem_log/src/storage/log_file.h"
#include "modem_log/src/runtime/multiplexer.h"
#include "modem_log/tests/storage_loop.h"
#include "modem_log/src/storage/storage_manager.h"
#include "modem_log/tests/storage_test_util.h"

namespace {

using storage_test::Phone;
using storage_test::pump;
using storage_test::TestOwner;

// The writev() seam: each call is recorded; a scripted result replaces the
// next calls (a short count writes that many bytes, a negative one fails
// with the given errno).
struct WritevScript {
  // The hook can run on the I/O thread while a test fills or reads the script, so each access to
  // the fields below holds this lock.
  std::mutex mutex;
  std::vector<std::vector<size_t>> calls;  // iov lengths per call
  std::vector<std::string> first_bytes;    // what the first iov began with
  std::vector<std::pair<ssize_t, int>> results;
};
WritevScript g_script;

ssize_t scripted_writev(int fd, const iovec* iov, int count) {
  // -2 stands for "nothing scripted" and lets the call through to the real writev(). A scripted
  // failure must therefore use another negative number, such as -1.
  std::pair<ssize_t, int> r{-2, 0};
  {
    std::lock_guard<std::mutex> lock(g_script.mutex);
    std::vector<size_t> lens;
    for (int i = 0; i < count; ++i) lens.push_back(iov[i].iov_len);
    g_script.calls.push_back(lens);
    // Four bytes are enough to tell the buffers apart, as put() fills each with a single letter.
    g_script.first_bytes.emplace_back(static_cast<const char*>(iov[0].iov_base), std::min<size_t>(iov[0].iov_len, 4));
    if (!g_script.results.empty()) {
      r = g_script.results.front();
      g_script.results.erase(g_script.results.begin());
    }
  }
  if (r.first == -2) return ::writev(fd, iov, count);
  if (r.first < 0) {
    errno = r.second;
    return -1;
  }
  // The shortened write really puts its bytes into the file, so that a test can check the contents
  // afterwards. With 150 over three pieces of 100 it writes 100 of the first and 50 of the second,
  // then reports 150.
  size_t left = static_cast<size_t>(r.first);
  for (int i = 0; i < count && left; ++i) {
    size_t n = std::min(left, iov[i].iov_len);
    if (::write(fd, iov[i].iov_base, n) != static_cast<ssize_t>(n)) return -1;
    left -= n;
  }
  return r.first;
}

class Writer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing_support::make_dirs(phone.host("/data/vendor/murl")));
    {
      // The script is global and outlives a test; a result left unused would otherwise hit the
      // first write of the next one.
      std::lock_guard<std::mutex> lock(g_script.mutex);
      g_script.calls.clear();
      g_script.first_bytes.clear();
      g_script.results.clear();
    }
    LogFile::set_writev_hook(scripted_writev);
    mgr.init("", "", true, false, &mux);
  }
  void TearDown() override {
    // Deleted while the hook is still set, so writes made during the deletion are recorded too. A
    // test that deletes the storage itself has to set the pointer to null, or it would be deleted
    // twice here.
    if (storage) mgr.delete_storage(storage);
    LogFile::set_writev_hook(nullptr);
  }

  // Makes count buffers of size bytes; threshold is the number of queued bytes that starts a
  // batch. The previous pointer is overwritten without being deleted, so a test that loops must
  // delete its storage first.
  CpStorage* make(unsigned size, unsigned count, unsigned threshold) {
    storage = mgr.create_storage(owner, size, count, threshold);
    return storage;
  }
  // A buffer of n bytes of c, handed to the writer.
  int put(size_t n, char c) {
    DataBuffer* b = storage->get_buffer();
    if (!b) return -2;
    memset(b->buffer, c, n);
    b->data_len = static_cast<uint32_t>(n);
    int r = storage->write(b);
    // A refused write leaves the buffer with the caller. Without this the pool would be one buffer
    // smaller after each refusal.
    if (r != 0) storage->free_buffer(b);
    return r;
  }
  // Says only that no batch is out; buffers may still be waiting in the queue.
  bool idle() { return storage->scheduler().in_flight_count() == 0; }
  std::string gnss_dir() { return phone.host("/data/vendor/murl/connectivity/gnss"); }
  std::vector<std::string> gnss_files() { return testing_support::list_dir(gnss_dir()); }

  Phone phone;
  Multiplexer mux;
  StorageManager mgr;
  TestOwner owner;
  CpStorage* storage = nullptr;
};

TEST_F(Writer, CommitPointTable) {
  struct Case {
    unsigned count;
    unsigned commit_at;  // the hand-over that starts the first batch
  } cases[] = {{12, 6}, {3, 1}, {2, 1}, {8, 4}};
  for (const Case& c : cases) {
    // The threshold of 1 << 30 bytes is out of reach, so only the number of buffers can start a
    // batch. That happens at half the pool, rounded down: 12 gives 6 and 3 gives 1. The batch then
    // takes all the buffers queued so far.
    ASSERT_NE(make(100, c.count, 1u << 30), nullptr);
    for (unsigned i = 1; i <= c.commit_at; ++i) {
      ASSERT_EQ(put(100, 'a'), 0);
      EXPECT_EQ(storage->scheduler().in_flight_count(), i == c.commit_at ? c.commit_at : 0u)
          << "count " << c.count << " hand-over " << i;
    }
    ASSERT_TRUE(pump(mux, [&] { return idle(); }));
    mgr.delete_storage(storage);
    storage = nullptr;
  }
}

TEST_F(Writer, ShortBatchIsRetriedFromWhereItStoppedAheadOfNewerData) {
  ASSERT_NE(make(100, 12, 300), nullptr);
  {
    std::lock_guard<std::mutex> lock(g_script.mutex);
    // The first write takes 150 of the 300 bytes: all of a and half of b.
    g_script.results.push_back({150, 0});
  }
  ASSERT_EQ(put(100, 'a'), 0);
  ASSERT_EQ(put(100, 'b'), 0);
  ASSERT_EQ(put(100, 'c'), 0);
  ASSERT_EQ(storage->scheduler().in_flight_count(), 3u);
  // Handed over while the batch is still out, so d is newer than the half of b and the c that come
  // back.
  ASSERT_EQ(put(100, 'd'), 0);
  size_t free_before = storage->scheduler().free_count();
  ASSERT_TRUE(pump(mux, [&] { return idle(); }));
  // Below the commit point now: the flush sends the rest.
  EXPECT_EQ(storage->scheduler().queued_count(), 3u);
  // The checks below follow without a pump, so the flush must have written everything and taken
  // back the buffers by the time it returns.
  storage->flush();
  {
    std::lock_guard<std::mutex> lock(g_script.mutex);
    ASSERT_EQ(g_script.calls.size(), 2u);
    // The second batch: the rest of b, then c, then the newer d.
    EXPECT_EQ(g_script.calls[1], (std::vector<size_t>{50, 100, 100}));
    EXPECT_EQ(g_script.first_bytes[1], "bbbb");
  }
  // Four of twelve buffers were out when the count was taken, so 8 + 4 makes the pool whole again.
  EXPECT_EQ(storage->scheduler().free_count(), free_before + 4);
  LogFilePtr f = storage->current_file().lock();
  ASSERT_TRUE(f);
  EXPECT_EQ(testing_support::read_file(phone.host(f->path())),
            std::string(100, 'a') + std::string(100, 'b') + std::string(100, 'c') + std::string(100, 'd'));
  EXPECT_EQ(f->size(), 400u);
}

TEST_F(Writer, FailedBatchReturnsItsBuffersAndMakesRoom) {
  ASSERT_TRUE(phone.put("/data/vendor/murl/connectivity/gnss/gps_20200101-000000.log", 10));
  // Called after the old log is in place, so that the manager can know of it before the failed
  // write needs something to delete.
  ASSERT_TRUE(mgr.check_media_change());
  ASSERT_NE(make(100, 12, 300), nullptr);
  {
    std::lock_guard<std::mutex> lock(g_script.mutex);
    g_script.results.push_back({-1, ENOSPC});
  }
  for (char c : {'a', 'b', 'c'}) ASSERT_EQ(put(100, c), 0);
  ASSERT_TRUE(pump(mux, [&] { return idle(); }));
  // Unlike the rest of a short write, a failed batch is not queued again: its 3 x 100 bytes are
  // lost and all twelve buffers are free.
  EXPECT_EQ(storage->scheduler().free_count(), 12u);
  EXPECT_NE(phone.log().find("write data error -2, 300 bytes lost"), std::string::npos);
  EXPECT_FALSE(phone.exists("/data/vendor/murl/connectivity/gnss/gps_20200101-000000.log"));
}

TEST_F(Writer, ReachingTheSizeLimitRotatesAndCorrectionsStayWithTheirFile) {
  // File limit, buffer size and threshold are all 100, so each hand-over is a batch of its own and
  // fills a file.
  owner.file_size = 100;
  ASSERT_NE(make(100, 12, 100), nullptr);
  ASSERT_EQ(put(100, 'a'), 0);
  ASSERT_EQ(storage->scheduler().in_flight_count(), 1u);
  LogFilePtr first = storage->current_file().lock();
  ASSERT_TRUE(first);
  std::string first_path = phone.host(first->path());
  DataBuffer* fix = storage->get_buffer();
  ASSERT_NE(fix, nullptr);
  memcpy(fix->buffer, "XY", 2);
  fix->data_len = 2;
  fix->dst_offset = 16;
  // The correction is accepted while the first batch is still out. It belongs to the file that is
  // current now and must reach it even though that file is about to be replaced.
  ASSERT_TRUE(storage->amend_current_file(fix));
  ASSERT_EQ(put(100, 'c'), 0);
  // Three files are expected: the first, the one filled by c, and the empty one opened when c
  // reached the limit.
  ASSERT_TRUE(pump(mux, [&] { return idle() && storage->scheduler().queued_count() == 0 && gnss_files().size() == 3; }));
  first.reset();
  std::string old = testing_support::read_file(first_path);
  // Still 100 bytes: the correction overwrites bytes 16 and 17 and is not appended.
  ASSERT_EQ(old.size(), 100u);
  EXPECT_EQ(old.substr(16, 2), "XY");
  // The next data went whole into the next file, which also reached the limit.
  int with_c = 0, empty = 0;
  for (const std::string& n : gnss_files()) {
    std::string body = testing_support::read_file(gnss_dir() + "/" + n);
    with_c += body == std::string(100, 'c');
    empty += body.empty();
  }
  EXPECT_EQ(with_c, 1);
  EXPECT_EQ(empty, 1);
}

TEST_F(Writer, CurrentFileDeletedFromOutsideIsReplaced) {
  ASSERT_NE(make(100, 12, 100), nullptr);
  ASSERT_EQ(put(100, 'a'), 0);
  ASSERT_TRUE(pump(mux, [&] { return idle(); }));
  LogFilePtr first = storage->current_file().lock();
  ASSERT_TRUE(first);
  // The writer's open descriptor stays usable after the unlink, so the next write does not fail
  // and the loss has to be noticed in another way.
  ASSERT_EQ(unlink(phone.host(first->path()).c_str()), 0);
  first.reset();
  ASSERT_EQ(put(100, 'b'), 0);
  ASSERT_TRUE(pump(mux, [&] { return idle() && !storage->current_file().expired(); }));
  ASSERT_EQ(put(100, 'c'), 0);
  storage->flush();
  LogFilePtr cur = storage->current_file().lock();
  ASSERT_TRUE(cur);
  // b went into the deleted file and is gone with it; the replacement holds only what was handed
  // over later.
  EXPECT_EQ(testing_support::read_file(phone.host(cur->path())), std::string(100, 'c'));
}

TEST_F(Writer, AmendWithoutAFileIsRefused) {
  ASSERT_NE(make(100, 4, 100), nullptr);
  DataBuffer* b = storage->get_buffer();
  ASSERT_NE(b, nullptr);
  b->data_len = 4;
  b->dst_offset = 0;
  // Nothing has been written, so there is no current file to correct. The refused buffer stays
  // with the caller, who frees it.
  EXPECT_FALSE(storage->amend_current_file(b));
  storage->free_buffer(b);
  EXPECT_EQ(storage->flush(), 0);
}

TEST_F(Writer, EmptyPoolCallsBackAfterTheNextCompletion) {
  ASSERT_NE(make(100, 2, 1u << 30), nullptr);
  struct Avail {
    int calls = 0;
    static void cb(void* c) { ++static_cast<Avail*>(c)->calls; }
  } avail;
  storage->set_buf_avail_callback(&avail, Avail::cb);
  DataBuffer* a = storage->get_buffer();
  DataBuffer* b = storage->get_buffer();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Finding the pool empty is what asks for the call back; the two successful calls before it do
  // not.
  EXPECT_EQ(storage->get_buffer(), nullptr);
  a->data_len = b->data_len = 10;
  ASSERT_EQ(storage->write(a), 0);  // 2 / 2 = 1: committed at once
  EXPECT_EQ(avail.calls, 0);
  ASSERT_TRUE(pump(mux, [&] { return avail.calls > 0; }));
  EXPECT_EQ(avail.calls, 1);
  ASSERT_EQ(storage->write(b), 0);
  ASSERT_TRUE(pump(mux, [&] { return idle(); }));
  // One empty pool earns one call. The completion of b brings a buffer back too, but nobody has
  // asked since.
  EXPECT_EQ(avail.calls, 1);
}

// Whatever takes the I/O thread's answer, or gives a buffer back, the pipe
// that found the pool dry hears of it: a flush or a stop consumes the
// answer that the poll loop would otherwise have turned into the call back.
TEST_F(Writer, EmptyPoolCallsBackWhoeverGivesABufferBack) {
  struct Case {
    const char* what;
    bool second_queued;  // both buffers are the writer's: the pipe holds none
    void (*give_back)(CpStorage& s, DataBuffer* second);
    bool pipe_keeps_second = false;  // the pipe still holds its buffer once the case is told
  } cases[] = {
      {"a flush that waits for the batch", true, [](CpStorage& s, DataBuffer*) { s.flush(); }},
      // Nothing queued behind the batch: the flush's wait alone brings the buffer back.
      {"a flush that waits for the batch the pipe's buffer is not in", false,
       [](CpStorage& s, DataBuffer*) { s.flush(); }, true},
      {"a stop that waits for the batch", true, [](CpStorage& s, DataBuffer*) { s.stop(); }},
      {"the pipe's own buffer returned", false, [](CpStorage& s, DataBuffer* second) { s.free_buffer(second); }},
      // A quota that blocks the writer drops what waits behind the batch.
      {"a discarded queue", true, [](CpStorage& s, DataBuffer*) { s.scheduler().discard_queue(); }},
  };
  for (const Case& c : cases) {
    ASSERT_NE(make(100, 2, 1u << 30), nullptr);
    int calls = 0;
    storage->set_buf_avail_callback(&calls, [](void* n) { ++*static_cast<int*>(n); });
    DataBuffer* first = storage->get_buffer();
    DataBuffer* second = storage->get_buffer();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    first->data_len = second->data_len = 10;
    ASSERT_EQ(storage->write(first), 0);  // in flight at once
    if (c.second_queued) {
      ASSERT_EQ(storage->write(second), 0);
    }
    EXPECT_EQ(storage->get_buffer(), nullptr);
    c.give_back(*storage, second);
    // Checked before any pumping, so the call must come from give_back itself. The second check
    // makes sure that the batch's answer, when taken up later, does not call again.
    EXPECT_EQ(calls, 1) << c.what;
    ASSERT_TRUE(pump(mux, [&] { return idle(); }));
    EXPECT_EQ(calls, 1) << c.what;
    // Returned only after the counts are checked, and before the storage that owns the pool is
    // deleted.
    if (c.pipe_keeps_second) storage->free_buffer(second);
    mgr.delete_storage(storage);
    storage = nullptr;
  }
}

TEST_F(Writer, QuotaWithoutOverwriteStopsTheWriter) {
  owner.overwrite = false;
  owner.int_limit = 250;
  ASSERT_NE(make(100, 4, 100), nullptr);
  int refused = 0;
  for (int i = 0; i < 6; ++i) {
    if (put(100, 'a' + i) != 0) ++refused;
    // Without waiting here, six hand-overs could run the pool of four dry, and the -2 from put()
    // would count as a refusal.
    ASSERT_TRUE(pump(mux, [&] { return idle(); }));
  }
  EXPECT_GT(refused, 0);
  EXPECT_EQ(gnss_files().size(), 1u);
  // The limit of 250 does not cut a batch short: usage goes 100, 200, 300, and the writer stops
  // once it is past the limit.
  EXPECT_EQ(testing_support::read_file(gnss_dir() + "/" + gnss_files()[0]).size(), 300u);
}

TEST_F(Writer, VanishedWorkingDirectoryIsRecreatedAndStopsWriters) {
  ASSERT_NE(make(100, 4, 100), nullptr);
  ASSERT_EQ(put(100, 'a'), 0);
  ASSERT_TRUE(pump(mux, [&] { return idle(); }));
  ASSERT_FALSE(storage->current_file().expired());
  ASSERT_EQ(system(("rm -rf " + phone.host("/data/vendor/murl") + "/*").c_str()), 0);
  ASSERT_EQ(rmdir(phone.host("/data/vendor/murl").c_str()), 0);
  // A side file on the same medium.
  LogFilePtr side = storage->create_file("etb_20200101-000000.log", LogFile::LT_OTHER, StorageManager::MT_INTERNAL).lock();
  ASSERT_TRUE(side);
  // The writer's file vanished with the directory, so creating the side file must also let go of
  // it, besides building the directories anew.
  EXPECT_TRUE(storage->current_file().expired());
  EXPECT_TRUE(phone.exists("/data/vendor/murl/connectivity/gnss/etb_20200101-000000.log"));
}

}  // namespace
