/*
 * Runs a tool on one row of bad input, checks how it refuses, and holds the helpers that build
 * such rows. The test makes a folder, runs the row's preparation, records the listed outputs,
 * starts the tool, and then checks the exit status, the single line of standard error and that the
 * outputs are as recorded. The helpers fill in their own placeholders, such as {folder} or
 * {value}, when the rows are built; {dir} is left for the test, which alone knows its folder.
 */
#include "tools/tests/tool_input_test.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <optional>

#include "platform/testing/test_support.h"

namespace tool_testing {
namespace {

using testing_support::file_exists;
using testing_support::Process;
using testing_support::read_file;
using testing_support::TempDir;

// The name the program's messages begin with: its file's, or the script's
// for a program run by an interpreter.
std::string program_name(const std::vector<std::string>& argv) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
  auto base = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
  std::string name = base(argv.at(0));
  // {"python3", "/t/scan.py"} gives "scan".
  if (name.rfind("python", 0) == 0 && argv.size() > 1) {
    name = base(argv[1]);
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".py") == 0) name.resize(name.size() - 3);
  }
  return name;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers reserve far more address space than a run uses.
constexpr bool kAddressSpaceLimits = false;
#else
constexpr bool kAddressSpaceLimits = true;
#endif

// nullopt marks a missing file, which keeps it apart from an empty one.
std::optional<std::string> contents(const std::string& path) {
  if (!file_exists(path)) return std::nullopt;
  return read_file(path);
}

TEST_P(ToolInputTest, IsRefusedWithOneLineNamingWhatIsWrong) {
  const BadInput& row = GetParam();
  TempDir dir;
  const std::map<std::string, std::string> names = {
      {"{dir}", dir.path()}, {"{prefix}", "toolinput." + std::to_string(::getpid()) + "."}};
  Scratch scratch;
  scratch.expand = [&](const std::string& text) { return expand_names(text, names); };
  scratch.env["DEVICE_LOG"] = dir / "device.log";
  for (const auto& [name, value] : row.env) scratch.env[name] = scratch.expand(value);
  ASSERT_TRUE(row.prepare(scratch)) << "the tool's inputs could not be made";

  std::map<std::string, std::optional<std::string>> before;
  // Taken after the preparation, so the files it made count as the starting state.
  for (const std::string& output : row.outputs) before[scratch.expand(output)] = contents(scratch.expand(output));
  std::vector<std::string> argv;
  for (const std::string& a : row.argv) argv.push_back(scratch.expand(a));
  // Worked out before the wrappers below go in front, or the name would be "sh".
  const std::string name = program_name(argv);
  // A limit of 2 MiB is passed as 2 << 20 = 2097152 bytes; the shell sees that number as $0 and
  // the tool's command line as $@.
  if (row.memory_mib > 0 && kAddressSpaceLimits) {
    // Started by its path: the shell finds prlimit on PATH, then becomes it.
    argv.insert(argv.begin(), {"/bin/sh", "-c", "exec prlimit --as=\"$0\" -- \"$@\"",
                               std::to_string(row.memory_mib << 20)});
  }
  // <&- closes descriptor 0 before the shell becomes the tool; the last "sh" only fills $0.
  if (row.without_standard_input) argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$@\" <&-", "sh"});
  Process tool;
  ASSERT_TRUE(tool.start(argv, scratch.env, dir / "stdout", dir / "stderr"));
  // A tool on an endless input works until its bound: seconds under the
  // sanitizers, a minute or more on a loaded machine.
  const int status = tool.wait(std::chrono::seconds(300));
  // A status of -1 does not count as a normal exit, so the assertion below fails after the kill.
  if (status == -1) tool.stop(SIGKILL);
  // Peers are stopped before the assertion below, which leaves the test at once when it fails.
  for (auto& peer : scratch.peers) peer->stop();

  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status << "; standard error: " << read_file(dir / "stderr");
  if (row.memory_mib > 0) {
    EXPECT_LE(tool.peak_kib(), static_cast<long>(row.memory_mib) << 10) << "KiB held at once";
  }
  EXPECT_EQ(WEXITSTATUS(status), row.status);
  const std::string err = read_file(dir / "stderr");
  const std::string line = err.substr(0, err.find('\n'));
  // Empty output fails too: line is then empty and a lone newline is expected.
  EXPECT_EQ(err, line + "\n") << "standard error is not one line";
  EXPECT_EQ(line.rfind(name + ": ", 0), 0u) << "the line does not begin with the program's name: " << line;
  EXPECT_NE(line.find(scratch.expand(row.says)), std::string::npos) << "the line does not say \"" << row.says << "\"";
  for (const auto& [path, was] : before) {
    EXPECT_EQ(contents(path), was) << path << (was ? " was changed" : " was left behind");
  }
  for (const std::string& name : testing_support::list_dir(dir.path())) {
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name << " was left behind";
  }
}

}  // namespace

std::string row_name(const ::testing::TestParamInfo<BadInput>& info) { return info.param.name; }

BadInput folder_for_file(const std::string& name, std::vector<std::string> argv, std::vector<std::string> outputs,
                         Prepare prepare, std::map<std::string, std::string> env) {
  for (std::string& a : argv) a = expand_names(a, {{"{folder}", "{dir}/folder"}});
  // prepare is captured by copy, because the row keeps this function after the call has returned.
  Prepare with_folder = [prepare](Scratch& s) {
    return prepare(s) && testing_support::make_dirs(s.expand("{dir}/folder"));
  };
  return {name, argv, kBadInput, "{dir}/folder: is a folder", outputs, env, with_folder};
}

BadInput endless_input(const std::string& name, std::vector<std::string> argv, int status, const std::string& says,
                       std::vector<std::string> outputs, Prepare prepare, std::map<std::string, std::string> env) {
  for (std::string& a : argv) a = expand_names(a, {{"{zero}", "/dev/zero"}});
  BadInput row{name, argv, status, says, outputs, env, prepare};
  // With the limit set, a run that stores the endless input fails instead of filling the memory.
  row.memory_mib = kEndlessInputMiB;
  return row;
}

std::vector<BadInput> beyond_range(const std::vector<Range>& ranges) {
  std::vector<BadInput> rows;
  for (const Range& r : ranges) {
    // WavMode with "0" as its lower value gives WavModeBelow, which expects --mode: "0" is not.
    for (const auto& [end, value] : {std::pair<std::string, std::string>{"Below", r.below}, {"Above", r.above}}) {
      std::vector<std::string> argv = r.argv;
      for (std::string& a : argv) a = expand_names(a, {{"{value}", value}});
      rows.push_back({r.name + end, argv, kBadInput, r.what + ": \"" + value + "\" is not", r.outputs, r.env,
                      r.prepare});
    }
  }
  return rows;
}

std::vector<BadInput> all_rows(std::initializer_list<std::vector<BadInput>> lists) {
  std::vector<BadInput> rows;
  for (const auto& list : lists) rows.insert(rows.end(), list.begin(), list.end());
  return rows;
}

std::vector<BadInput> with_status(int status, std::vector<BadInput> rows) {
  for (BadInput& row : rows) row.status = status;
  return rows;
}

// "no-value" becomes "NoValue"; only hyphens are dropped, so other characters must already suit a
// test name.
std::string camel_case(const std::string& words) {
  std::string name;
  bool up = true;
  for (char c : words) {
    if (c == '-') {
      up = true;
    } else {
      name += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      up = false;
    }
  }
  return name;
}

}  // namespace tool_testing
