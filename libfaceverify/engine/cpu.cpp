#include "libfaceverify/engine/cpu.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "platform/bounded_read.h"
#include "platform/device_root.h"

// Referenced by the face verification library's link line (-u), so that the
// linker keeps this file and its load-time probe although nothing calls it.
extern "C" {
__attribute__((visibility("hidden"))) int fv_cpu_probe_linked = 1;
}

namespace fv {

namespace {

constexpr uint32_t kHwcapNeon = 0x1000;
constexpr uint32_t kHwcapVfpv4 = 0x10000;
constexpr unsigned long kAtHwcap = 16;
constexpr int kMaskBytes = 128;

#if defined(__arm__)
constexpr bool kArmHwcap = true;
#else
constexpr bool kArmHwcap = false;
#endif

struct CpuState {
  uint32_t hwcap = 0;
  int count = 1;
  int powersave = 0;
  bool arm = kArmHwcap;
  std::mutex lock;  // guards the one-time build of the core list
  bool built = false;
  std::vector<int> sorted_ids;
  int little_start = 0;
};

CpuState& state() {
  // Never destroyed, so a caller late in exit still finds it; built in the
  // library's own storage rather than on the heap, so unloading the library
  // leaves no block behind.
  alignas(CpuState) static unsigned char storage[sizeof(CpuState)];
  static CpuState* s = new (storage) CpuState;
  return *s;
}

// The probe runs at the library's load, so the kernel files it reads are
// read at most to their largest size: an endless one (/dev/zero under a
// device root) reads as one that is missing instead of holding the load.
// The auxiliary vector has a few dozen records; /proc/cpuinfo some KiB a
// core, so 4 MiB is beyond any processor's.
constexpr size_t kAuxvMax = 64 << 10;
constexpr size_t kCpuinfoMax = 4 << 20;

// Records of the platform's native width: {type, value} as two unsigned longs.
uint32_t read_hwcap() {
  std::string aux;
  if (platform::read_bounded_file(platform::device_path("/proc/self/auxv"), kAuxvMax, &aux) !=
      platform::BoundedRead::kRead) {
    return 0;
  }
  unsigned long rec[2];
  for (size_t at = 0; aux.size() - at >= sizeof rec; at += sizeof rec) {
    std::memcpy(rec, aux.data() + at, sizeof rec);
    if (rec[0] == kAtHwcap) return static_cast<uint32_t>(rec[1]);
    if (rec[0] == 0 && rec[1] == 0) break;
  }
  return 0;
}

int read_core_count() {
  std::string info;
  if (platform::read_bounded_file(platform::device_path("/proc/cpuinfo"), kCpuinfoMax, &info) !=
      platform::BoundedRead::kRead) {
    return 1;
  }
  int count = 0;
  for (size_t at = 0; at < info.size();) {
    if (info.compare(at, 9, "processor") == 0) count++;
    const size_t end = info.find('\n', at);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return count < 1 ? 1 : count;
}

void probe() {
  CpuState& s = state();
  s.hwcap = read_hwcap();
  s.count = read_core_count();
}

// Runs when the library is loaded.
[[maybe_unused]] const bool kProbed = (probe(), true);

int max_frequency(int core) {
  char path[96];
  std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpufreq/stats/cpu%d/time_in_state", core);
  FILE* f = std::fopen(platform::device_path(path), "rb");
  if (!f) return -1;
  int best = 0;
  while (!std::feof(f)) {
    int freq;
    if (std::fscanf(f, "%d %*d", &freq) != 1) break;
    if (freq > best) best = freq;
  }
  std::fclose(f);
  return best;
}

void build_core_list(CpuState& s) {
  const int n = s.count;
  std::vector<int> freq(n);
  s.sorted_ids.resize(n);
  s.little_start = 0;
  for (int i = 0; i < n; i++) {
    s.sorted_ids[i] = i;
    freq[i] = max_frequency(i);
  }
  if (n < 2) return;
  for (int i = 0; i + 1 < n; i++) {
    for (int j = i + 1; j < n; j++) {
      if (freq[i] < freq[j]) {
        std::swap(freq[i], freq[j]);
        std::swap(s.sorted_ids[i], s.sorted_ids[j]);
      }
    }
  }
  const int64_t mid = (int64_t{freq[0]} + freq[n - 1]) / 2;
  if (mid == freq[n - 1]) return;
  for (int i = 1; i < n; i++) {
    if (freq[i] < mid) {
      s.little_start = i;
      break;
    }
  }
}

}  // namespace

int cpu_has_neon() { return state().arm ? static_cast<int>(state().hwcap & kHwcapNeon) : 0; }
int cpu_has_vfpv4() { return state().arm ? static_cast<int>(state().hwcap & kHwcapVfpv4) : 0; }
int cpu_has_reserved_feature() { return 0; }
int cpu_core_count() { return state().count; }
int cpu_powersave_mode() { return state().powersave; }

int set_cpu_powersave_mode(int mode) {
  CpuState& s = state();
  std::vector<int> ids;
  int little;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.built) {
      build_core_list(s);
      s.built = true;
    }
    ids = s.sorted_ids;
    little = s.little_start;
  }
  if (little == 0) {
    std::fprintf(stderr, "SMP cpu powersave not supported\n");
    return -1;
  }
  size_t begin = 0, end = ids.size();
  if (mode == POWERSAVE_SLOW) {
    begin = static_cast<size_t>(little);
  } else if (mode == POWERSAVE_FAST) {
    end = static_cast<size_t>(little);
  } else if (mode != POWERSAVE_ALL) {
    std::fprintf(stderr, "powersave %d not supported\n", mode);
    return -1;
  }
  uint32_t mask[kMaskBytes / 4] = {};
  for (size_t i = begin; i < end; i++) {
    const int k = ids[i];
    if (k >= 0 && k < kMaskBytes * 8) mask[k / 32] |= uint32_t{1} << (k % 32);
  }
  const long r = syscall(SYS_sched_setaffinity, static_cast<pid_t>(syscall(SYS_gettid)), kMaskBytes, mask);
  if (r != 0) {
    std::fprintf(stderr, "syscall error %d\n", static_cast<int>(r));
    return -1;
  }
  s.powersave = mode;
  return 0;
}

namespace cpu_testing {

void reprobe() {
  CpuState& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  probe();
  s.built = false;
  s.sorted_ids.clear();
  s.little_start = 0;
  s.powersave = 0;
}

void set_arm_hwcap(bool arm) { state().arm = arm; }
uint32_t hwcap() { return state().hwcap; }

std::vector<int> sorted_cpu_ids() {
  std::lock_guard<std::mutex> guard(state().lock);
  return state().sorted_ids;
}

int little_cluster_start() {
  std::lock_guard<std::mutex> guard(state().lock);
  return state().little_start;
}

}  // namespace cpu_testing

namespace engine_threads {
int thread_count() { return 1; }
void set_thread_count(int) {}
int thread_flag() { return 0; }
void set_thread_flag(int) {}
}  // namespace engine_threads

}  // namespace fv
