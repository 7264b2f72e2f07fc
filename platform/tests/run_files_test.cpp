// One run's inputs and outputs named together: two names for one file are
// refused before any work, outputs are replaced all together or not at all,
// and no temporary file outlives the run, however it ends.
#include "platform/run_files.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/output_file.h"
#include "platform/src/set_record.h"
#include "platform/temporary_file.h"
#include "platform/testing/stderr_capture.h"
#include "platform/testing/test_support.h"

namespace {

using testing_support::list_dir;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

struct Named {
  std::string path;  // under the test's folder, unless absolute
  std::string kind;
  bool member = false;  // a file of a set, under the tool's own name
};

struct Naming {
  const char* name;
  std::function<bool(const TempDir&)> make;  // what is there before the run
  std::vector<Named> inputs, outputs;
  int status;
  std::string says;  // the failure line after "tool: ", {dir}/ spelled as ""
};

void PrintTo(const Naming& n, std::ostream* os) { *os << n.name; }

bool model_and_frame(const TempDir& d) { return write_file(d / "m", "model") && write_file(d / "f", "frame"); }
// Besides them, what the user put at the name of a file of a set: l.
std::function<bool(const TempDir&)> and_at_l(std::function<bool(const std::string&)> make) {
  return [make](const TempDir& d) { return model_and_frame(d) && make(d / "l"); };
}
constexpr char kLeftAsItIs[] = " is there, where the tool writes a file of its own; left as it is";

const Naming kNamings[] = {
    {"TwoOutputsOfOneName", model_and_frame, {{"m", "model"}}, {{"x", "model"}, {"x", "log"}}, platform::kExitBadInput,
     "x: one file cannot be both the model and the log"},
    {"AnOutputLinkedToAnother",
     [](const TempDir& d) { return model_and_frame(d) && ::symlink("x", (d / "l").c_str()) == 0; },
     {}, {{"x", "model"}, {"l", "log"}}, platform::kExitBadInput,
     "l: the same file as x: one file cannot be both the model and the log"},
    {"TwoOutputsOfOneExistingFileByHardLink",
     [](const TempDir& d) { return model_and_frame(d) && ::link((d / "m").c_str(), (d / "h").c_str()) == 0; },
     {}, {{"m", "model"}, {"h", "log"}}, platform::kExitBadInput,
     "h: the same file as m: one file cannot be both the model and the log"},
    {"AnOutputThatIsAnInputOfAnotherKind", model_and_frame, {{"f", "frame"}}, {{"f", "feature"}},
     platform::kExitBadInput, "f: the frame read cannot also be the feature written"},
    {"AnOutputLinkedToAnInputOfAnotherKind",
     [](const TempDir& d) { return model_and_frame(d) && ::symlink("f", (d / "l").c_str()) == 0; },
     {{"f", "frame"}}, {{"l", "feature"}}, platform::kExitBadInput,
     "l: the same file as f: the frame read cannot also be the feature written"},
    {"AnEditInPlaceOfOneKindStays", model_and_frame, {{"m", "model"}}, {{"m", "model"}}, 0, ""},
    {"TheNullDeviceMayTakeSeveral", model_and_frame, {}, {{"/dev/null", "model"}, {"/dev/null", "log"}}, 0, ""},
    {"AnOutputInAFolderThatIsNotThere", model_and_frame, {}, {{"no/x", "model"}}, platform::kExitFailed,
     "cannot write no/x: No such file or directory"},
    {"AnOutputThatIsAFolder", [](const TempDir& d) { return model_and_frame(d) && testing_support::make_dirs(d / "sub"); }, {},
     {{"sub", "model"}}, platform::kExitFailed, "cannot write sub: Is a directory"},
    {"TwoOutputsOfOneKindByHardLink",
     [](const TempDir& d) { return model_and_frame(d) && ::link((d / "f").c_str(), (d / "h").c_str()) == 0; },
     {}, {{"f", "frame"}, {"h", "frame"}}, platform::kExitBadInput,
     "h: the same file as f: each frame needs a file of its own"},
    {"AnOutputOfOneKindNamedTwice", model_and_frame, {}, {{"x", "frame"}, {"x", "frame"}}, platform::kExitBadInput,
     "x: named twice, but each frame needs a file of its own"},
    // Each file of a set is renamed into place under its own name: hard
    // links of one another (as a tool that merges equal files leaves an
    // earlier set) lose nothing, one name twice would.
    {"FilesOfASetThatAreHardLinksOfOneAnother",
     [](const TempDir& d) { return model_and_frame(d) && ::link((d / "f").c_str(), (d / "h").c_str()) == 0; },
     {}, {{"f", "frame", true}, {"h", "frame", true}}, 0, ""},
    {"AFileOfASetNamedTwice", model_and_frame, {}, {{"f", "frame", true}, {"./f", "frame", true}},
     platform::kExitBadInput, "./f: the same file as f: each frame needs a file of its own"},
    {"AFileOfASetNamedAsAnotherOutput", model_and_frame, {}, {{"f", "feature"}, {"f", "frame", true}},
     platform::kExitBadInput, "f: one file cannot be both the feature and the frame"},
    // A file of a set is the tool's own: whatever else the user put at its
    // name stays, and so does what a link there leads to.
    {"AFileOfASetWhereALinkToAnotherFileIs",
     and_at_l([](const std::string& l) { return ::symlink("m", l.c_str()) == 0; }), {}, {{"l", "frame", true}},
     platform::kExitFailed, std::string("cannot write l: a symbolic link") + kLeftAsItIs},
    {"AFileOfASetWhereALinkToNothingYetIs",
     and_at_l([](const std::string& l) { return ::symlink("new", l.c_str()) == 0; }), {}, {{"l", "frame", true}},
     platform::kExitFailed, std::string("cannot write l: a symbolic link") + kLeftAsItIs},
    {"AFileOfASetWhereAFifoIs", and_at_l([](const std::string& l) { return ::mkfifo(l.c_str(), 0600) == 0; }), {},
     {{"l", "frame", true}}, platform::kExitFailed, std::string("cannot write l: a FIFO") + kLeftAsItIs},
    {"AFileOfASetWhereAFolderIs", and_at_l(testing_support::make_dirs), {}, {{"l", "frame", true}},
     platform::kExitFailed, std::string("cannot write l: a folder") + kLeftAsItIs},
    // The user chose where the set goes.
    {"AFileOfASetInAFolderReachedThroughALink",
     and_at_l([](const std::string& l) { return ::symlink(".", l.c_str()) == 0; }), {}, {{"l/new", "frame", true}}, 0,
     ""},
};

class RunFilesNamingTest : public ::testing::TestWithParam<Naming> {};

TEST_P(RunFilesNamingTest, RefusesTwoNamesForOneFileBeforeAnyWork) {
  const Naming& n = GetParam();
  TempDir dir;
  ASSERT_TRUE(n.make(dir));
  const std::vector<std::string> before = list_dir(dir.path());
  // The paths are relative to the test's folder, as a user in it types them.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  platform::set_tool_name("tool");
  int status = -1;
  std::string err;
  {
    testing_support::StderrCapture capture;
    platform::RunFiles run;
    for (const Named& in : n.inputs) run.input(in.path, in.kind);
    for (const Named& out : n.outputs) {
      if (out.member) {
        run.member(out.path, out.kind);
      } else {
        run.output(out.path, out.kind);
      }
    }
    status = run.start();
    err = capture.text();
  }
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(status, n.status);
  EXPECT_EQ(err, n.status == 0 ? "" : "tool: " + n.says + "\n");
  EXPECT_EQ(list_dir(dir.path()), before) << "a temporary was left, or a file made";
  EXPECT_EQ(read_file(dir / "m"), "model");
}

INSTANTIATE_TEST_SUITE_P(Namings, RunFilesNamingTest, ::testing::ValuesIn(kNamings),
                         [](const ::testing::TestParamInfo<Naming>& info) { return std::string(info.param.name); });

TEST(RunFilesTest, EveryOutputIsReplacedOnlyWhenAllAreWritten) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "a", "old a") && write_file(dir / "b", "old b"));
  ASSERT_EQ(::chmod((dir / "a").c_str(), 0640), 0);
  {
    platform::RunFiles run;
    const size_t a = run.output(dir / "a", "model");
    const size_t b = run.output(dir / "b", "log");
    ASSERT_EQ(run.start(), 0);
    ASSERT_EQ(run.write(a, "new a"), 0);
    FILE* log = run.stream(b);
    ASSERT_NE(log, nullptr);
    fputs("new ", log);
    fputs("b", log);
    EXPECT_EQ(read_file(dir / "a"), "old a") << "replaced before the run's end";
    EXPECT_EQ(run.finish(), 0);
  }
  EXPECT_EQ(read_file(dir / "a"), "new a");
  EXPECT_EQ(read_file(dir / "b"), "new b");
  struct stat st;
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "the old file's mode is kept";
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a", "b"}));
}

