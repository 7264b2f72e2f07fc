// Bulk relay through tolvd's log channel (modem COM_LOG to PC COM_LOG, as
// read, no processing) against socat relaying the same bytes between the
// same kind of endpoints: FIFOs and pseudo-terminals. tolvd runs as a
// process on a fresh device root per repetition. Writer, relay and reader
// run on their own cores; every byte is checked on arrival.
//
//   eng_link_relay_bench [--mib=N] [--cpus=W,R,D] [--tolvd=PATH] [benchmark flags]
//
// --mib sets the bytes per run (default 256 MiB), --cpus the writer, relay
// and reader cores (default the second to fourth core it may run on), --tolvd another build of the daemon
// (default the one built beside this program). After the benchmarks, when every run
// carried its bytes, a table gives the median MB/s of both relays, their ratio and the
// relay's CPU seconds per GiB.
// Exit status: 0 when every run carried its bytes, 1 when one failed, 2 for
// a wrong command line (one line on standard error says what).
#include <benchmark/benchmark.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "eng_link/tests/port_harness.h"
#include "platform/command_line.h"
#include "platform/input_file.h"
#include "platform/testing/bench_main.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Process;
using testing_support::wait_until;
using tolvd_test::count_fds_on;
using tolvd_test::DeviceRoot;
using tolvd_test::Fixture;

size_t g_bytes = size_t{256} << 20;
std::string g_tolvd = TOLVD_PATH;
int g_cpu[3] = {1, 2, 3};  // writer, relay, reader

enum class Endpoint { kFifo, kPty };
enum class Relay { kTolvd, kSocat };

// One repetition's figures.
struct Run {
  double mbps;
  double cpu_s_per_gib;
  double user_s_per_gib;
  double log_lines;
};
std::map<std::string, std::vector<Run>> g_runs;

// The byte stream both relays carry: a 64-bit xorshift sequence, so that a
// lost, doubled or moved chunk shows at once.
class Pattern {
 public:
  void fill(char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (left_ == 0) next();
      p[i] = static_cast<char>(word_ & 0xFF);
      word_ >>= 8;
      --left_;
    }
  }

 private:
  void next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    word_ = state_;
    left_ = 8;
  }
  uint64_t state_ = 0x9E3779B97F4A7C15ull;
  uint64_t word_ = 0;
  int left_ = 0;
};

