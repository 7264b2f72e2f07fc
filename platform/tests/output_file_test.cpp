// Writing a user-named output over each kind of thing the name may already
// be: nothing, a file, a link, a FIFO, a device node; making its folder; where
// a tool's own lines go; and the reason a failed write names.
#include "platform/output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/run_files.h"
#include "platform/src/output_targets.h"
#include "platform/testing/test_support.h"

namespace {

using testing_support::list_dir;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

const std::string kData = "P5\n2 1\n255\n\x01\x02";

struct Target {
  const char* name;
  // Makes what "out" in dir is before the write; false skips the case.
  std::function<bool(const TempDir& dir)> make;
  // What dir must hold afterwards, besides its names being exactly names;
  // read is what a reader of a FIFO got.
  std::function<void(const TempDir& dir, const std::string& read)> check;
  std::vector<std::string> names;
};

bool is_char_device_of_null(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
}

bool is_link_to(const std::string& path, const std::string& target) {
  char buf[256];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 && std::string(buf, static_cast<size_t>(n)) == target;
}

using Made = const TempDir&;
using After = const std::string&;

const Target kTargets[] = {
    {"NothingThereIsCreated", [](Made) { return true; },
     [](Made d, After) { EXPECT_EQ(read_file(d / "out"), kData); }, {"out"}},
    {"ARegularFileIsReplacedKeepingItsMode",
     [](Made d) { return write_file(d / "out", "old, longer content") && ::chmod((d / "out").c_str(), 0640) == 0; },
     [](Made d, After) {
       EXPECT_EQ(read_file(d / "out"), kData);
       struct stat st;
       ASSERT_EQ(::stat((d / "out").c_str(), &st), 0);
       EXPECT_EQ(st.st_mode & 07777, 0640u);
     },
     {"out"}},
    {"ALinkToAFileKeepsTheLinkAndRewritesTheFile",
     [](Made d) { return write_file(d / "file", "old") && ::symlink("file", (d / "out").c_str()) == 0; },
     [](Made d, After) {
       EXPECT_TRUE(is_link_to(d / "out", "file"));
       EXPECT_EQ(read_file(d / "file"), kData);
     },
     {"file", "out"}},
    {"AChainOfLinksToNothingYetCreatesTheLastTarget",
     [](Made d) {
       return ::mkdir((d / "sub").c_str(), 0755) == 0 && ::symlink("sub/link", (d / "out").c_str()) == 0 &&
              ::symlink("../made", (d / "sub/link").c_str()) == 0;
     },
     [](Made d, After) {
       EXPECT_TRUE(is_link_to(d / "out", "sub/link"));
       EXPECT_EQ(read_file(d / "made"), kData);
     },
     {"made", "out", "sub"}},
    {"AFifoWithAReaderGetsTheBytesAndStaysAFifo", [](Made d) { return ::mkfifo((d / "out").c_str(), 0600) == 0; },
     [](Made d, After read) {
       EXPECT_EQ(read, kData);
       struct stat st;
       EXPECT_TRUE(::lstat((d / "out").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
     },
     {"out"}},
    // The numbers of the null device, in the test's own folder: the
    // system's own node is never the one at stake.
    {"ACharacterDeviceStaysADevice",
     [](Made d) { return ::mknod((d / "out").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; },
     [](Made d, After) { EXPECT_TRUE(is_char_device_of_null(d / "out")); }, {"out"}},
};

void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

bool is_fifo(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

class OutputFileTest : public ::testing::TestWithParam<Target> {
 protected:
  TempDir dir_;
};

TEST_P(OutputFileTest, WritesWithoutReplacingWhatIsNoFile) {
  const Target& t = GetParam();
  if (!t.make(dir_)) GTEST_SKIP() << "cannot make the target here: " << strerror(errno);
  // A FIFO's reader opens it first; the bytes fit the pipe's buffer, so
  // nothing waits for anything.
  const int fifo = is_fifo(dir_ / "out") ? ::open((dir_ / "out").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
  const int rc = platform::write_output_file(dir_ / "out", kData.data(), kData.size());
  const int error = errno;
  std::string read(64, '\0');
  read.resize(fifo >= 0 ? static_cast<size_t>(std::max<ssize_t>(0, ::read(fifo, &read[0], read.size()))) : 0);
  if (fifo >= 0) ::close(fifo);
  ASSERT_EQ(rc, 0) << strerror(error);
  t.check(dir_, read);
  EXPECT_EQ(list_dir(dir_.path()), t.names) << "a temporary file was left or a name replaced";
}

INSTANTIATE_TEST_SUITE_P(Targets, OutputFileTest, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& info) { return info.param.name; });

TEST(OutputFileDescriptorTest, ANamedDescriptorIsWrittenAsItIs) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string name = "/proc/self/fd/" + std::to_string(ends[1]);
  EXPECT_EQ(platform::write_output_file(name, kData.data(), kData.size()), 0) << strerror(errno);
  ::close(ends[1]);
  std::string got(64, '\0');
  got.resize(static_cast<size_t>(::read(ends[0], &got[0], got.size())));
  ::close(ends[0]);
  EXPECT_EQ(got, kData);
}

TEST(OutputFileFailureTest, FailuresAreReportedAndLeaveNothingBehind) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "file", "kept"));
  struct Case {
    std::string path;
    int error;
  } cases[] = {
      {dir / "no/such/folder/out", ENOENT},
      {dir / "file/out", ENOTDIR},
      {dir.path(), EISDIR},
      {"", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    EXPECT_EQ(platform::write_output_file(c.path, kData.data(), kData.size()), -1);
    EXPECT_EQ(errno, c.error);
  }
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"file"});
  EXPECT_EQ(read_file(dir / "file"), "kept");
}

