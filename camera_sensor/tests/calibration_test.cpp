// Dual-camera calibration files: format, both copies, fallback to the backup
// and its restore, refused lengths and damaged headers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "camera_sensor/include/camera_sensor/sensor_hal.h"
#include "platform/log_capture.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/test_support.h"

namespace {

using testing_support::read_file;
using testing_support::write_file;

// Exercises the calibration read and write calls on real files below a temporary folder. The
// fixture points DEVICE_ROOT at that folder, so each test starts without stored copies and can
// damage, remove or replace either one directly. Its write and read helpers wrap the library
// calls, and a failed read comes back as an empty string. Most tests write a good block first,
// change the files behind the library's back, and then check what a read returns and what is left
// on disk.
static_assert(sizeof(sensor_calibration_result) == 480, "result record size");
// The offsets pin the tail of the record: kind ends at 464, then come an 8-byte pointer and, at
// 472, the second size. They hold for 64-bit builds.
static_assert(offsetof(sensor_calibration_result, kind) == 460 &&
                  offsetof(sensor_calibration_result, data_again) == 464 &&
                  offsetof(sensor_calibration_result, size_again) == 472,
              "result record layout");

// The order is the mapping from kind to file name: kind 1 is the first entry, hence the kind - 1
// below.
const char* const kNames[] = {"cali_bokeh", "cali_t_w", "cali_spw", "cali_3d_stl", "cali_oz1", "cali_oz2"};

class Calibration : public ::testing::Test {
 protected:
  // Valid for kinds 1 to 6 only, since kNames is indexed unchecked. Kind 5 gives otp_cali_oz1.bin.
  std::string working(int kind) { return root_ / ("data/vendor/local/otpdata/otp_" + std::string(kNames[kind - 1]) + ".bin"); }
  std::string backup(int kind) { return root_ / ("mnt/vendor/productinfo/otpdata/otpbk_" + std::string(kNames[kind - 1]) + ".bin"); }
  int write(int kind, const std::string& data) {
    return sensor_write_calibration_otp(reinterpret_cast<const uint8_t*>(data.data()), kind, data.size());
  }
  // The data of a read, or "" when it failed.
  std::string read(int kind) {
    // The result carries the data and the size twice, and both pairs must agree on every
    // successful read.
    sensor_calibration_result r{};
    if (sensor_read_calibration_otp(kind, &r) != 0) return "";
    EXPECT_EQ(static_cast<uint32_t>(kind), r.kind);
    EXPECT_EQ(r.data, r.data_again);
    EXPECT_EQ(r.size, r.size_again);
    return std::string(reinterpret_cast<char*>(r.data), r.size);
  }