void pin_self(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

void unpin_self() {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int i = 0; i < CPU_SETSIZE; ++i) CPU_SET(i, &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

struct CpuTime {
  double user = 0, system = 0;
};

// User and system CPU seconds of a process, all its threads together.
CpuTime cpu_time(pid_t pid) {
  std::string stat = testing_support::read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::vector<std::string> fields;
  size_t pos = close + 2;
  while (pos < stat.size()) {
    size_t sp = stat.find(' ', pos);
    if (sp == std::string::npos) sp = stat.size();
    fields.push_back(stat.substr(pos, sp - pos));
    pos = sp + 1;
  }
  // Fields from the state on: utime and stime are the 12th and 13th.
  if (fields.size() < 13) return {};
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return {atof(fields[11].c_str()) / ticks, atof(fields[12].c_str()) / ticks};
}

size_t count_lines(const std::string& path) {
  std::string text = testing_support::read_file(path);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Writes g_bytes of the pattern to `in` while reading and checking them from
// `out`. Returns the seconds from the first write to the last byte read, or
// a negative value when the bytes differ or stop coming.
double transfer(int in, int out, std::string* why) {
  std::atomic<bool> failed{false};
  auto start = std::chrono::steady_clock::now();
  std::thread writer([&] {
    pin_self(g_cpu[0]);
    Pattern p;
    std::vector<char> buf(64 * 1024);
    size_t left = g_bytes;
    while (left > 0 && !failed.load()) {
      size_t n = std::min(left, buf.size());
      p.fill(buf.data(), n);
      for (size_t off = 0; off < n && !failed.load();) {
        ssize_t w = write(in, buf.data() + off, n - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) failed.store(true);
        off += w > 0 ? static_cast<size_t>(w) : 0;
      }
      left -= n;
    }
  });
  pin_self(g_cpu[2]);
  Pattern p;
  std::vector<char> got(64 * 1024), want(64 * 1024);
  size_t done = 0;
  while (done < g_bytes) {
    struct pollfd pfd = {out, POLLIN, 0};
    if (poll(&pfd, 1, 10000) <= 0) {
      *why = "no data for 10 s after " + std::to_string(done) + " bytes";
      break;
    }
    ssize_t n = read(out, got.data(), std::min(got.size(), g_bytes - done));
    if (n <= 0) {
      *why = "read failed after " + std::to_string(done) + " bytes";
      break;
    }
    p.fill(want.data(), static_cast<size_t>(n));
    if (memcmp(got.data(), want.data(), static_cast<size_t>(n)) != 0) {
      *why = "bytes differ in the chunk at offset " + std::to_string(done);
      break;
    }
    done += static_cast<size_t>(n);
  }
  auto end = std::chrono::steady_clock::now();
  unpin_self();
  if (done < g_bytes) failed.store(true);
  writer.join();
  if (failed.load()) return -1;
  return std::chrono::duration<double>(end - start).count();
}

// Starts a child with the relay's core as its only core; its threads inherit it.
template <class Start>
bool start_on_relay_core(Start start) {
  pin_self(g_cpu[1]);
  bool ok = start();
  unpin_self();
  return ok;
}

std::string ended_at_start(const std::string& program, int status) {
  return program + " ended at its start (" +
         (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                            : "signal " + std::to_string(WTERMSIG(status))) +
         ")";
}

int open_end(const std::string& path) { return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC); }

void BM_Relay(benchmark::State& state, Relay relay, Endpoint endpoint) {
  const std::string name = std::string(relay == Relay::kTolvd ? "tolvd" : "socat") + "/" +
                           (endpoint == Endpoint::kFifo ? "fifo" : "pty");
  for (auto _ : state) {
    state.PauseTiming();
    DeviceRoot root;
    Fixture f;
    // The log channel's two ports; the rest of fixture F stays as the tests have it.
    std::string inPath = "/dev/modem_log", outPath = "/dev/ttyGS2";
    if (endpoint == Endpoint::kFifo) {
      for (auto& p : f.ports) {
        if (p.key == "CP_LOG" || p.key == "PC_LOG") p.key.clear();
      }
    }
    f.build(root);
    int in = -1, out = -1;
    std::string inNode, outNode;  // what the relay has open
    if (endpoint == Endpoint::kFifo) {
      inNode = root.host(inPath);
      outNode = root.host(outPath);
      if (mkfifo(inNode.c_str(), 0600) != 0 || mkfifo(outNode.c_str(), 0600) != 0) {
        state.SkipWithError("mkfifo failed");
        return;
      }
      in = open_end(inNode);
      out = open_end(outNode);
    } else {
      in = root.master("CP_LOG");
      out = root.master("PC_LOG");
      inNode = root.pty("CP_LOG").slave_name;
      outNode = root.pty("PC_LOG").slave_name;
    }

    Process tolvd, socat;
    pid_t pid = -1;
    if (relay == Relay::kTolvd) {
      // As the tests run it.
      std::map<std::string, std::string> env = {{"DEVICE_ROOT", root.path()},
                                                {"DEVICE_LOG", root.host("/tolvd.log")},
                                                {"DEVICE_SOCKET_PREFIX", root.socket_prefix()},
                                                {"DEVICE_UEVENT_SOCKET", root.uevent_socket()}};
      if (!start_on_relay_core([&] { return tolvd.start({g_tolvd}, env); })) {
        state.SkipWithError("tolvd did not start");
        return;
      }
      pid = tolvd.pid();
    } else {
      std::string opts = endpoint == Endpoint::kPty ? ",rawer" : "";
      std::vector<std::string> argv = {"/usr/bin/socat", "-u", "-b", "8192", "OPEN:" + inNode + ",rdonly" + opts,
                                       "OPEN:" + outNode + ",wronly" + opts};
      if (!start_on_relay_core([&] { return socat.start(argv); })) {
        state.SkipWithError("socat did not start");
        return;
      }
      pid = socat.pid();
    }
    // Ready when the relay holds both ends; a relay that ended will not.
    Process& relayProcess = relay == Relay::kTolvd ? tolvd : socat;
    bool ready = wait_until(
        [&] {
          return !relayProcess.running() ||
                 (count_fds_on(inNode, {}, pid) >= 1 && count_fds_on(outNode, {}, pid) >= 1);
        },
        30s);
    if (!relayProcess.running()) {
      state.SkipWithError(ended_at_start(relay == Relay::kTolvd ? g_tolvd : "socat", relayProcess.wait()).c_str());
      return;
    }
    if (!ready) {
      state.SkipWithError("the relay did not open its ends");
      return;
    }
    std::string logPath = root.host("/tolvd.log");
    size_t linesBefore = relay == Relay::kTolvd ? count_lines(logPath) : 0;
    CpuTime cpuBefore = cpu_time(pid);
    state.ResumeTiming();

    std::string why;
    double seconds = transfer(in, out, &why);

    state.PauseTiming();
    CpuTime cpuAfter = cpu_time(pid);
    double user = cpuAfter.user - cpuBefore.user;
    double cpu = user + cpuAfter.system - cpuBefore.system;
    size_t lines = relay == Relay::kTolvd ? count_lines(logPath) - linesBefore : 0;
    if (endpoint == Endpoint::kFifo) {
      close(in);
      close(out);
    }
    tolvd.stop();
    socat.stop();
    if (seconds < 0) {
      state.SkipWithError(("bytes did not arrive unchanged: " + why).c_str());
      return;
    }
    state.SetIterationTime(seconds);
    double gib = static_cast<double>(g_bytes) / (1u << 30);
    Run r{static_cast<double>(g_bytes) / seconds / 1e6, cpu / gib, user / gib, static_cast<double>(lines)};
    g_runs[name].push_back(r);
    state.counters["MB/s"] = r.mbps;
    state.counters["cpu_s_per_GiB"] = r.cpu_s_per_gib;
    state.counters["user_s_per_GiB"] = r.user_s_per_gib;
    state.counters["log_lines"] = r.log_lines;
    state.counters["bytes_checked"] = static_cast<double>(g_bytes);
    state.ResumeTiming();
  }
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double median_of(const std::string& name, double Run::*field) {
  std::vector<double> v;
  for (const Run& r : g_runs[name]) v.push_back(r.*field);
  return median(v);
}

// The rows of the table: each kind of endpoint both relays ran on.
std::vector<const char*> compared_endpoints() {
  std::vector<const char*> endpoints;
  for (const char* ep : {"fifo", "pty"}) {
    if (!g_runs[std::string("tolvd/") + ep].empty() && !g_runs[std::string("socat/") + ep].empty()) {
      endpoints.push_back(ep);
    }
  }
  return endpoints;
}

// Nothing when no kind of endpoint had both relays run (a filter that kept
// one of them): a table of headers alone says nothing.
void print_table(FILE* lines) {
  const std::vector<const char*> endpoints = compared_endpoints();
  if (endpoints.empty()) return;
  fprintf(lines, "\n%zu MiB a run, median of each relay's runs, bytes checked on arrival\n", g_bytes >> 20);
  fprintf(lines,
          "| endpoints | tolvd MB/s | socat MB/s | ratio | CPU s/GiB tolvd / socat | of it user | tolvd log lines a run |\n");
  fprintf(lines, "|---|---|---|---|---|---|---|\n");
  for (const char* ep : endpoints) {
    std::string t = std::string("tolvd/") + ep, s = std::string("socat/") + ep;
    double tm = median_of(t, &Run::mbps), sm = median_of(s, &Run::mbps);
    fprintf(lines, "| %s | %.0f | %.0f | %.2f | %.2f / %.2f | %.2f / %.2f | %.0f |\n",
            ep == std::string("fifo") ? "FIFOs" : "pseudo-terminals", tm, sm, sm > 0 ? tm / sm : 0.0,
            median_of(t, &Run::cpu_s_per_gib), median_of(s, &Run::cpu_s_per_gib), median_of(t, &Run::user_s_per_gib),
            median_of(s, &Run::user_s_per_gib), median_of(t, &Run::log_lines));
  }
}

// The most MiB a run relays, 1 TiB: already a quarter of an hour a run at a
// GB/s.
constexpr size_t kMaxMib = size_t{1} << 20;

cpu_set_t allowed_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof(allowed), &allowed);
  return allowed;
}

// Without --cpus: the second to fourth core this process may run on (the
// first is left to the rest of the machine), shared when there are fewer.
void default_cpus() {
  const cpu_set_t allowed = allowed_cores();
  std::vector<int> cores;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &allowed)) cores.push_back(i);
  }
  if (cores.empty()) return;
  const size_t n = cores.size();
  for (size_t i = 0; i < 3; ++i) g_cpu[i] = cores[n >= 4 ? i + 1 : i % n];
}

