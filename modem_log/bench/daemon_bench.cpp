// Intake of a log device by the daemon as a process, against `cat` from a
// FIFO of the same kind into a file of the same file system, in the same run
// and on the same bytes. Each round starts dravmodem on a fresh device root,
// pushes the bytes into the device FIFO, waits until the daemon has read them
// and answered FLUSH, and checks that the dated log files hold exactly those
// bytes in order across the file rotations; then `cat` drains the same bytes.
// Meanwhile another client sends FLUSH every 10 ms, as a user's tools may:
// a flush must cost the intake no byte. Counters: daemon_MBps, cat_MBps,
// ratio (daemon / cat), files (log files of the round), flushes (FLUSH
// requests answered during the intake), no_buffer (the pipe's "no buffer"
// lines), and what each side spent on the bytes: daemon_cpu_ms and
// cat_cpu_ms (user and system time), daemon_sleeps and cat_sleeps (voluntary
// context switches, every thread counted). Time beyond the CPU time is time
// spent waiting to be woken, which a loaded machine stretches. The
// aggregates (median of the rounds) are the figures to read.
//
// Pin it to chosen cores when the machine is shared, for example
//   taskset -c 4-7 build/rel/bin/modemlog_daemon_bench
// MODEMLOG_BENCH_DAEMON names another dravmodem program to measure (an
// older build, say) in place of the one built with the benchmark.
#include <benchmark/benchmark.h>
#include <cutils/sockets.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "modem_log/src/storage/diag_frame.h"
#include "platform/command_line.h"
#include "platform/input_file.h"
#include "platform/testing/bench_main.h"
#include "platform/testing/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::Process;
using testing_support::TempDir;

constexpr size_t kStreamBytes = 256u << 20;
constexpr int kRounds = 5;
constexpr long kFlushEveryMs = 10;

// A log device and where its pipe stores what it reads. The modem's files
// begin with a time-alignment and version record; the stream follows it.
struct Device {
  const char* conf;    // the configuration's stream line: 512 MiB quota, 64 MiB files
  const char* fifo;    // phone path
  const char* dir;     // phone path of the log folder
  const char* prefix;  // of the dated log files
  bool headed;
};

const Device kGnss = {"stream cp_gnss on 512 0 64 0 on\n", "/dev/gnss_log", "/data/vendor/murl/connectivity/gnss",
                      "gps_", false};
const Device kModem = {"stream cp_5mode on 512 0 64 0 on\n", "/dev/md_log", "/data/vendor/murl/modem", "md_", true};

// Random bytes, as a GNSS chip's raw log looks to the daemon.
const std::vector<uint8_t>& raw_stream() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> out(kStreamBytes);
    std::mt19937_64 rng(11);
    for (size_t i = 0; i + 8 <= out.size(); i += 8) {
      uint64_t v = rng();
      memcpy(&out[i], &v, 8);
    }
    return out;
  }();
  return data;
}

// Diagnostic frames of random payloads, as the modem sends its log.
const std::vector<uint8_t>& frame_stream() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> out;
    out.reserve(kStreamBytes + 16384);
    std::mt19937 rng(13);
    std::vector<uint8_t> payload;
    uint32_t seq = 0;
    while (out.size() < kStreamBytes) {
      payload.resize(64 + rng() % 4000);
      for (uint8_t& b : payload) b = static_cast<uint8_t>(rng());
      size_t n = 0;
      uint8_t* f = DiagStreamParser::frame(seq++, 0x98, 0x01, payload.data(), payload.size(), n);
      out.insert(out.end(), f, f + n);
      delete[] f;
    }
    out.resize(kStreamBytes);
    return out;
  }();
  return data;
}