// A run that fails (an output it cannot write, or no finish at all) leaves
// every output as it was, and nothing beside them.
TEST(RunFilesTest, ARunThatFailsLeavesEveryOutputAsItWas) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "a", "old a"));
  const std::string full = dir / "full";
  const bool have_full = ::mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0;
  if (have_full) {
    platform::set_tool_name("tool");
    testing_support::StderrCapture capture;
    platform::RunFiles run;
    const size_t a = run.output(dir / "a", "model");
    const size_t f = run.output(full, "log");
    ASSERT_EQ(run.write(a, "new a"), 0);
    ASSERT_EQ(run.write(f, "a log"), 0);
    EXPECT_EQ(run.finish(), platform::kExitFailed);
    EXPECT_EQ(capture.text(), "tool: cannot write " + full + ": No space left on device\n");
  }
  {
    platform::RunFiles run;
    ASSERT_EQ(run.write(run.output(dir / "a", "model"), "new a"), 0);
  }
  EXPECT_EQ(read_file(dir / "a"), "old a");
  const std::vector<std::string> left = have_full ? std::vector<std::string>{"a", "full"} : std::vector<std::string>{"a"};
  EXPECT_EQ(list_dir(dir.path()), left);
}

// What an interrupt does to a child that holds temporaries, at the signal's
// default action (the child ends by it): run(child's work) -> its wait status.
int in_child(const std::function<void()>& work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    work();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(TemporaryFileTest, AnInterruptRemovesEveryTemporaryThenEndsTheProcess) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "a", "old a"));
  // A reader that left and a disk's size limit end a run as an interrupt does.
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGXFSZ}) {
    SCOPED_TRACE(strsignal(sig));
    const int status = in_child([&] {
      const struct rlimit no_core = {0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      // A signal ignored by whoever started the test stays ignored by the run.
      struct sigaction inherited;
      if (::sigaction(sig, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) ::signal(sig, SIG_DFL);
      platform::RunFiles run;
      run.write(run.output(dir / "a", "model"), "new a");
      run.write(run.output(dir / "b", "log"), "new b");
      ::raise(sig);
      ::_exit(3);  // not reached: the signal ends the process
    });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "wait status " << status;
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"a"});
    EXPECT_EQ(read_file(dir / "a"), "old a");
  }
}

