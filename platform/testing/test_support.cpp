/*
 * Gives tests scratch folders, child processes with bounded waits, and a look through /proc at
 * what processes and threads are doing. Process::start and run try posix_spawn through Spawn and
 * fall back to fork and exec. The end of a child is polled for with waitpid and WNOHANG; run,
 * run_into_left_pipe, in_child and wait_child kill and reap one that outlasts its time, while
 * Process::wait leaves it running for stop. process_dir points TMPDIR at its folder, so temporary
 * folders made later, here or by children that inherit the environment, land inside it.
 */
#include "platform/testing/test_support.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <fstream>
#include <sstream>
#include <thread>

namespace testing_support {

namespace {

// A figure in KiB of the process's status file ("VmRSS:"), 0 when it has
// none (it has ended).
long status_kib(pid_t pid, const char* key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const size_t len = strlen(key);
  std::string line;
  while (std::getline(status, line)) {
    // The key includes its colon, and atol skips the blanks after it and stops at the unit:
    // "VmRSS:   1234 kB" gives 1234.
    if (line.compare(0, len, key) == 0) return std::atol(line.c_str() + len);
  }
  return 0;
}

void remove_tree(const std::string& path) {
  struct stat st;
  // lstat does not follow a symbolic link, so a link to a folder is unlinked below and the folder
  // it points at is not entered.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        remove_tree(path + "/" + e->d_name);
      }
      closedir(d);
    }
    // rmdir takes only an empty folder, so the entries have to go first.
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

}  // namespace

std::string temp_root() {
  const char* base = getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the paths built from it would start at the root
  // folder.
  return base && *base ? base : "/tmp";
}

TempDir::TempDir() {
  std::string tmpl = temp_root() + "/vsw-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer with its own
  // terminator.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    // An empty path would put a test's phone files at the host's own /dev and /data.
    fprintf(stderr, "TempDir: cannot create %s: %s\n", tmpl.c_str(), strerror(errno));
    abort();
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  // KEEP_TEST_DIRS is tested for presence only: even an empty value keeps the folder.
  if (!path_.empty() && !getenv("KEEP_TEST_DIRS")) remove_tree(path_);
}

std::string TempDir::operator/(const std::string& rel) const {
  // A leading slash does not leave the folder: "/dev/x" and "dev/x" both give path_ + "/dev/x".
  if (!rel.empty() && rel[0] == '/') return path_ + rel;
  return path_ + "/" + rel;
}

namespace {

// NAME.PID folders whose process has ended. A pid reused since is taken for
// alive: its folder waits for a later sweep.
void remove_ended_process_dirs(const std::string& base, const std::string& name) {
  const std::string prefix = name + ".";
  for (const std::string& entry : list_dir(base)) {
    if (entry.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string digits = entry.substr(prefix.size());
    // Nine digits at most keep the number below 10^9, so stol cannot throw and the cast to pid_t
    // loses nothing. An entry such as NAME.12x is left alone.
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    // Signal 0 is not delivered, it only asks whether the process exists. ESRCH alone means that
    // it is gone; EPERM means it lives under another user, and its folder stays. A pid of 0 would
    // ask about the caller's own process group.
    if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) remove_tree(base + "/" + entry);
  }
}

std::string* g_process_dir;  // never freed: the exit handler reads it
pid_t g_process_dir_owner;

void remove_process_dir() {
  // A forked child inherits this handler and the pointer; the pid check keeps its exit from
  // removing the folder that the parent still uses.
  if (g_process_dir && getpid() == g_process_dir_owner && !getenv("KEEP_TEST_DIRS")) remove_tree(*g_process_dir);
}

}  // namespace