// Opens a FIFO for writing once its reader has it open.
int open_writer(const std::string& path) {
  int fd = -1;
  testing_support::wait_until(
      [&] { return (fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, std::chrono::seconds(10));
  if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// A reader that takes nothing for this long has stopped reading.
constexpr int kStallMs = 30000;

// Writes data into the FIFO fd (opened without blocking); false when its
// reader stops taking bytes.
bool write_all(int fd, const std::vector<uint8_t>& data) {
  for (size_t done = 0; done < data.size();) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    pollfd p = {fd, POLLOUT, 0};
    if ((n < 0 && errno != EAGAIN) || poll(&p, 1, kStallMs) != 1) return false;
  }
  return true;
}

// Waits until the FIFO's reader has taken every byte in it; false when it
// stops taking them.
bool wait_drained(int fd) {
  const timespec pause = {0, 20000};
  int queued = 1, last = -1;
  Clock::time_point moved = Clock::now();
  while (ioctl(fd, FIONREAD, &queued) == 0 && queued > 0) {
    if (queued != last) {
      last = queued;
      moved = Clock::now();
    } else if (Clock::now() - moved > std::chrono::milliseconds(kStallMs)) {
      return false;
    }
    nanosleep(&pause, nullptr);
  }
  return queued == 0;
}

// One request on the control socket; true when its reply line is "OK".
bool request_ok(const char* line) {
  int fd = socket_local_client("dravmodem", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  if (fd < 0) return false;
  std::string reply;
  bool sent = write(fd, line, strlen(line)) == static_cast<ssize_t>(strlen(line));
  while (sent && reply.find('\n') == std::string::npos) {
    pollfd p = {fd, POLLIN, 0};
    char buf[64];
    ssize_t n = poll(&p, 1, 60000) == 1 ? read(fd, buf, sizeof buf) : -1;
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return reply == "OK\n";
}

// Dated log names sort by their time, then by the "-N" suffix given to files
// made in the same second (none sorts first).
bool dated_before(const std::string& a, const std::string& b) {
  auto key = [](const std::string& name) {
    size_t dot = name.rfind('.');
    std::string stem = name.substr(0, dot);
    size_t dash = stem.rfind('-');
    size_t time_dash = stem.find('-');
    long suffix = 0;
    if (dash != time_dash) {
      suffix = atol(stem.c_str() + dash + 1);
      stem.resize(dash);
    }
    return std::make_pair(stem, suffix);
  };
  return key(a) < key(b);
}

// The whole file (proc files too, whose size reads 0).
std::string read_host_file(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) close(fd);
    return out;
  }
  out.resize(static_cast<size_t>(st.st_size) + 65536);
  size_t got = 0;
  for (ssize_t n; (n = read(fd, &out[got], out.size() - got)) > 0;) {
    got += static_cast<size_t>(n);
    if (got == out.size()) out.resize(out.size() * 2);
  }
  out.resize(got);
  close(fd);
  return out;
}

// Whether the files, in order, hold exactly the data. Headed files begin
// with a record of their own, as long in every file as in the first; a file
// opened just as the stream ended holds that record alone.
std::string check_files(const std::string& dir, const std::vector<std::string>& names,
                        const std::vector<uint8_t>& data, bool headed) {
  size_t pos = 0;
  size_t head = 0;
  for (const std::string& name : names) {
    const std::string f = read_host_file(dir + "/" + name);
    if (headed && pos == 0) {
      const char* at = std::search(f.data(), f.data() + std::min<size_t>(f.size(), 8192),
                                   reinterpret_cast<const char*>(data.data()),
                                   reinterpret_cast<const char*>(data.data()) + 64);
      head = static_cast<size_t>(at - f.data());
      if (head >= 8192) return name + ": the stream does not begin within the first 8 KiB";
    }
    if (f.size() < head) return name + ": shorter than the record at its head";
    const size_t n = f.size() - head;
    if (n > data.size() - pos || memcmp(f.data() + head, &data[pos], n) != 0) {
      return name + ": differs from the bytes written at offset " + std::to_string(pos);
    }
    pos += n;
  }
  if (pos != data.size()) return std::to_string(pos) + " of " + std::to_string(data.size()) + " bytes stored";
  return "";
}

// CPU time and voluntary context switches of a process, all its threads.
struct Usage {
  double cpu_ms = 0;
  double sleeps = 0;
};

Usage usage_of(pid_t pid) {
  Usage u;
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string stat = read_host_file(proc + "/stat");
  // Fields after the command's closing parenthesis; utime and stime are the
  // 14th and 15th of the line.
  size_t at = stat.rfind(')');
  if (at != std::string::npos) {
    unsigned long utime = 0, stime = 0;
    if (sscanf(stat.c_str() + at + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) == 2) {
      u.cpu_ms = static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
  }
  for (const std::string& tid : testing_support::list_dir(proc + "/task")) {
    const std::string status = read_host_file(proc + "/task/" + tid + "/status");
    size_t v = status.find("\nvoluntary_ctxt_switches:");
    if (v != std::string::npos) u.sleeps += atof(status.c_str() + v + 26);
  }
  return u;
}

size_t count_lines(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// The daemon on a fresh device root with only that device's pipe.
class Phone {
 public:
  explicit Phone(const Device& dev) : dev_(dev) {}
  ~Phone() {
    daemon_.stop(SIGTERM);
    unsetenv("DEVICE_SOCKET_PREFIX");
  }

  std::string start() {
    const std::string conf = root_ / "bench.conf";
    testing_support::write_file(conf, std::string("storage internal\nminidump disable external 50 50\n") + dev_.conf);
    std::map<std::string, std::string> env = {
        {"DEVICE_ROOT", root_.path()},
        {"DEVICE_PROPERTIES", root_ / "properties"},
        {"DEVICE_SOCKET_PREFIX", "bench" + std::to_string(getpid()) + "_"},
        {"DEVICE_LOG", root_ / "log"},
        {"TZ", "UTC"},
    };
    if (testing_support::run({PHONE_SIM_PATH, "setup", "--conf", conf}, env) != 0) return "phone_sim setup failed";
    const char* other = getenv("MODEMLOG_BENCH_DAEMON");
    if (!daemon_.start({other && *other ? other : DRAVMODEM_PATH}, env, "", root_ / "stderr")) {
      return "dravmodem does not start";
    }
    setenv("DEVICE_SOCKET_PREFIX", env["DEVICE_SOCKET_PREFIX"].c_str(), 1);
    if (!testing_support::wait_until([&] { return !daemon_.running() || serving(); }, std::chrono::seconds(20)) ||
        !daemon_.running()) {
      return daemon_.running() ? "dravmodem does not serve its socket" : "dravmodem ended at its start";
    }
    return "";
  }

  // Seconds from the first byte written until the daemon has stored every
  // byte; negative on failure. spent: the daemon's usage meanwhile; flushes:
  // the FLUSH requests another client had answered meanwhile, one every
  // kFlushEveryMs, as a user's tools send them while a log streams in.
  double feed(const std::vector<uint8_t>& data, Usage& spent, unsigned& flushes) {
    int fd = open_writer(root_ / dev_.fifo);
    if (fd < 0) return -1;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const Usage u0 = usage_of(daemon_.pid());
    const Clock::time_point t0 = Clock::now();
    std::atomic<bool> fed{false};
    std::atomic<unsigned> answered{0};
    std::thread flusher([&] {
      const timespec gap = {0, kFlushEveryMs * 1000000L};
      while (!fed && request_ok("FLUSH\n")) {
        ++answered;
        nanosleep(&gap, nullptr);
      }
    });
    bool ok = write_all(fd, data);
    ok = wait_drained(fd) && ok;
    fed = true;
    flusher.join();
    flushes = answered;
    ok = ok && request_ok("FLUSH\n");
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    const Usage u1 = usage_of(daemon_.pid());
    spent.cpu_ms = u1.cpu_ms - u0.cpu_ms;
    spent.sleeps = u1.sleeps - u0.sleeps;
    close(fd);
    return ok ? s : -1;
  }

  std::vector<std::string> log_files() const {
    std::vector<std::string> names;
    for (const std::string& n : testing_support::list_dir(root_ / dev_.dir)) {
      if (n.compare(0, strlen(dev_.prefix), dev_.prefix) == 0 && n.size() > 4 &&
          n.compare(n.size() - 4, 4, ".log") == 0) {
        names.push_back(n);
      }
    }
    std::sort(names.begin(), names.end(), dated_before);
    return names;
  }
  std::string dir() const { return root_ / dev_.dir; }
  std::string log() const { return read_host_file(root_ / "log"); }

 private:
  bool serving() const {
    const std::string name = std::string(" @") + getenv("DEVICE_SOCKET_PREFIX") + "dravmodem\n";
    return read_host_file("/proc/net/unix").find(name) != std::string::npos;
  }

  const Device& dev_;
  TempDir root_;
  Process daemon_;
};

// Seconds for `cat FIFO > file` to drain the data; negative on failure or
// when the file differs. spent: cat's usage.
double cat_round(const std::vector<uint8_t>& data, Usage& spent) {
  TempDir dir;
  const std::string fifo = dir / "device";
  const std::string out = dir / "copy";
  if (mkfifo(fifo.c_str(), 0600) != 0) return -1;
  const pid_t cat = fork();
  if (cat < 0) return -1;
  if (cat == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(127);
    execl("/bin/cat", "cat", fifo.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int fd = open_writer(fifo);
  if (fd < 0) {
    kill(cat, SIGKILL);
    waitpid(cat, nullptr, 0);
    return -1;
  }
  const Clock::time_point t0 = Clock::now();
  bool ok = write_all(fd, data);
  close(fd);
  int status = 0;
  struct rusage ru {};
  ok = wait4(cat, &status, 0, &ru) == cat && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  spent.cpu_ms = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
  spent.sleeps = static_cast<double>(ru.ru_nvcsw);
  const std::string copy = read_host_file(out);
  if (!ok || copy.size() != data.size() || memcmp(copy.data(), data.data(), data.size()) != 0) return -1;
  return s;
}

struct DaemonRound {
  double seconds = -1;
  Usage spent;
  unsigned flushes = 0;
  size_t files = 0;
  size_t no_buffer = 0;
  std::string error;
};

// One round of the daemon; its device root, files included, is gone after.
DaemonRound daemon_round(const Device& dev, const std::vector<uint8_t>& data) {
  DaemonRound r;
  Phone phone(dev);
  r.error = phone.start();
  if (!r.error.empty()) return r;
  r.seconds = phone.feed(data, r.spent, r.flushes);
  if (r.seconds < 0) {
    r.error = "the daemon did not take the bytes in";
    return r;
  }
  const std::vector<std::string> names = phone.log_files();
  r.error = check_files(phone.dir(), names, data, dev.headed);
  r.files = names.size();
  r.no_buffer = count_lines(phone.log(), "process: no buffer for");
  return r;
}

void intake(benchmark::State& state, const Device& dev, const std::vector<uint8_t>& data) {
  const double mb = static_cast<double>(data.size()) / 1e6;
  static unsigned rounds = 0;
  for (auto _ : state) {
    // Every other round cat goes first, so that neither side always runs
    // on the heels of the other's writes.
    const bool cat_first = rounds++ % 2;
    Usage cat_spent;
    double cat_s = cat_first ? cat_round(data, cat_spent) : 0;
    const DaemonRound d = daemon_round(dev, data);
    if (!cat_first) cat_s = cat_round(data, cat_spent);
    std::string error = d.error;
    if (error.empty() && cat_s < 0) error = "cat did not copy the bytes";
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(d.seconds);
    state.counters["daemon_MBps"] = mb / d.seconds;
    state.counters["cat_MBps"] = mb / cat_s;
    state.counters["ratio"] = cat_s / d.seconds;
    state.counters["files"] = static_cast<double>(d.files);
    state.counters["flushes"] = static_cast<double>(d.flushes);
    state.counters["no_buffer"] = static_cast<double>(d.no_buffer);
    state.counters["daemon_cpu_ms"] = d.spent.cpu_ms;
    state.counters["cat_cpu_ms"] = cat_spent.cpu_ms;
    state.counters["daemon_sleeps"] = d.spent.sleeps;
    state.counters["cat_sleeps"] = cat_spent.sleeps;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_GnssPipe(benchmark::State& state) { intake(state, kGnss, raw_stream()); }
BENCHMARK(BM_GnssPipe)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ModemPipe(benchmark::State& state) { intake(state, kModem, frame_stream()); }
BENCHMARK(BM_ModemPipe)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Five rounds unless --benchmark_repetitions says otherwise.
int main(int argc, char** argv) {
  platform::set_tool_name("modemlog_daemon_bench");
  const char* other = getenv("MODEMLOG_BENCH_DAEMON");
  std::string why;
  if (other && *other && !platform::runnable_program(other, &why)) {
    return platform::tool_failure(platform::kExitBadInput, "MODEMLOG_BENCH_DAEMON: " + why);
  }
  std::vector<char*> args(argv, argv + argc);
  std::string rounds = "--benchmark_repetitions=" + std::to_string(kRounds);
  bool given = false;
  for (char* a : args) given = given || strncmp(a, "--benchmark_repetitions", 23) == 0;
  if (!given) args.push_back(&rounds[0]);
  return testing_support::run_benchmarks("modemlog_daemon_bench", static_cast<int>(args.size()), args.data());
}