// A run of more outputs than a process may hold descriptors, and than one
// chunk of the names an interrupt finds: every temporary is made, claimed
// and removed all the same.
TEST(TemporaryFileTest, ARunOfManyOutputsHoldsNoDescriptorForEach) {
  constexpr int kOutputs = 600;
  for (bool interrupted : {true, false}) {
    SCOPED_TRACE(interrupted ? "interrupted" : "finished");
    TempDir dir;
    const int status = in_child([&] {
      const struct rlimit few = {64, 64};
      if (::setrlimit(RLIMIT_NOFILE, &few) != 0) ::_exit(2);
      platform::RunFiles run;
      for (int i = 0; i < kOutputs; ++i) run.output(dir / std::to_string(i), "frame");
      if (run.start() != 0) ::_exit(3);
      for (int i = 0; i < kOutputs; ++i) {
        if (run.write(static_cast<size_t>(i), std::to_string(i)) != 0) ::_exit(4);
      }
      if (interrupted) ::raise(SIGINT);
      ::_exit(run.finish() == 0 ? 0 : 5);
    });
    if (interrupted) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "wait status " << status;
      EXPECT_TRUE(list_dir(dir.path()).empty());
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
      EXPECT_EQ(list_dir(dir.path()).size(), static_cast<size_t>(kOutputs));
      EXPECT_EQ(read_file(dir / "599"), "599");
    }
  }
}

