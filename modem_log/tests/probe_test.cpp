// The storage engine seen through the developer probe, as a developer runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "platform/testing/test_support.h"

namespace {

using testing_support::TempDir;

// The probe runs as a process of its own, so a test steers it only through files under the
// temporary root and through the environment it is started with. The root lasts for one test:
// several runs in a test see the files that earlier runs left behind.
class Probe : public ::testing::Test {
 protected:
  std::string host(const std::string& phone) { return root / phone; }
  // A failed ASSERT leaves only this helper; the calling test records the failure and goes on.
  void put(const std::string& phone, size_t n) { ASSERT_TRUE(testing_support::write_file(host(phone), std::string(n, 'p'))); }
  // Expects exit status 0 and returns the output even if that check fails. A non-empty stdin_text
  // travels through a file and a shell redirection, so it may hold NUL bytes, which a command
  // argument could not. In that form only args[0] is passed on and further arguments are dropped.
  // An empty text means no redirection at all.
  std::string run(std::vector<std::string> args, const std::string& stdin_text = "") {
    std::map<std::string, std::string> env = {{"DEVICE_ROOT", root.path()},
                                              {"DEVICE_LOG", root / "device.log"},
                                              {"DEVICE_STATVFS", root / "statvfs"},
                                              {"TZ", "UTC"}};
    if (!stdin_text.empty()) {
      EXPECT_TRUE(testing_support::write_file(root / "stdin", stdin_text));
      args = {"/bin/sh", "-c", std::string(MODEMLOG_PROBE_PATH) + " " + args[0] + " - < " + (root / "stdin")};
    } else {
      args.insert(args.begin(), MODEMLOG_PROBE_PATH);
    }
    std::string out;
    EXPECT_EQ(testing_support::run(args, env, &out), 0);
    return out;
  }
  // The exit status of a run that is to fail, and its standard error.
  int run_status(const std::vector<std::string>& argv, std::string* err) {
    testing_support::Process p;
    unlink((root / "stderr").c_str());  // the run appends to it
    if (!p.start(argv, {{"DEVICE_ROOT", root.path()}}, "", root / "stderr")) return -1;
    const int status = p.wait();
    *err = testing_support::read_file(root / "stderr");
    // Death by a signal leaves no exit status. The -1 lies outside the 0 to 255 that a program can
    // return, so it never equals an expected status; a failed start gives the same value.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The line holds a path, then the capacity and the free space in bytes, as the tests below use
  // it.
  void statvfs(const std::string& line) { ASSERT_TRUE(testing_support::write_file(root / "statvfs", line + "\n")); }
  TempDir root;
};

TEST_F(Probe, ScanClassifiesAndTotals) {
  // The last name has its dash one digit too early, 7 digits before it instead of 8, so it must
  // not be taken for a dated log. x_modem_db.gz shows that the library's name has to match from
  // its first letter.
  for (const char* n : {"md_20200101-000000.log", "md_20200101-000000.dmp", "sbuf_20200101-000000.log", "modem_db.gz",
                        "x_modem_db.gz", "md_2020010-1000000.log"})
    put(std::string("/data/vendor/murl/modem/") + n, 10);
  put("/data/vendor/murl/modem/minidump_20200101-000000.bin", 100);
  std::string out = run({"scan", "/data/vendor", "--modem-type", "l"});
  // Six files of 10 bytes make the 60, with the undated and unknown ones counted in; the minidump
  // is summed apart.
  EXPECT_EQ(out.substr(0, out.find('\n')), "dir /data/vendor/murl/modem log 60 minidump 100");
  // Undated first, in any order; then by time.
  std::vector<std::string> lines;
  // Takes only lines that end in a newline, starting after the summary line; a last line without
  // one would be left out and show up in the size check.
  for (size_t p = out.find('\n') + 1, e; (e = out.find('\n', p)) != std::string::npos; p = e + 1)
    lines.push_back(out.substr(p, e - p));
  // Fatal, because the iterators at begin() + 3 below need that many lines.
  ASSERT_EQ(lines.size(), 7u);
  std::multiset<std::string> undated(lines.begin(), lines.begin() + 3);
  EXPECT_EQ(undated, (std::multiset<std::string>{"  modem_db.gz LT_PARSE_LIB 0 10", "  x_modem_db.gz LT_OTHER 1 10",
                                                 "  md_2020010-1000000.log LT_OTHER 1 10"}));
  // The four dated files carry the same time, so their order among themselves is open and a
  // multiset compares them.
  std::multiset<std::string> dated(lines.begin() + 3, lines.end());
  EXPECT_EQ(dated, (std::multiset<std::string>{"  md_20200101-000000.log LT_LOG 1 10",
                                               "  md_20200101-000000.dmp LT_DUMP 1 10",
                                               "  sbuf_20200101-000000.log LT_ZELM 1 10",
                                               "  minidump_20200101-000000.bin LT_MINIDUMP 1 100"}));
  // Takes this file's 10 bytes out of the sum, which leaves 50 for the other five.
  ASSERT_EQ(truncate(host("/data/vendor/murl/modem/md_20200101-000000.log").c_str(), 0), 0);
  // truncate() does not create a file, so an empty one has to be there first.
  put("/data/vendor/murl/modem/md_20200102-000000.log", 0);
  // Grows the file to 5 GiB without writing data. 5368709120 + 50 gives the 5368709170 expected
  // below, a sum that would not fit in 32 bits. The LL keeps the shift itself from overflowing an
  // int.
  ASSERT_EQ(truncate(host("/data/vendor/murl/modem/md_20200102-000000.log").c_str(), 5LL << 30), 0);
  out = run({"scan", "/data/vendor", "--modem-type", "l"});
  EXPECT_EQ(out.substr(0, out.find('\n')), "dir /data/vendor/murl/modem log 5368709170 minidump 100");
}

TEST_F(Probe, CardMountsAndUevents) {
  // Both directories exist in all three cases, so only the mount table decides the answer.
  ASSERT_TRUE(testing_support::make_dirs(host("/mnt/media_rw/1234-ABCD")));
  ASSERT_TRUE(testing_support::make_dirs(host("/storage/1234-ABCD")));
  // The 179 and 65 in the device name are the numbers the probe prints. The card is reported only
  // if a second line binds its media_rw path to its own /storage path: the vfat line alone, or one
  // leading to /storage/emulated/0, gives none.
  const std::string vfat = "/dev/block/vold/public:179,65 /mnt/media_rw/1234-ABCD vfat rw 0 0\n";
  struct Case {
    std::string mounts, out;
  } cases[] = {
      {vfat + "/mnt/media_rw/1234-ABCD /storage/1234-ABCD sdcardfs rw 0 0\n", "/storage/1234-ABCD 179 65\n"},
      {vfat, "none\n"},
      {vfat + "/mnt/media_rw/1234-ABCD /storage/emulated/0 sdcardfs rw 0 0\n", "none\n"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(testing_support::write_file(host("/proc/mounts"), c.mounts));
    EXPECT_EQ(run({"mounts"}), c.out) << c.mounts;
  }
  // The lengths are given because a plain literal would end at its first NUL. They count the
  // literal's own terminator too: the 60 byte message ends in two NULs and the 59 byte one in a
  // single NUL, and both must read the same. In the third the header says remove but the ACTION
  // field says bind, and nothing is printed: the field counts.
  struct Ev {
    std::string msg, out;
  } events[] = {
      {std::string("remove@/x\0ACTION=remove\0SUBSYSTEM=block\0MAJOR=179\0MINOR=65\0", 60), "block remove 179 65\n"},
      {std::string("remove@/x\0ACTION=remove\0SUBSYSTEM=block\0MAJOR=179\0MINOR=65", 59), "block remove 179 65\n"},
      {std::string("remove@/x\0ACTION=bind\0SUBSYSTEM=block\0MAJOR=179\0MINOR=65\0", 58), ""},
      {std::string("change@/x\0ACTION=change\0SUBSYSTEM=android_usb\0USB_STATE=CONFIGURED\0", 67), "usb 3\n"},
  };
  for (const Ev& e : events) EXPECT_EQ(run({"uevent"}, e.msg), e.out);
}

// The mount table a FIFO, as a kernel file may be on this host: read while a
// writer writes it, not waited for without a writer, and waited for at most
// the bounded reader's second with a writer that says nothing. A probe that
// waited for ever would end only by the run's own wait, the patience.
TEST_F(Probe, AMountTableThatIsAFifoIsReadWithinTheBound) {
  ASSERT_TRUE(testing_support::make_dirs(host("/mnt/media_rw/1234-ABCD")));
  ASSERT_TRUE(testing_support::make_dirs(host("/storage/1234-ABCD")));
  const std::string table = host("/proc/mounts");
  const std::string mounts =
      "/dev/block/vold/public:179,65 /mnt/media_rw/1234-ABCD vfat rw 0 0\n"
      "/mnt/media_rw/1234-ABCD /storage/1234-ABCD sdcardfs rw 0 0\n";
  enum Writer { kWrites, kNone, kSilent };
  struct Case {
    Writer writer;
    std::string out, says;  // what the probe prints, and the log's line about the table
  } cases[] = {
      {kWrites, "/storage/1234-ABCD 179 65\n", ""},
      {kNone, "none\n", "a FIFO that no writer holds open, so nothing was read"},
      {kSilent, "none\n", "a FIFO whose writer did not write it whole and close it within 1000 ms"},
  };
  // mkfifo() makes no parent directories.
  ASSERT_TRUE(testing_support::make_dirs(host("/proc")));
  for (const Case& c : cases) {
    // Lines of the previous case would otherwise be searched along with this one's.
    unlink((root / "device.log").c_str());
    ASSERT_EQ(mkfifo(table.c_str(), 0600), 0);
    testing_support::Process writer;
    int silent = -1;
    if (c.writer == kWrites) {
      // With sh -c the first argument after the script is $0, here the FIFO, and the next is $1,
      // the text. The shell's open for writing blocks until a reader comes.
      ASSERT_TRUE(writer.start({"/bin/sh", "-c", "printf '%s' \"$1\" >\"$0\"", table, mounts}));
      // Without this wait the probe could get to the FIFO before the shell does and report that no
      // writer holds it open.
      ASSERT_TRUE(testing_support::wait_until([&] { return testing_support::waits_for_fifo_partner(writer.pid()); }));
    } else if (c.writer == kSilent) {
      // On Linux, opening a FIFO for reading and writing needs no partner. As long as this
      // descriptor is open a reader gets neither data nor an end of file, which leaves only the
      // time bound to end the wait.
      silent = open(table.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);  // a writer that is there and says nothing
      ASSERT_GE(silent, 0);
    }
    EXPECT_EQ(run({"mounts"}), c.out) << c.says;
    if (c.writer == kWrites) {
      // Status 0 shows that the shell got the whole table out and was not cut off by a reader that
      // left early.
      EXPECT_EQ(writer.wait(), 0);
    }
    if (silent >= 0) close(silent);
    const std::string log = testing_support::read_file(root / "device.log");
    if (c.says.empty()) {
      EXPECT_EQ(log.find("/proc/mounts"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find("/proc/mounts " + table + ": " + c.says + "; no card is looked for in it"), std::string::npos)
          << log;
    }
    // The next mkfifo() on this path would fail with EEXIST.
    ASSERT_EQ(unlink(table.c_str()), 0);
  }
}

TEST_F(Probe, AFileWithoutAUeventIsRefused) {
  // Each once printed nothing and passed for a uevent the daemon ignores.
  const std::string kNotUevents[] = {
      "hello world\n",
      std::string("ACTION=add\0SUBSYSTEM=block\0MAJOR=179\0MINOR=65\0", 46),  // no header
      std::string("add@/block/mmcblk1\0", 19),                               // no field
      std::string("add@block\0ACTION=add\0", 21),                            // no device path
      std::string("@/block\0ACTION=add\0", 19),                              // no action
      std::string("add@/block/mmcblk1\0ACTION\0", 26),                      // a field without its value
  };
  // The lengths here stop at the last NUL written out and leave the literal's own terminator off,
  // so the messages have one fault apiece and no stray empty field besides.
  for (const std::string& msg : kNotUevents) {
    ASSERT_TRUE(testing_support::write_file(root / "msg", msg));
    std::string err;
    // Goes through run_status() with a file name, since run() expects success and the error text
    // must name the file that was refused.
    EXPECT_EQ(run_status({MODEMLOG_PROBE_PATH, "uevent", root / "msg"}, &err), 2) << msg;
    EXPECT_EQ(err, "modemlog_probe: " + (root / "msg") + ": no uevent in it (ACTION@DEVPATH, then KEY=VALUE fields)\n")
        << msg;
  }
}

TEST_F(Probe, QuotasAndFullMedia) {
  // Half of the capacity is free, so the quota alone decides the runs that follow.
  statvfs("/data/vendor/murl 1000000000000 500000000000");
  auto three = [&] {
    for (const char* d : {"01", "02", "03"}) put(std::string("/data/vendor/murl/modem/md_202001") + d + "-000000.log", 1048576);
  };
  three();
  // The three files of 1 MiB fill a quota of 3 MiB exactly. Without --trim that is already
  // refused; with it the result is 0 and nothing needs to go, as the sum does not exceed the
  // quota. At 2 MiB one file, 1048576 bytes, has to go. The runs build on each other, so their
  // order matters.
  EXPECT_EQ(run({"quota", "/data/vendor", "--cp", "5MODE", "--quota-mib", "3"}), "result -1 removed 0\n");
  EXPECT_EQ(run({"quota", "/data/vendor", "--cp", "5MODE", "--quota-mib", "3", "--trim"}), "result 0 removed 0\n");
  EXPECT_EQ(run({"quota", "/data/vendor", "--cp", "5MODE", "--quota-mib", "2", "--trim"}), "result 0 removed 1048576\n");
  // The file with the oldest date in its name was the one removed.
  EXPECT_EQ(testing_support::list_dir(host("/data/vendor/murl/modem")),
            (std::vector<std::string>{"md_20200102-000000.log", "md_20200103-000000.log"}));
  // A tenth of 8000000000 is 800000000: one byte less free on the card is full, exactly that much
  // is still ok. The internal figure, 62914559, is one byte short of 60 MiB; only the full side is
  // checked there.
  struct Case {
    std::string line, root, kind, out;
  } cases[] = {
      {"/storage/1234-ABCD/murl 8000000000 799999999", "/storage/1234-ABCD", "--external", "full\n"},
      {"/storage/1234-ABCD/murl 8000000000 800000000", "/storage/1234-ABCD", "--external", "ok\n"},
      {"/data/vendor/murl 8000000000 62914559", "/data/vendor", "--internal", "full\n"},
  };
  for (const Case& c : cases) {
    statvfs(c.line);
    EXPECT_EQ(run({"full", c.root, c.kind}), c.out) << c.line;
  }
}

// One look at a medium reads its table once, whether a file holds it or a
// FIFO whose writer waits for its reader (`printf ... > FIFO &`), and gives
// the same answer. Of two lines of one path, as when a writer's older and
// newer tables arrive in one read, the last counts.
TEST_F(Probe, ATableGivesOneAnswerFromAFileAndFromAFifo) {
  struct Case {
    std::string table, root, kind, out;
  } cases[] = {
      {"/data/vendor/murl 8000000000 62914559\n", "/data/vendor", "--internal", "full\n"},
      // The card's reserve is a tenth of its capacity: both from one read.
      {"/storage/1234-ABCD/murl 10000000000000000 5000000000000000\n", "/storage/1234-ABCD", "--external", "ok\n"},
      {"/data/vendor/murl 8000000000 0\n/data/vendor/murl 8000000000 8000000000\n", "/data/vendor", "--internal",
       "ok\n"},
      {"/data/vendor/murl 8000000000 8000000000\n/data/vendor/murl 8000000000 0\n", "/data/vendor", "--internal",
       "full\n"},
  };
  const std::string table = root / "statvfs";
  for (const Case& c : cases) {
    ASSERT_TRUE(testing_support::write_file(table, c.table));
    EXPECT_EQ(run({"full", c.root, c.kind}), c.out) << "a file of " << c.table;

    // The FIFO takes the same path, so the regular file has to go first.
    ASSERT_EQ(unlink(table.c_str()), 0);
    ASSERT_EQ(mkfifo(table.c_str(), 0600), 0);
    testing_support::Process writer;
    ASSERT_TRUE(writer.start({"/bin/sh", "-c", "printf '%s' \"$1\" >\"$0\"", table, c.table}));
    ASSERT_TRUE(testing_support::wait_until([&] { return testing_support::waits_for_fifo_partner(writer.pid()); }));
    // The writer opens the FIFO once and then exits. A probe that read the table a second time
    // would find no writer and could not give the same answer as from the file.
    EXPECT_EQ(run({"full", c.root, c.kind}), c.out) << "a FIFO of " << c.table;
    EXPECT_EQ(writer.wait(), 0);
    ASSERT_EQ(unlink(table.c_str()), 0);
  }
  // Looked at once, after the runs of all cases: none of them may have logged a complaint about
  // the table.
  EXPECT_EQ(testing_support::read_file(root / "device.log").find("DEVICE_STATVFS"), std::string::npos);
}

TEST_F(Probe, WriterKeepsFilesWithinSizeAndQuota) {
  statvfs("/data/vendor/murl 1000000000000 500000000000");
  const std::string dir = host("/data/vendor/murl/connectivity/gnss");
  // Ten files' worth of data goes into room for three. With overwriting on, nothing is dropped and
  // older files make way instead.
  EXPECT_EQ(run({"write", "--cp", "GNSS", "--bytes", "10485760", "--file-size-mib", "1", "--int-quota-mib", "3",
                 "--overwrite", "on"}),
            "written 10485760 dropped 0\n");
  uint64_t total = 0;
  for (const std::string& n : testing_support::list_dir(dir)) {
    struct stat st;
    ASSERT_EQ(stat((dir + "/" + n).c_str(), &st), 0);
    EXPECT_EQ(n.compare(0, 4, "gps_"), 0);
    // A file may run past its 1 MiB by up to 16 KiB, so the checks on sizes and sums allow for
    // that much.
    EXPECT_LE(st.st_size, 1048576 + 16384) << n;
    total += st.st_size;
  }
  EXPECT_LT(total, 4u * 1048576);
  EXPECT_GE(total, 3u * 1048576 - 16384);

  // The second run has to start with an empty folder, or the files kept by the first would already
  // fill its quota.
  ASSERT_EQ(system(("rm -rf " + host("/data/vendor/murl/connectivity")).c_str()), 0);
  std::string out = run({"write", "--cp", "GNSS", "--bytes", "10485760", "--file-size-mib", "1", "--int-quota-mib",
                         "3", "--overwrite", "off"});
  unsigned long long written = 0, dropped = 0;
  ASSERT_EQ(sscanf(out.c_str(), "written %llu dropped %llu", &written, &dropped), 2) << out;
  EXPECT_GT(dropped, 0u);
  // Each byte offered is reported either as written or as dropped, none twice.
  EXPECT_EQ(written + dropped, 10485760u);
  std::vector<std::string> files = testing_support::list_dir(dir);
  EXPECT_EQ(files.size(), 3u);
  total = 0;
  for (const std::string& n : files) total += testing_support::read_file(dir + "/" + n).size();
  // Data queued when the quota was reached is dropped with the queue.
  EXPECT_LE(total, written);
  EXPECT_GE(total, 3u * 1048576);
  // Three files, each less than 16 KiB over its size at most.
  EXPECT_LT(total, 3u * 1048576 + 3 * 16384);
  EXPECT_EQ(testing_support::read_file(root / "device.log").find("delete"), std::string::npos);
}

}  // namespace
