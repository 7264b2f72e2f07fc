// The processor probe and the power-save binding on fake /proc and /sys
// trees under DEVICE_ROOT.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "libfaceverify/engine/cpu.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/stderr_capture.h"
#include "platform/testing/test_support.h"

namespace fv {
namespace {

using testing_support::make_dirs;
using testing_support::write_file;

// Packs records as the kernel lays them out: a type and a value, both in the machine's own long,
// so 16 bytes a record on a 64-bit system.
std::string auxv(const std::vector<std::pair<unsigned long, unsigned long>>& records) {
  std::string out;
  for (const auto& r : records) {
    unsigned long rec[2] = {r.first, r.second};
    out.append(reinterpret_cast<const char*>(rec), sizeof rec);
  }
  return out;
}

// A fake tree: the auxiliary vector, /proc/cpuinfo with one "processor" line
// per core, and a time_in_state per frequency (−1: no file for that core).
class FakeCpus {
 public:
  FakeCpus(const std::vector<int>& freqs, const std::string& aux = "", bool cpuinfo = true)
      : env_("DEVICE_ROOT", dir_.path()) {
    make_dirs(dir_ / "/proc/self");
    write_file(dir_ / "/proc/self/auxv", aux);
    if (cpuinfo) {
      std::string info;
      for (size_t i = 0; i < freqs.size(); i++) {
        info += "processor\t: " + std::to_string(i) + "\nBogoMIPS\t: 38.40\n\n";
      }
      write_file(dir_ / "/proc/cpuinfo", info);
    }
    for (size_t i = 0; i < freqs.size(); i++) {
      if (freqs[i] < 0) continue;
      const std::string d = dir_ / ("/sys/devices/system/cpu/cpufreq/stats/cpu" + std::to_string(i));
      make_dirs(d);
      // The wanted frequency is on the middle line, between a lower one and a much lower one, so
      // taking the first or last line gives a wrong answer. The second column is time, not
      // frequency.
      write_file(d + "/time_in_state", "300000 12\n" + std::to_string(freqs[i]) + " 40\n1000 7\n");
    }
    // Must come last: the probe reads the files through DEVICE_ROOT, so the tree has to be
    // complete by then.
    cpu_testing::reprobe();
  }
  // Undoes the ARM switch a test may have set. It does not probe again, so a test that needs
  // particular values builds its own tree.
  ~FakeCpus() { cpu_testing::set_arm_hwcap(false); }

 private:
  // The order matters: env_ is built from dir_'s path, and on destruction the variable is restored
  // before the directory goes.
  testing_support::TempDir dir_;
  testing_support::ScopedEnv env_;
};

// Restores the calling thread's affinity.
class KeepAffinity {
 public:
  // Declare it before the first binding. allows() answers from the mask saved here, not from the
  // current one.
  KeepAffinity() { sched_getaffinity(0, sizeof saved_, &saved_); }
  ~KeepAffinity() { sched_setaffinity(0, sizeof saved_, &saved_); }
  bool allows(int core) const { return CPU_ISSET(core, &saved_); }

