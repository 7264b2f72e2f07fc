// Reading a user-named input over each kind of thing the name may be: a file,
// nothing, a folder, an empty file, a FIFO; each failure named with its path.
#include "platform/input_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/test_support.h"

namespace {

using testing_support::make_dirs;
using testing_support::TempDir;
using testing_support::write_file;

struct Input {
  const char* name;
  std::function<bool(const std::string& path)> make;  // makes what path is
  platform::EmptyInput empty;
  const char* says;     // what the refusal says after "PATH: ", or nullptr
  std::string content = {};  // what is read, when it is
};

const Input kInputs[] = {
    {"AFileIsReadWhole", [](const std::string& p) { return write_file(p, std::string("a\0b\n", 4)); },
     platform::EmptyInput::kRefused, nullptr, std::string("a\0b\n", 4)},
    {"NothingThereIsNamed", [](const std::string&) { return true; }, platform::EmptyInput::kRefused,
     "cannot read: No such file or directory"},
    {"AFolderIsNamedAsOne", [](const std::string& p) { return make_dirs(p); }, platform::EmptyInput::kAllowed,
     "is a folder, not a file"},
    {"AnEmptyFileIsRefused", [](const std::string& p) { return write_file(p, ""); }, platform::EmptyInput::kRefused,
     "empty"},
    {"AnEmptyFileMayBeAllowed", [](const std::string& p) { return write_file(p, ""); },
     platform::EmptyInput::kAllowed, nullptr, ""},
};

class InputFileTest : public ::testing::TestWithParam<Input> {};

TEST_P(InputFileTest, ReadsOrNamesWhyNot) {
  const Input& row = GetParam();
  TempDir dir;
  const std::string path = dir / "in";
  ASSERT_TRUE(row.make(path));
  std::string bytes = "stale", why;
  const bool read = platform::read_input_file(path, {"table", 64, row.empty}, &bytes, &why);
  if (!row.says) {
    ASSERT_TRUE(read) << why;
    EXPECT_EQ(bytes, row.content);
  } else {
    EXPECT_FALSE(read);
    EXPECT_EQ(why, path + ": " + row.says);
    EXPECT_EQ(bytes, "");
  }
  // The stream form refuses a folder and a missing file at the open.
  FILE* f = platform::open_input_file(path, &why);
  const bool opens = !row.says || std::string(row.says) == "empty";
  EXPECT_EQ(f != nullptr, opens) << why;
  if (f) fclose(f);
}

INSTANTIATE_TEST_SUITE_P(Kinds, InputFileTest, ::testing::ValuesIn(kInputs),
                         [](const ::testing::TestParamInfo<Input>& info) { return std::string(info.param.name); });

TEST(InputFile, AFifoIsReadToItsEnd) {
  TempDir dir;
  const std::string path = dir / "fifo";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::thread writer([&] { write_file(path, "through a pipe"); });
  std::string bytes, why;
  EXPECT_TRUE(platform::read_input_file(path, {"table", 64}, &bytes, &why)) << why;
  writer.join();
  EXPECT_EQ(bytes, "through a pipe");
}

// What a library opens again must read the same twice: a FIFO would give it
// nothing, and is refused unopened (no writer needed).
TEST(InputFile, AnInputReopenedByALibraryIsARegularFile) {
  TempDir dir;
  const platform::InputFormat table{"table", 8};
  ASSERT_TRUE(write_file(dir / "file", "rows"));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::string bytes, why;
  EXPECT_TRUE(platform::read_reopened_input(dir / "file", table, &bytes, &why)) << why;
  EXPECT_EQ(bytes, "rows");
  for (const std::string& path : {dir / "fifo", std::string("/dev/zero")}) {
    EXPECT_FALSE(platform::read_reopened_input(path, table, &bytes, &why));
    EXPECT_EQ(why, path + ": not a regular file (the library opens it again by its name)");
  }
  EXPECT_FALSE(platform::read_reopened_input(dir.path(), table, &bytes, &why));
  EXPECT_EQ(why, dir.path() + ": is a folder, not a file");
}

TEST(InputFile, LinesLoseTheirEnds) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "t", "one\r\ntwo\n\nlast"));
  std::vector<std::string> lines;
  std::string why;
  ASSERT_TRUE(platform::read_input_lines(dir / "t", {"table", 64}, &lines, &why)) << why;
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "last"}));
}

// A format's largest size bounds the read: an endless input and a larger
// file are refused at once, whatever they hold, and one of the largest size
// is read whole.
TEST(InputFile, NothingPastTheFormatsLargestSizeIsRead) {
  TempDir dir;
  const platform::InputFormat table{"table", 8};
  ASSERT_TRUE(write_file(dir / "largest", "12345678") && write_file(dir / "larger", "123456789"));
  ASSERT_EQ(::symlink("/dev/zero", (dir / "zero").c_str()), 0);
  struct Case {
    std::string path;
    bool read;
  } cases[] = {{dir / "largest", true}, {dir / "larger", false}, {"/dev/zero", false}, {dir / "zero", false},
               {"/dev/urandom", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string bytes, why;
    std::vector<std::string> lines;
    EXPECT_EQ(platform::read_input_file(c.path, table, &bytes, &why), c.read);
    EXPECT_EQ(platform::read_input_lines(c.path, table, &lines, &why), c.read);
    if (!c.read) {
      EXPECT_EQ(why, c.path + ": more than 8 bytes, larger than any table can be");
    }
  }
}

}  // namespace

namespace {

TEST(RunnableProgram, NamesAFolderAndAFileThatCannotRun) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "text", "not a program"));
  std::string why;
  EXPECT_TRUE(platform::runnable_program("/bin/sh", &why)) << why;
  EXPECT_FALSE(platform::runnable_program(dir.path(), &why));
  EXPECT_EQ(why, dir.path() + ": is a folder, not a program");
  EXPECT_FALSE(platform::runnable_program(dir / "text", &why));
  EXPECT_EQ(why, (dir / "text") + ": Permission denied");
  EXPECT_FALSE(platform::runnable_program(dir / "none", &why));
  EXPECT_EQ(why, (dir / "none") + ": No such file or directory");
}

}  // namespace
