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
// input that is missing, empty or unreadable (one line on standard error
// says which).
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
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
#include "platform/device_root.h"
#include "modem_log/src/storage/storage_manager.h"
#include "modem_log/src/storage/uevent_monitor.h"

namespace {

// Exercises the daemon's storage engine from the command line, running one command per process and
// printing the outcome as plain text. main picks the command by the first argument; the command
// parses its arguments, builds the engine objects it needs on its own stack and prints from them.
// Bad arguments and unreadable inputs travel as a thrown BadInput up to main, while engine
// failures are reported on the spot with status 1. scan and quota load a log tree with media_init
// followed by sync_media, then walk the resulting sets and directories. write instead runs the
// poll loop, on which a Producer feeds a storage writer until its bytes are used up.
constexpr uint64_t kMiB = 1048576;
constexpr int kBadInput = 2;

constexpr char kUsageText[] =
    "usage: modemlog_probe scan ROOT [--modem-type W]\n"
    "       modemlog_probe mounts\n"
    "       modemlog_probe uevent FILE|-\n"
    "       modemlog_probe quota ROOT --cp WORD --quota-mib Q [--trim] [--minidump] [--file-size-mib F]\n"
    "       modemlog_probe full ROOT --internal|--external\n"
    "       modemlog_probe write --cp WORD --bytes N --file-size-mib F --int-quota-mib Q --overwrite on|off\n";

// A command line or an input the probe cannot take; main prints it as the
// one line of the failure.
struct BadInput {
  std::string why;
};

// Options after the positional arguments: "--name value" or "--flag", each
// one the command knows.
struct Options {
  // Keyed by the option's full name, dashes included. A flag is stored as "1", and an option given
  // twice keeps its last value.
  std::map<std::string, std::string> values;
  bool has(const char* name) const { return values.count(name) != 0; }
  std::string get(const char* name, const std::string& dflt = "") const {
    auto it = values.find(name);
    return it == values.end() ? dflt : it->second;
  }
  // The value of an option the command cannot do without.
  std::string need(const char* command, const char* name) const {
    // Presence is judged by the key alone, so an option given an empty value passes here and is
    // left to the parser of that value; parse_u64, for one, refuses an empty string.
    if (!has(name)) throw BadInput{std::string(command) + " needs " + name};
    return get(name);
  }
};

// Reads argv from index from, which must lie just after the command's positional arguments, and
// throws BadInput at the first argument that is not in known.
Options parse_options(int argc, char** argv, int from, const std::vector<std::string>& known) {
  static const char* const flags[] = {"--trim", "--minidump", "--internal", "--external"};
  Options out;
  for (int i = from; i < argc; ++i) {
    std::string a = argv[i];
    bool flag = false;
    // Whether an option takes a value is decided by the flags list, not by known. A new flag has
    // to be added to both: if it is missing from flags, it swallows the next argument as its
    // value.
    for (const char* f : flags) flag |= a == f;
    bool ok = false;
    for (const std::string& k : known) ok |= a == k;
    if (!ok) throw BadInput{a.compare(0, 2, "--") == 0 ? "unknown option " + a : "unexpected argument \"" + a + "\""};
    if (flag) {
      out.values[a] = "1";
    } else if (i + 1 < argc) {
      // The next argument is taken as the value whatever it looks like, so "--cp --trim" stores
      // "--trim" under --cp. The increment keeps the loop from reading the value as an option.
      out.values[a] = argv[++i];
    } else {
      throw BadInput{a + " needs a value"};
    }
  }
  return out;
}

// Any processor's word, the written-only "AG-DSP" included: the probe
// drives the storage of every processor.
CpType cp_word(const std::string& w) {
  // Gathers the words passed over, so that after a failed search the error can list the whole
  // choice. The cast in the loop relies on the CpType values running from 0 to CT_NUMBER - 1
  // without gaps.
  std::string words;
  for (int t = 0; t < CT_NUMBER; ++t) {
    const char* word = cp_type_word(static_cast<CpType>(t));
    if (w == word) return static_cast<CpType>(t);
    words += (words.empty() ? "" : " ") + std::string(word);
  }
  throw BadInput{"--cp: \"" + w + "\" is no processor word (" + words + ")"};
}

// Depends on the enum's order: the modem types are those up to CT_5MODE. A type not named here
// falls through to CLASS_SENSORHUB, so a new processor of another class needs its own line.
CpClass class_of(CpType type) {
  if (type <= CT_5MODE) return CLASS_MODEM;
  if (type == CT_WCN || type == CT_GNSS) return CLASS_CONNECTIVITY;
  if (type == CT_AGDSP) return CLASS_AUDIO;
  return CLASS_SENSORHUB;
}

// The position in the letters array is the CpType value itself: "tl" stands at index 2 and yields
// the type with value 2. The array must therefore keep the enum's order.
CpType modem_type_letter(const std::string& w) {
  static const char* const letters[] = {"w", "t", "tl", "lf", "l"};
  for (int i = 0; i < 5; ++i)
    if (w == letters[i]) return static_cast<CpType>(i);
  throw BadInput{"--modem-type: \"" + w + "\" is none of w t tl lf l"};
}

uint64_t parse_u64(const char* name, const std::string& s) {
  char* end = nullptr;
  // strtoull reports overflow through errno and leaves it alone on success, so an old value has to
  // be cleared first.
  errno = 0;
  unsigned long long v = strtoull(s.c_str(), &end, 10);
  // strtoull by itself would skip leading blanks and accept a sign, turning "-1" into a huge
  // number; requiring a digit first prevents that. A non-zero errno catches overflow, and *end
  // catches trailing text as in "12x".
  if (s.empty() || !isdigit(static_cast<unsigned char>(s[0])) || errno || *end) {
    throw BadInput{std::string(name) + ": \"" + s + "\" is not a whole number"};
  }
  return v;
}

// The positional argument at, which the command needs.
std::string positional(int argc, char** argv, int at, const char* what) {
  // An argument that starts with a dash counts as an option, so "scan --modem-type w" is answered
  // with "scan needs ROOT" instead of taking the option for a path.
  if (at >= argc || argv[at][0] == '-') throw BadInput{std::string(argv[1]) + " needs " + what};
  return argv[at];
}

// ROOT/murl as a folder the engine can scan.
std::string log_tree(const std::string& root) {
  // The tree is checked before the engine sees it, so a missing folder ends as bad input with
  // status 2 and not as a sync failure with status 1. The stat goes through device_path, but the
  // returned path is still the phone path, which the engine is given.
  const std::string tree = root + "/murl";
  struct stat st;
  if (stat(platform::device_path(tree.c_str()), &st) != 0) throw BadInput{tree + ": " + strerror(errno)};
  if (!S_ISDIR(st.st_mode)) throw BadInput{tree + ": not a folder"};
  return tree;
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
  const std::string root = positional(argc, argv, 2, "ROOT");
  Options o = parse_options(argc, argv, 3, {"--modem-type"});
  // A process-wide setting, so it is made before the storage object is built and the tree is read.
  if (o.has("--modem-type")) LogConfig::s_wan_modem_type = modem_type_letter(o.get("--modem-type"));
  MediaStorage ms(nullptr, StorageManager::MT_INTERNAL);
  const std::string tree = log_tree(root);
  ms.media_init(tree, 0);
  if (ms.sync_media(tree, 0) != 0) {
    fprintf(stderr, "modemlog_probe: %s: the log tree cannot be read\n", tree.c_str());
    return 1;
  }
  print_tree(ms);
  return 0;
}

int cmd_mounts(int argc, char** argv) {
  parse_options(argc, argv, 2, {});
  StorageManager mgr;
  MediaStorCheck check(&mgr, mgr.get_media_stor(StorageManager::MT_EXTERNAL), StorageManager::MT_EXTERNAL,
                       StorageManager::MP_LOW, true, "");
  std::string path;
  // Finding no mount is a normal answer: it prints "none" and the status is still 0, so a caller
  // must read the text to tell the two apart.
  if (check.parse_external_storage_mount(path)) {
    printf("%s %d %d\n", path.c_str(), check.major(), check.minor());
  } else {
    printf("none\n");
  }
  return 0;
}

// The whole of FILE (or standard input for "-").
std::vector<char> read_input(const std::string& name) {
  int fd = name == "-" ? 0 : open(name.c_str(), O_RDONLY);
  if (fd < 0) throw BadInput{name + ": " + strerror(errno)};
  std::vector<char> data;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) data.insert(data.end(), buf, buf + n);
  // Saved at once, because close may overwrite errno before the read error is reported.
  const int e = errno;
  if (fd != 0) close(fd);
  if (n < 0) throw BadInput{name + ": " + strerror(e)};
  if (data.empty()) throw BadInput{name + ": empty: no uevent in it"};
  return data;
}

