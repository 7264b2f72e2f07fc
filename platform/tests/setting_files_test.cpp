// The files the host layer's settings name, when they cannot serve: an
// endless one, one larger than its format can be, a log that cannot be
// opened or cannot take an entry now, and a device root set to nothing.
#include <cutils/properties.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <log/log.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/bounded_read.h"
#include "platform/device_root.h"
#include "platform/log_capture.h"
#include "platform/statvfs.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/stderr_capture.h"
#include "platform/testing/test_support.h"

namespace {

using testing_support::in_child;
using testing_support::ScopedEnv;
using testing_support::TempDir;

constexpr off_t kStoreMax = off_t{1} << 20;  // a property file's largest size
constexpr off_t kTableMax = off_t{64} << 10;  // a file-system table's

// A regular file of size bytes whose first line would be used, were the
// file read at all (the rest is a hole).
std::string oversized(const TempDir& dir, const std::string& first_line, off_t size) {
  const std::string path = dir / "oversized";
  EXPECT_TRUE(testing_support::write_file(path, first_line));
  EXPECT_EQ(truncate(path.c_str(), size), 0);
  return path;
}

std::string endless(const TempDir& dir) {
  const std::string path = dir / "endless";
  EXPECT_EQ(symlink("/dev/zero", path.c_str()), 0);
  return path;
}

// What a setting file is, after a use: the same link, or the same size and
// first line.
std::string state_of(const std::string& path) {
  char target[64] = {};
  if (readlink(path.c_str(), target, sizeof target - 1) > 0) return std::string("link to ") + target;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "missing";
  std::string first;
  std::getline(std::ifstream(path), first);
  return std::to_string(st.st_size) + " bytes: " + first;
}

TEST(SettingFiles, AnEndlessOrOversizedFileIsTakenAsNoneAndToldOnce) {
  struct Use {
    const char* what;
    const char* setting;
    std::function<std::string(const TempDir&)> make;  // the file's path
    std::function<std::string(const TempDir&)> use;   // the answer
    std::string answer;
    std::string says;
    std::string folder;  // what the file's folder holds after
  };
  auto endless_file = [](const TempDir& dir) { return endless(dir); };
  auto big_store = [](const TempDir& dir) { return oversized(dir, "ro.a=1\n", kStoreMax + 1); };
  auto big_table = [](const TempDir& dir) { return oversized(dir, "/data 100 50\n", kTableMax + 1); };
  auto get = [](const TempDir&) {
    char value[PROPERTY_VALUE_MAX];
    property_get("ro.a", value, "dflt");
    return std::string(value) + " " + std::to_string(property_get_int32("ro.a", 7));
  };
  auto set = [](const TempDir&) { return std::to_string(property_set("ro.a", "2")); };
  auto figures = [](const TempDir& dir) {
    testing_support::make_dirs(dir / "root/data");
    ScopedEnv root("DEVICE_ROOT", dir / "root");
    struct statvfs st;
    if (platform::statvfs("/data", &st) != 0) return std::string("failed");
    return std::string(st.f_bsize == 1 && st.f_blocks == 100 ? "from the table" : "from the medium");
  };
  const std::string store_too_large = "more than 1048576 bytes, larger than any property file can be";
  const std::string table_too_large = "more than 65536 bytes, larger than any file-system table can be";
  const Use uses[] = {
      {"get from an endless store", "DEVICE_PROPERTIES", endless_file, get, "dflt 7", store_too_large, "endless"},
      {"get from an oversized store", "DEVICE_PROPERTIES", big_store, get, "dflt 7", store_too_large, "oversized"},
      // A rename would put a file in place of the device, and nothing goes
      // beside it (a lock, a temporary file).
      {"set in an endless store", "DEVICE_PROPERTIES", endless_file, set, "-1", "not a regular file", "endless"},
      // A rewrite would keep only what was read of it.
      {"set in an oversized store", "DEVICE_PROPERTIES", big_store, set, "-1", store_too_large,
       "oversized oversized.lock"},
      {"figures from an endless table", "DEVICE_STATVFS", endless_file, figures, "from the medium", table_too_large,
       "endless root"},
      {"figures from an oversized table", "DEVICE_STATVFS", big_table, figures, "from the medium", table_too_large,
       "oversized root"},
  };
  for (const Use& u : uses) {
    SCOPED_TRACE(u.what);
    TempDir dir;
    const std::string path = u.make(dir);
    const std::string before = state_of(path);
    // The answer of two calls (a daemon's next one tells nothing more), what
    // the Android log was told, the file after them and its folder.
    const std::vector<std::string> lines = in_child([&] {
      setenv(u.setting, path.c_str(), 1);
      platform::LogCapture log;
      std::vector<std::string> seen = {u.use(dir), u.use(dir)};
      for (const platform::LogEntry& e : log.entries()) seen.push_back(e.msg);
      seen.push_back(state_of(path));
      std::string names;
      for (const std::string& name : testing_support::list_dir(dir.path())) names += (names.empty() ? "" : " ") + name;
      seen.push_back(names);
      return seen;
    });
    if (lines.size() != 5) {
      ADD_FAILURE() << testing::PrintToString(lines);
      continue;
    }
    EXPECT_EQ(lines[0], u.answer);
    EXPECT_EQ(lines[1], u.answer);
    EXPECT_EQ(lines[2].rfind(std::string(u.setting) + " " + path + ": ", 0), 0u) << lines[2];
    EXPECT_NE(lines[2].find(u.says), std::string::npos) << lines[2];
    EXPECT_EQ(lines[3], before);
    EXPECT_EQ(lines[4], u.folder);
  }
}

// How a FIFO named as a setting file is written, by a process of its own.
enum class FifoWriter {
  kWaiting,      // opened for writing before any reader, as `printf ... > FIFO &`
  kAhead,        // its bytes in the pipe before the reader came, closed once read
  kNone,         // nobody has it open
  kNeverCloses,  // its bytes in the pipe, held open for good
};

// Starts the writer of fifo and returns once it is where its kind says
// (-1 for none). The table is written whole in one write.
pid_t start_fifo_writer(FifoWriter kind, const std::string& fifo, const std::string& table) {
  if (kind == FifoWriter::kNone) return -1;
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    const bool waiting = kind == FifoWriter::kWaiting;
    const int fd = open(fifo.c_str(), waiting ? O_WRONLY : O_RDWR);
    if (waiting) _exit(write(fd, table.data(), table.size()) == static_cast<ssize_t>(table.size()) ? 0 : 1);
    if (write(fd, table.data(), table.size()) != static_cast<ssize_t>(table.size())) _exit(1);
    if (write(ready[1], "r", 1) != 1) _exit(1);
    // Closed once the reader took the bytes, or never.
    testing_support::wait_until([&] {
      int queued = 0;
      return kind == FifoWriter::kAhead && ioctl(fd, FIONREAD, &queued) == 0 && queued == 0;
    });
    close(fd);
    _exit(0);
  }
  close(ready[1]);
  char c;
  const bool started = kind == FifoWriter::kWaiting
                           ? testing_support::wait_until([pid] { return testing_support::waits_for_fifo_partner(pid); })
                           : read(ready[0], &c, 1) == 1;
  close(ready[0]);
  EXPECT_TRUE(started) << "the writer did not start";
  return pid;
}

