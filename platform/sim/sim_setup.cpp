// phone_sim setup: a device root on which the phone's daemons can start.
//
// The root is laid out as a tool writes a set of files of its own: every
// name below it is looked at before anything is written, and what stands at
// a name that is not what setup puts there (a symbolic link, a FIFO or a
// device where a file goes, a file where a folder or a FIFO goes) is
// refused, left as it is, on a line that names it. Nothing is written
// through a link: the files go to temporaries beside them that are renamed
// over their names once all are written, so a failed or interrupted setup
// leaves the root as it was, folders made for it taken away again. The
// folders above the root may be links: the user chose where the root goes.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/output_file.h"
#include "platform/run_files.h"
#include "platform/sim/phone_sim.h"
#include "platform/temporary_file.h"

namespace phone_sim {

namespace {

using platform::kExitFailed;
using platform::tool_failure;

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
// the test (or `send`). One that is there already is kept: a daemon or a
// test may hold it open.
constexpr const char* kFifos[] = {"/dev/gnss_log", "/dev/wcn_log", "/dev/md_log"};

// Folders the daemons write into, made empty.
constexpr const char* kFolders[] = {"/data/vendor/local/dravmodem", "/data/vendor/murl", "/sim/rx"};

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

// A file of the layout: its host path, what it is (as a refusal of two
// names for one file says it), and its content, or for a sparse file its
// size alone.
struct File {
  std::string path;
  std::string kind;
  std::string content;
  off_t sparse_size = 0;
};

struct Layout {
  std::vector<File> files;
  std::vector<std::string> fifos;    // host paths
  std::set<std::string> folders;     // below the root: a folder sorts before what is in it
  std::vector<std::string> outside;  // folders of files the user placed (the root, the property file)
};

std::string folder_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The folders from the root down to the phone path's folder.
void add_folders(const std::string& root, const std::string& phone_path, std::set<std::string>* folders) {
  for (size_t slash = phone_path.find('/', 1); slash != std::string::npos; slash = phone_path.find('/', slash + 1)) {
    folders->insert(root + phone_path.substr(0, slash));
  }
}

Layout layout(const std::string& root, const std::string& properties, const std::string& conf) {
  Layout l;
  auto file = [&](const std::string& phone_path, const std::string& kind, std::string content) {
    add_folders(root, phone_path, &l.folders);
    l.files.push_back({root + phone_path, kind, std::move(content)});
  };
  l.outside = {root, folder_of(properties)};
  l.files.push_back({properties, "property file", kProperties});
  file("/proc/cmdline", "kernel command line", "console=ttyS0 androidboot.mode=normal\n");
  // The data partition; no storage card until a test mounts one.
  file("/proc/mounts", "mounts table", kMounts);
  file("/vendor/etc/drav_modem.conf", "modem log configuration", conf.empty() ? kTestConfig : conf);
  file("/dev/sctl_pm", "sensor hub log switch", "");
  // The I/Q buffer driver: the size of its memory, and the memory (sparse
  // until the simulator fills a buffer).
  file("/sys/module/tulk_iq/parameters/iq_size", "I/Q memory size", std::to_string(kIqMemSize) + "\n");
  file("/dev/iq_mem.buf", "I/Q memory", "");
  l.files.back().sparse_size = kIqMemSize;
  for (const KernelFile& f : kKernelFiles) file(f.path, f.label, kernel_content(f));
  for (const char* fifo : kFifos) {
    add_folders(root, fifo, &l.folders);
    l.fifos.push_back(root + fifo);
  }
  for (const char* folder : kFolders) {
    add_folders(root, folder, &l.folders);
    l.folders.insert(root + folder);
  }
  return l;
}

// What stands at a name instead of what setup puts there.
const char* what_is_there(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "a device";
}

// Whether path is free for a thing of type kind (S_IFDIR, S_IFIFO) or holds
// one already; otherwise the refusal, and false. Nothing is followed.
bool may_make(const std::string& path, mode_t kind, const char* what, bool* there) {
  struct stat st;
  *there = ::lstat(path.c_str(), &st) == 0;
  if (!*there && (errno == ENOENT || errno == ENOTDIR)) return true;
  if (!*there) {
    tool_failure(kExitFailed, "cannot write " + path + ": " + strerror(errno));
    return false;
  }
  if ((st.st_mode & S_IFMT) == kind) return true;
  tool_failure(kExitFailed, "cannot write " + path + ": " + what_is_there(st.st_mode) +
                                " is there, where the tool makes " + what + " of its own; left as it is");
  return false;
}

// The folders made for this setup: taken away again, the deepest first,
// unless it finishes.
class MadeFolders {
 public:
  ~MadeFolders() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) (*it)->remove();
  }
  // Makes path (in a folder that is there), or takes what is there when it
  // is a folder, through a link too. False after the failure line.
  bool make(const std::string& path) {
    auto folder = std::make_unique<platform::TemporaryFolder>();
    if (folder->create(path, 0755) == 0) {
      made_.push_back(std::move(folder));
      return true;
    }
    struct stat st;
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    if (errno == EEXIST) errno = ENOTDIR;
    tool_failure(kExitFailed, "cannot write " + path + ": " + strerror(errno));
    return false;
  }
  // Every folder from the top down to path, as mkdir -p makes them.
  bool make_all(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      if (!make(path.substr(0, slash))) return false;
    }
    return make(path);
  }
  void keep() {
    for (auto& folder : made_) folder->keep();
  }

 private:
  std::vector<std::unique_ptr<platform::TemporaryFolder>> made_;
};

