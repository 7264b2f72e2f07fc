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
#include <functional>
#include <string>
#include <vector>

#include "platform/testing/test_support.h"

namespace testing_support {

// A program with a cache setting, as its cases run it: run_to(out) is its
// command line that writes its output to out (a name in the test's folder
// with extension); entry is the start of a cache entry's name in the folder;
// expected is what its output holds, as a run with a working cache or none
// writes it.
struct CacheSettingProgram {
  std::string tool;
  std::string setting;
  std::function<std::vector<std::string>(const std::string& out)> run_to;
  std::string extension;
  std::string entry;
  std::string expected;
};

// Runs argv (which writes out) with the setting naming cache: it must end 0,
// write expected to out, and say on standard error only
// "TOOL: SETTING CACHE: SAYS...; going on without the cache".
inline void expect_run_without_the_cache(const CacheSettingProgram& p, const TempDir& dir,
                                         const std::vector<std::string>& argv, const std::string& cache,
                                         const std::string& out, const std::string& says) {
  // The run adds to its standard error file.
  ASSERT_TRUE(write_file(dir / "err", ""));
  Process run;
  ASSERT_TRUE(run.start(argv, {{p.setting, cache}}, "", dir / "err"));
  const int status = run.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(read_file(out) == p.expected) << "another output";
  const std::string err = read_file(dir / "err");
  const std::string head = p.tool + ": " + p.setting + " " + cache + ": " + says;
  EXPECT_EQ(err.substr(0, head.size()), head) << err;
  EXPECT_NE(err.find("; going on without the cache\n"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// The setting naming a file, then a folder in one that is not there.
inline void expect_runs_on_without_the_cache(const CacheSettingProgram& p, const TempDir& dir) {
  ASSERT_TRUE(write_file(dir / "file", "x"));
  const std::string a = dir / ("a" + p.extension), b = dir / ("b" + p.extension);
  {
    SCOPED_TRACE("a file");
    expect_run_without_the_cache(p, dir, p.run_to(a), dir / "file", a, "not a folder");
  }
  SCOPED_TRACE("a folder in one that is not there");
  expect_run_without_the_cache(p, dir, p.run_to(b), dir / "no/cache", b, "cannot make it: No such file or directory");
}

// The setting naming a folder that takes no new file: a read-only mount of
// it, in a mount namespace of the run's own, which root cannot write into
// either. Skipped where this host gives no mount namespace.
inline void expect_runs_on_with_a_read_only_cache(const CacheSettingProgram& p, const TempDir& dir) {
  ASSERT_TRUE(make_dirs(dir / "read-only"));
  const std::string out = dir / ("c" + p.extension);
  const std::vector<std::string> argv = with_read_only_folder(p.run_to(out), dir / "read-only");
  if (argv.empty()) GTEST_SKIP() << "this host gives no mount namespace, so no folder that takes no new file";
  expect_run_without_the_cache(p, dir, argv, dir / "read-only", out, "cannot write " + (dir / "read-only/" + p.entry));
}

// Runs the program with the one entry that a run leaves in an empty cache
// replaced, in turn, by a FIFO that no writer holds (an open that waits for
// one never ends), a FIFO whose writer holds it and writes nothing (a read
// never ends) and a link to an endless device. Each run must end (a run
// that takes kPatience waits: it is killed) with status 0, the bytes of
// expected in its output, and on standard error only "TOOL: SETTING DIR:
// ENTRY: not a regular file; going on without that entry"; the name is left
// as it was.
inline void expect_entries_that_are_no_files_passed_over(const CacheSettingProgram& program, const TempDir& dir) {
  const std::string& tool = program.tool;
  const std::string& setting = program.setting;
  const std::string& extension = program.extension;
  const auto& run_to = program.run_to;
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
    EXPECT_TRUE(read_file(out) == program.expected) << "another output";
    EXPECT_EQ(read_file(dir / "err"), tool + ": " + setting + " " + cache + ": " + entry +
                                          ": not a regular file; going on without that entry\n");
    struct stat st;
    ASSERT_EQ(::lstat(entry.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, k.kind) << "replaced";
  }
}

}  // namespace testing_support
