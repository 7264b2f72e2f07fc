// Developer probe of the modem log daemon's storage engine. It links the
// daemon's units and works on phone paths under DEVICE_ROOT.
//
//   scan ROOT [--modem-type W]
//   mounts
//   uevent FILE|-
//   quota ROOT --cp WORD --quota-mib Q [--trim] [--minidump] [--file-size-mib F]
//   full ROOT --internal|--external
//   write --cp WORD --bytes N --file-size-mib F --int-quota-mib Q --overwrite on|off
//
// ROOT is a phone path (the folder that holds murl/), FILE a host path. Exit
// status: 0 done, 1 when the engine failed, 2 for a wrong command line or an
// input that is missing, empty, unreadable, larger than a uevent can be
// (4096 bytes) or holds no uevent (one line on standard error says which).
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "modem_log/src/control/control_protocol.h"
#include "modem_log/src/storage/cp_directory.h"
#include "modem_log/src/storage/cp_set_directory.h"
#include "modem_log/src/storage/cp_storage.h"
#include "modem_log/src/storage/cp_storage_owner.h"
#include "modem_log/src/storage/log_config.h"
#include "modem_log/src/storage/media_stor_check.h"
#include "modem_log/src/storage/media_storage.h"
#include "modem_log/src/runtime/multiplexer.h"
#include "modem_log/src/storage/storage_manager.h"
#include "modem_log/src/storage/uevent_monitor.h"
#include "platform/command_line.h"
#include "platform/device_root.h"
#include "platform/input_file.h"