// A FIFO named as the table of file-system figures is read while its writer
// writes; without a writer, or with one that does not close it in time, it
// holds nothing, at once or after the bounded wait, and the log says which
// in words. A writer that never closes it costs the whole wait, no less (a
// shorter one gives up on a writer that is only slow); that the wait ends
// at all is in_child's bound.
TEST(SettingFiles, AFifoIsReadWhileItsWriterWritesWithinABoundedWait) {
  struct Case {
    const char* what;
    FifoWriter writer;
    std::string answer;
    std::string says;  // the log's line, "" for none
    bool waits;        // the read takes the whole wait
  };
  const Case cases[] = {
      {"a writer waiting for its reader", FifoWriter::kWaiting, "from the table", "", false},
      {"the bytes in the pipe before the reader came", FifoWriter::kAhead, "from the table", "", false},
      {"no writer", FifoWriter::kNone, "from the medium", "a FIFO that no writer holds open, so nothing was read",
       false},
      {"a writer that never closes it", FifoWriter::kNeverCloses, "from the medium",
       "a FIFO whose writer did not write it whole and close it within 1000 ms", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string fifo = dir / "table";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(testing_support::make_dirs(dir / "root/data"));
    const pid_t writer = start_fifo_writer(c.writer, fifo, "/data 100 50\n");
    const std::vector<std::string> lines = in_child([&] {
      setenv("DEVICE_STATVFS", fifo.c_str(), 1);
      setenv("DEVICE_ROOT", (dir / "root").c_str(), 1);
      platform::LogCapture log;
      const auto start = std::chrono::steady_clock::now();
      struct statvfs st;
      const bool from_table = platform::statvfs("/data", &st) == 0 && st.f_bsize == 1 && st.f_blocks == 100;
      // A wait's time-out never comes early, however busy the machine.
      const bool waited =
          std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(platform::kFifoWaitMs);
      std::vector<std::string> seen = {from_table ? "from the table" : "from the medium",
                                       waited ? "after the whole wait" : "sooner"};
      for (const platform::LogEntry& e : log.entries()) seen.push_back(e.msg);
      return seen;
    });
    if (writer > 0) {
      kill(writer, SIGKILL);
      waitpid(writer, nullptr, 0);
    }
    ASSERT_GE(lines.size(), 2u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], c.answer);
    // Only the wait is a bound load cannot pass: a read that should not wait
    // is told by its answer and its line, not by a time.
    if (c.waits) {
      EXPECT_EQ(lines[1], "after the whole wait");
    }
    const std::vector<std::string> says(lines.begin() + 2, lines.end());
    EXPECT_EQ(says, c.says.empty() ? std::vector<std::string>{}
                                   : std::vector<std::string>{"DEVICE_STATVFS " + fifo + ": " + c.says +
                                                              "; no figure is overridden"});
  }
}