  testing_support::TempDir root_;
  // Must follow root_, whose path it needs when it is constructed.
  testing_support::ScopedEnv env_{"DEVICE_ROOT", root_.path()};
  platform::LogCapture log_;
};

TEST_F(Calibration, WritesBothCopiesInTheFileFormat) {
  ASSERT_EQ(0, write(1, "abc"));
  // The explicit 18 is needed because the literal contains zero bytes, which would end it early.
  // With 14 more zeros the header is 32 bytes long; the length, 3, stands at offset 4, low byte
  // first.
  const std::string expected = std::string("\x56\x4E\x00\x00\x03\x00\x00\x00\x3B\x9D\x00\x00\x01\x00\x00\x00\x01\x01", 18) +
                               std::string(14, '\0') + "abc";
  EXPECT_EQ(testing_support::hex(expected), testing_support::hex(read_file(working(1))));
  EXPECT_EQ(testing_support::hex(expected), testing_support::hex(read_file(backup(1))));
  struct stat st;
  ASSERT_EQ(0, stat((root_ / "data/vendor/local/otpdata").c_str(), &st));
  EXPECT_EQ(0u, st.st_mode & 0007);  // no access for others
  EXPECT_TRUE(log_.contains("write calibration otp data success"));
}

TEST_F(Calibration, EveryKindRoundTripsAndOthersHaveNoFiles) {
  for (int kind = 1; kind <= 6; ++kind) {
    // Lengths run from 50 to 200 and each kind has its own letter, so a block read from another
    // kind's file would not compare equal.
    std::string data(20 + kind * 30, static_cast<char>('a' + kind));
    ASSERT_EQ(0, write(kind, data)) << kind;
    EXPECT_EQ(data, read(kind)) << kind;
  }
  // The values just outside the valid range on either side.
  for (int kind : {0, 7}) {
    EXPECT_EQ(1, write(kind, "abc"));
    sensor_calibration_result r{};
    EXPECT_EQ(1, sensor_read_calibration_otp(kind, &r));
  }
  EXPECT_EQ(1, sensor_read_calibration_otp(1, nullptr));
}

TEST_F(Calibration, DamagedWorkingCopyFallsBackToTheBackupAndIsRestored) {
  const std::string data = "calibration of a camera pair";
  ASSERT_EQ(0, write(2, data));
  std::string damaged = read_file(working(2));
  // Offset 40 lies past the 32-byte header, so this flips one bit in the ninth data byte while the
  // header stays intact. The damage can only be noticed by checking the data.
  damaged[40] ^= 0x01;
  ASSERT_TRUE(write_file(working(2), damaged));
  EXPECT_EQ(data, read(2));
  EXPECT_EQ(read_file(backup(2)), read_file(working(2)));

  // A missing working copy is restored the same way.
  ASSERT_EQ(0, unlink(working(2).c_str()));
  EXPECT_EQ(data, read(2));
  EXPECT_EQ(read_file(backup(2)), read_file(working(2)));
}

TEST_F(Calibration, DamagedHeadersAreRefused) {
  ASSERT_EQ(0, write(3, "abcdef"));
  const std::string good = read_file(working(3));
  // Each case changes a single header byte. Only the low byte of the length is set, the others
  // being zero already, and 229 is one more than the longest block.
  struct Case { const char* name; size_t offset; char value; } cases[] = {
      {"byte 17 zero", 17, 0}, {"length 229", 4, static_cast<char>(229)}, {"length 0", 4, 0}};
  for (const Case& c : cases) {
    std::string bad = good;
    bad[c.offset] = c.value;
    // Damaged in both copies: nothing to fall back to.
    ASSERT_TRUE(write_file(working(3), bad));
    ASSERT_TRUE(write_file(backup(3), bad));
    EXPECT_EQ("", read(3)) << c.name;
    // Damaged only in the working copy: the backup answers.
    ASSERT_TRUE(write_file(backup(3), good));
    EXPECT_EQ("abcdef", read(3)) << c.name;
  }
  // Byte 17 at 0 in the backup alone: the failed working copy is not saved.
  std::string flagless = good;
  // With the working copy gone, this backup is the only candidate left, and its data is undamaged:
  // byte 17 alone must make the read fail.
  flagless[17] = 0;
  ASSERT_TRUE(write_file(backup(3), flagless));
  ASSERT_EQ(0, unlink(working(3).c_str()));
  EXPECT_EQ("", read(3));
  EXPECT_TRUE(log_.contains("hal_err read calibration otp data failed, size:0"));
}

TEST_F(Calibration, LengthsOutsideOneTo228AreRefusedWithoutTouchingFiles) {
  for (size_t length : {size_t{0}, size_t{229}}) {
    EXPECT_EQ(1, write(4, std::string(length, 'x'))) << length;
  }
  // Checks for the folders, not just the files: a refused length must be turned away before
  // anything is created.
  EXPECT_FALSE(testing_support::file_exists(root_ / "data/vendor/local/otpdata"));
  EXPECT_FALSE(testing_support::file_exists(root_ / "mnt"));
  // 228 is the longest length accepted, so this shows that the limit itself still works.
  std::string full(228, 'y');
  ASSERT_EQ(0, write(4, full));
  EXPECT_EQ(full, read(4));
}

TEST_F(Calibration, UnwritableBackupLeavesAnExistingWorkingCopyUnchanged) {
  ASSERT_EQ(0, write(5, "first"));
  const std::string before = read_file(working(5));
  ASSERT_EQ(0, system(("rm -rf '" + root_ / "mnt/vendor/productinfo/otpdata'").c_str()));
  // A plain file where the folder should be makes opening the backup fail even for root, which
  // removed permissions would not.
  ASSERT_TRUE(write_file(root_ / "mnt/vendor/productinfo/otpdata", "not a folder"));
  EXPECT_EQ(1, write(5, "second"));
  EXPECT_EQ(before, read_file(working(5)));
  EXPECT_TRUE(log_.contains("otpbk_cali_oz1.bin:open backup file failed!"));
  EXPECT_TRUE(log_.contains("write calibration otp data failed!"));
}

// Whatever stands at a copy's temporary name (a crash's leftover, or a link
// planted to have the copy written over another file) is removed and never
// written through; the write goes on.
TEST_F(Calibration, WhatStandsAtTheTemporaryNameIsNeverWrittenThrough) {
  const std::string elsewhere = root_ / "elsewhere";
  const struct {
    const char* name;
    // std::function lets lambdas of different types, with and without captures, share one table.
    std::function<bool(const std::string& temp)> plant;
  } cases[] = {
      {"a link to another file", [&](const std::string& t) { return symlink(elsewhere.c_str(), t.c_str()) == 0; }},
      {"a link to nothing", [&](const std::string& t) { return symlink((root_ / "nothing").c_str(), t.c_str()) == 0; }},
      {"a leftover file", [](const std::string& t) { return write_file(t, "half a copy"); }},
  };
  ASSERT_EQ(0, write(1, "first"));
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file(elsewhere, "not a calibration"));
    for (const std::string& copy : {working(1), backup(1)}) ASSERT_TRUE(c.plant(copy + ".tmp"));
    // The number changes each round, so a block left from an earlier round cannot pass. The last
    // one, "block 3", is what the restore below has to return.
    const std::string data = "block " + std::to_string(++round);
    EXPECT_EQ(0, write(1, data));
    EXPECT_EQ("not a calibration", read_file(elsewhere));
    // Would exist if the write had gone through the dangling link and created its target.
    EXPECT_FALSE(testing_support::file_exists(root_ / "nothing"));
    struct stat st;
    for (const std::string& copy : {working(1), backup(1)}) {
      // lstat looks at the name itself; stat would follow a dangling link and report it as missing
      // although it is still there.
      EXPECT_NE(0, lstat((copy + ".tmp").c_str(), &st)) << copy;
      ASSERT_EQ(0, lstat(copy.c_str(), &st));
      // A link moved into place along with the copy would still read back correctly, so the file
      // type is checked as well.
      EXPECT_TRUE(S_ISREG(st.st_mode)) << copy;
    }
    EXPECT_EQ(data, read(1));
  }
  // The restore of a damaged working copy from the backup makes its
  // temporary the same way.
  ASSERT_EQ(0, symlink(elsewhere.c_str(), (working(1) + ".tmp").c_str()));
  ASSERT_TRUE(write_file(working(1), "damaged"));
  EXPECT_EQ("block 3", read(1));
  EXPECT_EQ("not a calibration", read_file(elsewhere));
  EXPECT_EQ(read_file(backup(1)), read_file(working(1)));
}

TEST_F(Calibration, ConcurrentKindsAreSerialised) {
  // Each thread keeps to one kind, so it must always read back its own 100 equal characters; a
  // byte from the other thread would show up as a different digit.
  auto worker = [this](int kind) {
    std::string data(100, static_cast<char>('0' + kind));
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(0, write(kind, data));
      EXPECT_EQ(data, read(kind));
    }
  };
  std::thread a(worker, 1), b(worker, 6);
  // Both threads use the fixture through this, so they must end before the test body returns.
  a.join();
  b.join();
}

}  // namespace