int cmd_uevent(int argc, char** argv) {
  // The lone "-" is tested first because positional refuses whatever starts with a dash.
  const std::string name = argc > 2 && !strcmp(argv[2], "-") ? "-" : positional(argc, argv, 2, "FILE or -");
  parse_options(argc, argv, 3, {});
  // One message as the socket would deliver it: at most its buffer's size.
  std::vector<char> msg = read_input(name);
  if (msg.size() > UeventMonitor::kMessageSize) msg.resize(UeventMonitor::kMessageSize);
  UeventMonitor::Event ev;
  // type and info are left unset here and are read only after parse has returned true.
  UeventMonitor::SubSystemType type;
  UeventMonitor::ActionInfo info;
  // A message the daemon ignores prints nothing, as the daemon does nothing.
  if (!UeventMonitor::parse(msg.data(), msg.size(), ev, type, info)) return 0;
  if (type == UeventMonitor::SST_BLOCK) {
    printf("block %s %u %u\n", ev == UeventMonitor::EVT_ADD ? "add" : "remove", info.major, info.minor);
  } else {
    printf("usb %u\n", info.major);
  }
  return 0;
}

// Measures the directories, lets the engine enforce the quota, and measures again; the difference
// is what was removed. The engine's result code is printed, not turned into the exit status.
int cmd_quota(int argc, char** argv) {
  const std::string root = positional(argc, argv, 2, "ROOT");
  Options o = parse_options(argc, argv, 3, {"--cp", "--quota-mib", "--trim", "--minidump", "--file-size-mib"});
  const CpType type = cp_word(o.need("quota", "--cp"));
  const uint64_t quota = parse_u64("--quota-mib", o.need("quota", "--quota-mib"));
  const uint64_t file_size = o.has("--file-size-mib") ? parse_u64("--file-size-mib", o.get("--file-size-mib")) : 0;
  if (type <= CT_5MODE) LogConfig::s_wan_modem_type = type;
  MediaStorage ms(nullptr, StorageManager::MT_INTERNAL);
  const std::string tree = log_tree(root);
  ms.media_init(tree, 0);
  if (ms.sync_media(tree, 0) != 0) {
    fprintf(stderr, "modemlog_probe: %s: the log tree cannot be read\n", tree.c_str());
    return 1;
  }
  bool minidump = o.has("--minidump");
  // Sums the sizes held in the loaded directories of this processor, counting either minidumps or
  // logs to match the kind being trimmed. It is evaluated afresh at each call, which is what makes
  // the second reading differ from before.
  auto used = [&]() {
    uint64_t total = 0;
    for (CpSetDirectory* s : ms.sets())
      if (s->cp_class() == class_of(type))
        if (CpDirectory* d = s->get_cp_dir(type)) total += minidump ? d->minidump_size() : d->log_size();
    return total;
  };
  uint64_t before = used();
  // Quota and file size arrive in MiB and are passed in bytes: a quota of 50 becomes 52428800. An
  // omitted file size is passed as 0.
  int r = ms.check_cp_quota(type, class_of(type), quota * kMiB, file_size * kMiB, o.has("--trim"), minidump);
  printf("result %d removed %ju\n", r, static_cast<uintmax_t>(before - used()));
  return 0;
}