const TempDir& process_dir(const std::string& name) {
  // The folder is made on the first call only. Later calls return the same one, whatever name they
  // pass.
  static const TempDir* dir = [&name] {
    const std::string base = temp_root();
    remove_ended_process_dirs(base, name);
    const std::string path = base + "/" + name + "." + std::to_string(getpid());
    remove_tree(path);  // a folder of an ended process whose pid this one got
    // mkdir fails when the path still exists, so anything that remove_tree could not clear ends in
    // the abort below instead of being reused.
    if (mkdir(path.c_str(), 0700) != 0) {
      fprintf(stderr, "process_dir: cannot create %s: %s\n", path.c_str(), strerror(errno));
      abort();
    }
    g_process_dir = new std::string(path);
    g_process_dir_owner = getpid();
    atexit(remove_process_dir);
    // temp_root() reads TMPDIR, so from here on it answers with this folder. The base above had to
    // be taken before this change.
    setenv("TMPDIR", path.c_str(), 1);
    // This object is never deleted, so its destructor does not run; the removal is left to the
    // exit handler.
    return new TempDir(path);
  }();
  return *dir;
}

// Calls pred at least once, even with a zero timeout, and then about every 10 ms. The timeout does
// not interrupt a pred that blocks.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    // One more look after the deadline catches a condition that came true since the check above.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Collects what arrives on fd until text has been seen. The descriptor must be non-blocking, or
// read would sleep past the timeout on an open but empty pipe. The whole of heard is searched, so
// a text split over two reads is found, and so is one that was there before the call.
bool hear(int fd, std::string* heard, const std::string& text, std::chrono::milliseconds timeout) {
  return wait_until(
      [&] {
        char buf[512];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) heard->append(buf, static_cast<size_t>(n));
        return heard->find(text) != std::string::npos;
      },
      timeout);
}

// Runs fn in a forked child and brings its lines back through a pipe, so a crash or runaway growth
// in fn costs only the child. The parent reads after the child has ended, so the lines together
// must fit in the pipe's buffer. A line that itself contains a newline comes back as two.
std::vector<std::string> in_child(const std::function<std::vector<std::string>()>& fn) {
  int out[2];
  if (pipe(out) != 0) return {"no pipe"};
  // The forked child can start with this process's pages resident, so the limit is a margin over
  // the parent's figure: 256 << 10 is 262144 KiB, or 256 MiB.
  const long limit_kib = testing_support::resident_kib(getpid()) + (256 << 10);
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    std::string text;
    for (const std::string& line : fn()) text += line + "\n";
    const ssize_t n = write(out[1], text.data(), text.size());
    // _exit skips the exit handlers and the stdio buffers copied from the parent, whose pending
    // text would otherwise be written twice.
    _exit(n == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  // While the parent held this end open, the read loop below would never see the end of the file.
  close(out[1]);
  int status = -1;
  bool grew = false;
  const bool ended = testing_support::wait_until(
      [&] {
        if (waitpid(pid, &status, WNOHANG) == pid) return true;
        grew = testing_support::resident_kib(pid) > limit_kib;
        return grew;
      },
      2 * testing_support::kPatience);
  // Growth also makes the wait return true, but then waitpid has not filled in status, and the -1
  // it started with tells the two apart.
  if (!ended || status == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    close(out[0]);
    return {grew ? "grew by more than 256 MiB" : "did not end"};
  }
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  std::vector<std::string> lines;
  // Splits at the newlines the child added: "a\nb\n" gives "a" and "b".
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  // This is the raw wait status, not the exit code: a child that exits with 1 is reported as "exit
  // status 256".
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) lines.push_back("exit status " + std::to_string(status));
  return lines;
}

bool file_exists(const std::string& path) {
  struct stat st;
  // lstat makes a symbolic link count as existing even when its target does not.
  return lstat(path.c_str(), &st) == 0;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search moves on by one character, so overlapping matches count: "aa" occurs twice in
  // "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up from becoming negative indexes: 0xe9 splits into 14
  // and 9 and gives "e9".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Returns an empty string both for an empty file and for one that cannot be opened. Reading to the
// end without asking for the size also suits the files of /proc, which report a size of 0.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool make_dirs(const std::string& path) {
  if (path.empty()) return false;
  size_t pos = 0;
  // Starting at pos + 1 passes over a leading slash: "/a/b" makes "/a" here and "/a/b" after the
  // loop. Results of mkdir are ignored since a folder may already exist; the stat at the end
  // decides.
  while ((pos = path.find('/', pos + 1)) != std::string::npos) {
    mkdir(path.substr(0, pos).c_str(), 0755);
  }
  mkdir(path.c_str(), 0755);
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool write_file(const std::string& path, const std::string& data) {
  size_t slash = path.rfind('/');
  // A slash at position 0 means the parent is the root folder, which needs no making.
  if (slash != std::string::npos && slash > 0) make_dirs(path.substr(0, slash));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
    }
    closedir(d);
  }
  // readdir promises no order; sorting makes the result repeatable. A folder that cannot be opened
  // looks the same as an empty one.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// Programs are started with posix_spawn, which does not copy the caller's