// --cpus: three cores this process may run on, writer, relay and reader.
std::string parse_cpus(const std::string& text) {
  static const std::string kWhat = "is not three core numbers W,R,D from 0 to " + std::to_string(CPU_SETSIZE - 1);
  int cpu[3] = {0, 0, 0};
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    const size_t comma = i < 2 ? text.find(',', at) : text.size();
    std::string ignored;
    if (comma == std::string::npos ||
        !platform::parse_number<int>("", text.substr(at, comma - at), 0, CPU_SETSIZE - 1, &cpu[i], &ignored)) {
      return kWhat;
    }
    at = comma + 1;
  }
  const cpu_set_t allowed = allowed_cores();
  for (int c : cpu) {
    if (!CPU_ISSET(c, &allowed)) return "names core " + std::to_string(c) + ", which this process may not run on";
  }
  std::copy(cpu, cpu + 3, g_cpu);
  return "";
}

// Its own flags as --help shows them.
const char kOwnFlags[] =
    "  --mib=N        MiB relayed by each run, 1 to 1048576 (default 256)\n"
    "  --cpus=W,R,D   the writer's, the relay's and the reader's cores (default the second\n"
    "                 to fourth core it may run on)\n"
    "  --tolvd=PATH   the daemon relayed through (default the one built beside it)\n";