int cmd_full(int argc, char** argv) {
  const std::string root = positional(argc, argv, 2, "ROOT");
  Options o = parse_options(argc, argv, 3, {"--internal", "--external"});
  // The two are equal when both flags are absent or both are given, so this one test refuses
  // either case.
  if (o.has("--internal") == o.has("--external")) throw BadInput{"full needs one of --internal and --external"};
  int type = o.has("--external") ? StorageManager::MT_EXTERNAL : StorageManager::MT_INTERNAL;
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

// size, count and commit go to create_storage; handover is the Producer's fill level. fill copies
// up to handover bytes into one buffer, so handover must not exceed size.
struct BufferSet {
  unsigned size, count, commit, handover;
};

// Returns false, leaving out untouched, for a processor without a writing pipe. For CT_WCN the
// pool is 3 buffers of 163840 bytes, each handed over once it holds 147456.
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
  // After each pass of the loop in fill, offered equals written plus dropped. As offered persists
  // between calls, an interrupted run resumes at the right byte.
  uint64_t total, offered = 0, written = 0, dropped = 0;

  static void run(void* client) { static_cast<Producer*>(client)->fill(); }

  // For CT_WCN with 400000 bytes, this hands over two buffers of 147456 and a last one of 105088.
  // When no buffer is free it returns with the poll loop still running; flush and stop are reached
  // only once the total has been offered.
  void fill() {
    while (offered < total) {
      DataBuffer* b = storage->get_buffer();
      if (!b) return;  // the available callback comes back here
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(set.handover, total - offered));
      // The value depends on the offset in the whole stream, so the content is the same however it
      // is split into buffers. The shifted term changes the pattern each 4096 bytes: offset 0
      // gives 0, offset 4096 gives 1. Without it the bytes would repeat every 256.
      for (uint32_t i = 0; i < n; ++i) b->buffer[i] = static_cast<uint8_t>((offered + i) * 7 + ((offered + i) >> 12));
      b->data_len = n;
      offered += n;
      if (storage->write(b) == 0) {
        written += n;
      } else {
        dropped += n;
        // After a refused write the buffer still belongs to the caller and has to go back to the
        // pool, or the pool would shrink with each drop.
        storage->free_buffer(b);
      }
    }
    storage->flush();
    mux->stop();
  }

  // Schedules fill with a zero-delay timer instead of calling it, so that it runs from the poll
  // loop and does not re-enter the storage from within its own callback.
  static void avail(void* client) {
    Producer* p = static_cast<Producer*>(client);
    p->mux->timer_mgr().add_timer(0, run, p);
  }
};

