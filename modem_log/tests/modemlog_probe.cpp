// Developer probe of the modem log daemon's storage engine. It links the
// daemon's units and works on phone paths under DEVICE_ROOT.
//
//   scan ROOT [--modem-type W]
//   mounts
//   uevent FILE|-
//   quota ROOT --cp WORD --quota-mib Q [--trim] [--minidump] [--file-size-mib F]
//   full ROOT --internal|--external
//   write --cp WORD --bytes N --file-size-mib F --int-quota-mib Q --overwrite on|off
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "modem_log/src/storage/cp_directory.h"
#include "modem_log/src/storage/cp_set_directory.h"
#include "modem_log/src/storage/cp_storage.h"
#include "modem_log/src/storage/cp_storage_owner.h"
#include "modem_log/src/storage/log_config.h"
#include "modem_log/src/storage/media_stor_check.h"
#include "modem_log/src/storage/media_storage.h"
#include "modem_log/src/runtime/multiplexer.h"
#include "platform/device_root.h"
#include "modem_log/src/storage/storage_manager.h"
#include "modem_log/src/storage/uevent_monitor.h"

namespace {

constexpr uint64_t kMiB = 1048576;

int usage() {
  fprintf(stderr,
          "usage: modemlog_probe scan ROOT [--modem-type W]\n"
          "       modemlog_probe mounts\n"
          "       modemlog_probe uevent FILE|-\n"
          "       modemlog_probe quota ROOT --cp WORD --quota-mib Q [--trim] [--minidump] [--file-size-mib F]\n"
          "       modemlog_probe full ROOT --internal|--external\n"
          "       modemlog_probe write --cp WORD --bytes N --file-size-mib F --int-quota-mib Q --overwrite on|off\n");
  return 2;
}

// Options after the positional arguments: "--name value" or "--flag".
struct Options {
  std::map<std::string, std::string> values;
  bool has(const char* name) const { return values.count(name) != 0; }
  std::string get(const char* name, const std::string& dflt = "") const {
    auto it = values.find(name);
    return it == values.end() ? dflt : it->second;
  }
};

bool parse_options(int argc, char** argv, int from, Options& out) {
  static const char* const flags[] = {"--trim", "--minidump", "--internal", "--external"};
  for (int i = from; i < argc; ++i) {
    std::string a = argv[i];
    bool flag = false;
    for (const char* f : flags) flag |= a == f;
    if (flag) {
      out.values[a] = "1";
    } else if (a.compare(0, 2, "--") == 0 && i + 1 < argc) {
      out.values[a] = argv[++i];
    } else {
      return false;
    }
  }
  return true;
}

int cp_word(const std::string& w) {
  static const char* const words[] = {"WCDMA", "TD", "TDD-LTE", "FDD-LTE", "5MODE", "WCN", "GNSS", "AG-DSP", "PM_SH"};
  for (int i = 0; i < 9; ++i)
    if (w == words[i]) return i;
  return -1;
}

CpClass class_of(CpType type) {
  if (type <= CT_5MODE) return CLASS_MODEM;
  if (type == CT_WCN || type == CT_GNSS) return CLASS_CONNECTIVITY;
  if (type == CT_AGDSP) return CLASS_AUDIO;
  return CLASS_SENSORHUB;
}

int modem_type_letter(const std::string& w) {
  static const char* const letters[] = {"w", "t", "tl", "lf", "l"};
  for (int i = 0; i < 5; ++i)
    if (w == letters[i]) return i;
  return -1;
}

bool parse_u64(const std::string& s, uint64_t& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(s.c_str(), &end, 10);
  if (errno || *end) return false;
  out = v;
  return true;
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
  if (argc < 3) return usage();
  Options o;
  if (!parse_options(argc, argv, 3, o)) return usage();
  if (o.has("--modem-type")) LogConfig::s_wan_modem_type = static_cast<CpType>(modem_type_letter(o.get("--modem-type")));
  MediaStorage ms(nullptr, StorageManager::MT_INTERNAL);
  std::string root = std::string(argv[2]) + "/murl";
  ms.media_init(root, 0);
  if (ms.sync_media(root, 0) != 0) return 1;
  print_tree(ms);
  return 0;
}

int cmd_mounts() {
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

int cmd_uevent(int argc, char** argv) {
  if (argc < 3) return usage();
  int fd = strcmp(argv[2], "-") == 0 ? 0 : open(argv[2], O_RDONLY);
  if (fd < 0) {
    perror(argv[2]);
    return 1;
  }
  // One message as the socket would deliver it: at most its buffer's size.
  std::vector<char> msg;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) msg.insert(msg.end(), buf, buf + n);
  if (fd != 0) close(fd);
  if (msg.size() > UeventMonitor::kMessageSize) msg.resize(UeventMonitor::kMessageSize);
  UeventMonitor::Event ev;
  UeventMonitor::SubSystemType type;
  UeventMonitor::ActionInfo info;
  if (!UeventMonitor::parse(msg.data(), msg.size(), ev, type, info)) return 0;
  if (type == UeventMonitor::SST_BLOCK) {
    printf("block %s %u %u\n", ev == UeventMonitor::EVT_ADD ? "add" : "remove", info.major, info.minor);
  } else {
    printf("usb %u\n", info.major);
  }
  return 0;
}

int cmd_quota(int argc, char** argv) {
  if (argc < 3) return usage();
  Options o;
  uint64_t quota = 0, file_size = 0;
  if (!parse_options(argc, argv, 3, o) || !parse_u64(o.get("--quota-mib"), quota)) return usage();
  if (o.has("--file-size-mib") && !parse_u64(o.get("--file-size-mib"), file_size)) return usage();
  int cp = cp_word(o.get("--cp"));
  if (cp < 0) return usage();
  CpType type = static_cast<CpType>(cp);
  if (type <= CT_5MODE) LogConfig::s_wan_modem_type = type;
  MediaStorage ms(nullptr, StorageManager::MT_INTERNAL);
  std::string root = std::string(argv[2]) + "/murl";
  ms.media_init(root, 0);
  if (ms.sync_media(root, 0) != 0) return 1;
  bool minidump = o.has("--minidump");
  auto used = [&]() {
    uint64_t total = 0;
    for (CpSetDirectory* s : ms.sets())
      if (s->cp_class() == class_of(type))
        if (CpDirectory* d = s->get_cp_dir(type)) total += minidump ? d->minidump_size() : d->log_size();
    return total;
  };
  uint64_t before = used();
  int r = ms.check_cp_quota(type, class_of(type), quota * kMiB, file_size * kMiB, o.has("--trim"), minidump);
  printf("result %d removed %ju\n", r, static_cast<uintmax_t>(before - used()));
  return 0;
}

int cmd_full(int argc, char** argv) {
  if (argc < 4) return usage();
  Options o;
  if (!parse_options(argc, argv, 3, o) || o.has("--internal") == o.has("--external")) return usage();
  int type = o.has("--external") ? StorageManager::MT_EXTERNAL : StorageManager::MT_INTERNAL;
  MediaStorage ms(nullptr, type);
  ms.media_init(std::string(argv[2]) + "/murl", StorageManager::storage_id(type, 0));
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
  Options o;
  uint64_t bytes = 0, file_mib = 0, quota_mib = 0;
  if (!parse_options(argc, argv, 2, o) || !parse_u64(o.get("--bytes"), bytes) ||
      !parse_u64(o.get("--file-size-mib"), file_mib) || !parse_u64(o.get("--int-quota-mib"), quota_mib)) {
    return usage();
  }
  std::string ovr = o.get("--overwrite");
  int cp = cp_word(o.get("--cp"));
  BufferSet set;
  if (cp < 0 || (ovr != "on" && ovr != "off") || !buffer_set(static_cast<CpType>(cp), set)) return usage();
  ProbeOwner owner;
  owner.type = static_cast<CpType>(cp);
  owner.int_limit = quota_mib * kMiB;
  owner.file_size = file_mib * kMiB;
  owner.overwrite = ovr == "on";
  if (owner.type <= CT_5MODE) LogConfig::s_wan_modem_type = owner.type;
  // Internal storage is usable only while its murl directory exists.
  for (const char* d : {"/data", "/data/vendor", "/data/vendor/murl"}) mkdir(platform::device_path(d), 0775);

  Multiplexer mux;
  StorageManager mgr;
  mgr.init("", "", true, false, &mux);
  CpStorage* storage = mgr.create_storage(owner, set.size, set.count, set.commit);
  if (!storage) {
    fprintf(stderr, "cannot create the writer\n");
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  if (cmd == "scan") return cmd_scan(argc, argv);
  if (cmd == "mounts") return cmd_mounts();
  if (cmd == "uevent") return cmd_uevent(argc, argv);
  if (cmd == "quota") return cmd_quota(argc, argv);
  if (cmd == "full") return cmd_full(argc, argv);
  if (cmd == "write") return cmd_write(argc, argv);
  return usage();
}
