// dravmodem's cellular modem and the storage media on a simulated phone: the
// modem's logs collected from internal storage onto the card and the card's
// removal, and the modem's parse library saved next to its logs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "modem_log/tests/modem_phone_fixture.h"

namespace {

using namespace std::chrono_literals;
using modem_phone::kModemDir;
using modem_phone::ModemPhone;
using testing_support::read_file;
using testing_support::wait_until;
using testing_support::write_file;

constexpr const char kCardModemDir[] = "/storage/1234-ABCD/murl/modem";
constexpr const char kImage[] = "/dev/block/by-name/l_modem";

TEST_F(ModemPhone, LogsAreCollectedOntoTheCardUntilItIsRemoved) {
  // A card is in the phone; the configuration keeps the logs internal.
  ASSERT_TRUE(testing_support::make_dirs(path("/mnt/media_rw/1234-ABCD")));
  ASSERT_TRUE(testing_support::make_dirs(path("/storage/1234-ABCD")));
  ASSERT_TRUE(write_file(path("/proc/mounts"), read_file(path("/proc/mounts")) +
                                                   "/dev/block/vold/public:179,65 /mnt/media_rw/1234-ABCD vfat rw 0 0\n"
                                                   "/mnt/media_rw/1234-ABCD /storage/1234-ABCD sdcardfs rw 0 0\n"));
  const auto started = std::chrono::steady_clock::now();
  start_daemon();
  modem_log(random_bytes(20000, 21));
  ASSERT_EQ(files(kModemDir, "md_").size(), 1u);

  EXPECT_EQ(request("SET_STORAGE_CHOICE EXTERNAL").out, "OK\n");
  // The card is taken 11 s after the first look at it, while modem data
  // flows: the writer looks again whenever its I/O thread has written. The
  // loop's deadline is the hang check; the 11 s are bounded from below.
  auto deadline = std::chrono::steady_clock::now() + 11s + testing_support::kPatience;
  unsigned seed = 100;
  while (!logged("switch to storage /storage/1234-ABCD") && std::chrono::steady_clock::now() < deadline) {
    write_fifo("/dev/md_log", random_bytes(300000, seed++));
    wait_until([&] { return logged("switch to storage /storage/1234-ABCD"); }, 500ms);
  }
  ASSERT_TRUE(logged("switch to storage /storage/1234-ABCD"));
  // 11 s counted in whole seconds of the monotonic clock: just over 10 s at
  // the least, when the first look came late in a second.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 10s);

  std::map<std::string, size_t> internal;
  for (const std::string& n : files(kModemDir, "md_")) internal[n] = content(kModemDir, n).size();
  ASSERT_FALSE(internal.empty());
  EXPECT_EQ(request("COLLECT_LOG 5MODE").out, "OK\n");
  for (const auto& f : internal) {
    EXPECT_EQ(content(kCardModemDir, f.first).size(), f.second) << f.first;
  }
  EXPECT_TRUE(files(kModemDir, "md_").empty());

  // The card goes: the writers stop, and the next data goes to internal
  // storage again.
  std::map<std::string, size_t> card;
  for (const std::string& n : files(kCardModemDir, "md_")) card[n] = content(kCardModemDir, n).size();
  ASSERT_EQ(ctl("uevent remove 179 65"), 0);
  ASSERT_TRUE(wait_for_log("Block device:179,65 remove event"));
  modem_log(random_bytes(1000, 200));
  EXPECT_TRUE(wait_for_log("storage /storage/1234-ABCD vanished"));
  EXPECT_TRUE(wait_until([&] { return files(kModemDir, "md_").size() == 1; }));
  for (const std::string& n : files(kCardModemDir, "md_")) EXPECT_EQ(content(kCardModemDir, n).size(), card[n]) << n;
}

struct FileId {
  ino_t ino;
  timespec mtime;
};

FileId file_id(const std::string& host) {
  struct stat st {};
  stat(host.c_str(), &st);
  return {st.st_ino, st.st_mtim};
}

TEST_F(ModemPhone, ParseLibraryFollowsTheModemImage) {
  ASSERT_EQ(testing_support::run({PHONE_SIM_PATH, "mkimage", kImage, "--lib", "1000"}, env()), 0);
  const std::string image = read_file(path(kImage));
  ASSERT_EQ(image.size(), 1044u);
  start_daemon();
  modem_log(random_bytes(1000, 31));
  const std::string lib = path(kModemDir) + "/modem_db.gz", sha1 = path(kModemDir) + "/sha1.txt";
  ASSERT_TRUE(wait_until([&] { return read_file(lib).size() == 1000 && read_file(sha1).size() == 40; }));
  EXPECT_TRUE(read_file(lib) == image.substr(44, 1000));
  std::string digest;
  for (unsigned char c : image.substr(24, 20)) {
    static const char digits[] = "0123456789ABCDEF";
    digest += digits[c >> 4];
    digest += digits[c & 15];
  }
  EXPECT_EQ(read_file(sha1), digest);

  // The next run finds both current and leaves them alone.
  const FileId lib_id = file_id(lib), sha1_id = file_id(sha1);
  restart_daemon();
  modem_log(random_bytes(1000, 32));
  ASSERT_TRUE(wait_until([&] { return log_count("media changed") == 2; }));
  for (const auto& f : {std::make_pair(lib, lib_id), std::make_pair(sha1, sha1_id)}) {
    const FileId now = file_id(f.first);
    EXPECT_EQ(now.ino, f.second.ino) << f.first;
    EXPECT_EQ(now.mtime.tv_sec, f.second.mtime.tv_sec) << f.first;
    EXPECT_EQ(now.mtime.tv_nsec, f.second.mtime.tv_nsec) << f.first;
  }
  EXPECT_EQ(log_count("trigger modem parse library"), 1u);
}

}  // namespace