// page tables: a test under the sanitizers maps gigabytes, and a fork of it
// costs tens of milliseconds of system time. Whenever posix_spawn cannot do
// what the fork below does (the program cannot be run, a redirection cannot
// be opened), the fork runs instead, so every outcome stays the same.
class Spawn {
 public:
  // ok_ stays false after the first step that fails: the later steps are skipped, and start()
  // returns -1 so that the caller can take another way.
  Spawn() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~Spawn() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  Spawn(const Spawn&) = delete;
  Spawn& operator=(const Spawn&) = delete;

  void open(int fd, const std::string& path) {
    // An empty path adds no action, which leaves the child with the stream it inherits.
    if (ok_ && !path.empty())
      ok_ = posix_spawn_file_actions_addopen(&actions_, fd, path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644) == 0;
  }
  void dup2(int from, int to) {
    if (ok_) ok_ = posix_spawn_file_actions_adddup2(&actions_, from, to) == 0;
  }
  void close(int fd) {
    if (ok_) ok_ = posix_spawn_file_actions_addclose(&actions_, fd) == 0;
  }
  // The redirections must all open: a path that cannot be opened leaves the
  // stream as it was in the fork, which posix_spawn has no way to do.
  bool openable(const std::string& path) const {
    if (path.empty()) return true;
    // The trial open also creates the file. Without O_TRUNC the text already in it stays, and the
    // program's output goes after it.
    int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (f < 0) return false;
    ::close(f);
    return true;
  }
  // -1 when the fork must do it.
  pid_t start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    // argv must not be empty, and argv[0] is a path: PATH is not searched. A program that cannot
    // be run is turned down here, so that in the fork its failed exec gives exit code 127.
    if (!ok_ || access(argv[0].c_str(), X_OK) != 0) return -1;
    std::vector<std::string> vars;
    // Merges env over the inherited variables, as setenv does in the fork: A=1 B=2 with {B=3, C=4}
    // becomes A=1 B=3 C=4. Entries used as replacements leave rest, so only new names are
    // appended.
    std::map<std::string, std::string> rest = env;
    for (char** e = environ; *e; ++e) {
      std::string var(*e);
      const std::string name = var.substr(0, var.find('='));
      auto it = rest.find(name);
      if (it != rest.end()) {
        var = name + "=" + it->second;
        rest.erase(it);
      }
      vars.push_back(var);
    }
    for (const auto& kv : rest) vars.push_back(kv.first + "=" + kv.second);
    std::vector<char*> envp;
    // The pointers are taken once vars is complete: a later push_back could move the strings and
    // leave them dangling.
    for (std::string& v : vars) envp.push_back(&v[0]);
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions_, nullptr, args.data(), envp.data()) != 0) return -1;
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

}  // namespace

std::string self_dir() {
  char buf[4096];
  // readlink writes no terminator; the byte held back leaves room for it.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  std::string p(buf);
  return p.substr(0, p.rfind('/'));
}

Process::~Process() {
  // A child still running is killed and reaped here, so it does not outlive the object.
  if (pid_ > 0) stop(SIGKILL);
}