namespace {

using platform::kExitBadInput;
using platform::tool_failure;

constexpr uint64_t kMiB = 1048576;
// The daemon keeps quotas and file sizes as 32-bit counts of MiB.
constexpr uint32_t kMaxMiB = UINT32_MAX;
// The most bytes one write run hands over: far more than a test needs, and
// within what the host's disk takes.
constexpr uint64_t kMaxWriteBytes = uint64_t{64} << 30;

constexpr char kUsageText[] =
    "usage: modemlog_probe scan ROOT [--modem-type W]\n"
    "       modemlog_probe mounts\n"
    "       modemlog_probe uevent FILE|-\n"
    "       modemlog_probe quota ROOT --cp WORD --quota-mib Q [--trim] [--minidump] [--file-size-mib F]\n"
    "       modemlog_probe full ROOT --internal|--external\n"
    "       modemlog_probe write --cp WORD --bytes N --file-size-mib F --int-quota-mib Q --overwrite on|off\n";

// Reads the command's options from argv[2] on. The command takes one
// positional argument, what (nullptr: none), into *arg. 0, or the status of
// the line already printed.
int read_command(platform::CommandLine& cl, int argc, char** argv, const char* what, std::string* arg) {
  if (int status = cl.parse(argc, argv, 2)) return status;
  const std::vector<std::string>& pos = cl.positional();
  const size_t wanted = what ? 1 : 0;
  if (int status = cl.refuse_more_than(wanted)) return status;
  if (pos.size() < wanted) return tool_failure(kExitBadInput, std::string(argv[1]) + " needs " + what);
  if (what) *arg = pos[0];
  return 0;
}

// The first of the options the command cannot do without that is missing;
// 0, or the status of the line printed.
int need(const platform::CommandLine& cl, const char* command, std::initializer_list<const char*> options) {
  for (const char* o : options) {
    if (!cl.given(o)) return tool_failure(kExitBadInput, std::string(command) + " needs " + o);
  }
  return 0;
}

// --cp: any processor's word, the written-only "AG-DSP" included: the probe
// drives the storage of every processor.
platform::CommandLine::Take cp_word(CpType* type) {
  return [type](const std::string& w) {
    std::string words;
    for (int t = 0; t < CT_NUMBER; ++t) {
      const char* word = cp_type_word(static_cast<CpType>(t));
      if (w == word) {
        *type = static_cast<CpType>(t);
        return std::string();
      }
      words += (words.empty() ? "" : " ") + std::string(word);
    }
    return "is no processor word (" + words + ")";
  };
}

CpClass class_of(CpType type) {
  if (type <= CT_5MODE) return CLASS_MODEM;
  if (type == CT_WCN || type == CT_GNSS) return CLASS_CONNECTIVITY;
  if (type == CT_AGDSP) return CLASS_AUDIO;
  return CLASS_SENSORHUB;
}

// --modem-type: the letter of the cellular modem's type.
std::string modem_type_letter(const std::string& w) {
  static const char* const letters[] = {"w", "t", "tl", "lf", "l"};
  for (int i = 0; i < 5; ++i) {
    if (w == letters[i]) {
      LogConfig::s_wan_modem_type = static_cast<CpType>(i);
      return "";
    }
  }
  return "is none of w t tl lf l";
}

// ROOT/murl as a folder the engine can scan into *tree; 0 or the status of
// the line printed.
int log_tree(const std::string& root, std::string* tree) {
  *tree = root + "/murl";
  struct stat st;
  if (stat(platform::device_path(tree->c_str()), &st) != 0) {
    return tool_failure(kExitBadInput, *tree + ": " + strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return tool_failure(kExitBadInput, *tree + ": not a folder");
  return 0;
}

// The engine's view of the log tree at ROOT/murl; 0 or the status of the
// line printed.
int sync_tree(MediaStorage& ms, const std::string& root) {
  std::string tree;
  if (int status = log_tree(root, &tree)) return status;
  ms.media_init(tree, 0);
  if (ms.sync_media(tree, 0) != 0) return tool_failure(platform::kExitFailed, tree + ": the log tree cannot be read");
  return 0;
}

void print_tree(MediaStorage& ms) {
  for (CpSetDirectory* s : ms.sets()) {
    for (CpDirectory* d : s->dirs()) {
      printf("dir %s log %ju minidump %ju\n", d->path().c_str(), static_cast<uintmax_t>(d->log_size()),
             static_cast<uintmax_t>(d->minidump_size()));
      for (const LogFilePtr& f : d->files()) {
        printf("  %s %s %d %ju\n", f->name().c_str(), LogFile::type_name(f->type()), f->removable() ? 1 : 0,
               static_cast<uintmax_t>(f->size()));
      }
    }
  }
}

int cmd_scan(int argc, char** argv) {
  std::string root;
  platform::CommandLine cl;
  cl.custom("--modem-type", modem_type_letter);
  if (int status = read_command(cl, argc, argv, "ROOT", &root)) return status;
  MediaStorage ms(nullptr, StorageManager::MT_INTERNAL);
  if (int status = sync_tree(ms, root)) return status;
  print_tree(ms);
  return 0;
}

int cmd_mounts(int argc, char** argv) {
  platform::CommandLine cl;
  if (int status = read_command(cl, argc, argv, nullptr, nullptr)) return status;
  StorageManager mgr;
  MediaStorCheck check(&mgr, mgr.get_media_stor(StorageManager::MT_EXTERNAL), StorageManager::MT_EXTERNAL,
                       StorageManager::MP_LOW, true, "");
  std::string path;
  if (check.parse_external_storage_mount(path)) {
    printf("%s %d %d\n", path.c_str(), check.major(), check.minor());
  } else {
    printf("none\n");
  }
  return 0;
}

// A file of one uevent as the kernel sends it: its KEY=VALUE fields fill at
// most the kernel's buffer of 2048 bytes, and "ACTION@DEVPATH" comes before
// them; 4096 bytes leave the device path as much again.
constexpr platform::InputFormat kUeventFile = {"uevent", 4096};

// Whether msg is in the kernel's form of a uevent: "ACTION@DEVPATH", then
// "KEY=VALUE" fields, each ended by a NUL (the last one's may be missing).
// What the daemon then does with it is another matter.
bool is_uevent(const std::string& msg) {
  const std::string header = msg.substr(0, msg.find('\0'));
  const size_t at = header.find('@');
  if (at == std::string::npos || at == 0 || header.compare(at + 1, 1, "/") != 0) return false;
  if (header.size() >= msg.size()) return false;
  const std::string field = msg.substr(header.size() + 1, msg.find('\0', header.size() + 1) - header.size() - 1);
  const size_t eq = field.find('=');
  return eq != std::string::npos && eq > 0;
}

int cmd_uevent(int argc, char** argv) {
  std::string name;
  platform::CommandLine cl;
  if (int status = read_command(cl, argc, argv, "FILE or -", &name)) return status;
  const std::string path = name == "-" ? "/dev/stdin" : name;
  std::string msg, why;
  if (!platform::read_input_file(path, kUeventFile, &msg, &why)) return tool_failure(kExitBadInput, why);
  // One message as the socket would deliver it: at most its buffer's size.
  if (msg.size() > UeventMonitor::kMessageSize) msg.resize(UeventMonitor::kMessageSize);
  if (!is_uevent(msg)) {
    return tool_failure(kExitBadInput, path + ": no uevent in it (ACTION@DEVPATH, then KEY=VALUE fields)");
  }
  UeventMonitor::Event ev;
  UeventMonitor::SubSystemType type;
  UeventMonitor::ActionInfo info;
  // A uevent the daemon ignores prints nothing, as the daemon does nothing.
  if (!UeventMonitor::parse(msg.data(), msg.size(), ev, type, info)) return 0;
  if (type == UeventMonitor::SST_BLOCK) {
    printf("block %s %u %u\n", ev == UeventMonitor::EVT_ADD ? "add" : "remove", info.major, info.minor);
  } else {
    printf("usb %u\n", info.major);
  }
  return 0;
}

int cmd_quota(int argc, char** argv) {
  std::string root;
  CpType type = CT_GNSS;
  uint32_t quota = 0, file_size = 0;
  bool trim = false, minidump = false;
  platform::CommandLine cl;
  // A quota of 0 is none; the file size is what a full medium gives up.
  cl.custom("--cp", cp_word(&type))
      .number<uint32_t>("--quota-mib", 0, kMaxMiB, &quota)
      .flag("--trim", &trim)
      .flag("--minidump", &minidump)
      .number<uint32_t>("--file-size-mib", 1, kMaxMiB, &file_size);
  if (int status = read_command(cl, argc, argv, "ROOT", &root)) return status;
  if (int status = need(cl, "quota", {"--cp", "--quota-mib"})) return status;
  if (type <= CT_5MODE) LogConfig::s_wan_modem_type = type;
  MediaStorage ms(nullptr, StorageManager::MT_INTERNAL);
  if (int status = sync_tree(ms, root)) return status;
  auto used = [&]() {
    uint64_t total = 0;
    for (CpSetDirectory* s : ms.sets())
      if (s->cp_class() == class_of(type))
        if (CpDirectory* d = s->get_cp_dir(type)) total += minidump ? d->minidump_size() : d->log_size();
    return total;
  };
  uint64_t before = used();
  int r = ms.check_cp_quota(type, class_of(type), quota * kMiB, file_size * kMiB, trim, minidump);
  printf("result %d removed %ju\n", r, static_cast<uintmax_t>(before - used()));
  return 0;
}

int cmd_full(int argc, char** argv) {
  std::string root;
  bool internal = false, external = false;
  platform::CommandLine cl;
  cl.flag("--internal", &internal).flag("--external", &external);
  if (int status = read_command(cl, argc, argv, "ROOT", &root)) return status;
  if (internal == external) return tool_failure(kExitBadInput, "full needs one of --internal and --external");
  int type = external ? StorageManager::MT_EXTERNAL : StorageManager::MT_INTERNAL;
  MediaStorage ms(nullptr, type);
  ms.media_init(root + "/murl", StorageManager::storage_id(type, 0));
  printf("%s\n", ms.is_media_full() ? "full" : "ok");
  return 0;
}

// The writer's owner: what a log pipe would tell it.
class ProbeOwner : public CpStorageOwner {
 public:
  CpType type = CT_GNSS;
  uint64_t int_limit = 0, file_size = 0;
  bool overwrite = false;
  CpType get_cp_type() const override { return type; }
  CpClass get_cp_class() const override { return class_of(type); }
  uint64_t get_internal_limit() const override { return int_limit; }
  uint64_t get_external_limit() const override { return 0; }
  uint64_t get_log_file_size() const override { return file_size; }
  bool get_overwrite() const override { return overwrite; }
};

struct BufferSet {
  unsigned size, count, commit, handover;
};

bool buffer_set(CpType type, BufferSet& out) {
  if (type <= CT_5MODE) out = {0x40000, 12, 0x20000, 0x38000};
  else if (type == CT_WCN) out = {0x28000, 3, 0x20000, 0x24000};
  else if (type == CT_GNSS) out = {0x1000, 4, 0x1000, 0xC00};
  else if (type == CT_PM_SH) out = {0x800, 2, 0x400, 0x600};
  else return false;
  return true;
}

// Hands the bytes over on the poll loop, as a log pipe does: fills a buffer
// up to the hand-over threshold, waits for a free one when the pool is dry.
struct Producer {
  Multiplexer* mux;
  CpStorage* storage;
  BufferSet set;
  uint64_t total, offered = 0, written = 0, dropped = 0;

  static void run(void* client) { static_cast<Producer*>(client)->fill(); }

  void fill() {
    while (offered < total) {
      DataBuffer* b = storage->get_buffer();
      if (!b) return;  // the available callback comes back here
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(set.handover, total - offered));
      for (uint32_t i = 0; i < n; ++i) b->buffer[i] = static_cast<uint8_t>((offered + i) * 7 + ((offered + i) >> 12));
      b->data_len = n;
      offered += n;
      if (storage->write(b) == 0) {
        written += n;
      } else {
        dropped += n;
        storage->free_buffer(b);
      }
    }
    storage->flush();
    mux->stop();
  }

  static void avail(void* client) {
    Producer* p = static_cast<Producer*>(client);
    p->mux->timer_mgr().add_timer(0, run, p);
  }
};

int cmd_write(int argc, char** argv) {
  ProbeOwner owner;
  uint64_t bytes = 0;
  uint32_t file_mib = 0, quota_mib = 0;
  std::string overwrite;
  platform::CommandLine cl;
  // An internal quota of 0 is none.
  cl.custom("--cp", cp_word(&owner.type))
      .number<uint64_t>("--bytes", 1, kMaxWriteBytes, &bytes)
      .number<uint32_t>("--file-size-mib", 1, kMaxMiB, &file_mib)
      .number<uint32_t>("--int-quota-mib", 0, kMaxMiB, &quota_mib)
      .choice("--overwrite", {"on", "off"}, &overwrite);
  if (int status = read_command(cl, argc, argv, nullptr, nullptr)) return status;
  if (int status = need(cl, "write", {"--cp", "--bytes", "--file-size-mib", "--int-quota-mib", "--overwrite"})) {
    return status;
  }
  BufferSet set;
  if (!buffer_set(owner.type, set)) {
    return tool_failure(kExitBadInput,
                        std::string("--cp: ") + cp_type_word(owner.type) + " has no log pipe that writes");
  }
  owner.int_limit = quota_mib * kMiB;
  owner.file_size = file_mib * kMiB;
  owner.overwrite = overwrite == "on";
  if (owner.type <= CT_5MODE) LogConfig::s_wan_modem_type = owner.type;
  // Internal storage is usable only while its murl directory exists.
  for (const char* d : {"/data", "/data/vendor", "/data/vendor/murl"}) mkdir(platform::device_path(d), 0775);

  Multiplexer mux;
  StorageManager mgr;
  mgr.init("", "", true, false, &mux);
  CpStorage* storage = mgr.create_storage(owner, set.size, set.count, set.commit);
  if (!storage) {
    fprintf(stderr, "modemlog_probe: cannot create the writer\n");
    return 1;
  }
  Producer p{&mux, storage, set, bytes};
  storage->set_buf_avail_callback(&p, Producer::avail);
  mux.timer_mgr().add_timer(0, Producer::run, &p);
  mux.run();
  mgr.delete_storage(storage);
  printf("written %ju dropped %ju\n", static_cast<uintmax_t>(p.written), static_cast<uintmax_t>(p.dropped));
  return 0;
}

struct Command {
  const char* name;
  int (*run)(int argc, char** argv);
};

const Command kCommands[] = {
    {"scan", cmd_scan}, {"mounts", cmd_mounts}, {"uevent", cmd_uevent},
    {"quota", cmd_quota}, {"full", cmd_full},   {"write", cmd_write},
};

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("modemlog_probe");
  int status = 0;
  if (platform::usage_asked(argc, argv, kUsageText, &status)) return status;
  for (const Command& c : kCommands) {
    if (!strcmp(argv[1], c.name)) return c.run(argc, argv);
  }
  return tool_failure(kExitBadInput,
                      std::string("unknown command ") + argv[1] + " (scan, mounts, uevent, quota, full or write)");
}
