// phone_sim: the device root it lays out, its ports and its commands, as the
// daemons' tests use them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <openssl/sha.h>

#include "platform/sim/phone_sim.h"
#include "platform/testing/test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::read_file;
using testing_support::wait_until;
using testing_support::write_file;

// The inputs are C++ literals themselves, so "\\x41" reaches the decoder as the four characters
// \x41 and must come out as the one byte A. In the same way \101 is octal for 65, again A. An
// unknown letter, a hex escape without digits and a lone backslash at the end must be refused.
TEST(PhoneSimEscapes, DecodesCEscapes) {
  struct Case {
    const char* text;
    bool ok;
    // A std::string with its length given, not a C string: two of the expected results hold a NUL,
    // where a C string would end.
    std::string out;
  } cases[] = {
      {"plain", true, "plain"},
      {"a\\nb\\r\\t", true, "a\nb\r\t"},
      {"\\x41\\x7e\\x7E\\x0", true, std::string("A~~\0", 4)},
      {"\\0\\101\\7", true, std::string("\0A\a", 3)},
      {"back\\\\slash", true, "back\\slash"},
      {"\\xZZ", false, ""},
      {"trailing\\", false, ""},
      {"\\q", false, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(phone_sim::decode_escapes(c.text, out), c.ok) << c.text;
    // After a refusal out is not looked at, so the test sets no rule for what a failed decode
    // leaves there.
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.text;
    }
  }
}

// A device root of its own for each test, and the environment that points phone_sim at it. The
// programs are run as child processes, so a test sees them through exit statuses, the files under
// the root and the devices it opens.
class PhoneSim : public ::testing::Test {
 protected:
  // The uevent socket is a name in the root that nobody has bound yet; a test that wants the
  // events binds it first.
  void SetUp() override { env_ = {{"DEVICE_ROOT", root_.path()}, {"DEVICE_UEVENT_SOCKET", root_ / "uevent"}}; }
  // Runs after a failed ASSERT too, so no simulator outlives its test. It also runs after tests
  // that did only the setup, so stop() is called here with nothing started.
  void TearDown() override { sim_.stop(); }