// A writer that holds a FIFO open from the start (reading and writing, as
// a process that opens it before any reader can), with the bytes before in
// it, and then does what the test tells it, a letter a step: 'w' writes the
// next of writes in one write, 't' takes what is in the FIFO as another
// reader would, 'c' closes it and ends.
class FifoHolder {
 public:
  FifoHolder(const std::string& fifo, const std::string& before, const std::vector<std::string>& writes) {
    const int fd = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    int steps[2], done[2];
    if (fd < 0 || write(fd, before.data(), before.size()) != static_cast<ssize_t>(before.size()) ||
        pipe(steps) != 0) {
      if (fd >= 0) close(fd);
      return;
    }
    if (pipe(done) != 0) {
      close(fd);
      close(steps[0]);
      close(steps[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(steps[1]);
      close(done[0]);
      static char taken[1 << 16];
      size_t next = 0;
      for (char step; read(steps[0], &step, 1) == 1;) {
        int queued = 0;
        if (step == 'w' && (next == writes.size() || write(fd, writes[next].data(), writes[next].size()) !=
                                                          static_cast<ssize_t>(writes[next].size()))) {
          _exit(1);
        }
        if (step == 'w') ++next;
        if (step == 't' && (ioctl(fd, FIONREAD, &queued) != 0 || read(fd, taken, sizeof taken) != queued)) _exit(1);
        if (step == 'c' && close(fd) != 0) _exit(1);
        // Done: the test may count on it.
        if (write(done[1], &step, 1) != 1) _exit(1);
        if (step == 'c') _exit(0);
      }
      _exit(0);
    }
    close(steps[0]);
    close(done[1]);
    close(fd);
    steps_ = steps[1];
    done_ = done[0];
  }
  FifoHolder(const std::string& fifo, const std::string& before, const std::string& table)
      : FifoHolder(fifo, before, std::vector<std::string>{table}) {}
  ~FifoHolder() {
    if (steps_ >= 0) close(steps_);
    if (done_ >= 0) close(done_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  FifoHolder(const FifoHolder&) = delete;
  FifoHolder& operator=(const FifoHolder&) = delete;

  bool started() const { return pid_ > 0 && steps_ >= 0; }
  // Tells the steps and returns once the writer has done them (a write
  // that waits for a reader to take bytes returns when it has taken them).
  void tell(const std::string& steps) {
    ASSERT_EQ(write(steps_, steps.data(), steps.size()), static_cast<ssize_t>(steps.size()));
    std::string done(steps.size(), '\0');
    for (size_t got = 0; got < done.size();) {
      pollfd p = {done_, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, static_cast<int>(testing_support::kPatience.count())), 1)
          << "the writer did not do " << steps.substr(got);
      const ssize_t n = read(done_, &done[got], done.size() - got);
      ASSERT_GT(n, 0) << "the writer ended before it did " << steps.substr(got);
      got += static_cast<size_t>(n);
    }
    EXPECT_EQ(done, steps);
  }
  // Waits for the writer to end once it has closed the FIFO; its exit status.
  int wait_for_end() {
    int status = -1;
    if (!testing_support::wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; })) return -1;
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int steps_ = -1;
  int done_ = -1;  // the steps done, a letter each
};

// The figures of /data, from DEVICE_STATVFS's table when it serves
// ("blocks N"), else the medium's under DEVICE_ROOT.
std::string figures_of_data() {
  struct statvfs st;
  if (platform::statvfs("/data", &st) != 0) return "failed";
  if (st.f_bsize != 1) return "from the medium";
  return "blocks " + std::to_string(st.f_blocks);
}

std::vector<std::string> log_lines(const platform::LogCapture& log) {
  std::vector<std::string> lines;
  for (const platform::LogEntry& e : log.entries()) lines.push_back(e.msg);
  return lines;
}

// The figures' table a FIFO that a writer holds open and has written
// nothing into, on a device root with a /data to look at.
class SilentFiguresWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(testing_support::make_dirs(dir / "root/data"));
    writer.reset(new FifoHolder(fifo, "", ""));
    ASSERT_TRUE(writer->started());
  }