TEST(TemporaryFileTest, AnExitInTheMiddleOfARunRemovesItsTemporaries) {
  TempDir dir;
  const int status = in_child([&] {
    static platform::RunFiles* run = new platform::RunFiles;  // never destroyed, as in a tool_exit deep in a run
    run->write(run->output(dir / "a", "model"), "new a");
    ::exit(1);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
  EXPECT_TRUE(list_dir(dir.path()).empty());
}

// An interrupt while the outputs are renamed waits for the last rename: all
// of them are new, then the signal takes effect.
TEST(TemporaryFileTest, AnInterruptDuringTheRenamesTakesEffectAfterTheLast) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "a", "old a") && write_file(dir / "b", "old b"));
  const int status = in_child([&] {
    platform::TemporaryFile a, b;
    if (a.create(dir / "a") != 0 || b.create(dir / "b") != 0) ::_exit(2);
    if (a.write_whole("new a", 5) != 0 || b.write_whole("new b", 5) != 0) ::_exit(2);
    {
      platform::RenamesInProgress hold;
      ::raise(SIGINT);
      if (a.close_and_rename() != 0 || b.close_and_rename() != 0) ::_exit(2);
    }
    ::_exit(3);  // not reached
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "wait status " << status;
  EXPECT_EQ(read_file(dir / "a"), "new a");
  EXPECT_EQ(read_file(dir / "b"), "new b");
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a", "b"}));
}

// Folders made one inside the other for a run (a tree laid out from
// nothing), with a temporary in the deepest: an interrupt takes them all
// away, the outer ones once what was in them has gone.
TEST(TemporaryFileTest, AnInterruptTakesAwayFoldersMadeInsideOneAnother) {
  TempDir dir;
  const int status = in_child([&] {
    platform::TemporaryFolder outer, middle, inner;
    platform::TemporaryFile file;
    if (outer.create(dir / "a") != 0 || middle.create(dir / "a/b") != 0 || inner.create(dir / "a/b/c") != 0 ||
        file.create(dir / "a/b/c/f") != 0) {
      ::_exit(2);
    }
    ::raise(SIGINT);
    ::_exit(3);  // not reached
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "wait status " << status;
  EXPECT_TRUE(list_dir(dir.path()).empty());
}

}  // namespace

// --------------------------------------------- a set of files in a folder

// The lines a tool printed beside its outputs, lost to a reader that left
// (SIGPIPE is a failed write in every program) or to a standard output
// that is closed: the run has failed, so neither road of an output replaces
// it, and the loss is said once.
TEST(RunFilesTest, LinesLostOnStandardOutputFailTheRunBeforeAnyOutputIsReplaced) {
  struct Road {
    const char* what;
    std::function<int(const std::string& path)> write;
  };
  const Road roads[] = {
      {"RunFiles",
       [](const std::string& path) {
         platform::RunFiles run;
         const size_t a = run.output(path, "model");
         return run.write(a, "new a") != 0 ? -1 : run.finish();
       }},
      {"write_tool_output", [](const std::string& path) { return platform::write_tool_output(path, "new a"); }},
  };
  struct Target {
    bool closed;
    std::string reason;
  };
  for (const Target& t : {Target{false, "the reader closed the pipe"}, Target{true, "it is closed"}}) {
    for (const Road& r : roads) {
      SCOPED_TRACE(std::string(r.what) + (t.closed ? ", closed" : ", the reader left"));
      TempDir dir;
      ASSERT_TRUE(write_file(dir / "a", "old a"));
      int ends[2];
      ASSERT_EQ(::pipe(ends), 0);
      ::close(ends[0]);
      const int status = in_child([&] {
        ::signal(SIGPIPE, SIG_IGN);
        // A closed standard output as a program has it from its start.
        const int out = t.closed ? ::open("/dev/null", O_RDONLY) : ends[1];
        const int err = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(2);
        platform::set_tool_name("tool");
        printf("trained\n");
        const int written = r.write(dir / "a");
        ::_exit(written == platform::kExitFailed && platform::finish_stdout("tool", written) == written ? 0 : 4);
      });
      ::close(ends[1]);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
      EXPECT_EQ(read_file(dir / "a"), "old a");
      EXPECT_EQ(read_file(dir / "err"), "tool: cannot write the standard output: " + t.reason + "\n");
      EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a", "err"}));
    }
  }
}

constexpr char kWriter[] = "tool set";

// A run of kWriter that writes frames f0 to f<count - 1> into folder, and
// finishes or not, reading the files of folder named inputs; its status.
int write_set(const std::string& folder, int count, bool finish, const std::vector<std::string>& inputs = {}) {
  platform::RunFiles run;
  if (int status = run.folder(folder, kWriter, true)) return status;
  for (const std::string& name : inputs) run.input(folder + "/" + name, "model");
  for (int i = 0; i < count; ++i) {
    if (int status = run.write(run.member(folder + "/f" + std::to_string(i), "frame"), "run of " + std::to_string(count))) {
      return status;
    }
  }
  return finish ? run.finish() : 0;
}

const std::string kRecord = platform::RunFiles::record_name(kWriter);
const std::string kMark = platform::RunFiles::record_mark(kWriter) + "\n";
// The first line of a record of the release that kept names alone.
const std::string kNamesOnlyMark =
    "# written by tool set; a rerun removes the files named below that it does not write again\n";

// The record that names the files of set called names as they are now.
std::string record_of(const std::string& set, const std::vector<std::string>& names) {
  std::string text = kMark;
  for (const std::string& name : names) {
    struct stat st;
    if (::lstat((set + "/" + name).c_str(), &st) != 0) return "no " + name;
    text += std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
            std::to_string(st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec) + " " + name + "\n";
  }
  return text;
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RunFilesFolderTest, TheRecordNamesTheSetItsWriterAndItsOwnFormat) {
  EXPECT_EQ(kRecord, ".written-by-tool-set");
  EXPECT_EQ(kMark,
            "# written by tool set; a rerun removes each file named below that it does not write again, if unchanged: "
            "device inode bytes mtime_ns name\n");
  TempDir dir;
  ASSERT_EQ(write_set(dir / "set", 2, true), 0);
  EXPECT_EQ(read_file(dir / ("set/" + kRecord)), record_of(dir / "set", {"f0", "f1"}));
  EXPECT_EQ(sorted(list_dir(dir / "set")), (std::vector<std::string>{kRecord, "f0", "f1"})) << "the lock file stayed";
}

TEST(RunFilesFolderTest, AShorterRerunRemovesWhatTheEarlierRecordNamesAndNothingElse) {
  TempDir dir;
  const std::string set = dir / "set";
  ASSERT_EQ(write_set(set, 5, true), 0);
  const std::string first = read_file(set + "/" + kRecord);
  EXPECT_EQ(first, record_of(set, {"f0", "f1", "f2", "f3", "f4"}));
  // The user's: other names, a file, a folder and a FIFO of the set's
  // naming that no run wrote, and a link in place of a file of the earlier
  // set.
  ASSERT_TRUE(write_file(set + "/notes", "mine") && write_file(set + "/f2.txt", "mine") &&
              write_file(set + "/f7", "mine") && testing_support::make_dirs(set + "/f9"));
  ASSERT_EQ(::mkfifo((set + "/f8").c_str(), 0600), 0);
  ASSERT_EQ(::unlink((set + "/f4").c_str()), 0);
  ASSERT_EQ(::symlink("notes", (set + "/f4").c_str()), 0);
  ASSERT_EQ(write_set(set, 2, false), 0);
  EXPECT_EQ(sorted(list_dir(set)), (std::vector<std::string>{kRecord, "f0", "f1", "f2", "f2.txt", "f3", "f4", "f7",
                                                             "f8", "f9", "notes"}))
      << "a run that does not finish takes nothing of the earlier set away";
  EXPECT_EQ(read_file(set + "/f0"), "run of 5");
  EXPECT_EQ(read_file(set + "/" + kRecord), first);
  ASSERT_EQ(write_set(set, 2, true), 0);
  EXPECT_EQ(sorted(list_dir(set)),
            (std::vector<std::string>{kRecord, "f0", "f1", "f2.txt", "f4", "f7", "f8", "f9", "notes"}));
  EXPECT_EQ(read_file(set + "/f1"), "run of 2");
  EXPECT_EQ(read_file(set + "/f7"), "mine");
  EXPECT_EQ(read_file(set + "/" + kRecord), record_of(set, {"f0", "f1"}));
  struct stat st;
  EXPECT_TRUE(::lstat((set + "/f4").c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << "the user's link went";
}

// What an earlier record names: only plain names of the folder that are
// still the very files the writer put there, none of the run's inputs, and
// only when the record is the writer's own.
struct EarlierRecord {
  const char* name;
  std::function<bool(const std::string& set, const std::string& outside)> make;
  std::vector<std::string> inputs;  // names in the set's folder the rerun reads
  std::vector<std::string> gone;  // of f1, f2, f3, each "earlier" before the rerun
  std::string refused = "";  // what is at the record's name, when the rerun is refused
  std::vector<std::string> changed = {};  // recorded, but no longer the writer's: left, and said
};

void PrintTo(const EarlierRecord& r, std::ostream* os) { *os << r.name; }

bool record(const std::string& set, const std::string& text) { return write_file(set + "/" + kRecord, text); }

const EarlierRecord kEarlierRecords[] = {
    {"NoRecordAsInAFolderOfAnOlderTool", [](const std::string&, const std::string&) { return true; }, {}, {}},
    {"ARecordOfTheWriter", [](const std::string& set, const std::string&) { return record(set, kNamesOnlyMark + "f1\nf2\n"); },
     {}, {"f1", "f2"}},
    {"ARecordOfAnotherWriter",
     [](const std::string& set, const std::string&) {
       return record(set, platform::RunFiles::record_mark("tool other") + "\nf1\nf2\n");
     },
     {}, {}},
    {"ARecordWithoutItsMark", [](const std::string& set, const std::string&) { return record(set, "f1\nf2\n"); }, {},
     {}},
    {"ARecordNamingFilesOutsideTheFolder",
     [](const std::string& set, const std::string& outside) {
       return testing_support::make_dirs(set + "/sub") && write_file(set + "/sub/f1", "mine") &&
              record(set, kNamesOnlyMark + "../outside\n" + outside + "\nsub/f1\n..\n.\n\nf2\n");
     },
     {}, {"f2"}},
    {"ALineCutShortOrHoldingANul",
     [](const std::string& set, const std::string&) { return record(set, kNamesOnlyMark + std::string("f1\0\nf2\nf3", 9)); },
     {}, {"f2"}},
    {"AnInputNamedInTheRecord",
     [](const std::string& set, const std::string&) { return record(set, kNamesOnlyMark + "f1\nf2\nf3\n"); }, {"f2"},
     {"f1", "f3"}},
    {"AHardLinkOfAnInputNamedInTheRecord",
     [](const std::string& set, const std::string&) {
       return ::unlink((set + "/f3").c_str()) == 0 && ::link((set + "/f2").c_str(), (set + "/f3").c_str()) == 0 &&
              record(set, kNamesOnlyMark + "f3\n");
     },
     {"f2"}, {}},
    {"AnEarlierNameThatIsNowALinkOrAFolder",
     [](const std::string& set, const std::string&) {
       return ::unlink((set + "/f1").c_str()) == 0 && ::symlink("f2", (set + "/f1").c_str()) == 0 &&
              ::unlink((set + "/f2").c_str()) == 0 && testing_support::make_dirs(set + "/f2") &&
              record(set, kNamesOnlyMark + "f1\nf2\nf3\n");
     },
     {}, {"f3"}},
    // The record is a file of the set like the others: what else is at its
    // name is the user's.
    {"ARecordThatIsALinkToOneOfTheWriter",
     [](const std::string& set, const std::string& outside) {
       return write_file(outside, kNamesOnlyMark + "f1\nf2\n") && ::symlink(outside.c_str(), (set + "/" + kRecord).c_str()) == 0;
     },
     {}, {}, "a symbolic link"},
    // A record of this release names each file with what identifies it.
    {"FilesOfTheWriterUnchangedSinceItsRun",
     [](const std::string& set, const std::string&) { return record(set, record_of(set, {"f1", "f2"})); }, {},
     {"f1", "f2"}},
    {"AUsersFileCopiedOverAFileOfTheWriter",
     [](const std::string& set, const std::string&) {
       return record(set, record_of(set, {"f1", "f2"})) && write_file(set + "/f1", "the user's, copied over");
     },
     {}, {"f2"}, "", {"f1"}},
    {"AnotherWritersFileRenamedOverAFileOfTheWriter",
     [](const std::string& set, const std::string&) {
       return record(set, record_of(set, {"f1", "f2"})) && write_file(set + "/other", "earlier") &&
              ::rename((set + "/other").c_str(), (set + "/f2").c_str()) == 0;
     },
     {}, {"f1"}, "", {"f2"}},
    // A run killed while its set went in names a file twice: the one there
    // now is the writer's if it is either.
    {"ANameRecordedWithTwoFiles",
     [](const std::string& set, const std::string&) {
       const std::string f1 = record_of(set, {"f1"}).substr(kMark.size());
       return record(set, kMark + "1 2 3 4 f1\n" + f1 + "5 6 7 8 f2\n");
     },
     {}, {"f1"}, "", {"f2"}},
    {"ALineWithoutItsIdentity",
     [](const std::string& set, const std::string&) { return record(set, kMark + "f1\n12 f2\n"); }, {}, {}},
    {"ARecordThatIsAFifo",
     [](const std::string& set, const std::string&) { return ::mkfifo((set + "/" + kRecord).c_str(), 0600) == 0; }, {},
     {}, "a FIFO"},
};

class RunFilesRecordTest : public ::testing::TestWithParam<EarlierRecord> {};

TEST_P(RunFilesRecordTest, ARerunRemovesOnlyWhatItsOwnRecordNamesInItsFolder) {
  const EarlierRecord& r = GetParam();
  TempDir dir;
  const std::string set = dir / "set", outside = dir / "outside";
  ASSERT_TRUE(testing_support::make_dirs(set) && write_file(outside, "the user's"));
  for (const char* name : {"f1", "f2", "f3"}) ASSERT_TRUE(write_file(set + "/" + name, "earlier"));
  ASSERT_TRUE(r.make(set, outside));
  const std::string outside_text = read_file(outside);
  std::vector<std::string> left = list_dir(set);
  platform::set_tool_name("tool");
  int status = -1;
  std::string err;
  {
    testing_support::StderrCapture capture;
    status = write_set(set, 1, true, r.inputs);
    err = capture.text();
  }
  if (r.refused.empty()) {
    EXPECT_EQ(status, 0) << err;
    std::string said;
    for (const std::string& name : r.changed) {
      said += "tool: " + set + "/" + name + ": no longer the file an earlier run wrote; left as it is\n";
    }
    EXPECT_EQ(err, said);
    for (const std::string& name : r.gone) left.erase(std::find(left.begin(), left.end(), name));
    for (const std::string& name : {std::string("f0"), kRecord}) {
      if (std::find(left.begin(), left.end(), name) == left.end()) left.push_back(name);
    }
  } else {
    EXPECT_EQ(status, platform::kExitFailed);
    EXPECT_EQ(err, "tool: cannot write " + set + "/" + kRecord + ": " + r.refused + kLeftAsItIs + "\n");
  }
  EXPECT_EQ(sorted(list_dir(set)), sorted(left));
  if (r.refused.empty()) {
    EXPECT_EQ(read_file(set + "/" + kRecord), record_of(set, {"f0"})) << "a file left is named again";
  }
  EXPECT_EQ(read_file(outside), outside_text);
  if (testing_support::file_exists(set + "/sub")) {
    EXPECT_EQ(read_file(set + "/sub/f1"), "mine");
  }
}

INSTANTIATE_TEST_SUITE_P(Records, RunFilesRecordTest, ::testing::ValuesIn(kEarlierRecords),
                         [](const ::testing::TestParamInfo<EarlierRecord>& info) { return std::string(info.param.name); });

TEST(RunFilesFolderTest, AFolderThatCannotBeMadeIsNamedWithItsReason) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "file", "in the way"));
  ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
  platform::set_tool_name("tool");
  const struct {
    std::string folder, says;
  } cases[] = {
      {dir / "file", "cannot make the folder " + dir / "file" + ": Not a directory"},
      {dir / "dangling", "cannot make the folder " + dir / "dangling" + ": a symbolic link to nothing is there"},
      {dir / "no/set", "cannot make the folder " + dir / "no/set" + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    testing_support::StderrCapture capture;
    EXPECT_EQ(write_set(c.folder, 1, true), platform::kExitFailed);
    EXPECT_EQ(capture.text(), "tool: " + c.says + "\n");
  }
  EXPECT_EQ(sorted(list_dir(dir.path())), (std::vector<std::string>{"dangling", "file"}));
}

// A folder the run made goes with a run that does not finish, however it
// ends; one that was there stays with its earlier set whole.
TEST(RunFilesFolderTest, AnUnfinishedRunTakesAwayTheFolderItMadeAndOnlyThat) {
  TempDir dir;
  ASSERT_EQ(write_set(dir / "old", 3, true), 0);
  const std::vector<std::string> old_set = {kRecord, "f0", "f1", "f2"};
  const std::function<int(const std::string&)> endings[] = {
      [](const std::string& folder) { return write_set(folder, 1, false); },
      [](const std::string& folder) {
        return in_child([&] {
          static platform::RunFiles* run = new platform::RunFiles;  // never destroyed, as at a tool_exit
          run->folder(folder, kWriter, true);
          run->write(run->output(folder + "/f0", "frame"), "new");
          ::exit(1);
        });
      },
      [](const std::string& folder) {
        return in_child([&] {
          platform::RunFiles run;
          run.folder(folder, kWriter, true);
          run.write(run.output(folder + "/f0", "frame"), "new");
          ::raise(SIGINT);
          ::_exit(3);  // not reached
        });
      },
  };
  for (size_t i = 0; i < std::size(endings); ++i) {
    SCOPED_TRACE(i);
    endings[i](dir / "new");
    endings[i](dir / "old");
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"old"});
    EXPECT_EQ(sorted(list_dir(dir / "old")), old_set);
    EXPECT_EQ(read_file(dir / "old/f0"), "run of 3");
  }
}

