/*
 * Runs the platform layer from its callers' side: mapped paths, the property store, the log, local
 * sockets, clocks, trace sections, stderr capture and per-process folders. A typical case makes a
 * TempDir, points a DEVICE_ variable at it through ScopedEnv, makes the calls and then reads the
 * resulting file back. The environment, the clock source and the trace tags belong to the whole
 * process, so a case sets what it depends on before its first call. The ProcessDir cases do their
 * work in forked children, because the folder under test lives and dies with its process.
 */
#include <cutils/properties.h>
#include <cutils/sockets.h>
#include <cutils/trace.h>
#include <gtest/gtest.h>
#include <log/log.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/device_root.h"
#include "platform/log_capture.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/stderr_capture.h"
#include "platform/testing/test_support.h"

using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

TEST(DeviceRoot, MapsAbsolutePathsOnly) {
  {
    // The root's trailing slash tests the join: "/tmp/r/" and "/dev/md_log" must meet in one
    // slash, not two.
    ScopedEnv root("DEVICE_ROOT", "/tmp/r/");
    EXPECT_EQ(platform::device_path("/dev/md_log").str(), "/tmp/r/dev/md_log");
    EXPECT_EQ(platform::device_path("radio.log").str(), "radio.log");
    // Passes the result itself instead of .str(), which also checks its conversion to a C string;
    // the temporary lives through the comparison.
    EXPECT_STREQ(platform::device_path(std::string("/data")), "/tmp/r/data");
  }
  ScopedEnv root("DEVICE_ROOT", nullptr);  // this host's own root
  EXPECT_EQ(platform::device_path("/dev/md_log").str(), "/dev/md_log");
}

TEST(Properties, ReadsFreshAndWritesAtomically) {
  TempDir dir;
  ScopedEnv props("DEVICE_PROPERTIES", dir / "props");
  // One store with the awkward lines together: a comment, blanks around the equals sign, an empty
  // value, a repeated name and a line with no equals sign.
  write_file(dir / "props", "# comment\nro.a = one\nro.b=\nro.a=two\n bad line\n");
  char value[PROPERTY_VALUE_MAX];
  // property_get returns the length of what it stored in value, so "two" gives 3 and, below, the
  // default "dflt" gives 4.
  EXPECT_EQ(property_get("ro.a", value, "d"), 3);
  EXPECT_STREQ(value, "two");  // the last line for a name wins
  // A name set to nothing counts as set: the result is empty with length 0, not the default "d".
  EXPECT_EQ(property_get("ro.b", value, "d"), 0);
  EXPECT_STREQ(value, "");
  EXPECT_EQ(property_get("ro.none", value, "dflt"), 4);
  EXPECT_STREQ(value, "dflt");

  ASSERT_EQ(property_set("persist.x", "1"), 0);
  ASSERT_EQ(property_set("ro.a", "three"), 0);
  EXPECT_EQ(property_get_int32("persist.x", 7), 1);
  property_get("ro.a", value, "");
  EXPECT_STREQ(value, "three");
  // A set carries over the lines it does not change, comments included.
  EXPECT_NE(read_file(dir / "props").find("# comment"), std::string::npos);

  // PROPERTY_VALUE_MAX counts the terminating NUL, so a text of that many characters is one too
  // long and must be refused, not cut.
  std::string too_long(PROPERTY_VALUE_MAX, 'v');
  EXPECT_EQ(property_set("persist.y", too_long.c_str()), -1);

  // A change made behind the reader's back is seen at the next get.
  write_file(dir / "props", "persist.x=0\n");
  // The defaults here, 7 and 1, differ from the stored 0, so a default returned by mistake would
  // show.
  EXPECT_EQ(property_get_int32("persist.x", 7), 0);
  EXPECT_EQ(property_get_bool("persist.x", 1), 0);
}

// A link planted at the name of a set's temporary file is never written
// through: the file it names stays as it was, and the set still lands.
TEST(Properties, ASetNeverWritesThroughALinkAtItsTemporaryName) {
  TempDir dir;
  ScopedEnv props("DEVICE_PROPERTIES", dir / "props");
  write_file(dir / "props", "ro.a=1\n");
  write_file(dir / "victim", "kept\n");
  // Has to match the temporary name property_set builds, the store's path with ".tmp." and the
  // pid; with another name the set would never meet the link and the case would prove nothing.
  const std::string tmp = dir / ("props.tmp." + std::to_string(getpid()));
  ASSERT_EQ(symlink((dir / "victim").c_str(), tmp.c_str()), 0);
  EXPECT_EQ(property_set("ro.a", "2"), 0);
  EXPECT_EQ(read_file(dir / "victim"), "kept\n");
  EXPECT_EQ(property_get_int32("ro.a", 7), 2);
  struct stat st;
  // lstat looks at the name itself, so a link still there would count as left even if it led
  // nowhere.
  EXPECT_NE(lstat(tmp.c_str(), &st), 0) << "the temporary was left";
}