// The folders and FIFOs below the root, looked at before anything is made:
// the FIFOs that must be made go to *missing.
bool check_names(const Layout& l, std::vector<std::string>* missing) {
  bool there = false;
  for (const std::string& folder : l.folders) {
    if (!may_make(folder, S_IFDIR, "a folder", &there)) return false;
  }
  for (const std::string& fifo : l.fifos) {
    if (!may_make(fifo, S_IFIFO, "a FIFO", &there)) return false;
    if (!there) missing->push_back(fifo);
  }
  return true;
}

// The files, each into its temporary. 0, or the status after the line.
int write_files(const Layout& l, platform::RunFiles* run) {
  std::vector<size_t> numbers;
  for (const File& f : l.files) numbers.push_back(run->member(f.path, f.kind));
  if (int status = run->start()) return status;
  for (size_t i = 0; i < l.files.size(); ++i) {
    const File& f = l.files[i];
    if (f.sparse_size == 0) {
      if (int status = run->write(numbers[i], f.content)) return status;
      continue;
    }
    // Its size alone: the file ends where the stream stands.
    FILE* stream = run->stream(numbers[i]);
    if (!stream) return kExitFailed;
    if (fseeko(stream, f.sparse_size, SEEK_SET) != 0) return tool_failure(kExitFailed, platform::write_error(f.path));
  }
  return 0;
}

// The missing FIFOs; on a failure, those made here go again.
int make_fifos(const std::vector<std::string>& missing) {
  for (size_t i = 0; i < missing.size(); ++i) {
    if (::mkfifo(missing[i].c_str(), 0666) == 0) continue;
    const std::string why = "cannot write " + missing[i] + ": " + strerror(errno);
    for (size_t j = 0; j < i; ++j) ::unlink(missing[j].c_str());
    return tool_failure(kExitFailed, why);
  }
  return 0;
}

}  // namespace

int setup(const std::string& root, const std::string& properties, const std::string& conf) {
  const Layout l = layout(root, properties, conf);
  std::vector<std::string> missing_fifos;
  MadeFolders made;
  // The root's folder and the property file's may be links; below the
  // root, setup's own folders may not.
  for (const std::string& folder : l.outside) {
    if (!made.make_all(folder)) return kExitFailed;
  }
  if (!check_names(l, &missing_fifos)) return kExitFailed;
  for (const std::string& folder : l.folders) {
    if (!made.make(folder)) return kExitFailed;
  }
  platform::RunFiles run;
  if (int status = write_files(l, &run)) return status;
  // An interrupt from here on waits until the layout is whole.
  platform::RenamesInProgress hold;
  if (int status = make_fifos(missing_fifos)) return status;
  if (int status = run.finish()) {
    for (const std::string& fifo : missing_fifos) ::unlink(fifo.c_str());
    return status;
  }
  made.keep();
  return 0;
}

}  // namespace phone_sim