// A member the run declared and never wrote is not its file: whatever is at
// its name stays unrecorded, and a later run leaves it.
TEST(RunFilesFolderTest, ADeclaredButUnwrittenMemberIsNotRecorded) {
  TempDir dir;
  const std::string set = dir / "set";
  ASSERT_TRUE(testing_support::make_dirs(set) && write_file(set + "/f1", "the user's"));
  {
    platform::RunFiles run;
    ASSERT_EQ(run.folder(set, kWriter, false), 0);
    const size_t f0 = run.member(set + "/f0", "frame");
    run.member(set + "/f1", "frame");
    ASSERT_EQ(run.start(), 0);
    ASSERT_EQ(run.write(f0, "run of 2"), 0);
    ASSERT_EQ(run.finish(), 0);
  }
  EXPECT_EQ(read_file(set + "/" + kRecord), record_of(set, {"f0"}));
  ASSERT_EQ(write_set(set, 1, true), 0);
  EXPECT_EQ(sorted(list_dir(set)), (std::vector<std::string>{kRecord, "f0", "f1"}));
  EXPECT_EQ(read_file(set + "/f1"), "the user's");
}

// An output the user named, through a link to a file the earlier record
// names, is the run's own: it stays, by the file it is.
TEST(RunFilesFolderTest, AnOutputNamedThroughALinkToARecordedFileStays) {
  TempDir dir;
  const std::string set = dir / "set";
  ASSERT_EQ(write_set(set, 3, true), 0);
  ASSERT_EQ(::symlink((set + "/f2").c_str(), (dir / "whole").c_str()), 0);
  {
    platform::RunFiles run;
    const size_t whole = run.output(dir / "whole", "fetched output");
    ASSERT_EQ(run.folder(set, kWriter, false), 0);
    const size_t f0 = run.member(set + "/f0", "frame");
    ASSERT_EQ(run.write(whole, "fetched"), 0);
    ASSERT_EQ(run.write(f0, "run of 1"), 0);
    ASSERT_EQ(run.finish(), 0);
  }
  EXPECT_EQ(sorted(list_dir(set)), (std::vector<std::string>{kRecord, "f0", "f2"}));
  EXPECT_EQ(read_file(dir / "whole"), "fetched");
}