bool own_flag(const std::string& name) { return name == "--mib" || name == "--cpus" || name == "--tolvd"; }

// Takes this program's own flags, each written --NAME=VALUE as the
// benchmark flags are, out of argv; 0, or the status of the line printed.
int parse_flags(int* argc, char** argv) {
  default_cpus();
  size_t mib = g_bytes >> 20;
  platform::CommandLine cl;
  cl.number<size_t>("--mib", 1, kMaxMib, &mib).custom("--cpus", parse_cpus).text("--tolvd", &g_tolvd);
  int out = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    if (!own_flag(name)) {
      argv[out++] = argv[i];
      continue;
    }
    // "--mib 64" would hand 64 to the benchmark library as an argument.
    if (eq == std::string::npos) {
      return platform::tool_failure(platform::kExitBadInput, name + " needs a value, written " + name + "=VALUE");
    }
    if (int status = cl.parse(std::vector<std::string>{name, arg.substr(eq + 1)})) return status;
  }
  *argc = out;
  g_bytes = mib << 20;
  std::string why;
  if (!cl.given("--tolvd") || platform::runnable_program(g_tolvd, &why)) return 0;
  return platform::tool_failure(platform::kExitBadInput, "--tolvd: " + why);
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("eng_link_relay_bench");
  if (int status = parse_flags(&argc, argv)) return status;
  // Peers side by side in one run: each endpoint kind has tolvd and socat.
  for (Endpoint ep : {Endpoint::kFifo, Endpoint::kPty}) {
    const char* epName = ep == Endpoint::kFifo ? "fifo" : "pty";
    for (Relay relay : {Relay::kTolvd, Relay::kSocat}) {
      std::string name = std::string(relay == Relay::kTolvd ? "tolvd/" : "socat/") + epName;
      benchmark::RegisterBenchmark(name.c_str(), BM_Relay, relay, ep)
          ->Iterations(1)
          ->Repetitions(3)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  const int status = testing_support::run_benchmarks("eng_link_relay_bench", argc, argv, nullptr, kOwnFlags);
  if (status == 0) print_table(testing_support::benchmark_lines(argc, argv));
  return status;
}