TEST(Properties, DefaultStoreIsUnderDeviceRoot) {
  TempDir dir;
  ScopedEnv root("DEVICE_ROOT", dir.path());
  // DEVICE_PROPERTIES takes precedence over the store under DEVICE_ROOT, so it has to be absent
  // for the default to be used.
  unsetenv("DEVICE_PROPERTIES");
  write_file(dir / "properties", "ro.product.device=generic_x86\n");
  char value[PROPERTY_VALUE_MAX];
  property_get("ro.product.device", value, "");
  EXPECT_STREQ(value, "generic_x86");
}

// Four threads set 20 names each, k0_0 to k3_19. A set also carries the other names over, so two
// that overlapped without a lock could drop each other's; a lost name reads as the empty default,
// length 0 instead of 1.
TEST(Properties, ConcurrentSetsLoseNothing) {
  TempDir dir;
  ScopedEnv props("DEVICE_PROPERTIES", dir / "props");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 20; ++i) property_set(("k" + std::to_string(t) + "_" + std::to_string(i)).c_str(), "v");
    });
  }
  for (auto& th : threads) th.join();
  char value[PROPERTY_VALUE_MAX];
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 20; ++i)
      EXPECT_EQ(property_get(("k" + std::to_string(t) + "_" + std::to_string(i)).c_str(), value, ""), 1);
}

TEST(Log, OneLinePerEntryInDeviceLog) {
  TempDir dir;
  ScopedEnv log("DEVICE_LOG", dir / "log");
  __android_log_print(ANDROID_LOG_ERROR, "VUDEDE", "%s: read error [%d(%s)]\n", "process", 5, "I/O error");
  // A line end inside the message becomes a blank and those at its end are dropped, so "a\nb\r\n"
  // is logged as "a b" and one entry stays one line.
  __android_log_write(ANDROID_LOG_DEBUG, "TOLVD:", "a\nb\r\n");
  EXPECT_EQ(read_file(dir / "log"), "E VUDEDE process: read error [5(I/O error)]\nD TOLVD: a b\n");
}

TEST(Log, CaptureTakesEntriesInProcess) {
  platform::LogCapture cap;
  __android_log_print(ANDROID_LOG_WARN, "T", "hello %d", 42);
  // Must stop the case on failure, as the next lines index the first entry.
  ASSERT_EQ(cap.entries().size(), 1u);
  EXPECT_EQ(cap.entries()[0].prio, ANDROID_LOG_WARN);
  EXPECT_EQ(cap.entries()[0].tag, "T");
  EXPECT_TRUE(cap.contains("hello 42"));
}