 private:
  cpu_set_t saved_;
};

TEST(CpuProbe, PowersaveSplits) {
  struct Row {
    const char* what;
    std::vector<int> freqs;
    std::vector<int> fast, slow;  // the cores before and from the split, as sets
    int little;
  };
  // The split lies at the middle of the highest and lowest frequency: 1,750,000 in the first row,
  // with four cores above it. Equal frequencies leave nothing above the middle, so the split is 0.
  const Row rows[] = {
      {"four fast, four slow", {1500000, 2000000, 1500000, 2000000, 2000000, 1500000, 2000000, 1500000},
       {1, 3, 4, 6}, {0, 2, 5, 7}, 4},
      // The middle, (2,000,000 − 1) / 2, puts core 0 among the fast ones.
      {"a missing time_in_state sorts last", {1500000, -1, 2000000}, {0, 2}, {1}, 2},
      {"equal frequencies", {1800000, 1800000, 1800000}, {}, {0, 1, 2}, 0},
      {"one core", {2000000}, {}, {0}, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    FakeCpus cpus(r.freqs);
    EXPECT_EQ(static_cast<int>(r.freqs.size()), cpu_core_count());
    testing_support::StderrCapture err;
    // Without a split even mode 0 is refused, and the stored mode stays 0.
    if (r.little == 0) {
      for (int mode : {0, 1, 2}) EXPECT_EQ(-1, set_cpu_powersave_mode(mode)) << mode;
      EXPECT_TRUE(err.contains("SMP cpu powersave not supported\n"));
      EXPECT_EQ(0, cpu_powersave_mode());
    } else {
      EXPECT_EQ(-1, set_cpu_powersave_mode(3));
      EXPECT_TRUE(err.contains("powersave 3 not supported\n"));
    }
    EXPECT_EQ(r.little, cpu_testing::little_cluster_start());
    std::vector<int> ids = cpu_testing::sorted_cpu_ids();
    ASSERT_EQ(r.freqs.size(), ids.size());
    // The order within a half is not part of the check, so both halves are sorted before
    // comparing.
    std::sort(ids.begin(), ids.begin() + r.little);
    std::sort(ids.begin() + r.little, ids.end());
    EXPECT_EQ(r.fast, std::vector<int>(ids.begin(), ids.begin() + r.little));
    EXPECT_EQ(r.slow, std::vector<int>(ids.begin() + r.little, ids.end()));
    // Only the row with the missing file matches. The ids are fetched again because the copy above
    // has been reordered.
    if (r.freqs.size() == 3 && r.little != 0) {
      EXPECT_EQ(1, cpu_testing::sorted_cpu_ids().back());
    }
  }
}

TEST(CpuProbe, BindsToTheFastOrTheSlowCore) {
  KeepAffinity keep;
  if (!keep.allows(0) || !keep.allows(1)) GTEST_SKIP() << "cores 0 and 1 are not both available";
  FakeCpus cpus({2000000, 1500000});
  // Mode 2 takes the fast core, 0 at 2,000,000, and mode 1 the slow core, 1.
  for (auto [mode, core] : {std::pair{2, 0}, std::pair{1, 1}}) {
    ASSERT_EQ(0, set_cpu_powersave_mode(mode));
    EXPECT_EQ(mode, cpu_powersave_mode());
    cpu_set_t now;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof now, &now));
    EXPECT_EQ(1, CPU_COUNT(&now)) << mode;
    EXPECT_TRUE(CPU_ISSET(core, &now)) << mode;
  }
  ASSERT_EQ(0, set_cpu_powersave_mode(0));
  cpu_set_t all;
  ASSERT_EQ(0, sched_getaffinity(0, sizeof all, &all));
  // Mode 0 allows the two cores of the fake tree, however many the machine has.
  EXPECT_EQ(2, CPU_COUNT(&all));
}

TEST(CpuProbe, EightCoresBindToTheirHalf) {
  KeepAffinity keep;
  for (int k = 0; k < 8; k++) {
    if (!keep.allows(k)) GTEST_SKIP() << "core " << k << " is not available";
  }
  FakeCpus cpus({1500000, 2000000, 1500000, 2000000, 2000000, 1500000, 2000000, 1500000});
  const std::vector<int> fast = {1, 3, 4, 6}, slow = {0, 2, 5, 7};
  for (int mode : {2, 1}) {
    ASSERT_EQ(0, set_cpu_powersave_mode(mode));
    cpu_set_t now;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof now, &now));
    std::vector<int> bound;
    // Walks the whole mask, not just the eight cores, so a stray bit beyond them would show up.
    for (int k = 0; k < CPU_SETSIZE; k++) {
      if (CPU_ISSET(k, &now)) bound.push_back(k);
    }
    EXPECT_EQ(mode == 2 ? fast : slow, bound) << mode;
  }
}