  int setup(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {PHONE_SIM_PATH, "setup"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return testing_support::run(argv, env_);
  }
  // Starts the simulator in the background and returns once it serves. An ASSERT that fails in
  // here ends this helper and not the test that called it, which then goes on with the failure
  // recorded.
  void run(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {PHONE_SIM_PATH, "run"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_TRUE(sim_.start(argv, env_));
    // The ready line is the sign that devices and commands can be used; without the wait, the
    // opens and ctl calls that follow in a test would race with the start.
    ASSERT_TRUE(wait_until([&] { return read_file(root_ / "sim/log").find(" ready\n") != std::string::npos; }));
  }
  // The whole command is one argument, blanks and escapes included, and the simulator's side takes
  // it apart. The result is the exit status: the tests expect 0 for a command done and 1 for one
  // refused.
  int ctl(const std::string& command) { return testing_support::run({PHONE_SIM_PATH, "ctl", command}, env_); }
  // A run of phone_sim: its exit status (-1 for none) and standard error.
  struct Said {
    int status;
    std::string err;
  };
  // Unlike setup() and ctl(), this keeps standard error, for tests that compare the message word
  // for word. The file is in root_, so a test that compares a whole tree before and after must use
  // another root.
  Said said(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {PHONE_SIM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    testing_support::Process p;
    const std::string err = root_ / "said.err";
    unlink(err.c_str());  // the run appends to it
    if (!p.start(argv, env_, "", err)) return {-1, ""};
    const int status = p.wait();
    // A run ended by a signal has no exit status and gives -1, which no expected status equals;
    // what it wrote to standard error is still returned.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(err)};
  }

  // Reads what the simulator sent to a device, waiting for n bytes: the
  // pieces as each read returned them (fewer bytes in all when they did not
  // come in time).
  static std::vector<std::string> read_pieces(int fd, size_t n) {
    // The pieces stay apart because some tests ask how the bytes were cut into writes. Two writes
    // that are both waiting may come back as one piece, so a cut is seen just when the sender
    // waits for the first write to be read.
    std::vector<std::string> pieces;
    size_t got = 0;
    wait_until([&] {
      char buf[4096];
      ssize_t r = read(fd, buf, sizeof buf);
      // On a non-blocking descriptor -1 means nothing has come yet, and a FIFO without a writer
      // gives 0; both count as nothing, and wait_until tries again.
      if (r > 0) {
        pieces.emplace_back(buf, static_cast<size_t>(r));
        got += pieces.back().size();
      }
      // The last read may bring more than was asked for. The surplus is kept, so a caller
      // comparing the whole text notices extra bytes that came with it.
      return got >= n;
    });
    return pieces;
  }
  // As read_pieces, joined.
  static std::string read_n(int fd, size_t n) {
    std::string got;
    for (const std::string& piece : read_pieces(fd, n)) got += piece;
    return got;
  }

  // Members are destroyed in reverse order, so the folder, declared before sim_, goes after the
  // process that works in it.
  testing_support::TempDir root_;
  std::map<std::string, std::string> env_;
  testing_support::Process sim_;
};

TEST_F(PhoneSim, SetupLaysOutAPhone) {
  ASSERT_EQ(setup(), 0);
  std::string props = read_file(root_ / "properties");
  for (const char* line : {"ro.product.device=generic_x86_64\n", "ro.bootmode=normal\n", "ro.vendor.radio.modemtype=l\n",
                           "ro.vendor.modem.gnss.diag=/dev/gnss_log\n", "ro.vendor.sp.log=/dev/sp_log\n"}) {
    EXPECT_NE(props.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(read_file(root_ / "proc/cmdline"), "console=ttyS0 androidboot.mode=normal\n");
  EXPECT_NE(read_file(root_ / "vendor/etc/drav_modem.conf").find("stream cp_gnss on 100 0 10 0 on\n"),
            std::string::npos);
  for (const char* fifo : {"dev/gnss_log", "dev/wcn_log", "dev/md_log"}) {
    struct stat st;
    ASSERT_EQ(stat((root_ / fifo).c_str(), &st), 0) << fifo;
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << fifo;
  }
  EXPECT_TRUE(testing_support::file_exists(root_ / "dev/sctl_pm"));
  EXPECT_EQ(read_file(root_ / "dev/sctl_pm"), "");
  EXPECT_TRUE(testing_support::file_exists(root_ / "data/vendor/murl"));
  EXPECT_TRUE(testing_support::file_exists(root_ / "data/vendor/local/dravmodem"));
  for (const char* line : {"persist.vendor.sys.modem.save_dump=1\n", "persist.vendor.sys.modemreset=0\n",
                           "persist.vendor.sys.wcnreset=0\n"}) {
    EXPECT_NE(props.find(line), std::string::npos) << line;
  }
  // The kernel's files with content of their own; no pubcp-iram image.
  std::vector<std::string> contents;
  for (const char* f : {"proc/cptl/mem", "proc/cptl/aon-iram", "proc/cptl/mini_dump", "proc/pmic/mem", "d/zelm/smsg",
                        "d/zelm/sbuf", "d/zelm/sblock", "d/zelm/mbox", "dev/tmc_etb"}) {
    contents.push_back(read_file(root_ / f));
    EXPECT_FALSE(contents.back().empty()) << f;
    // Compares the newest text with those read so far, itself included: a count of 1 means it is
    // new, and 2 means that an earlier file held the same. Over the loop this makes the contents
    // differ pairwise.
    EXPECT_EQ(std::count(contents.begin(), contents.end(), contents.back()), 1) << f;
  }
  EXPECT_FALSE(testing_support::file_exists(root_ / "proc/cptl/pubcp-iram"));

  write_file(root_ / "my.conf", "storage external\n");
  // A second setup on the same root, now with a file given: the configuration becomes that file's
  // text alone, with nothing of the default one left.
  ASSERT_EQ(setup({"--conf", root_ / "my.conf"}), 0);
  EXPECT_EQ(read_file(root_ / "vendor/etc/drav_modem.conf"), "storage external\n");
}

TEST_F(PhoneSim, SetupRefusesAConfigurationItCannotRead) {
  write_file(root_ / "empty.conf", "");
  ASSERT_EQ(setup(), 0);
  // The default configuration, kept to show that a refused setup leaves the one already there as
  // it was.
  const std::string conf = read_file(root_ / "vendor/etc/drav_modem.conf");
  // A folder once passed for an empty configuration.
  for (const std::string& file : {root_ / "missing.conf", root_ / "empty.conf", root_ / "vendor"}) {
    const Said s = said({"setup", "--conf", file});
    EXPECT_EQ(s.status, 2) << file;
    // rfind with position 0 matches at the start alone, so this is a test for a prefix: the option
    // and the file name are fixed, the reason after them is left open.
    EXPECT_EQ(s.err.rfind("phone_sim: --conf: " + file + ": ", 0), 0u) << s.err;
    EXPECT_EQ(read_file(root_ / "vendor/etc/drav_modem.conf"), conf) << file;
  }
}

// Everything under a folder, without following a link: each name with what
// it is and holds (a file's bytes, a link's target).
std::map<std::string, std::string> tree(const std::string& top) {
  namespace fs = std::filesystem;
  // The keys are paths with top cut off and the leading slash kept, as "/proc/mounts", so top +
  // key is the path again. Two such maps are equal when names, kinds, file bytes and link targets
  // are.
  std::map<std::string, std::string> names;
  std::error_code ec;
  // With ec nothing is thrown: an error ends the walk. A top that is a regular file or missing
  // therefore gives an empty map, not a failure.
  for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    // symlink_status looks at the link itself; status would report what it points to, and a
    // planted link would pass for a file or folder.
    const fs::file_type type = fs::symlink_status(path).type();
    // The entry is made before the kind is known, so a name of some other kind, such as a socket,
    // is still in the map, with an empty text.
    std::string& held = names[path.string().substr(top.size())];
    if (type == fs::file_type::regular) held = "file " + read_file(path);
    if (type == fs::file_type::symlink) held = "link " + fs::read_symlink(path).string();
    if (type == fs::file_type::fifo) held = "FIFO";
    if (type == fs::file_type::directory) held = "folder";
  }
  return names;
}

// What a test puts at a name that setup writes, before setup runs.
enum class Planted {
  kLinkOut,  // a link to a file or folder of the user's, outside the root
  kFifo,
  kFolder,
  kFile,
};

struct PlantedCase {
  const char* what;
  const char* name;  // under the root
  Planted planted;
  int status;
  std::string says;  // the line after "phone_sim: ", ROOT for the root
};

// Each name refused before anything is written: on a root laid out before
// (whose files all hold "old") and on a fresh one, setup leaves the root as
// it was and the user's file outside as it was, says one line naming the
// file, and ends with the status of phone_sim's table (2 for the property
// file, a setting's file). A run that waits (a FIFO opened to be written)
// is killed after kPatience.
TEST_F(PhoneSim, SetupRefusesWhatIsNotItsOwnAtANameItWrites) {
  const std::string link_at_file = ": a symbolic link is there, where the tool writes a file of its own; left as it is";
  const std::vector<PlantedCase> cases = {
      {"a link at the mounts table", "proc/mounts", Planted::kLinkOut, 1,
       "cannot write ROOT/proc/mounts" + link_at_file},
      {"a link at the I/Q memory", "dev/iq_mem.buf", Planted::kLinkOut, 1,
       "cannot write ROOT/dev/iq_mem.buf" + link_at_file},
      {"a link at the I/Q memory's size", "sys/module/tulk_iq/parameters/iq_size", Planted::kLinkOut, 1,
       "cannot write ROOT/sys/module/tulk_iq/parameters/iq_size" + link_at_file},
      {"a link at the configuration", "vendor/etc/drav_modem.conf", Planted::kLinkOut, 1,
       "cannot write ROOT/vendor/etc/drav_modem.conf" + link_at_file},
      {"a link at the property file", "properties", Planted::kLinkOut, 2,
       "DEVICE_PROPERTIES ROOT/properties: a symbolic link, not a regular file; left as it is"},
      {"a FIFO at the kernel command line", "proc/cmdline", Planted::kFifo, 1,
       "cannot write ROOT/proc/cmdline: a FIFO is there, where the tool writes a file of its own; left as it is"},
      {"a folder at the mounts table", "proc/mounts", Planted::kFolder, 1,
       "cannot write ROOT/proc/mounts: a folder is there, where the tool writes a file of its own; left as it is"},
      {"a file where a log device's FIFO goes", "dev/gnss_log", Planted::kFile, 1,
       "cannot write ROOT/dev/gnss_log: a regular file is there, where the tool makes a FIFO of its own; left as it "
       "is"},
      {"a link where a log device's FIFO goes", "dev/md_log", Planted::kLinkOut, 1,
       "cannot write ROOT/dev/md_log: a symbolic link is there, where the tool makes a FIFO of its own; left as it "
       "is"},
      {"a link at a folder setup makes", "proc", Planted::kLinkOut, 1,
       "cannot write ROOT/proc: a symbolic link is there, where the tool makes a folder of its own; left as it is"},
  };
  for (const PlantedCase& k : cases) {
    for (bool laid_out : {true, false}) {
      SCOPED_TRACE(std::string(k.what) + (laid_out ? " of a root laid out before" : " of a fresh root"));
      testing_support::TempDir dir;
      // The root is one level down in a folder made anew for each round, so the user's file can
      // stand beside it, outside the root but in the same temporary folder.
      const std::string root = dir / "root", at = root + "/" + k.name;
      env_["DEVICE_ROOT"] = root;
      ASSERT_TRUE(testing_support::make_dirs(root));
      if (laid_out) {
        ASSERT_EQ(setup(), 0);
        for (const auto& [name, held] : tree(root)) {
          // The marker "file " is the one tree() puts before a regular file's bytes. After this
          // loop a single file laid out again before the refusal would no longer read "old" and
          // would show as a change of the root.
          if (held.rfind("file ", 0) == 0) {
            ASSERT_TRUE(write_file(root + name, "old\n")) << name;
          }
        }
      }
      // Clears the name, since symlink and mkfifo fail on one that exists. For "proc" this removes
      // the whole folder that the earlier setup made.
      std::filesystem::remove_all(at);
      // On a fresh root the folder above the name is not there yet. For "proc" the parent path is
      // empty and this names the root itself.
      ASSERT_TRUE(testing_support::make_dirs(root + "/" + std::filesystem::path(k.name).parent_path().string()));
      // The case of "proc" needs a link to a folder: followed by mistake, it would let setup put
      // its files among the user's, which the comparison of the two trees below shows.
      const bool folder = std::string(k.name) == "proc";
      const std::string user = dir / (folder ? "user/" : "user");
      ASSERT_TRUE(folder ? testing_support::make_dirs(user) : write_file(user, "the user's\n"));
      switch (k.planted) {
        case Planted::kLinkOut: ASSERT_EQ(symlink(user.c_str(), at.c_str()), 0); break;
        case Planted::kFifo: ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); break;
        case Planted::kFolder: ASSERT_TRUE(testing_support::make_dirs(at)); break;
        case Planted::kFile: ASSERT_TRUE(write_file(at, "old\n")); break;
      }
      const auto before = tree(root);
      const auto users = tree(dir / "user");

      // said() writes the error file under root_, not under the root of this case, so the
      // comparison with before sees setup's own doings alone.
      const Said s = said({"setup"});
      EXPECT_EQ(s.status, k.status);
      std::string says = k.says;
      // Puts the real path in place of the word ROOT, which stands once in each text. A new case
      // needs it too: without it find gives npos and replace throws.
      says.replace(says.find("ROOT"), 4, root);
      EXPECT_EQ(s.err, "phone_sim: " + says + "\n");
      EXPECT_TRUE(tree(root) == before) << "the root changed";
      EXPECT_TRUE(tree(dir / "user") == users) << "the user's changed";
      // When the user's thing is a file, tree() gives an empty map for it before and after, so its
      // bytes are compared here.
      EXPECT_TRUE(folder || read_file(user) == "the user's\n") << "the user's file changed";
    }
  }
}

// A rerun over the root setup laid out, and that a simulator ran on: the
// files are laid out again, by renames (a reader holding the old one keeps
// it whole), the FIFOs the daemons may hold stay the same ones, and the I/Q
// memory takes no room on the disk until it is filled.
TEST_F(PhoneSim, SetupRunsAgainOverItsOwnRoot) {
  ASSERT_EQ(setup(), 0);
  run();
  sim_.stop();
  const std::string mounts = read_file(root_ / "proc/mounts");
  // Held open over the second setup. It serves as the reader with the old file, and it keeps the
  // old inode in use, so the new file cannot be given the same number and make the comparison
  // below fail by chance.
  const int old_mounts = open((root_ / "proc/mounts").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old_mounts, 0);
  ASSERT_TRUE(write_file(root_ / "proc/cmdline", "changed\n"));
  struct stat fifo_before, fifo_after, mem;
  ASSERT_EQ(stat((root_ / "dev/gnss_log").c_str(), &fifo_before), 0);

  ASSERT_EQ(setup(), 0);
  EXPECT_EQ(read_file(root_ / "proc/cmdline"), "console=ttyS0 androidboot.mode=normal\n");
  EXPECT_EQ(read_file(root_ / "proc/mounts"), mounts);
  struct stat old_file, new_file;
  ASSERT_EQ(fstat(old_mounts, &old_file), 0);
  ASSERT_EQ(stat((root_ / "proc/mounts").c_str(), &new_file), 0);
  EXPECT_NE(old_file.st_ino, new_file.st_ino) << "written in place";
  // The old file still has its full length, so it was neither cut short nor written over while the
  // reader had it.
  EXPECT_EQ(old_file.st_size, static_cast<off_t>(mounts.size()));
  close(old_mounts);
  ASSERT_EQ(stat((root_ / "dev/gnss_log").c_str(), &fifo_after), 0);
  EXPECT_EQ(fifo_after.st_ino, fifo_before.st_ino);
  ASSERT_EQ(stat((root_ / "dev/iq_mem.buf").c_str(), &mem), 0);
  EXPECT_EQ(mem.st_size, 33554432);
  // st_blocks counts units of 512 bytes whatever the file system's block size. The file claims
  // 33554432 bytes, 32 MiB, and must take less than 1 MiB of room, which holds for a file made of
  // a hole.
  EXPECT_LT(mem.st_blocks * 512, 1 << 20);
  // No temporary is left beside the files.
  for (const auto& [name, held] : tree(root_.path())) EXPECT_EQ(name.find(".tmp."), std::string::npos) << name;
  // The root laid out twice must also serve: run() fails the test if no simulator gets ready on
  // it.
  run();
}

TEST_F(PhoneSim, PtyPortRecordsAndSends) {
  ASSERT_EQ(setup(), 0);
  // The part before the equals sign is the name that ctl commands and the record under sim/rx use;
  // the part after it is the device path under the root.
  run({"--pty", "port=/dev/port", "--pty", "tty=/dev/ttyX"});
  int fd = open((root_ / "dev/port").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  // Raw: bytes pass unchanged both ways, line ends included.
  const std::string out("cmd\r\n\0\x7e", 7);
  // Seven bytes: cmd, a carriage return, a line feed, a NUL and a tilde. A terminal not set to raw
  // could change the line ends.
  ASSERT_EQ(write(fd, out.data(), out.size()), 7);
  EXPECT_TRUE(wait_until([&] { return read_file(root_ / "sim/rx/port") == out; }));
  // The second port was not written to, so an empty record here shows that the ports are recorded
  // apart.
  EXPECT_EQ(read_file(root_ / "sim/rx/tty"), "");

  // The simulator decodes the escapes, and \x takes two digits at most: \x00c is a NUL and the
  // letter c. So a, CR, LF, b, NUL and c make the six bytes read next.
  ASSERT_EQ(ctl("send port a\\r\\nb\\x00c"), 0);
  EXPECT_EQ(read_n(fd, 6), std::string("a\r\nb\0c", 6));
  // More than the 4096 bytes that one read of read_pieces takes, so the file comes back in at
  // least two pieces that must join without loss.
  write_file(root_ / "blob", std::string(5000, 'z'));
  ASSERT_EQ(ctl("sendfile port " + (root_ / "blob")), 0);
  EXPECT_EQ(read_n(fd, 5000), std::string(5000, 'z'));

  EXPECT_EQ(ctl("send nosuch x"), 1);
  EXPECT_EQ(ctl("sendfile port " + (root_ / "missing")), 1);
  EXPECT_EQ(ctl("bogus"), 1);

  // A hang-up: the program's side ends and the link goes.
  ASSERT_EQ(ctl("hangup port"), 0);
  EXPECT_FALSE(testing_support::file_exists(root_ / "dev/port"));
  // POLLHUP is reported without being asked for in events. It shows that a program holding the old
  // descriptor learns of the hang-up, although the name is already gone.
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  EXPECT_TRUE(p.revents & POLLHUP);
  EXPECT_EQ(ctl("send port x"), 1);
  close(fd);

  // The old descriptor stays hung up, so a program must open the name again to reach the port, as
  // the test does here.
  ASSERT_EQ(ctl("relink port"), 0);
  fd = open((root_ / "dev/port").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ctl("send port again"), 0);
  EXPECT_EQ(read_n(fd, 5), "again");
  close(fd);
}

TEST_F(PhoneSim, SendsIntoAFifoWithAReader) {
  ASSERT_EQ(setup(), 0);
  run();
  // Nobody reads it yet.
  EXPECT_EQ(ctl("send gnss_log x"), 1);
  // Without O_NONBLOCK, opening a FIFO to read would wait for a writer, and the simulator has
  // nothing to send before the command below.
  int fd = open((root_ / "dev/gnss_log").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ctl("send gnss_log hello\\n"), 0);
  EXPECT_EQ(read_n(fd, 6), "hello\n");
  close(fd);
}

TEST_F(PhoneSim, ModemSideOfTheDiagnosticPorts) {
  ASSERT_EQ(setup(), 0);
  run();
  // The length is given because of the NULs. In these frames the sixth byte counts what lies
  // between the two 7E bytes: 8 in this query of 10 bytes, and 0F, 15, in the reply of 17, which
  // adds the seven letters of MOCKVER.
  const std::string query("\x7E\x00\x00\x00\x00\x08\x00\x00\x00\x7E", 10);
  int diag = open((root_ / "dev/md_diag").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(diag, 0);
  ASSERT_EQ(write(diag, query.data(), query.size()), 10);
  EXPECT_EQ(read_n(diag, 17), std::string("\x7E\x00\x00\x00\x00\x0F\x00\x00\x00MOCKVER\x7E", 17));

  // Silent, then a later version answers the query still waiting.
  ASSERT_EQ(ctl("version off"), 0);
  ASSERT_EQ(write(diag, query.data(), query.size()), 10);
  // Without this wait the new version could be set before the simulator had read the query, and
  // the test would see an ordinary reply, not one to a query that waited.
  ASSERT_TRUE(wait_until([&] { return read_file(root_ / "sim/log").find("version query waits") != std::string::npos; }));
  ASSERT_EQ(ctl("version V\x7E"), 0);
  // A 7E inside the frame is sent as 7D 5E. The count is of the bytes before that change: 8 and
  // the two of the version make 0A, while 13 bytes go over the port.
  EXPECT_EQ(read_n(diag, 13), std::string("\x7E\x00\x00\x00\x00\x0A\x00\x00\x00V\x7D\x5E\x7E", 13));

  ASSERT_EQ(ctl("dumpreply md_diag 10"), 0);
  ASSERT_EQ(write(diag, "3\n", 2), 2);
  // Ten bytes of dump, then the end frame of 31: nine bytes of head, 21 of text with its line
  // feed, and the closing 7E, 41 in all.
  EXPECT_EQ(read_n(diag, 41), std::string(10, '\x41') + std::string("\x7E\x00\x00\x00\x00\x1D\x00\x00\x00", 9) +
                                  "\nmodem_memdump_finish\x7E");
  EXPECT_EQ(ctl("dumpreply md_log 10"), 1);
  close(diag);

  // The WCN dump: the second write only once the first was read.
  int wcn = open((root_ / "dev/wcn_log").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(wcn, 0);
  // A process of its own, since ctl() would wait for the command's end here: the second write
  // needs the first to be read, and this thread is the reader.
  testing_support::Process dumper;
  ASSERT_TRUE(dumper.start({PHONE_SIM_PATH, "ctl", "wcndump 100"}, env_));
  const std::vector<std::string> reads = read_pieces(wcn, 121);
  std::string all;
  for (const std::string& piece : reads) all += piece;
  ASSERT_GE(all.size(), 121u);
  EXPECT_EQ(WEXITSTATUS(dumper.wait()), 0);
  EXPECT_EQ(all, std::string(100, '\x41') + "hollin_memdump_finish");
  // The text is whole when joined, yet the last piece does not hold the whole marker, so the
  // marker was cut between writes. A daemon that searches single reads for it would miss it.
  ASSERT_GE(reads.size(), 2u);
  EXPECT_EQ(reads.back().find("hollin_memdump_finish"), std::string::npos);
  close(wcn);
}

TEST_F(PhoneSim, SleepLogOnTheDiagnosticPort) {
  ASSERT_EQ(setup(), 0);
  run();
  const std::string request("\x7E\x00\x00\x00\x00\x08\x00\x3B\x00\x7E", 10);
  int diag = open((root_ / "dev/md_diag").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(diag, 0);
  const std::string end("\x7E\x00\x00\x00\x00\x08\x00\x3B\x01\x7E", 10);
  // Each word is sent back as a frame of its own, ab in 12 bytes and c in 11, and the end frame
  // follows them.
  ASSERT_EQ(ctl("sleeplog ab c"), 0);
  ASSERT_EQ(write(diag, request.data(), request.size()), 10);
  EXPECT_EQ(read_n(diag, 31), std::string("\x7E\x00\x00\x00\x00\x0A\x00\x3B\x64" "ab\x7E", 12) +
                                  std::string("\x7E\x00\x00\x00\x00\x09\x00\x3B\x64" "c\x7E", 11) + end);
  ASSERT_EQ(ctl("sleeplog fail"), 0);
  ASSERT_EQ(write(diag, request.data(), request.size()), 10);
  // The answer for a failure has 00 where the end frame has 01, just before the closing 7E; that
  // one byte tells them apart.
  EXPECT_EQ(read_n(diag, 10), std::string("\x7E\x00\x00\x00\x00\x08\x00\x3B\x00\x7E", 10));
  ASSERT_EQ(ctl("sleeplog silent"), 0);
  ASSERT_EQ(write(diag, request.data(), request.size()), 10);
  // Nothing comes back in this mode, so the log line is the sign that the request was received and
  // left without an answer on purpose.
  EXPECT_TRUE(wait_until(
      [&] { return read_file(root_ / "sim/log").find("sleep log request: silent") != std::string::npos; }));
  EXPECT_EQ(ctl("sleeplog"), 1);
  close(diag);
}

TEST_F(PhoneSim, AtTtyAndTheModemsEventLog) {
  ASSERT_EQ(setup(), 0);
  // The property holds the name without a number, while the simulator's tty opened below has 28
  // after it.
  EXPECT_NE(read_file(root_ / "properties").find("ro.vendor.modem.tty=/dev/stty_lte\n"), std::string::npos);
  run();
  int tty = open((root_ / "dev/stty_lte28").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(tty, 0);
  ASSERT_EQ(write(tty, "AT+ARMLOGEVT=1\r", 15), 15);
  EXPECT_EQ(read_n(tty, 6), "\r\nOK\r\n");
  ASSERT_EQ(ctl("atreply error"), 0);
  ASSERT_EQ(write(tty, "AT\r", 3), 3);
  EXPECT_EQ(read_n(tty, 9), "\r\nERROR\r\n");
  ASSERT_EQ(ctl("at +ARMLOGEVTU: 1,34"), 0);
  // The text given to the command is 17 characters; a CR and LF before and after it make 21.
  EXPECT_EQ(read_n(tty, 21), "\r\n+ARMLOGEVTU: 1,34\r\n");
  EXPECT_EQ(ctl("atreply maybe"), 1);

  // The export: the marker is cut between two writes, the second once the
  // first was read.
  ASSERT_EQ(ctl("atreply silent"), 0);
  ASSERT_EQ(ctl("evtlog 100"), 0);
  // The log FIFO gets its reader before the AT command that starts the export, so the simulator
  // finds somebody to write to.
  int log = open((root_ / "dev/md_log").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(log, 0);
  ASSERT_EQ(write(tty, "AT+XEMTADUPM\r", 13), 13);
  const std::vector<std::string> reads = read_pieces(log, 111);
  std::string all;
  for (const std::string& piece : reads) all += piece;
  ASSERT_GE(all.size(), 111u);
  EXPECT_EQ(all, std::string(100, '\x41') + "EVT LOG END");
  ASSERT_GE(reads.size(), 2u);
  EXPECT_EQ(reads.back().find("EVT LOG END"), std::string::npos);
  // No final result while silent.
  char c;
  EXPECT_EQ(read(tty, &c, 1), -1);
  // The commands stand in the record in the order written and with their CR, the last one too,
  // though it got no final result: the reply mode changes answers, not recording.
  EXPECT_EQ(read_file(root_ / "sim/rx/stty_lte28"), "AT+ARMLOGEVT=1\rAT\rAT+XEMTADUPM\r");
  close(log);
  close(tty);
}

TEST_F(PhoneSim, IqBufferDevice) {
  ASSERT_EQ(setup(), 0);
  EXPECT_EQ(read_file(root_ / "sys/module/tulk_iq/parameters/iq_size"), "33554432\n");
  struct stat st;
  ASSERT_EQ(stat((root_ / "dev/iq_mem.buf").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 33554432);
  run();
  EXPECT_EQ(ctl("iq 0 100"), 1);  // nobody has the device open
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, (root_ / "dev/iq_mem").c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(write(fd, "T 1\n", 4), 4);
  // The T line must have been taken in before the iq commands; its record under sim/rx shows that
  // it was.
  ASSERT_TRUE(wait_until([&] { return read_file(root_ / "sim/rx/iq_mem") == "T 1\n"; }));
  ASSERT_EQ(ctl("iq 4096 100"), 0);
  // Accepted at once although the first buffer is still out: the command is done when the block is
  // queued, not when the program hears of it.
  ASSERT_EQ(ctl("iq 0 5"), 0);
  EXPECT_EQ(read_n(fd, 11), "B 4096 100\n");
  const std::string mem = read_file(root_ / "dev/iq_mem.buf");
  // The pattern goes by the offset in the whole memory, not in the block, so a block written at
  // the wrong place would not match: the first byte checked is iq_pattern(4096).
  for (size_t i = 4096; i < 4196; ++i) ASSERT_EQ(static_cast<uint8_t>(mem[i]), phone_sim::iq_pattern(i)) << i;
  // The next one waits for the release.
  char c;
  // The socket is a blocking one, so without MSG_DONTWAIT this look for a second message would
  // hang until the release that comes after it.
  EXPECT_EQ(recv(fd, &c, 1, MSG_DONTWAIT), -1);
  ASSERT_EQ(write(fd, "R\n", 2), 2);
  EXPECT_EQ(read_n(fd, 6), "B 0 5\n");
  EXPECT_EQ(ctl("iq 1"), 1);
  close(fd);
}

TEST_F(PhoneSim, ASecondSimulatorOnTheSameRootIsRefused) {
  ASSERT_EQ(setup(), 0);
  run();
  // The link's target names the terminal behind the port. A second simulator that laid its own
  // devices over the first would change it. readlink adds no NUL, so one zeroed byte is left free
  // at the end.
  char first_link[256] = {0};
  ASSERT_GT(readlink((root_ / "dev/md_diag").c_str(), first_link, sizeof first_link - 1), 0);

  const Said second = said({"run"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err,
            "phone_sim: " + root_.path() + ": a simulator runs on it already (process " + std::to_string(sim_.pid()) + ")\n");

  // The first keeps its devices and its command socket.
  char link[256] = {0};
  ASSERT_GT(readlink((root_ / "dev/md_diag").c_str(), link, sizeof link - 1), 0);
  EXPECT_STREQ(link, first_link);
  // Goes through the command socket and back out of md_diag: the version set here and read there
  // shows that both still belong to the first simulator.
  ASSERT_EQ(ctl("version FIRST"), 0);
  int diag = open((root_ / "dev/md_diag").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(diag, 0);
  ASSERT_EQ(write(diag, "\x7E\x00\x00\x00\x00\x08\x00\x00\x00\x7E", 10), 10);
  // The literal is split after \x00 because F is a hex digit and would be taken into the escape.
  // Five letters and 8 make the 0D in the frame.
  EXPECT_EQ(read_n(diag, 15), std::string("\x7E\x00\x00\x00\x00\x0D\x00\x00\x00" "FIRST\x7E", 15));
  close(diag);
  EXPECT_TRUE(sim_.running());

  // One that ended leaves the root to the next.
  sim_.stop();
  testing_support::Process next;
  ASSERT_TRUE(next.start({PHONE_SIM_PATH, "run"}, env_));
  EXPECT_EQ(ctl("version NEXT"), 0);
  EXPECT_TRUE(next.running());
  next.stop();
}

// A command of the simulator, what it answers, and what md_diag sends before
// the version reply once the daemon has written its dump command and then
// the version query.
struct ControlCase {
  std::string command;
  int status;              // of phone_sim ctl
  std::string refusal;     // why it was refused, or "" when done
  bool dump_is_end_frame;  // md_diag answers the dump command with the end frame alone
};

std::vector<ControlCase> numbers_beyond_their_range() {
  // Built from the simulator's own constant, so the expected messages follow it when the limit
  // changes. The cases run in this order on one simulator, and a setting stays for those after it:
  // dump_is_end_frame is true from "dumpreply md_diag 0" on.
  const std::string send_range = "0 to " + std::to_string(phone_sim::kMaxSendBytes);
  // The largest value of 32 bits without a sign; the case with 4294967296 is the first number
  // beyond it.
  const std::string any_u32 = "0 to 4294967295";
  return {
      {"wcndump -1", 1, "wcndump N: \"-1\" is not " + send_range, false},
      {"wcndump 99999999999999", 1, "wcndump N: \"99999999999999\" is not " + send_range, false},
      {"evtlog -3", 1, "evtlog N: \"-3\" is not " + send_range, false},
      {"evtlog 99999999999999 nomarker", 1, "evtlog N: \"99999999999999\" is not " + send_range, false},
      {"evtlog 0", 0, "", false},
      {"dumpreply md_diag -5", 1, "dumpreply N: \"-5\" is not " + send_range, false},
      {"dumpreply sp_log 99999999999999", 1, "dumpreply N: \"99999999999999\" is not " + send_range, false},
      {"dumpreply sp_log 0", 0, "", false},
      {"dumpreply md_diag 0", 0, "", true},
      // A refused setting leaves the one before it.
      {"dumpreply md_diag 99999999999999", 1, "dumpreply N: \"99999999999999\" is not " + send_range, true},
      {"iq -1 100", 1, "iq OFFSET: \"-1\" is not " + any_u32, true},
      {"iq 0 4294967296", 1, "iq LENGTH: \"4294967296\" is not " + any_u32, true},
      {"uevent add -1 64", 1, "uevent MAJOR: \"-1\" is not 0 to 4095", true},
      {"uevent remove 179 1048576", 1, "uevent MINOR: \"1048576\" is not 0 to 1048575", true},
      {"timesync -1", 1, "timesync SYS_CNT: \"-1\" is not " + any_u32, true},
      {"timesync 5000 99999999999999", 1, "timesync UPTIME: \"99999999999999\" is not " + any_u32, true},
      {"timesync_bytes -1 8 1 2", 1, "timesync_bytes FROM: \"-1\" is not 0 to 7", true},
      {"timesync_bytes 0 9 1 2", 1, "timesync_bytes TO: \"9\" is not 1 to 8", true},
  };
}

TEST_F(PhoneSim, NumbersBeyondTheirRangeAreRefusedAndTheSimulatorServesOn) {
  ASSERT_EQ(setup(), 0);
  run();
  int tty = open((root_ / "dev/stty_lte28").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  int diag = open((root_ / "dev/md_diag").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  int sp = open((root_ / "dev/sp_log").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(tty, 0);
  ASSERT_GE(diag, 0);
  ASSERT_GE(sp, 0);
  const std::string query("\x7E\x00\x00\x00\x00\x08\x00\x00\x00\x7E", 10);
  const std::string version("\x7E\x00\x00\x00\x00\x0F\x00\x00\x00MOCKVER\x7E", 17);
  const std::string end_frame =
      std::string("\x7E\x00\x00\x00\x00\x1D\x00\x00\x00", 9) + "\nmodem_memdump_finish\x7E";
  for (const ControlCase& c : numbers_beyond_their_range()) {
    const Said s = said({"ctl", c.command});
    EXPECT_EQ(s.status, c.status) << c.command;
    EXPECT_EQ(s.err, c.refusal.empty() ? "" : "phone_sim: refused " + c.refusal + "\n") << c.command;

    // What the daemon asks next, which each setting above bears on: the
    // event log's export on the AT tty, then the dump commands.
    ASSERT_EQ(write(tty, "AT+XEMTADUPM\r", 13), 13);
    EXPECT_EQ(read_n(tty, 6), "\r\nOK\r\n") << c.command;
    ASSERT_EQ(write(sp, "1\n", 2), 2);
    ASSERT_EQ(write(diag, "3\n", 2), 2);
    ASSERT_EQ(write(diag, query.data(), query.size()), 10);
    // Until a dump reply is set, md_diag sends nothing for the dump command and the version reply
    // of 17 bytes comes alone; afterwards the end frame's 31 bytes come first, 48 in all. As the
    // query was written last, stray dump bytes would stand before the version and fail the
    // comparison.
    const std::string want = (c.dump_is_end_frame ? end_frame : "") + version;
    EXPECT_EQ(read_n(diag, want.size()), want) << c.command;
    ASSERT_TRUE(sim_.running()) << c.command;
  }
  close(sp);
  close(diag);
  close(tty);
}

TEST_F(PhoneSim, ModemImage) {
  ASSERT_EQ(setup(), 0);
  // args is a copy, so the program and the partition's name can be put in front of it without
  // changing the caller's list.
  auto mkimage = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {PHONE_SIM_PATH, "mkimage", "/dev/block/by-name/l_modem"});
    return testing_support::run(args, env_);
  };
  // Puts four bytes together with the lowest first, so 18 00 00 00 gives 24. The cast keeps a byte
  // above 7F from being widened as a negative number where char is signed.
  auto le32 = [](const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
    return v;
  };
  ASSERT_EQ(mkimage({"--lib", "1000"}), 0);
  std::string img = read_file(root_ / "dev/block/by-name/l_modem");
  // 24 bytes of head, 20 of digest and the 1000 of the library. The entry starts at 24 and is 1020
  // long, since the digest counts as part of it.
  ASSERT_EQ(img.size(), 1044u);
  EXPECT_EQ(img.substr(0, 4), "SCI1");
  EXPECT_EQ(img[12], 2);
  EXPECT_EQ(img[13], 5);
  EXPECT_EQ(le32(img, 16), 24u);
  EXPECT_EQ(le32(img, 20), 1020u);
  std::string lib = img.substr(44);
  for (size_t i = 0; i < lib.size(); ++i) ASSERT_EQ(static_cast<uint8_t>(lib[i]), phone_sim::lib_pattern(i)) << i;
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>(lib.data()), lib.size(), digest);
  EXPECT_EQ(img.substr(24, 20), std::string(reinterpret_cast<char*>(digest), 20));

  ASSERT_EQ(mkimage({"--lib", "10", "--magic", "SCI2", "--entry-size", "5", "--no-sha1"}), 0);
  img = read_file(root_ / "dev/block/by-name/l_modem");
  // 44 and 10: without a digest its 20 bytes are still there, so the library starts at the same
  // place. The size in the entry is the 5 that was asked for, not the true 30, which gives a
  // reader a damaged image.
  EXPECT_EQ(img.size(), 54u);
  EXPECT_EQ(img.substr(0, 4), "SCI2");
  EXPECT_EQ(img[13], 1);
  EXPECT_EQ(le32(img, 20), 5u);
  const std::vector<std::vector<std::string>> bad_args = {
      {}, {"--lib"}, {"--lib", "x"}, {"--lib", "1", "--magic", "SCI"}, {"--lib", "1", "-q"}};
  for (const std::vector<std::string>& bad : bad_args) {
    EXPECT_NE(mkimage(bad), 0);
  }
}

TEST_F(PhoneSim, UeventsInTheKernelsForm) {
  ASSERT_EQ(setup(), 0);
  run();
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, (root_ / "uevent").c_str());
  // Bound before the command, because a datagram to a name that nobody has bound fails, as the
  // last check of this test expects.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  ASSERT_EQ(ctl("uevent remove 179 64"), 0);
  char buf[2048];
  // No waiting is needed: ctl has ended with 0 by now, so the datagram must already be in this
  // socket's queue.
  ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  std::vector<std::string> fields;
  // The message is a row of strings, each ended by a NUL; strlen(p) + 1 steps over one of them and
  // its NUL to the next.
  for (const char* p = buf; p < buf + n; p += strlen(p) + 1) fields.push_back(p);
  ASSERT_GE(fields.size(), 6u);
  EXPECT_EQ(fields[0].compare(0, 7, "remove@"), 0);
  for (const char* f : {"ACTION=remove", "SUBSYSTEM=block", "MAJOR=179", "MINOR=64"}) {
    EXPECT_NE(std::find(fields.begin(), fields.end(), f), fields.end()) << f;
  }
  EXPECT_EQ(buf[n - 1], '\0');

  for (const char* bad : {"uevent change 1 2", "uevent add 1", "uevent add x 2"}) EXPECT_EQ(ctl(bad), 1) << bad;
  close(fd);
  // Closing a socket leaves its name in the folder, so it is removed by hand before the check
  // without a receiver.
  unlink(addr.sun_path);
  // No receiver: refused.
  EXPECT_EQ(ctl("uevent add 179 64"), 1);
}

}  // namespace