TEST(Sockets, AbstractNamesCarryThePrefix) {
  // Abstract names are shared beyond this process, so the pid in the prefix keeps two runs of the
  // tests at once from taking each other's name.
  ScopedEnv prefix("DEVICE_SOCKET_PREFIX", "test" + std::to_string(getpid()) + "_");
  int server = socket_local_server("dravmodem", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  ASSERT_GE(server, 0);
  int client = socket_local_client("dravmodem", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  ASSERT_GE(client, 0);
  // Does not block although one thread plays both sides: the client's connection is already queued
  // on the listening socket.
  int conn = accept(server, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  ASSERT_EQ(write(client, "x", 1), 1);
  char c = 0;
  EXPECT_EQ(read(conn, &c, 1), 1);
  EXPECT_EQ(c, 'x');
  close(conn);
  close(client);
  {
    // The server is still open here, so the refusal can come only from the changed prefix; closing
    // it earlier would make this check pass for the wrong reason.
    ScopedEnv other("DEVICE_SOCKET_PREFIX", "other" + std::to_string(getpid()) + "_");
    EXPECT_LT(socket_local_client("dravmodem", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM), 0);
  }
  close(server);
}

TEST(Sockets, FilesystemAndReservedPathsAreMapped) {
  TempDir dir;
  ScopedEnv root("DEVICE_ROOT", dir.path());
  // Binding a socket does not make the folders on its path, so they must be there first.
  testing_support::make_dirs(dir / "dev/socket");
  int s = socket_local_server("/dev/socket/x", ANDROID_SOCKET_NAMESPACE_FILESYSTEM, SOCK_DGRAM);
  ASSERT_GE(s, 0);
  EXPECT_TRUE(testing_support::file_exists(dir / "dev/socket/x"));
  // A reserved name is given bare: "y" lands in dev/socket under the root, beside the "x" that was
  // named by its full path.
  int r = socket_local_server("y", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
  ASSERT_GE(r, 0);
  EXPECT_TRUE(testing_support::file_exists(dir / "dev/socket/y"));
  close(s);
  close(r);
}

TEST(Clock, BootTimeIsPinnedBySetting) {
  ScopedEnv boot("DEVICE_BOOTTIME_S", "1000");
  int64_t ms = platform::boottime_ms();
  // The setting gives a starting point, not a frozen clock: 1000 s is 1000000 ms, and time that
  // passes is added, hence a range and not one value.
  EXPECT_GE(ms, 1000000);
  EXPECT_LT(ms, 1000000 + 600000);  // less than the life of a test process
  EXPECT_GE(platform::uptime_seconds(), 1000);
  // A host up for 1000 to 1600 s reads as above with the setting ignored;
  // a second setting moves the reading by its own change whatever the host.
  ScopedEnv later("DEVICE_BOOTTIME_S", "5000");
  // 5000 s less 1000 s is 4000000 ms, plus whatever passed between the two readings.
  const int64_t moved = platform::boottime_ms() - ms;
  EXPECT_GE(moved, 4000000);
  EXPECT_LT(moved, 4000000 + 600000);
}

// Has the shape of clock_gettime and ignores which clock is asked for, so different clocks read
// alike. 42 s and 5 ns come to 42000 ms, the nanoseconds being lost in the division.
int fixed_clock(clockid_t, timespec* ts) {
  ts->tv_sec = 42;
  ts->tv_nsec = 5;
  return 0;
}

TEST(Clock, SourceSeamReplacesEveryClock) {
  platform::set_clock_source(fixed_clock);
  EXPECT_EQ(platform::monotonic_ms(), 42000);
  EXPECT_EQ(platform::boottime_ms(), 42000);
  // The source is shared by the whole process, so the real one must be back before another case
  // reads a clock.
  platform::set_clock_source(nullptr);
  EXPECT_NE(platform::monotonic_ms(), 42000);
}

}  // namespace

TEST(Properties, ValuesWithLineEndsAndEdgeBlanksReadBackAsSet) {
  TempDir dir;
  ScopedEnv props("DEVICE_PROPERTIES", dir / "props");
  // Each value could be damaged by a store of one line per name: a raw line end would split it and
  // edge blanks could be trimmed. The backslash case is literal text, which must not come back as
  // an escape for a line end.
  const char* cases[] = {"two\nlines", " lead", "trail  ", "back\\slash\\012", "\t", "a b", ""};
  for (const char* v : cases) {
    ASSERT_EQ(property_set("vendor.k", v), 0) << v;
    char value[PROPERTY_VALUE_MAX];
    property_get("vendor.k", value, "default");
    EXPECT_STREQ(value, v);
  }
  // An equals sign or a line end in a name would make its line read back as another name, so such
  // names are refused.
  EXPECT_EQ(property_set("bad=name", "x"), -1);
  EXPECT_EQ(property_set("bad\nname", "x"), -1);
  // Each value stays on one line of the store.
  std::string store = read_file(dir / "props");
  // Seven sets of one name leave a single line, since each replaces the one before.
  EXPECT_EQ(std::count(store.begin(), store.end(), '\n'), 1);
}

TEST(Trace, SectionsFollowTheTagPropertyAndReachTheMarkerFile) {
  TempDir dir;
  ScopedEnv root("DEVICE_ROOT", dir.path());
  ScopedEnv props("DEVICE_PROPERTIES", dir / "props");
  write_file(dir / "sys/kernel/tracing/trace_marker", "");
  // This mask holds the bit of ATRACE_TAG_HAL and not that of ATRACE_TAG_CAMERA, so of the four
  // calls below only the outer pair writes to the marker.
  write_file(dir / "props", "debug.atrace.tags.enableflags=0x800\n");
  // The enabled tags are kept between calls; a changed property takes effect only after this call,
  // which is why it is repeated after the second write.
  atrace_update_tags();
  atrace_begin(ATRACE_TAG_HAL, "HIDL::IPower::x::client");
  atrace_begin(ATRACE_TAG_CAMERA, "sensor_stream_on");
  atrace_end(ATRACE_TAG_CAMERA);
  atrace_end(ATRACE_TAG_HAL);
  std::string pid = std::to_string(getpid());
  std::string tid = std::to_string(gettid());
  EXPECT_EQ(read_file(dir / "sys/kernel/tracing/trace_marker"),
            tid + " B|" + pid + "|HIDL::IPower::x::client\n" + tid + " E|" + pid + "\n");
  write_file(dir / "props", "debug.atrace.tags.enableflags=0\n");
  atrace_update_tags();
  EXPECT_FALSE(atrace_is_tag_enabled(ATRACE_TAG_HAL));
}

TEST(StderrCapture, CatchesStdioAndDescriptorWrites) {
  testing_support::StderrCapture cap;
  // stderr is unbuffered, so this text reaches the descriptor before the raw write and the
  // captured order is fixed.
  fprintf(stderr, "ERROR: code=%d\n", -1);
  ASSERT_EQ(write(2, "raw\n", 4), 4);
  EXPECT_EQ(cap.text(), "ERROR: code=-1\nraw\n");
  cap.clear();
  fputs("after", stderr);
  EXPECT_EQ(cap.text(), "after");
}

namespace {

// process_dir is one folder per process, so each case runs in a child that
// leaves by exit(): ready tells the parent the child's pid before the child
// makes its folder, and the child's exit status is its verdict.
int run_in_child(const std::string& tmpdir, const std::function<void(pid_t)>& before,
                 const std::function<int(const TempDir&)>& body) {
  int go[2];
  if (pipe(go) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    // Without this the child would hold a write end itself, and its read would block forever, not
    // see end of file, if the parent died first.
    close(go[1]);
    char c;
    if (read(go[0], &c, 1) != 1) _exit(90);
    // Must come before process_dir, which makes its folder under TMPDIR.
    setenv("TMPDIR", tmpdir.c_str(), 1);
    // exit and not _exit, because the folder is removed by what runs at exit.
    exit(body(testing_support::process_dir("vsw-fuzz-t")));
  }
  close(go[0]);
  // The child is still blocked on the pipe, so a case can use its pid to put something at the
  // folder's name before the child gets there.
  before(pid);
  if (write(go[1], "x", 1) != 1) return -1;
  close(go[1]);
  return testing_support::wait_child(pid);
}

}  // namespace

TEST(ProcessDir, IsMadeEmptyUnderTmpdirAndRemovedAtExitOnly) {
  TempDir tmp;
  std::string seen;
  const int status = run_in_child(
      tmp.path(), [&](pid_t pid) { write_file(tmp / ("vsw-fuzz-t." + std::to_string(pid) + "/old"), "x"); },
      [&](const TempDir& dir) {
        if (dir.path() != tmp / ("vsw-fuzz-t." + std::to_string(getpid()))) return 1;
        if (!testing_support::list_dir(dir.path()).empty()) return 2;  // left by a pid's former owner
        // Once the process has its folder, later TempDirs are made inside it, which is how the
        // undestroyed one below goes too.
        if (testing_support::temp_root() != dir.path()) return 3;
        static const TempDir* inner = new TempDir;  // never destroyed: it goes with dir
        if (!write_file(dir / "new", "y") || !write_file(*inner / "f", "z")) return 3;
        const pid_t child = fork();
        // The forked child inherits the exit handlers, so the removal has to tell the process that
        // made the folder from its children.
        if (child == 0) exit(0);  // a forked child's exit leaves the folder alone
        if (testing_support::wait_child(child) != 0 || !testing_support::file_exists(dir / "new")) return 4;
        return 0;
      });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(testing_support::list_dir(tmp.path()), std::vector<std::string>{});
}

TEST(ProcessDir, RemovesTheFoldersOfEndedProcessesOfItsName) {
  TempDir tmp;
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  // Waiting also reaps the child; until then its pid would still belong to a process and its
  // folder would not count as left behind.
  ASSERT_EQ(testing_support::wait_child(ended), 0);
  const std::string gone = "vsw-fuzz-t." + std::to_string(ended);
  // Listed in byte order, as the last check compares it with list_dir unsorted: "other" before
  // "t", then digits before "old".
  const std::vector<std::string> kept = {"vsw-fuzz-other." + std::to_string(ended),  // another name
                                         "vsw-fuzz-t." + std::to_string(getpid()),    // a live process
                                         "vsw-fuzz-t.old"};
  for (const std::string& name : kept) ASSERT_TRUE(write_file(tmp / (name + "/f"), "x"));
  ASSERT_TRUE(write_file(tmp / (gone + "/f"), "x"));
  // The body does nothing, since making the child's own folder is what clears the ended one; the
  // child's folder then goes at its exit, leaving just the kept names.
  EXPECT_EQ(run_in_child(tmp.path(), [](pid_t) {}, [](const TempDir&) { return 0; }), 0);
  EXPECT_EQ(testing_support::list_dir(tmp.path()), kept);
}