TEST(CpuProbe, CapabilityWordAndCoreCount) {
  {
    // Type 16 is the capability word. The record {0, 5} before it must not end the scan; only {0,
    // 0} does, as the first list further down shows. 0x11000 is bits 12 and 16.
    FakeCpus cpus({1}, auxv({{6, 4096}, {33, 0x7fff0000}, {0, 5}, {16, 0x11000}, {0, 0}}));
    EXPECT_EQ(0x11000u, cpu_testing::hwcap());
#if !defined(__arm__)
    EXPECT_EQ(0, cpu_has_neon());  // x86's bit 12 is not NEON
#endif
    cpu_testing::set_arm_hwcap(true);
    // The masked bit itself is returned, not 1, so callers must test for non-zero.
    EXPECT_EQ(0x1000, cpu_has_neon());
    EXPECT_EQ(0x10000, cpu_has_vfpv4());
    EXPECT_EQ(0, cpu_has_reserved_feature());
  }
  // The word reads as 0 when it follows the end record, is absent, is cut off inside its record,
  // or the file is empty.
  for (const std::string& aux : {auxv({{6, 4096}, {0, 0}, {16, 0x11000}}), auxv({{6, 4096}}),
                                 auxv({{16, 0x11000}}).substr(0, 12), std::string()}) {
    FakeCpus cpus({1}, aux);
    cpu_testing::set_arm_hwcap(true);
    EXPECT_EQ(0u, cpu_testing::hwcap());
    EXPECT_EQ(0, cpu_has_neon());
    EXPECT_EQ(0, cpu_has_vfpv4());
    EXPECT_EQ(0, cpu_has_reserved_feature());
  }
  {
    FakeCpus cpus({1, 1, 1}, "", false);  // no /proc/cpuinfo
    EXPECT_EQ(1, cpu_core_count());
  }
  testing_support::TempDir dir;
  testing_support::ScopedEnv env("DEVICE_ROOT", dir.path());
  make_dirs(dir / "/proc");
  // A cpuinfo without "processor" lines still counts as one core, never none.
  write_file(dir / "/proc/cpuinfo", "model name\t: x\nflags\t: fpu\n");
  cpu_testing::reprobe();
  EXPECT_EQ(1, cpu_core_count());

  // The setters have no effect here: the count stays 1 and the flag 0 whatever is asked for.
  engine_threads::set_thread_count(8);
  EXPECT_EQ(1, engine_threads::thread_count());
  engine_threads::set_thread_flag(3);
  EXPECT_EQ(0, engine_threads::thread_flag());
}

// The probe runs at the library's load: a kernel file that never ends, or is
// larger than any processor's, reads as a missing one instead of holding it.
TEST(CpuProbe, EndlessOrHugeKernelFilesReadAsMissing) {
  struct Row {
    const char* what;
    const char* file;    // under /proc
    const char* target;  // a link to it, or nullptr for a huge regular file
    int cores;
    uint32_t hwcap;
  };
  // One file is spoiled per row and the other must still be read: a bad cpuinfo gives 1 core but
  // keeps the capability word, a bad auxiliary vector gives 0 but keeps both cores.
  const Row rows[] = {
      {"endless cpuinfo", "cpuinfo", "/dev/zero", 1, 0x11000},
      {"huge cpuinfo", "cpuinfo", nullptr, 1, 0x11000},
      {"endless auxiliary vector", "self/auxv", "/dev/urandom", 2, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    testing_support::TempDir dir;
    testing_support::ScopedEnv env("DEVICE_ROOT", dir.path());
    make_dirs(dir / "/proc/self");
    write_file(dir / "/proc/self/auxv", auxv({{16, 0x11000}, {0, 0}}));
    write_file(dir / "/proc/cpuinfo", "processor\t: 0\n\nprocessor\t: 1\n");
    const std::string path = dir / (std::string("/proc/") + r.file);
    if (r.target) {
      // symlink fails if the name exists, so the regular file goes first.
      ASSERT_EQ(0, std::remove(path.c_str()));
      ASSERT_EQ(0, symlink(r.target, path.c_str()));
    } else {
      // The shift binds before the or, so the size is 4 MiB + 1 byte. Growing the file keeps its
      // two processor lines in front, so a probe that read it anyway would report 2 cores, not 1.
      ASSERT_EQ(0, truncate(path.c_str(), 4 << 20 | 1));
    }
    cpu_testing::reprobe();
    EXPECT_EQ(r.cores, cpu_core_count());
    EXPECT_EQ(r.hwcap, cpu_testing::hwcap());
  }
}

}  // namespace
}  // namespace fv