  TempDir dir;
  const std::string fifo = dir / "table";
  std::unique_ptr<FifoHolder> writer;
  ScopedEnv table{"DEVICE_STATVFS", fifo};
  ScopedEnv root{"DEVICE_ROOT", dir / "root"};
  platform::LogCapture log;
};

// A look at the figures from a thread of its own: its answer, and how long
// it took.
struct Look {
  std::string answer;
  std::chrono::steady_clock::duration took;
};

// Each of threads fresh threads looks at the figures looks times, all at
// once; their looks, by thread.
std::vector<std::vector<Look>> looks_from_threads(int threads, int looks) {
  std::vector<std::vector<Look>> seen(static_cast<size_t>(threads));
  std::vector<std::thread> running;
  for (std::vector<Look>& mine : seen) {
    running.emplace_back([&mine, looks] {
      for (int i = 0; i < looks; ++i) {
        const auto start = std::chrono::steady_clock::now();
        std::string answer = figures_of_data();
        mine.push_back({std::move(answer), std::chrono::steady_clock::now() - start});
      }
    });
  }
  for (std::thread& t : running) t.join();
  return seen;
}

// A writer that holds the FIFO of the figures and writes nothing: the first
// look waits the bounded wait, and the looks after it, from any thread,
// fail at once without a second line in the log. Each look is timed, and a
// look that waited took the whole wait (a time-out never comes early), so
// the looks that took that long count the waits, however busy the machine.
TEST_F(SilentFiguresWriter, AFifoWriterThatWritesNothingCostsOneWaitInAll) {
  const std::chrono::milliseconds wait(platform::kFifoWaitMs);
  // First looks from four threads at once: one waits, and the others take
  // their turns behind it. None takes two waits, its own after another's.
  const std::vector<std::vector<Look>> first = looks_from_threads(4, 1);
  int waited = 0;
  for (const std::vector<Look>& thread : first) {
    ASSERT_EQ(thread.size(), 1u);
    EXPECT_EQ(thread[0].answer, "from the medium");
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(thread[0].took).count(), 2 * wait.count())
        << "ms: a look that took two waits";
    waited += thread[0].took >= wait;
  }
  EXPECT_GE(waited, 1) << "no look waited for the writer";
  // Then a hundred looks from each of four other threads: not one waits,
  // neither each look nor each thread's first.
  int later_waits = 0;
  for (const std::vector<Look>& thread : looks_from_threads(4, 100)) {
    ASSERT_EQ(thread.size(), 100u);
    for (const Look& look : thread) {
      EXPECT_EQ(look.answer, "from the medium");
      later_waits += look.took >= wait;
    }
  }
  EXPECT_EQ(later_waits, 0);
  EXPECT_EQ(log_lines(log), std::vector<std::string>{"DEVICE_STATVFS " + fifo +
                                                     ": a FIFO whose writer did not write it whole and close it "
                                                     "within 1000 ms; no figure is overridden"});
}