bool Process::start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    const std::string& stdout_path, const std::string& stderr_path) {
  if (argv.empty()) return false;
  Spawn spawn;
  // Both paths are tried before posix_spawn is used, because one bad path would make the whole
  // spawn fail, while the fork merely leaves that stream unredirected.
  if (spawn.openable(stdout_path) && spawn.openable(stderr_path)) {
    spawn.open(STDOUT_FILENO, stdout_path);
    spawn.open(STDERR_FILENO, stderr_path);
    pid_t pid = spawn.start(argv, env);
    if (pid > 0) {
      pid_ = pid;
      status_ = -1;
      return true;
    }
  }
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Set after the fork, so this process's own environment does not change.
    for (const auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
    auto redirect = [](const std::string& path, int fd) {
      if (path.empty()) return;
      int f = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (f >= 0) {
        dup2(f, fd);
        close(f);
      }
    };
    redirect(stdout_path, STDOUT_FILENO);
    redirect(stderr_path, STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // 127 is also what a shell returns for a command it cannot find. _exit keeps the parent's exit
    // handlers from running in the child.
    _exit(127);
  }
  pid_ = pid;
  status_ = -1;
  return true;
}

bool Process::running() {
  if (pid_ <= 0) return false;
  // The kernel's own peak (ru_maxrss) would count the memory of this
  // process, which the child shared until its exec: its peak is read from
  // its own status while it runs.
  peak_kib_ = std::max(peak_kib_, status_kib(pid_, "VmHWM:"));
  int st;
  // The peak is read before this call, because an ended process no longer reports its memory; the
  // 0 read then leaves the earlier maximum in place.
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // A wait status can be collected only once, so it is kept here. Clearing pid_ keeps later
    // signals from reaching an unrelated process that was given the same pid.
    status_ = st;
    pid_ = -1;
    return false;
  }
  return true;
}

// Returns -1 on a timeout and leaves the child running. Otherwise the result is the raw wait
// status, not the exit code: exit(3) gives 768. With no child left it returns the status last
// stored.
int Process::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return status_;
  if (!wait_until([this] { return !running(); }, timeout)) return -1;
  return status_;
}

long resident_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }

bool waits_for_fifo_partner(pid_t pid) {
  // The kernel function the open sleeps in.
  return read_file("/proc/" + std::to_string(pid) + "/wchan") == "wait_for_partner";
}

bool waits_in_poll(pid_t tid) {
  // "NR ARG1 ARG2 ARG3 ...": the system call it sleeps in, with its
  // arguments; "running" when it is in none.
  std::istringstream call(read_file("/proc/self/task/" + std::to_string(tid) + "/syscall"));
  long nr = -1;
  unsigned long fds = 0, count = 0, timeout = 0;
  // The call number is decimal and the arguments are hexadecimal. The word "running", or an empty
  // text for a thread that is gone, fails to parse and gives false.
  if (!(call >> nr >> std::hex >> fds >> count >> timeout)) return false;
#ifdef SYS_poll
  // The third argument of poll is its timeout in milliseconds, and 0 means it does not sleep. The
  // cast keeps the low 32 bits, so 0xffffffff becomes -1, a wait without limit, and counts.
  if (nr == SYS_poll) return static_cast<int>(timeout) != 0;
#endif
  // For ppoll the third argument is a pointer to the timeout, so its value says nothing about the
  // length of the wait. Some architectures have only this call, hence the #ifdef above.
  return nr == SYS_ppoll;
}

std::set<pid_t> thread_ids() {
  std::set<pid_t> ids;
  for (const std::string& name : list_dir("/proc/self/task")) ids.insert(static_cast<pid_t>(std::atol(name.c_str())));
  return ids;
}

namespace {

// The kernel's mark of a task whose exit is under way (PF_EXITING).
constexpr unsigned long kExiting = 0x4;

// Whether the thread tid of this process runs on: not ended, not a zombie
// and not exiting.
bool still_runs(pid_t tid) {
  const std::string stat = read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
  // The name stands in parentheses and may itself hold spaces or a ')', so the fields are counted
  // from the last one: "7 (a) b) S 1 ..." continues at S.
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return false;  // gone
  // After the name: state, ppid, pgrp, session, tty_nr, tpgid, flags.
  std::istringstream fields(stat.substr(paren + 1));
  char state = 0;
  long skipped = 0;
  unsigned long flags = 0;
  fields >> state;
  // The skipped fields are signed because tpgid is -1 for a process without a terminal.
  for (int i = 0; i < 5; ++i) fields >> skipped;
  if (!(fields >> flags)) return false;
  return state != 'Z' && state != 'X' && (flags & kExiting) == 0;
}

}  // namespace