TEST(OutputFileFailureTest, AFullDeviceIsAnErrorAndStaysADevice) {
  TempDir dir;
  const std::string full = dir / "full";
  if (::mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) GTEST_SKIP() << "mknod: " << strerror(errno);
  errno = 0;
  EXPECT_EQ(platform::write_output_file(full, kData.data(), kData.size()), -1);
  EXPECT_EQ(errno, ENOSPC);
  struct stat st;
  ASSERT_EQ(::lstat(full.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"full"});
}

// Runs work in a child whose standard output is out_fd and standard error
// err_path (SIGPIPE ignored, as a tool's handler makes it fail a write);
// returns the child's exit status, -1 when it did not exit.
int in_child(int out_fd, const std::string& err_path, const std::function<int()>& work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_IGN);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) _exit(99);
    platform::set_tool_name("tool");
    _exit(work());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Where a tool's own lines go, for each thing its standard output may be and
// each name of an output: standard error only when the output is that very
// standard output.
TEST(ToolLinesTest, LinesGoToStandardErrorOnlyWhenAnOutputIsStandardOutput) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "file", ""));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const int file = ::open((dir / "file").c_str(), O_WRONLY | O_CLOEXEC);
  const int fifo = ::open((dir / "fifo").c_str(), O_RDWR | O_CLOEXEC);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_TRUE(file >= 0 && fifo >= 0 && null >= 0);
  struct Case {
    const char* stdout_is;
    int fd;
    std::vector<std::string> outputs;
    bool to_stderr;
  } cases[] = {
      {"a pipe", ends[1], {"/dev/stdout"}, true},
      {"a pipe", ends[1], {"", "/dev/fd/1"}, true},
      {"a pipe", ends[1], {dir / "other", "/proc/self/fd/1"}, true},
      {"a pipe", ends[1], {"/dev/stderr", dir / "file"}, false},
      {"a file", file, {dir / "file"}, true},
      {"a file", file, {dir / "other"}, false},
      {"a FIFO", fifo, {dir / "fifo"}, true},
      {"the null device", null, {"/dev/null"}, false},
      {"the null device", null, {"/dev/stdout"}, true},
      {"the null device", null, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stdout_is) + ", outputs " + testing::PrintToString(c.outputs));
    const int status = in_child(c.fd, dir / "err", [&c] {
      FILE* lines = platform::tool_lines(c.outputs);
      return lines == stderr ? 1 : lines == stdout ? 0 : 2;
    });
    EXPECT_EQ(status, c.to_stderr ? 1 : 0);
  }
  for (int fd : {ends[0], ends[1], file, fifo, null}) ::close(fd);
}