// Once the wait for a silent writer ran out, the FIFO is read again when its
// writer writes: its table when it writes one whole and closes it, nothing
// when what comes is no whole table of its writer's, said in the log.
TEST(SettingFiles, AFifoWriterThatWritesAfterTheWaitRanOutIsReadThen) {
  struct Case {
    const char* what;
    std::string before;  // written before the first read, "" for nothing
    std::string steps;   // done once the first read's wait ran out, before the next read
    std::string answer;  // of the read that comes after the steps
    std::vector<std::string> says;  // the log's reasons, in order
  };
  const std::string not_closed = "a FIFO whose writer did not write it whole and close it within 1000 ms";
  const std::string no_writer = "a FIFO that no writer holds open, so nothing was read";
  const std::string no_byte =
      "a FIFO whose writer closed it before this reader got a byte (another reader took them, or it wrote none)";
  const Case cases[] = {
      {"a table written whole and closed while no read was under way", "", "wc", "blocks 100", {not_closed}},
      {"a table another reader took before its writer closed the FIFO", "", "wtc", "from the medium",
       {not_closed, no_byte}},
      // What was read before the wait ran out was dropped: the rest is no table.
      {"the end of a table whose start came before the wait ran out", "/data 7 7\n", "wc", "from the medium",
       {not_closed, no_writer}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string fifo = dir / "setting";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(testing_support::make_dirs(dir / "root/data"));
    ScopedEnv setting("DEVICE_STATVFS", fifo);
    ScopedEnv root("DEVICE_ROOT", dir / "root");
    std::vector<std::string> says;
    for (const std::string& reason : c.says) {
      says.push_back("DEVICE_STATVFS " + fifo + ": " + reason + "; no figure is overridden");
    }

    FifoHolder writer(fifo, c.before, "/data 100 50\n");
    ASSERT_TRUE(writer.started());
    platform::LogCapture log;
    const std::string fallen_back = figures_of_data();  // waits, and nothing whole comes
    writer.tell(c.steps);
    EXPECT_EQ(writer.wait_for_end(), 0);
    // Reads until the answer and the log lines come, or the deadline; none
    // on the way may be other than these two.
    std::set<std::string> answers;
    std::string now;
    testing_support::wait_until([&] {
      now = figures_of_data();
      answers.insert(now);
      return now == c.answer && log_lines(log).size() >= says.size();
    });
    answers.insert(fallen_back);
    EXPECT_EQ(now, c.answer);
    EXPECT_EQ(answers, (std::set<std::string>{fallen_back, c.answer}));
    EXPECT_EQ(fallen_back, "from the medium");
    EXPECT_EQ(log_lines(log), says);
  }
}

// A store larger than the FIFO holds, written once the wait for its silent
// writer ran out: the look that finds its first part reads on as the rest
// comes, to its writer's close (the property is on its last line). The
// writer writes the rest only once that look waits for it, and each part
// fits the FIFO whole, so the look's outcome hangs on no race with the
// writer.
TEST(SettingFiles, AStoreLargerThanTheFifoIsReadAsItIsWritten) {
  TempDir dir;
  const std::string fifo = dir / "setting";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ScopedEnv setting("DEVICE_PROPERTIES", fifo);
  ScopedEnv root("DEVICE_ROOT", dir.path());
  // Its capacity, asked while this test holds it open.
  const int sizing = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  const int capacity = sizing >= 0 ? fcntl(sizing, F_GETPIPE_SZ) : -1;
  ASSERT_GT(capacity, 0);
  // One and a half FIFOs, in two parts of three quarters.
  const std::string store = "#" + std::string(static_cast<size_t>(capacity) * 3 / 2, 'x') + "\nro.a=1\n";
  const size_t half = store.size() / 2;
  FifoHolder writer(fifo, "", std::vector<std::string>{store.substr(0, half), store.substr(half)});
  close(sizing);
  ASSERT_TRUE(writer.started());
  platform::LogCapture log;
  char value[PROPERTY_VALUE_MAX];
  property_get("ro.a", value, "dflt");  // waits, and nothing comes
  EXPECT_STREQ(value, "dflt");

  writer.tell("w");
  std::atomic<pid_t> reader_tid{0};
  std::atomic<bool> looked{false};
  std::string answer;
  std::thread reader([&] {
    reader_tid = static_cast<pid_t>(syscall(SYS_gettid));
    char got[PROPERTY_VALUE_MAX];
    property_get("ro.a", got, "dflt");
    answer = got;
    looked = true;
  });
  // The first part read, the reader waits for the rest.
  testing_support::wait_until(
      [&] { return looked || (reader_tid != 0 && testing_support::waits_in_poll(reader_tid)); });
  const bool waiting = !looked;
  writer.tell("wc");
  reader.join();
  EXPECT_TRUE(waiting) << "the reader did not wait for the rest";
  EXPECT_EQ(answer, "1");
  EXPECT_EQ(log_lines(log), std::vector<std::string>{"DEVICE_PROPERTIES " + fifo +
                                                     ": a FIFO whose writer did not write it whole and close it "
                                                     "within 1000 ms; no property is read from it or set in it"});
}

// A writer that closes the FIFO while the first read waits for it, without
// a byte for that reader, leaves no table, and the log says so: the reader
// cannot tell this from another reader having taken the bytes. This test
// holds the writer's end itself and closes it once the reader waits, so no
// other process need run inside the reader's wait.
TEST(SettingFiles, AFifoWriterThatClosesBeforeTheReaderGotAByteIsToldInTheLog) {
  TempDir dir;
  const std::string fifo = dir / "table";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(testing_support::make_dirs(dir / "root/data"));
  ScopedEnv table("DEVICE_STATVFS", fifo);
  ScopedEnv root("DEVICE_ROOT", dir / "root");
  const int held = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  platform::LogCapture log;
  std::atomic<pid_t> reader_tid{0};
  std::atomic<bool> looked{false};
  std::string answer;
  std::thread reader([&] {
    reader_tid = static_cast<pid_t>(syscall(SYS_gettid));
    answer = figures_of_data();
    looked = true;
  });
  testing_support::wait_until(
      [&] { return looked || (reader_tid != 0 && testing_support::waits_in_poll(reader_tid)); });
  const bool waiting = !looked;
  close(held);
  reader.join();
  EXPECT_TRUE(waiting) << "the reader did not wait for the writer";
  EXPECT_EQ(answer, "from the medium");
  EXPECT_EQ(log_lines(log),
            std::vector<std::string>{"DEVICE_STATVFS " + fifo +
                                     ": a FIFO whose writer closed it before this reader got a byte (another "
                                     "reader took them, or it wrote none); no figure is overridden"});
}

TEST(SettingFiles, ASetThatWouldPassTheStoresBoundIsRefused) {
  TempDir dir;
  const std::string path = dir / "props";
  // One line short of full: another would make the store unreadable.
  const std::string store = "ro.a=1\n#" + std::string(kStoreMax - 10, 'x') + "\n";
  ASSERT_TRUE(testing_support::write_file(path, store));
  ScopedEnv props("DEVICE_PROPERTIES", path);
  platform::LogCapture log;
  EXPECT_EQ(property_set("ro.b", "2"), -1);
  EXPECT_TRUE(log.contains("ro.b would make it larger than any property file can be"));
  EXPECT_EQ(testing_support::read_file(path), store);
  EXPECT_EQ(property_get_int32("ro.a", 7), 1);
  EXPECT_EQ(property_set("ro.a", "3"), 0);  // a line replaced in place still fits
  EXPECT_EQ(property_get_int32("ro.a", 7), 3);
}

TEST(SettingFiles, ALogThatCannotBeOpenedGoesToStandardErrorSaidOnce) {
  struct Case {
    const char* what;
    std::function<std::string(const TempDir&)> make;
    const char* reason;
  };
  const Case cases[] = {
      {"a folder", [](const TempDir& dir) { return dir.path(); }, "Is a directory"},
      {"in a missing folder", [](const TempDir& dir) { return dir / "none/log"; }, "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = c.make(dir);
    const std::vector<std::string> lines = in_child([&] {
      setenv("DEVICE_LOG", path.c_str(), 1);
      testing_support::StderrCapture err;
      __android_log_write(ANDROID_LOG_ERROR, "T", "one");
      __android_log_write(ANDROID_LOG_WARN, "T", "two");
      return std::vector<std::string>{err.text()};
    });
    EXPECT_EQ(lines, (std::vector<std::string>{std::string(program_invocation_short_name) + ": DEVICE_LOG " + path +
                                                   ": cannot open: " + c.reason + "; logging to standard error",
                                               "E T one", "W T two", ""}));
  }
}

// What the reader of a log FIFO does: the test opens the reader in the
// child before the lines, or after them.
enum class LogReader { kNone, kNeverReads, kLeavesAfterOneLine };

// How every program's start holds a standard descriptor it was started
// without: a path-only descriptor of a socket that is gone, or, where /proc
// is missing, the null device open for reading.
enum class Hold { kPathOnly, kNullDevice };

bool hold_closed(int fd, Hold hold) {
  int held = -1;
  if (hold == Hold::kPathOnly) {
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    held = open(("/proc/self/fd/" + std::to_string(sock)).c_str(), O_PATH | O_CLOEXEC);
    close(sock);
  } else {
    held = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  return held >= 0 && dup2(held, fd) == fd;
}

struct LostLog {
  const char* what;
  LogReader reader;
  bool fifo;          // else path names the log
  const char* path;
  Hold hold;          // of standard output
  std::string why;    // the one line said on standard error, after "DEVICE_LOG PATH: "
};

// Opens the FIFO for reading without waiting for a writer; -1 on failure.
int open_reader(const std::string& fifo) { return open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }

// What a non-blocking reader holds now.
std::string drain(int reader) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  return text;
}

// A line's text without its line feed.
std::string chomp(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// Whether text is whole entries "I T line N" with N rising from first.
bool whole_lines_in_order(const std::string& text, int first) {
  int next = first;
  for (size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos || text.compare(at, end - at, "I T line " + std::to_string(next)) != 0) return false;
    ++next;
  }
  return true;
}

// A log that cannot take a line now costs the line, never a wait: 10,000
// entries into a FIFO whose reader does not read (a paused pager) return,
// as into one that no reader has open yet (not waited for at the open),
// one whose reader left, a full disk, and a standard output named as the
// log that the program was started without (held as every program's start
// holds it). Each says its loss once on standard error, and a reader that
// comes (or starts to read) gets the entries from then on, each whole.
TEST(SettingFiles, ALogThatCannotTakeAnEntryNowDropsItAndSaysSoOnce) {
  constexpr int kEntries = 10000;
  const LostLog cases[] = {
      {"a FIFO no reader has open", LogReader::kNone, true, nullptr, Hold::kPathOnly,
       "no reader has it open; log lines are dropped until one does"},
      {"a FIFO whose reader does not read", LogReader::kNeverReads, true, nullptr, Hold::kPathOnly,
       "its reader does not keep up; log lines it cannot take are dropped"},
      {"a FIFO whose reader left", LogReader::kLeavesAfterOneLine, true, nullptr, Hold::kPathOnly,
       "its reader left; log lines are dropped"},
      {"a full disk", LogReader::kNone, false, "/dev/full", Hold::kPathOnly,
       "cannot write the log: No space left on device; log lines are dropped"},
      {"a closed standard output", LogReader::kNone, false, "/dev/stdout", Hold::kPathOnly,
       "cannot write the log: it is closed; log lines are dropped"},
      {"a closed standard output, held where /proc is missing", LogReader::kNone, false, "/dev/stdout",
       Hold::kNullDevice, "cannot write the log: it is closed; log lines are dropped"},
  };
  for (const LostLog& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = c.fifo ? dir / "fifo" : c.path;
    if (c.fifo) {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    }
    const std::vector<std::string> lines = in_child([&] {
      signal(SIGPIPE, SIG_IGN);  // as every server has it
      if (!hold_closed(STDOUT_FILENO, c.hold)) return std::vector<std::string>{"standard output not held"};
      int reader = c.reader == LogReader::kNone ? -1 : open_reader(path);
      setenv("DEVICE_LOG", path.c_str(), 1);
      testing_support::StderrCapture err;
      std::string first;
      for (int i = 0; i < kEntries; ++i) {
        __android_log_print(ANDROID_LOG_INFO, "T", "line %d", i);
        if (i == 0 && c.reader == LogReader::kLeavesAfterOneLine) {
          first = drain(reader);
          close(reader);
          reader = -1;
        }
      }
      // Its start is enough to tell a fault, and the child's answer must fit its pipe.
      std::vector<std::string> seen = {chomp(err.text().substr(0, 1000))};
      if (!c.fifo) return seen;
      if (reader < 0) reader = open_reader(path);
      const std::string held = drain(reader);
      __android_log_write(ANDROID_LOG_INFO, "T", "next");
      seen.push_back(whole_lines_in_order(first + held, 0) ? "whole entries in order" : (first + held).substr(0, 1000));
      seen.push_back(chomp(drain(reader)));
      close(reader);
      return seen;
    });
    std::vector<std::string> expected = {std::string(program_invocation_short_name) + ": DEVICE_LOG " + path + ": " +
                                         c.why};
    if (c.fifo) expected.insert(expected.end(), {"whole entries in order", "I T next"});
    EXPECT_EQ(lines, expected);
  }
}

// Standard error as the log, a pipe that nobody reads: the entries it has
// no room for are dropped, and the pipe, which the processes that share it
// write as well, stays as it was for them: never made non-blocking.
TEST(SettingFiles, StandardErrorAsTheLogNeverWaitsAndStaysBlockingForOthers) {
  const std::vector<std::string> lines = in_child([] {
    int ends[2];
    if (pipe(ends) != 0 || dup2(ends[1], STDERR_FILENO) != STDERR_FILENO) return std::vector<std::string>{"no pipe"};
    close(ends[1]);
    unsetenv("DEVICE_LOG");
    for (int i = 0; i < 10000; ++i) __android_log_print(ANDROID_LOG_INFO, "T", "line %d", i);
    const int flags = fcntl(STDERR_FILENO, F_GETFL);
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
    const std::string held = drain(ends[0]);
    return std::vector<std::string>{(flags & O_NONBLOCK) != 0 ? "made non-blocking" : "blocking",
                                    whole_lines_in_order(held, 0) ? "whole entries in order" : held.substr(0, 1000)};
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"blocking", "whole entries in order"}));
}

// An entry longer than a pipe takes at once, cut short where the FIFO's
// pipe was full: the next entry taken starts a line of its own.
TEST(SettingFiles, AnEntryCutShortByAFullLogFifoIsEndedBeforeTheNext) {
  TempDir dir;
  const std::string path = dir / "fifo";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  const int reader = open_reader(path);
  ASSERT_GE(reader, 0);
  ScopedEnv log("DEVICE_LOG", path);
  testing_support::StderrCapture err;
  const std::string long_entry(6000, 'x');
  int taken = 0;
  while (taken < 100 && __android_log_write(ANDROID_LOG_INFO, "T", long_entry.c_str()) > 0) ++taken;
  ASSERT_LT(taken, 100) << "the pipe never filled";
  std::string text = drain(reader);
  __android_log_write(ANDROID_LOG_INFO, "T", "next");
  text += drain(reader);
  close(reader);
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "I T next");
  const std::string whole = "I T " + long_entry;
  for (size_t i = 0; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i], whole) << "entry " << i;
  const std::string& cut = lines[lines.size() - 2];
  EXPECT_TRUE(cut.size() < whole.size() && whole.compare(0, cut.size(), cut) == 0) << cut.size() << " bytes";
}

TEST(SettingFiles, ALogFifoWithAReaderTakesTheEntries) {
  TempDir dir;
  const std::string path = dir / "fifo";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ScopedEnv log("DEVICE_LOG", path);
  testing_support::StderrCapture err;
  __android_log_write(ANDROID_LOG_INFO, "T", "to the reader");
  char buf[64] = {};
  EXPECT_GT(read(reader, buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "I T to the reader\n");
  EXPECT_EQ(err.text(), "");
  close(reader);
}

TEST(SettingFilesDeathTest, AnEmptyDeviceRootEndsTheProcessAtItsFirstUse) {
  EXPECT_EXIT(
      {
        setenv("DEVICE_ROOT", "", 1);
        platform::device_path("/data/vendor/x");
      },
      testing::ExitedWithCode(2),
      std::string("^") + program_invocation_short_name +
          ": DEVICE_ROOT is set but empty: unset it to use this host's own root, or name a folder\n$");
  // Unset, it is this host's own root.
  ScopedEnv root("DEVICE_ROOT", nullptr);
  EXPECT_EQ(platform::device_path("/data/vendor/x").str(), "/data/vendor/x");
}

}  // namespace