int cmd_write(int argc, char** argv) {
  Options o = parse_options(argc, argv, 2, {"--cp", "--bytes", "--file-size-mib", "--int-quota-mib", "--overwrite"});
  const CpType cp = cp_word(o.need("write", "--cp"));
  const uint64_t bytes = parse_u64("--bytes", o.need("write", "--bytes"));
  const uint64_t file_mib = parse_u64("--file-size-mib", o.need("write", "--file-size-mib"));
  const uint64_t quota_mib = parse_u64("--int-quota-mib", o.need("write", "--int-quota-mib"));
  const std::string ovr = o.need("write", "--overwrite");
  if (ovr != "on" && ovr != "off") throw BadInput{"--overwrite: \"" + ovr + "\" is neither on nor off"};
  BufferSet set;
  // cp_word accepts any processor, so one that has no buffer settings is turned away here, before
  // directories are made or the engine is started.
  if (!buffer_set(cp, set)) throw BadInput{std::string("--cp: ") + cp_type_word(cp) + " has no log pipe that writes"};
  ProbeOwner owner;
  owner.type = cp;
  owner.int_limit = quota_mib * kMiB;
  owner.file_size = file_mib * kMiB;
  owner.overwrite = ovr == "on";
  if (owner.type <= CT_5MODE) LogConfig::s_wan_modem_type = owner.type;
  // Internal storage is usable only while its murl directory exists.
  for (const char* d : {"/data", "/data/vendor", "/data/vendor/murl"}) mkdir(platform::device_path(d), 0775);

  // Declared before mgr, which is given its address, so that it is destroyed after mgr.
  Multiplexer mux;
  StorageManager mgr;
  mgr.init("", "", true, false, &mux);
  CpStorage* storage = mgr.create_storage(owner, set.size, set.count, set.commit);
  if (!storage) {
    fprintf(stderr, "modemlog_probe: cannot create the writer\n");
    return 1;
  }
  // Aggregate initialisation goes by member order, so the fields of Producer must not be reordered
  // without changing this line; the counters keep their zero defaults.
  Producer p{&mux, storage, set, bytes};
  // Registered before the loop starts, so a pool that runs dry during the first fill already has a
  // way to resume it.
  storage->set_buf_avail_callback(&p, Producer::avail);
  mux.timer_mgr().add_timer(0, Producer::run, &p);
  // Blocks until fill has offered its total and calls stop. The writer is deleted after that, when
  // no timer or callback can still use it through p.
  mux.run();
  mgr.delete_storage(storage);
  printf("written %ju dropped %ju\n", static_cast<uintmax_t>(p.written), static_cast<uintmax_t>(p.dropped));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Asking for help prints the usage on standard output with status 0; giving no command prints
  // the same text on standard error with status 2.
  if (argc < 2 || !strcmp(argv[1], "--help")) {
    fputs(kUsageText, argc < 2 ? stderr : stdout);
    return argc < 2 ? kBadInput : 0;
  }
  const std::string cmd = argv[1];
  try {
    if (cmd == "scan") return cmd_scan(argc, argv);
    if (cmd == "mounts") return cmd_mounts(argc, argv);
    if (cmd == "uevent") return cmd_uevent(argc, argv);
    if (cmd == "quota") return cmd_quota(argc, argv);
    if (cmd == "full") return cmd_full(argc, argv);
    if (cmd == "write") return cmd_write(argc, argv);
    // Thrown inside the try block, so an unknown command takes the same route to the one-line
    // message and status as other bad input.
    throw BadInput{"unknown command " + cmd + " (scan, mounts, uevent, quota, full or write)"};
  } catch (const BadInput& e) {
    fprintf(stderr, "modemlog_probe: %s\n", e.why.c_str());
    return kBadInput;
  }
}
