// phone_sim setup: a device root on which the phone's daemons can start.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/sim/phone_sim.h"

namespace phone_sim {

namespace {

// The modem log daemon's configuration when the test gives none: every
// processor on, internal storage, mini dumps off.
constexpr const char kTestConfig[] =
    "storage internal\n"
    "minidump disable external 50 50\n"
    "stream cp_5mode on 512 1024 50 0 on\n"
    "stream cp_wcn on 300 500 20 0 on\n"
    "stream cp_gnss on 100 0 10 0 on\n"
    "stream pm_sh on 50 100 5 0 on\n"
    "stream agdsp on 100 100 10 0 on\n";

// A generic system image booted normally, with the device paths of every
// processor's log (phone paths).
constexpr const char kProperties[] =
    "ro.product.device=generic_x86_64\n"
    "ro.bootmode=normal\n"
    "ro.vendor.radio.modemtype=l\n"
    "ro.vendor.modem.log=/dev/md_log\n"
    "ro.vendor.modem.diag=/dev/md_diag\n"
    "ro.vendor.modem.wcn.diag=/dev/wcn_log\n"
    "ro.vendor.modem.gnss.diag=/dev/gnss_log\n"
    "ro.vendor.sp.log=/dev/sp_log\n"
    "ro.vendor.ag.log=/dev/ag_log\n"
    "ro.vendor.modem.tty=/dev/stty_lte\n"
    "ro.vendor.product.partitionpath=/dev/block/by-name/\n"
    "persist.vendor.modem.nvp=l_\n"
    "persist.vendor.sys.modem.save_dump=1\n"
    "persist.vendor.sys.modemreset=0\n"
    "persist.vendor.sys.wcnreset=0\n";

// The I/Q buffer driver's memory: 32 MiB.
constexpr off_t kIqMemSize = 33554432;

constexpr const char kMounts[] =
    "rootfs / rootfs ro 0 0\n"
    "/dev/block/dm-0 /data f2fs rw,nosuid,nodev,noatime 0 0\n";

// Devices the daemons only read; what the phone writes into them comes from
// the test (or `send`).
constexpr const char* kFifos[] = {"/dev/gnss_log", "/dev/wcn_log", "/dev/md_log"};

// Kernel files with known content: the CP memory images and mini dump, the
// sensor hub's memory image, the IPC driver's state and the trace buffer.
// The cellular modem of this phone has no pubcp-iram image.
struct KernelFile {
  const char* path;
  const char* label;
  size_t size;
};
constexpr KernelFile kKernelFiles[] = {
    {"/proc/cptl/mem", "cptl memory", 65536},      {"/proc/cptl/aon-iram", "cptl aon-iram", 4096},
    {"/proc/cptl/mini_dump", "cptl mini dump", 8192}, {"/proc/pmic/mem", "pmic memory", 16384},
    {"/d/zelm/smsg", "smsg channel state", 512},     {"/d/zelm/sbuf", "sbuf ring state", 768},
    {"/d/zelm/sblock", "sblock pool state", 640},    {"/d/zelm/mbox", "mailbox state", 256},
    {"/dev/tmc_etb", "etb trace", 2048},
};

// Lines naming the file and the offset, up to the size.
std::string kernel_content(const KernelFile& f) {
  std::string out;
  char line[96];
  while (out.size() < f.size) {
    snprintf(line, sizeof line, "%s %s %08zx\n", f.path, f.label, out.size());
    out += line;
  }
  out.resize(f.size);
  return out;
}

bool make_dirs(const std::string& path) {
  for (size_t pos = 1; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

bool write_host_file(const std::string& path, const std::string& data) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && !make_dirs(path.substr(0, slash))) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  return static_cast<bool>(out);
}

int setup(const std::string& root, const std::string& properties, const std::string& conf) {
  const std::string r = root;
  bool ok = make_dirs(r) && write_host_file(properties, kProperties) &&
            write_host_file(r + "/proc/cmdline", "console=ttyS0 androidboot.mode=normal\n") &&
            // The data partition; no storage card until a test mounts one.
            write_host_file(r + "/proc/mounts", kMounts) &&
            write_host_file(r + "/vendor/etc/drav_modem.conf", conf.empty() ? kTestConfig : conf) &&
            make_dirs(r + "/data/vendor/local/dravmodem") &&
            make_dirs(r + "/data/vendor/murl") && make_dirs(r + "/sim/rx") && write_host_file(r + "/dev/sctl_pm", "") &&
            // The I/Q buffer driver: the size of its memory, and the memory
            // (sparse until the simulator fills a buffer).
            write_host_file(r + "/sys/module/tulk_iq/parameters/iq_size", std::to_string(kIqMemSize) + "\n") &&
            write_host_file(r + "/dev/iq_mem.buf", "") && truncate((r + "/dev/iq_mem.buf").c_str(), kIqMemSize) == 0;
  for (const KernelFile& f : kKernelFiles) {
    if (!ok) break;
    ok = write_host_file(r + f.path, kernel_content(f));
  }
  for (const char* fifo : kFifos) {
    if (!ok) break;
    std::string path = r + fifo;
    unlink(path.c_str());
    ok = mkfifo(path.c_str(), 0666) == 0;
  }
  if (!ok) {
    fprintf(stderr, "phone_sim: cannot lay out %s: %s\n", root.c_str(), strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace phone_sim