// A failed write names its reason on every road of the layer, also when
// stdio kept only the stream's error flag: standard output a pipe whose
// reader closed it, the full device, or closed.
TEST(WriteReasonTest, AFailedWriteNamesItsReason) {
  struct Road {
    const char* what;
    std::function<int()> write;
    std::string line;  // before the reason
  };
  const std::string big(1 << 20, 'x');  // more than any buffer holds
  const Road roads[] = {
      {"lines printed before finish_stdout",
       [&big] {
         // Unbuffered, the failed write leaves nothing for the flush to try.
         setvbuf(stdout, nullptr, _IONBF, 0);
         fputs(big.c_str(), stdout);
         return platform::finish_stdout("tool", 0);
       },
       "tool: cannot write the standard output: "},
      {"write_tool_output", [&big] { return platform::write_tool_output("/dev/stdout", big); },
       "tool: cannot write /dev/stdout: "},
      {"a RunFiles stream",
       [&big] {
         platform::RunFiles run;
         FILE* f = run.stream(run.output("/dev/stdout", "data"));
         // A descriptor no write can go to is said at once.
         if (f == nullptr) return (fcntl(STDOUT_FILENO, F_GETFL) & O_ACCMODE) == O_RDONLY ? platform::kExitFailed : 3;
         setvbuf(f, nullptr, _IONBF, 0);
         fputs(big.c_str(), f);
         return run.finish();
       },
       "tool: cannot write /dev/stdout: "},
  };
  struct Target {
    const char* what;
    std::function<int()> open;  // the descriptor, -1 to skip
    std::string reason;
  };
  const Target targets[] = {
      {"a pipe whose reader closed it",
       [] {
         int ends[2];
         if (::pipe(ends) != 0) return -1;
         ::close(ends[0]);
         return ends[1];
       },
       "the reader closed the pipe"},
      {"the full device", [] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }, "No space left on device"},
      // What a program's start puts in place of a closed standard output.
      {"a descriptor the program was started without",
       [] {
         const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // a free number, to hold
         if (fd < 0) return -1;
         ::close(fd);
         return platform::detail::hold_descriptor(fd) == 0 ? fd : -1;
       },
       "it is closed"},
  };
  TempDir dir;
  for (const Target& t : targets) {
    for (const Road& r : roads) {
      SCOPED_TRACE(std::string(r.what) + " to " + t.what);
      const int fd = t.open();
      if (fd < 0) {
        ADD_FAILURE() << "cannot make the target: " << strerror(errno);
        continue;
      }
      EXPECT_EQ(in_child(fd, dir / "err", r.write), 1);
      ::close(fd);
      EXPECT_EQ(read_file(dir / "err"), r.line + t.reason + "\n");
    }
  }
}

TEST(MakeOutputDirTest, MakesEveryMissingFolderAndRefusesAFile) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "file", "x"));
  EXPECT_EQ(platform::make_output_dir(dir / "a/b/c/"), 0) << strerror(errno);
  struct stat st;
  EXPECT_TRUE(::stat((dir / "a/b/c").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  EXPECT_EQ(platform::make_output_dir(dir / "a/b"), 0) << "an existing folder is fine";
  errno = 0;
  EXPECT_EQ(platform::make_output_dir(dir / "file"), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(platform::make_output_dir(dir / "file/below"), -1);
  EXPECT_EQ(errno, ENOTDIR);
}

}  // namespace

namespace {

// Where a tool is to write, looked at before its run: nothing is ever made.
TEST(OutputFolderTest, NamesWhatIsNotAFolderAndMakesNothing) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "file", "x"));
  std::string why;
  EXPECT_TRUE(platform::output_folder(dir.path(), &why)) << why;
  EXPECT_FALSE(platform::output_folder(dir / "no/such", &why));
  EXPECT_EQ(why, (dir / "no/such") + ": no such folder");
  EXPECT_FALSE(platform::output_folder(dir / "file", &why));
  EXPECT_EQ(why, (dir / "file") + ": is not a folder");

  EXPECT_TRUE(platform::output_folder_exists(dir / "out.bin", &why)) << why;
  EXPECT_TRUE(platform::output_folder_exists("relative.bin", &why)) << why;
  EXPECT_FALSE(platform::output_folder_exists(dir / "no/out.bin", &why));
  EXPECT_EQ(why, "cannot write " + (dir / "no/out.bin") + ": No such file or directory");
  EXPECT_FALSE(platform::output_folder_exists(dir / "file/out.bin", &why));
  EXPECT_EQ(why, "cannot write " + (dir / "file/out.bin") + ": Not a directory");
  EXPECT_FALSE(platform::output_folder_exists(dir.path(), &why));
  EXPECT_EQ(why, "cannot write " + dir.path() + ": Is a directory");
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"file"});
}

}  // namespace