// A read-only file of the set is replaced by the rename, as any other, and
// keeps its mode; the temporary takes the mode only then, so the run can
// write it until the end (which root would not show).
TEST(RunFilesFolderTest, AReadOnlyFileOfTheSetIsReplacedKeepingItsMode) {
  TempDir dir;
  const std::string set = dir / "set";
  ASSERT_EQ(write_set(set, 1, true), 0);
  ASSERT_EQ(::chmod((set + "/f0").c_str(), 0444), 0);
  platform::RunFiles run;
  ASSERT_EQ(run.folder(set, kWriter, false), 0);
  const size_t f0 = run.member(set + "/f0", "frame");
  ASSERT_EQ(run.start(), 0);
  for (const std::string& name : list_dir(set)) {
    struct stat st;
    if (name.rfind("f0.tmp.", 0) == 0 && ::stat((set + "/" + name).c_str(), &st) == 0) {
      EXPECT_NE(st.st_mode & S_IWUSR, 0u) << name << " cannot be written again by its run";
    }
  }
  ASSERT_EQ(run.write(f0, "new"), 0);
  ASSERT_EQ(run.finish(), 0);
  struct stat st;
  ASSERT_EQ(::stat((set + "/f0").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_EQ(read_file(set + "/f0"), "new");
}

// A record the run may not read (another user's): one line, status 1, and
// nothing changes, not even the temporaries a killed run left.
TEST(RunFilesFolderTest, ARecordThatCannotBeReadEndsTheRunWithNothingChanged) {
  TempDir dir;
  const std::string set = dir / "set";
  ASSERT_EQ(write_set(set, 3, true), 0);
  ASSERT_TRUE(write_file(set + "/f0.tmp.written-by-tool-set.1.0", "a killed run's"));
  const std::vector<std::string> before = sorted(list_dir(set));
  const std::string record = read_file(set + "/" + kRecord);
  platform::set_tool_name("tool");
  const auto real_open = platform::detail::open_record;
  platform::detail::open_record = [](const char*, int) {
    errno = EACCES;
    return -1;
  };
  int status = -1;
  std::string err;
  {
    testing_support::StderrCapture capture;
    status = write_set(set, 1, true);
    err = capture.text();
  }
  platform::detail::open_record = real_open;
  EXPECT_EQ(status, platform::kExitFailed);
  EXPECT_EQ(err, "tool: cannot read " + set + "/" + kRecord + ": Permission denied\n");
  EXPECT_EQ(sorted(list_dir(set)), before);
  EXPECT_EQ(read_file(set + "/" + kRecord), record);
  EXPECT_EQ(read_file(set + "/f2"), "run of 3");
}

// Two runs of a set at once: the second waits for the first, says so once,
// and then reads the record the first left, so that the folder ends with
// the second's set alone, all of it recorded.
TEST(RunFilesFolderTest, TwoRunsAtOnceEndWithOneRecordNamingTheFolder) {
  TempDir dir;
  const std::string set = dir / "set";
  ASSERT_EQ(write_set(set, 6, true), 0);
  int go[2], started[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(started), 0);
  const pid_t first = ::fork();
  if (first == 0) {
    platform::RunFiles run;
    run.folder(set, kWriter, false);
    for (int i = 0; i < 4; ++i) run.member(set + "/f" + std::to_string(i), "frame");
    if (run.start() != 0) ::_exit(2);
    char c = 'x';
    if (::write(started[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(3);
    for (size_t i = 0; i < 4; ++i) run.write(i, "run of 4");
    ::_exit(run.finish() == 0 ? 0 : 4);
  }
  char c = 0;
  ASSERT_EQ(::read(started[0], &c, 1), 1);
  const std::string err = dir / "err";
  const pid_t second = ::fork();
  if (second == 0) {
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(2);
    platform::set_tool_name("tool");
    ::_exit(write_set(set, 2, true) == 0 ? 0 : 4);
  }
  const std::string waiting = "tool: waiting for another run of tool set in " + set + " to end\n";
  EXPECT_TRUE(testing_support::wait_until([&] { return read_file(err) == waiting; }))
      << "the second run did not wait: " << read_file(err);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  for (pid_t pid : {first, second}) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  }
  for (int fd : {go[0], go[1], started[0], started[1]}) ::close(fd);
  EXPECT_EQ(sorted(list_dir(set)), (std::vector<std::string>{kRecord, "f0", "f1"}));
  EXPECT_EQ(read_file(set + "/" + kRecord), record_of(set, {"f0", "f1"}));
  EXPECT_EQ(read_file(set + "/f0"), "run of 2");
  EXPECT_EQ(read_file(err), waiting);
}

// A run killed at any step (the OOM killer: no handler runs) leaves what
// the next run of the set clears: exactly that run's set, recorded, and no
// temporary or lock file.
TEST(RunFilesFolderTest, ARunKilledAtAnyStepLeavesWhatTheNextRunClears) {
  static const char* kill_at = nullptr;
  const char* const steps[] = {"started", "both sets recorded", "renamed", "removed", "recorded"};
  for (const char* at : steps) {
    SCOPED_TRACE(at);
    TempDir dir;
    const std::string set = dir / "set";
    ASSERT_EQ(write_set(set, 5, true), 0);
    ASSERT_TRUE(write_file(set + "/mine", "the user's"));
    kill_at = at;
    const int status = in_child([&] {
      platform::detail::finish_step = [](const char* step) {
        if (strcmp(step, kill_at) == 0) ::raise(SIGKILL);
      };
      platform::RunFiles run;
      run.folder(set, kWriter, false);
      for (int i = 0; i < 3; ++i) run.member(set + "/f" + std::to_string(i + 2), "frame");
      if (run.start() != 0) ::_exit(2);
      for (size_t i = 0; i < 3; ++i) run.write(i, "killed run");
      if (strcmp(kill_at, "started") == 0) ::raise(SIGKILL);
      run.finish();
      ::_exit(3);  // not reached
    });
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status;
    ASSERT_EQ(write_set(set, 2, true), 0);
    EXPECT_EQ(sorted(list_dir(set)), (std::vector<std::string>{kRecord, "f0", "f1", "mine"}));
    EXPECT_EQ(read_file(set + "/" + kRecord), record_of(set, {"f0", "f1"}));
  }
}