std::vector<pid_t> threads_running_beside(const std::set<pid_t>& before) {
  std::vector<pid_t> running;
  for (pid_t tid : thread_ids()) {
    // Threads are told apart by tid alone. One that ends between the listing and this check drops
    // out, as its stat file is gone or shows the exit.
    if (before.count(tid) == 0 && still_runs(tid)) running.push_back(tid);
  }
  return running;
}

// Sends sig, gives the child until the timeout, then uses SIGKILL, which cannot be caught or
// ignored. The result is a raw wait status, as from wait().
int Process::stop(int sig, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return status_;
  kill(pid_, sig);
  // A pid_ still above 0 shows that the child was not reaped, so the blocking waitpid below has
  // something to collect.
  if (wait(timeout) == -1 && pid_ > 0) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
    status_ = st;
    pid_ = -1;
  }
  return status_;
}

// Returns the exit code, 128 plus the signal number, or -1 when the program could not be started
// or ran out of time. When out is given, standard output is appended to it, also on a timeout.
int run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, std::string* out,
        std::chrono::milliseconds timeout) {
  int pipefd[2] = {-1, -1};
  if (out && pipe(pipefd) != 0) return -1;
  Spawn spawn;
  if (out) {
    // The actions run in this order in the child: the write end must become standard output before
    // both original ends are closed.
    spawn.dup2(pipefd[1], STDOUT_FILENO);
    spawn.close(pipefd[0]);
    spawn.close(pipefd[1]);
  }
  pid_t pid = spawn.start(argv, env);
  // The fork repeats the environment and pipe steps that the spawn actions describe; a change to
  // one has to be made in the other.
  if (pid <= 0) pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    for (const auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
    if (out) {
      dup2(pipefd[1], STDOUT_FILENO);
      close(pipefd[0]);
      close(pipefd[1]);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  if (out) {
    close(pipefd[1]);
    // Non-blocking reads let the loop get on to waitpid and the deadline when the pipe is empty.
    // The flag belongs to the read end alone, so the child's writes still block as usual.
    fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int st = 0;
  for (;;) {
    // The pipe is emptied on every turn, since a child that fills it would sleep in write and
    // never end.
    if (out) {
      char buf[4096];
      ssize_t n;
      while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) out->append(buf, static_cast<size_t>(n));
    }
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      if (out) close(pipefd[0]);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Output written between the last read and the child's end is still in the pipe.
  if (out) {
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) out->append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // The shell's convention: a child killed by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// Runs a program whose standard output is a pipe with no reader, so a write there raises SIGPIPE
// or fails with EPIPE. There is no fork fallback: a program that cannot be spawned, or an err_path
// that cannot be opened, gives -1.
int run_into_left_pipe(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                       const std::string& err_path, std::chrono::milliseconds timeout) {
  int ends[2];
  if (argv.empty() || pipe2(ends, O_CLOEXEC) != 0) return -1;
  // Closed before the program starts, so that its very first write already finds no reader.
  close(ends[0]);
  Spawn spawn;
  // The copy made by dup2 stays open across exec, while the original descriptor closes there
  // because of O_CLOEXEC.
  spawn.dup2(ends[1], STDOUT_FILENO);
  spawn.open(STDERR_FILENO, err_path);
  const pid_t pid = spawn.openable(err_path) ? spawn.start(argv, env) : -1;
  close(ends[1]);
  if (pid <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int st = 0;
  while (waitpid(pid, &st, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // A program ended by SIGPIPE, signal 13, gives 141.
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// RUSAGE_CHILDREN counts only children that have been waited for, so fn must reap those it wants
// measured. Any other child reaped meanwhile is counted too.
std::chrono::microseconds cpu_of_children(const std::function<void()>& fn) {
  auto total = [] {
    struct rusage used = {};
    getrusage(RUSAGE_CHILDREN, &used);
    return std::chrono::seconds(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
           std::chrono::microseconds(used.ru_utime.tv_usec + used.ru_stime.tv_usec);
  };
  const std::chrono::microseconds before = total();
  fn();
  return total() - before;
}

// The shell takes the word "sh" as $0, so "$@" starts at prlimit. With SIGXFSZ ignored, a write
// past the limit fails with EFBIG instead of killing the program.
std::vector<std::string> with_file_size_limit(std::vector<std::string> argv, size_t bytes) {
  // An ignored signal stays ignored across exec; prlimit sets the limit.
  std::vector<std::string> wrapped = {"/bin/sh", "-c", "trap '' XFSZ; exec \"$@\"", "sh", "prlimit",
                                      "--fsize=" + std::to_string(bytes), "--"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

// Returns an empty vector when no mount namespace can be had, which callers must check before
// running the result. The search and the probes are done once and kept for later calls.
std::vector<std::string> with_read_only_folder(std::vector<std::string> argv, const std::string& folder) {
  // A user namespace, where root is not to be had, maps this user to root
  // inside it, which may then mount.
  static const std::vector<std::string> unshare = [] {
    std::string program;
    const char* path = getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; program.empty() && std::getline(dirs, dir, ':');) {
      if (!dir.empty() && access((dir + "/unshare").c_str(), X_OK) == 0) program = dir + "/unshare";
    }
    if (program.empty()) return std::vector<std::string>{};
    // The plain form needs privileges and is tried first; the second gets them from the user
    // mapping.
    for (std::vector<std::string> u : {std::vector<std::string>{program, "--mount"},
                                       std::vector<std::string>{program, "--user", "--map-root-user", "--mount"}}) {
      std::vector<std::string> probe = u;
      // Finding the program does not show that the kernel lets it make a namespace, so each form
      // is tried on a harmless command.
      probe.push_back("true");
      if (run(probe) == 0) return u;
    }
    return std::vector<std::string>{};
  }();
  if (unshare.empty()) return {};
  std::vector<std::string> wrapped = unshare;
  // The folder arrives as $0 and the command as "$@". The folder is first bound onto itself
  // because only a mount point can be remounted read-only, and the namespace keeps that from the
  // rest of the system. With && the command does not run if a mount fails.
  wrapped.insert(wrapped.end(),
                 {"/bin/sh", "-c",
                  "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$@\"", folder});
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

pid_t spawn_as_nobody(const std::function<int()>& fn) {
  pid_t pid = fork();
  // The parent returns here, also with -1 when the fork failed, which wait_child answers with -1.
  if (pid != 0) return pid;
  // The groups go before the user: after setuid the process would no longer have the right to
  // change them. Exit code 120 marks a failure to switch, so fn should not use it.
  if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(120);
  _exit(fn());
}

int wait_child(pid_t pid, std::chrono::milliseconds timeout) {
  // waitpid and kill give 0 and negative values a wider meaning, such as any child, so they must
  // not get that far.
  if (pid <= 0) return -1;
  int status = 0;
  bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  // Exit code 3 gives 3, and an end by SIGSEGV, signal 11, gives 139. A timeout has already
  // returned -1 above.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace testing_support

namespace testing_support {

std::set<std::string> exported_symbols(const std::string& library) {
  std::string out;
  std::set<std::string> names;
  // nm is named by its full path because run does not search PATH. A failure returns an empty set,
  // the same as a library that exports nothing; only the message on standard error tells them
  // apart.
  if (run({"/usr/bin/nm", "-D", "--defined-only", library}, {}, &out) != 0) {
    fprintf(stderr, "nm -D --defined-only %s failed: %s\n", library.c_str(), out.c_str());
    return names;
  }
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string address, type, name;
    // A line such as "0000000000001139 T foo" gives foo. Lines with fewer than three fields are
    // passed over, and the set drops repeated names.
    if (fields >> address >> type >> name) names.insert(name);
  }
  return names;
}

}  // namespace testing_support
