// Writing a user-named output over each kind of thing the name may already
// be: nothing, a file, a link, a FIFO, a device node; and making its folder.
#include "platform/output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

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
