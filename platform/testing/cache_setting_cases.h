// The cases that every program with a cache setting (FACE_SYNTH_CACHE,
// FP_SYNTH_CACHE) must pass, run as the user meets them: a setting or an
// entry that cannot serve costs the run only time, and says why on one line.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "platform/testing/test_support.h"

namespace testing_support {

// Runs the program with setting naming, in turn, a file, a folder in one
// that is not there and a folder that takes no new file (where a mount
// namespace can be made, else that case is passed over with a line). Each
// run must end 0, write to its output the bytes of expected, as a run with
// a working cache or none writes them, and say on standard error only
// "TOOL: SETTING DIR: WHY; going on without the cache". run_to(out) is the
// program's command line that writes its output to out (a name in dir with
// extension); entry is the start of a cache entry's name in the folder.
inline void expect_runs_on_without_the_cache(const std::string& tool, const std::string& setting, const TempDir& dir,
                                             const std::function<std::vector<std::string>(const std::string&)>& run_to,
                                             const std::string& extension, const std::string& entry,
                                             const std::string& expected) {
  ASSERT_TRUE(write_file(dir / "file", "x"));
  ASSERT_TRUE(make_dirs(dir / "read-only"));
  struct Case {
    const char* what;
    std::string cache;
    std::string out;
    std::vector<std::string> argv;
    std::string says;  // after "SETTING CACHE: "
  };
  const std::string a = dir / ("a" + extension), b = dir / ("b" + extension), c = dir / ("c" + extension);
  const Case cases[] = {
      {"a file", dir / "file", a, run_to(a), "not a folder"},
      {"a folder in one that is not there", dir / "no/cache", b, run_to(b),
       "cannot make it: No such file or directory"},
      {"a folder that takes no new file", dir / "read-only", c,
       with_read_only_folder(run_to(c), dir / "read-only"), "cannot write " + (dir / "read-only/" + entry)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (k.argv.empty()) {
      std::cout << "no mount namespace on this host: " << k.what << " is not tried\n";
      continue;
    }
    // The run adds to its standard error file.
    ASSERT_TRUE(write_file(dir / "err", ""));
    Process run;
    ASSERT_TRUE(run.start(k.argv, {{setting, k.cache}}, "", dir / "err"));
    const int status = run.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(read_file(k.out) == expected) << "another output";
    const std::string err = read_file(dir / "err");
    const std::string head = tool + ": " + setting + " " + k.cache + ": " + k.says;
    EXPECT_EQ(err.substr(0, head.size()), head) << err;
    EXPECT_NE(err.find("; going on without the cache\n"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

// Runs the program with the one entry that a run leaves in an empty cache
// replaced, in turn, by a FIFO that no writer holds (an open that waits for
// one never ends), a FIFO whose writer holds it and writes nothing (a read
// never ends) and a link to an endless device. Each run must end (a run
// that takes kPatience waits: it is killed) with status 0, the bytes of
// expected in its output, and on standard error only "TOOL: SETTING DIR:
// ENTRY: not a regular file; going on without the cache"; the name is left
// as it was. run_to and extension as above.
inline void expect_entries_that_are_no_files_passed_over(
    const std::string& tool, const std::string& setting, const TempDir& dir,
    const std::function<std::vector<std::string>(const std::string&)>& run_to, const std::string& extension,
    const std::string& expected) {
  const std::string cache = dir / "entries";
  ASSERT_EQ(run(run_to(dir / ("filling" + extension)), {{setting, cache}}), 0);
  const std::vector<std::string> entries = list_dir(cache);
  ASSERT_EQ(entries.size(), 1u);
  const std::string entry = cache + "/" + entries[0];
  struct Case {
    const char* what;
    mode_t kind;  // what stays at the name
    bool held;    // the test holds the FIFO open for writing
  };
  const Case cases[] = {
      {"a FIFO that no writer holds", S_IFIFO, false},
      {"a FIFO whose writer writes nothing", S_IFIFO, true},
      {"a link to an endless device", S_IFLNK, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_EQ(::unlink(entry.c_str()), 0);
    ASSERT_EQ(k.kind == S_IFIFO ? ::mkfifo(entry.c_str(), 0644) : ::symlink("/dev/zero", entry.c_str()), 0);
    // Read and write: an open that does not wait for a reader.
    const int writer = k.held ? ::open(entry.c_str(), O_RDWR | O_CLOEXEC) : -1;
    ASSERT_EQ(writer >= 0, k.held);
    const std::string out = dir / (std::string("passed-over") + extension);
    ASSERT_TRUE(write_file(dir / "err", ""));
    Process p;
    ASSERT_TRUE(p.start(run_to(out), {{setting, cache}}, "", dir / "err"));
    const int status = p.wait();
    if (status == -1) ADD_FAILURE() << "still waits after " << kPatience.count() << " ms";
    if (status == -1) p.stop(SIGKILL);
    if (writer >= 0) ::close(writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(read_file(out) == expected) << "another output";
    EXPECT_EQ(read_file(dir / "err"), tool + ": " + setting + " " + cache + ": " + entry +
                                          ": not a regular file; going on without the cache\n");
    struct stat st;
    ASSERT_EQ(::lstat(entry.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, k.kind) << "replaced";
  }
}

}  // namespace testing_support
