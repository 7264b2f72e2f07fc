// Test support for the cross-process tests: a service manager of the test
// program's own prefix, test servers registered with it, hidlctl and other
// programs run to their end, and peers stopped or silent.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cutils/sockets.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <hidl/ServiceManagement.h>

#include "platform/hidl/testing/test_service.h"
#include "platform/testing/test_support.h"

namespace hidl_testing {

using platform::hidl::test::V1_0::ITestService;
using namespace std::chrono_literals;

// A prefix of this test program's own (CTest runs each test in a process of
// its own), inherited by every process it starts, so runs never meet.
inline const bool kPrefixSet = [] {
  setenv("DEVICE_SOCKET_PREFIX", ("hidltest." + std::to_string(getpid()) + ".").c_str(), 1);
  return true;
}();

// For a wait written as what an idle machine takes times this: a busy
// machine under the sanitizers may take tens of times as long (5 s times
// this is testing_support::kPatience, which the tests' own waits use), and
// ThreadSanitizer runs the same code several times slower again.
#if defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 40;
#else
constexpr int kSlowdown = 12;
#endif

// The runtime's programs; a test program built elsewhere names their folder
// in HIDL_PROGRAM_DIR.
inline std::string program(const std::string& name) {
#ifdef HIDL_PROGRAM_DIR
  return std::string(HIDL_PROGRAM_DIR) + "/" + name;
#else
  return testing_support::self_dir() + "/" + name;
#endif
}

// The descriptors a process has open (-1 when it cannot be seen).
inline int openDescriptors(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
  closedir(dir);
  return n;
}

// Lowers a running process's limit of open descriptors, so that what it
// keeps open shows soon.
inline bool limitDescriptors(pid_t pid, rlim_t limit) {
  const rlimit lower = {limit, limit};
  return prlimit(pid, RLIMIT_NOFILE, &lower, nullptr) == 0;
}

class HidlProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kPrefixSet);
    ASSERT_TRUE(manager_.start({program("hidl_servicemanager")}, {}, "", managerLog()));
    ASSERT_TRUE(testing_support::wait_until([] { return android::hardware::defaultServiceManager() != nullptr; }));
  }

  std::string managerLog() const { return dir_ / "manager.log"; }

  // Starts hidl_test_server under the name and waits for its registration.
  ::android::sp<ITestService> startServer(testing_support::Process* server,
                                          const std::string& name = "default",
                                          const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {program("hidl_test_server"), "--name", name};
    argv.insert(argv.end(), options.begin(), options.end());
    if (!server->start(argv, {}, "", dir_ / ("server." + name + ".log"))) return nullptr;
    ::android::sp<ITestService> service;
    testing_support::wait_until([&] {
      service = ITestService::tryGetService(name);
      return service != nullptr;
    });
    return service;
  }

  // A program run to its end: its exit status (-1 when it had not ended
  // after testing_support::kPatience, or ended by a signal), its standard
  // error and how long it took.
  struct TimedRun {
    int status = -1;
    std::string err;
    long long tookMs = 0;
  };
  TimedRun timedRun(const std::vector<std::string>& argv) {
    const std::string errPath = dir_ / ("run." + std::to_string(++runs_) + ".err");
    testing_support::Process process;
    TimedRun run;
    const auto start = std::chrono::steady_clock::now();
    if (!process.start(argv, {}, "", errPath)) return run;
    const int status = process.wait();
    run.tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                     .count();
    if (status != -1 && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    run.err = testing_support::read_file(errPath);
    return run;
  }

  // What a program's standard output is in runWithOutput: a pipe whose
  // reader left before the program wrote (`| head -0` once head has gone),
  // or no descriptor at all (`>&-`).
  enum class Output { kReaderLeft, kClosed };
  // A program run to its end with its standard output so: as timedRun.
  TimedRun runWithOutput(const std::vector<std::string>& argv, Output output) {
    const std::string errPath = dir_ / ("run." + std::to_string(++runs_) + ".err");
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    TimedRun run;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return run;
    close(ends[0]);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const auto start = std::chrono::steady_clock::now();
    // This process has threads: the child makes system calls only.
    const pid_t pid = err >= 0 ? fork() : -1;
    if (pid == 0) {
      if (output == Output::kClosed) {
        close(STDOUT_FILENO);
      } else {
        dup2(ends[1], STDOUT_FILENO);
      }
      dup2(err, STDERR_FILENO);
      execv(args[0], args.data());
      _exit(127);
    }
    close(ends[1]);
    if (err >= 0) close(err);
    if (pid < 0) return run;
    int status = 0;
    if (!testing_support::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      status = -1;
    }
    run.tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                     .count();
    if (status != -1 && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    if (status != -1 && WIFSIGNALED(status)) run.err = "ended by signal " + std::to_string(WTERMSIG(status)) + "\n";
    run.err += testing_support::read_file(errPath);
    return run;
  }

  // hidlctl's exit status; its standard output in *out.
  int hidlctl(const std::vector<std::string>& args, std::string* out = nullptr,
              const std::vector<std::string>& runAs = {}) {
    std::vector<std::string> argv = runAs;
    argv.push_back(program("hidlctl"));
    argv.insert(argv.end(), args.begin(), args.end());
    std::string ignored;
    if (out) out->clear();
    return testing_support::run(argv, {}, out ? out : &ignored);
  }

  testing_support::TempDir dir_;
  testing_support::Process manager_;
  std::atomic<int> runs_{0};
};

// A listener on an abstract name (DEVICE_SOCKET_PREFIX added) that accepts
// every connection and never answers: a peer that has stopped answering
// while its process and its name live on. It may also read, one message of
// each connection per period (a receiver that reads slowly), and may listen
// without accepting until told to (a receiver that accepts nothing).
class SilentListener {
 public:
  bool start(const std::string& name) { return listen(name) && accept(); }
  // Listens on the name; nothing is accepted yet.
  bool listen(const std::string& name) {
    mListener = socket_local_server(name.c_str(), ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_SEQPACKET);
    return mListener >= 0;
  }
  // Accepts from now on.
  bool accept() {
    mThread = std::thread([this] {
      auto nextRead = std::chrono::steady_clock::now();
      while (!mStop) {
        const auto period = std::chrono::milliseconds(mReadEveryMs.load());
        pollfd p{mListener, POLLIN, 0};
        if (poll(&p, 1, 10) > 0) acceptPending();
        if (period.count() == 0 || std::chrono::steady_clock::now() < nextRead) continue;
        nextRead = std::chrono::steady_clock::now() + period;
        readOne();
      }
    });
    return true;
  }
  // Reads one message of each connection every period from now on; zero:
  // reads nothing (at first).
  void readEvery(std::chrono::milliseconds period) { mReadEveryMs = period.count(); }
  size_t messagesRead() const { return mRead; }
  // Ends every connection made so far, those not yet accepted included;
  // the name stays.
  void endConnections() {
    acceptPending();
    std::lock_guard<std::mutex> l(mLock);
    for (int fd : mAccepted) close(fd);
    mAccepted.clear();
  }
  ~SilentListener() {
    mStop = true;
    if (mThread.joinable()) mThread.join();
    endConnections();
    if (mListener >= 0) close(mListener);
  }

 private:
  void acceptPending() {
    std::lock_guard<std::mutex> l(mLock);
    for (pollfd p{mListener, POLLIN, 0}; mListener >= 0 && poll(&p, 1, 0) > 0;) {
      int fd = accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      mAccepted.push_back(fd);
    }
  }
  void readOne() {
    std::lock_guard<std::mutex> l(mLock);
    static thread_local std::vector<char> buf(256 * 1024 + 1);
    for (int fd : mAccepted) {
      if (recv(fd, buf.data(), buf.size(), MSG_DONTWAIT) > 0) ++mRead;
    }
  }

  int mListener = -1;
  std::atomic<bool> mStop{false};
  std::atomic<long long> mReadEveryMs{0};
  std::atomic<size_t> mRead{0};
  std::thread mThread;
  std::mutex mLock;
  std::vector<int> mAccepted;  // guarded by mLock
};

// Keeps a process stopped while it lives: a peer that has stopped
// answering.
class Stopped {
 public:
  explicit Stopped(pid_t pid) : mPid(pid) { kill(mPid, SIGSTOP); }
  ~Stopped() { kill(mPid, SIGCONT); }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;

 private:
  const pid_t mPid;
};

}  // namespace hidl_testing
