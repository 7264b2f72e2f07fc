#include "platform/run_files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/command_line.h"
#include "platform/output_file.h"
#include "platform/src/output_targets.h"
#include "platform/src/set_record.h"
#include "platform/temporary_file.h"

namespace platform {

struct RunFiles::File {
  std::string path;  // as the user named it
  std::string kind;
  uint64_t expected = 0;
  bool member = false;  // a file of a set, under the tool's own name
  bool in_set = false;  // a member in the set's folder, which its record names

  // Which file it is: an existing one by device and inode, one not there
  // yet by its folder's real path and its name. A character device (the
  // null device, a terminal) may be named by any number of them.
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string canonical;

  enum class Way { kReplace, kInPlace, kDescriptor } way = Way::kReplace;
  std::string target;  // where its links end (kReplace)
  int descriptor = -1;  // kDescriptor
  TemporaryFile temp;
  FILE* stream = nullptr;
  std::string held;  // a whole content for kInPlace or kDescriptor
  bool written = false;

  ~File() {
    if (stream) fclose(stream);
  }
};

namespace {

std::string folder_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

void take_identity(const struct stat& st, bool* exists, dev_t* dev, ino_t* ino) {
  *exists = !S_ISCHR(st.st_mode);
  *dev = st.st_dev;
  *ino = st.st_ino;
}

// The real name of a file not there yet, from its folder's real path; empty
// with errno set when the folder is not there.
std::string canonical_name(const std::string& path) {
  char real[PATH_MAX];
  if (!::realpath(folder_of(path).c_str(), real)) return "";
  return std::string(real) + "/" + base_of(path);
}

// What stands at a member's name instead of a regular file.
const char* what_is_there(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "a device";
}

int refuse_member(const std::string& path, mode_t mode) {
  return tool_failure(kExitFailed, "cannot write " + path + ": " + what_is_there(mode) +
                                       " is there, where the tool writes a file of its own; left as it is");
}

void step(const char* name) {
  if (detail::finish_step) detail::finish_step(name);
}

// Whether name is "NAME.tmp.TAG.PID.N": a temporary of the set marked tag.
bool temporary_of(const std::string& name, const std::string& tag) {
  size_t end = name.size();
  for (int number = 0; number < 2; ++number) {
    const size_t dot = name.find_last_of('.', end - 1);
    if (dot == std::string::npos || dot + 1 == end ||
        name.find_first_not_of("0123456789", dot + 1) < end) {
      return false;
    }
    end = dot;
    if (end == 0) return false;
  }
  const std::string middle = ".tmp." + tag;
  return end > middle.size() && name.compare(end - middle.size(), middle.size(), middle) == 0;
}

}  // namespace

std::string RunFiles::record_name(const std::string& writer) {
  std::string name = ".written-by-" + writer;
  std::replace(name.begin(), name.end(), ' ', '-');
  return name;
}

std::string RunFiles::record_mark(const std::string& writer) {
  return "# written by " + writer +
         "; a rerun removes each file named below that it does not write again, if unchanged: device inode bytes "
         "mtime_ns name";
}

int RunFiles::recorded_names(const std::string& folder, const std::string& writer, std::vector<std::string>* names,
                             bool* found) {
  std::vector<detail::RecordEntry> entries;
  const detail::RecordRead read = detail::read_record(folder + "/" + record_name(writer), writer, &entries);
  if (read == detail::RecordRead::kFailed) return kExitFailed;
  *found = read == detail::RecordRead::kRead;
  std::set<std::string> seen;
  for (const auto& e : entries) {
    if (seen.insert(e.name).second) names->push_back(e.name);
  }
  return 0;
}

int RunFiles::member_name_free(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return 0;
  return refuse_member(path, st.st_mode);
}

// The state of a run that writes a set into a folder, from check on.
struct RunFiles::Set {
  bool open = false;  // locked, the earlier record read, stale temporaries gone
  LockFile lock;
  std::vector<detail::RecordEntry> earlier;  // the earlier record's files
  std::string tag;  // the mark of the set's temporaries
};

RunFiles::RunFiles() : set_(std::make_unique<Set>()) {}
RunFiles::~RunFiles() = default;

void RunFiles::input(const std::string& path, const std::string& kind) {
  auto f = std::make_unique<File>();
  f->path = path;
  f->kind = kind;
  inputs_.push_back(std::move(f));
}

size_t RunFiles::output(const std::string& path, const std::string& kind, uint64_t expected_bytes) {
  auto f = std::make_unique<File>();
  f->path = path;
  f->kind = kind;
  f->expected = expected_bytes;
  outputs_.push_back(std::move(f));
  checked_ = false;
  return outputs_.size() - 1;
}

size_t RunFiles::member(const std::string& path, const std::string& kind, uint64_t expected_bytes) {
  const size_t n = output(path, kind, expected_bytes);
  outputs_[n]->member = true;
  return n;
}

int RunFiles::fail_write(const File& f) { return tool_failure(kExitFailed, write_error(f.path)); }

int RunFiles::folder(const std::string& path, const std::string& writer, bool make) {
  folder_ = path;
  writer_ = writer;
  if (!make || made_folder_.made() || made_folder_.create(path) == 0) return 0;
  std::string reason = strerror(errno);
  struct stat st;
  if (errno == EEXIST) {
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    const bool dangling = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::access(path.c_str(), F_OK) != 0;
    reason = dangling ? "a symbolic link to nothing is there" : strerror(ENOTDIR);
  }
  return tool_failure(kExitFailed, "cannot make the folder " + path + ": " + reason);
}

// Before any change: the set's lock taken for the rest of the run, the
// earlier record read, and the temporaries its writer's runs that are gone
// left in the folder removed (no other run of the set is live now).
int RunFiles::open_set() {
  if (folder_.empty() || set_->open) return 0;
  const std::string record = folder_ + "/" + record_name(writer_);
  set_->tag = record_name(writer_).substr(1);
  mode_t mode = 0;
  const auto waiting = [this] {
    fprintf(stderr, "%s: waiting for another run of %s in %s to end\n", tool_name().c_str(), writer_.c_str(),
            folder_.c_str());
  };
  const int locked = set_->lock.acquire(record + ".lock", waiting, &mode);
  if (locked == -2) return refuse_member(record + ".lock", mode);
  if (locked != 0) return tool_failure(kExitFailed, write_error(record + ".lock"));
  if (detail::read_record(record, writer_, &set_->earlier) == detail::RecordRead::kFailed) return kExitFailed;
  if (DIR* d = ::opendir(folder_.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      struct stat st;
      const std::string path = folder_ + "/" + e->d_name;
      if (temporary_of(e->d_name, set_->tag) && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        ::unlink(path.c_str());
      }
    }
    ::closedir(d);
  }
  set_->open = true;
  return 0;
}

// A member is replaced by a rename, which never follows a link; what is at
// its name now is looked at without following one either. Its name alone
// tells it from the other outputs: hard links of an earlier set, renamed
// over one by one, lose nothing.
int RunFiles::check_member(File& f) {
  struct stat st;
  if (::lstat(f.path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return refuse_member(f.path, st.st_mode);
    take_identity(st, &f.exists, &f.dev, &f.ino);
  }
  f.way = File::Way::kReplace;
  f.target = f.path;
  f.canonical = canonical_name(f.path);
  return f.canonical.empty() ? fail_write(f) : 0;
}

int RunFiles::check() {
  // Named after the tool's own outputs, whose numbers stay those of their
  // declarations.
  if (!folder_.empty() && record_ == kNoRecord) record_ = member(folder_ + "/" + record_name(writer_), "record of the set");
  for (auto& in : inputs_) {
    struct stat st;
    if (::stat(in->path.c_str(), &st) == 0) take_identity(st, &in->exists, &in->dev, &in->ino);
  }
  struct stat dir;
  const bool have_folder = !folder_.empty() && ::stat(folder_.c_str(), &dir) == 0;
  for (size_t n = 0; n < outputs_.size(); ++n) {
    File& f = *outputs_[n];
    if (f.path.empty()) {
      errno = ENOENT;
      return fail_write(f);
    }
    if (f.member) {
      if (int status = check_member(f)) return status;
      struct stat st;
      f.in_set = have_folder && n != record_ && ::stat(folder_of(f.path).c_str(), &st) == 0 &&
                 st.st_dev == dir.st_dev && st.st_ino == dir.st_ino;
      continue;
    }
    struct stat st;
    f.descriptor = detail::named_descriptor(f.path);
    if (f.descriptor >= 0) {
      f.way = File::Way::kDescriptor;
      if (::fstat(f.descriptor, &st) != 0) return fail_write(f);
      take_identity(st, &f.exists, &f.dev, &f.ino);
      continue;
    }
    if (::stat(f.path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return fail_write(f);
      }
      take_identity(st, &f.exists, &f.dev, &f.ino);
      if (!S_ISREG(st.st_mode)) {
        f.way = File::Way::kInPlace;
        continue;
      }
    }
    f.way = File::Way::kReplace;
    f.target = detail::final_target(f.path);
    if (f.target.empty()) return fail_write(f);
    f.canonical = canonical_name(f.target);
    if (f.canonical.empty()) return fail_write(f);
  }
  auto same = [](const File& a, const File& b) {
    if (a.exists && b.exists) return a.dev == b.dev && a.ino == b.ino;
    return !a.exists && !b.exists && !a.canonical.empty() && a.canonical == b.canonical;
  };
  auto refuse = [](const File& first, const File& second, const std::string& what) {
    const std::string who = second.path == first.path ? second.path : second.path + ": the same file as " + first.path;
    return tool_failure(kExitBadInput, who + ": " + what);
  };
  // The first output of each file, by its identity (a member's is not
  // asked) and by the name it is replaced at: a run of many outputs
  // (100,000 frames) is checked in one pass.
  std::map<std::pair<dev_t, ino_t>, const File*> by_identity;
  std::unordered_map<std::string, const File*> by_name;
  for (size_t i = 0; i < outputs_.size(); ++i) {
    const File& out = *outputs_[i];
    const File* earlier = nullptr;
    if (out.exists && !out.member) earlier = by_identity.emplace(std::make_pair(out.dev, out.ino), &out).first->second;
    if ((!earlier || earlier == &out) && !out.canonical.empty()) {
      earlier = by_name.emplace(out.canonical, &out).first->second;
    }
    if (earlier && earlier != &out && earlier->kind == out.kind) {
      return refuse(*earlier, out, (earlier->path == out.path ? "named twice, but each " : "each ") + out.kind +
                                       " needs a file of its own");
    }
    if (earlier && earlier != &out) {
      return refuse(*earlier, out, "one file cannot be both the " + earlier->kind + " and the " + out.kind);
    }
    for (const auto& in : inputs_) {
      if (in->kind != out.kind && same(*in, out)) {
        return refuse(*in, out, "the " + in->kind + " read cannot also be the " + out.kind + " written");
      }
    }
  }
  if (int status = open_set()) return status;
  checked_ = true;
  return 0;
}

// The temporary is left closed: a run of many outputs holds no descriptor
// for each.
int RunFiles::make(File& f) {
  if (f.temp.made()) return 0;
  if (f.temp.create(f.target, 0666, f.target, f.member ? set_->tag : "") != 0) return fail_write(f);
  // Claiming one byte at least shows a disk with no room left at all.
  const off_t claim = f.expected > 0 ? static_cast<off_t>(f.expected) : 1;
  if (f.temp.reserve(claim) != 0 || f.temp.close() != 0) return fail_write(f);
  return 0;
}

int RunFiles::start() {
  if (int status = checked_ ? 0 : check()) return status;
  for (size_t n = 0; n < outputs_.size(); ++n) {
    if (outputs_[n]->way != File::Way::kReplace || n == record_) continue;
    if (int status = make(*outputs_[n])) return status;
  }
  return 0;
}

int RunFiles::write(size_t n, const void* data, size_t size) {
  if (int status = checked_ ? 0 : check()) return status;
  File& f = *outputs_.at(n);
  f.written = true;
  if (f.way != File::Way::kReplace) {
    f.held.assign(static_cast<const char*>(data), size);
    return 0;
  }
  if (int status = make(f)) return status;
  const bool ok = f.temp.reopen() == 0 && f.temp.write_whole(data, size) == 0 && f.temp.close() == 0;
  return ok ? 0 : fail_write(f);
}

int RunFiles::write(size_t n, const std::string& bytes) { return write(n, bytes.data(), bytes.size()); }

FILE* RunFiles::stream(size_t n) {
  if (!checked_ && check() != 0) return nullptr;
  File& f = *outputs_.at(n);
  if (f.stream) return f.stream;
  int fd = -1;
  switch (f.way) {
    case File::Way::kReplace:
      if (make(f) != 0) return nullptr;
      if (f.temp.reopen() == 0) {
        fd = ::dup(f.temp.fd());
        if (f.temp.close() != 0 && fd >= 0) {
          ::close(fd);
          fd = -1;
        }
      }
      break;
    case File::Way::kDescriptor:
      // What the tool printed before must come first.
      if (f.descriptor == STDOUT_FILENO) fflush(stdout);
      fd = ::dup(f.descriptor);
      break;
    case File::Way::kInPlace:
      fd = ::open(f.path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
      break;
  }
  if (fd >= 0) f.stream = ::fdopen(fd, "wb");
  // fdopen refuses a descriptor not open for writing as an invalid mode; a
  // write to it would fail as on a closed one, which is what the program's
  // start makes of a standard descriptor it was started without.
  if (fd >= 0 && !f.stream && errno == EINVAL) errno = EBADF;
  if (!f.stream) {
    const int saved = errno;
    if (fd >= 0) ::close(fd);
    errno = saved;
    fail_write(f);
    return nullptr;
  }
  f.written = true;
  return f.stream;
}

FILE* RunFiles::lines() const {
  std::vector<std::string> paths;
  for (const auto& out : outputs_) paths.push_back(out->path);
  return tool_lines(paths);
}

int RunFiles::finish() {
  // Lines the tool printed that its reader never got (it left, the disk is
  // full) fail the run, and a run that fails replaces no output.
  if (detail::standard_output_lost(tool_name().c_str())) return kExitFailed;
  // Every stream ends whole, and a temporary's reservation beyond what was
  // written goes.
  for (auto& out : outputs_) {
    File& f = *out;
    if (!f.stream) continue;
    errno = 0;
    bool ok = fflush(f.stream) == 0 && !ferror(f.stream);
    if (ok && f.way == File::Way::kReplace) {
      const long end = ftell(f.stream);
      ok = end >= 0 && ::ftruncate(fileno(f.stream), static_cast<off_t>(end)) == 0;
    }
    // A write that failed earlier left the stream's flag but not its errno:
    // the descriptor tells what it was (a reader that left, a full disk).
    const std::string reason = ok ? "" : detail::write_reason(errno, fileno(f.stream));
    const int close_error = fclose(f.stream) == 0 ? 0 : errno;
    f.stream = nullptr;
    if (!ok) return tool_failure(kExitFailed, "cannot write " + f.path + ": " + reason);
    if (close_error != 0) {
      errno = close_error;
      return fail_write(f);
    }
  }
  if (int status = checked_ ? 0 : check()) return status;
  for (auto& out : outputs_) {
    File& f = *out;
    if (!f.written || f.way == File::Way::kReplace || f.held.empty()) continue;
    const int rc = f.way == File::Way::kDescriptor ? detail::write_to_descriptor(f.descriptor, f.held.data(), f.held.size())
                                                   : detail::write_in_place(f.path, f.held.data(), f.held.size());
    if (rc != 0) return fail_write(f);
  }
  if (folder_.empty()) {
    RenamesInProgress hold;
    return rename_all();
  }
  // At every moment the record names each file of the writer's in the
  // folder: the earlier set and the new one together while the new one
  // goes in and the earlier one out, then the new one alone.
  const std::vector<detail::RecordEntry> now = new_set();
  std::vector<detail::RecordEntry> both = now;
  for (const auto& e : earlier_files()) both.push_back(e);
  said_ = true;
  RenamesInProgress hold;
  if (int status = put_record(both)) return status;
  if (both.size() > now.size()) step("both sets recorded");
  if (int status = rename_all()) return status;
  std::vector<detail::RecordEntry> left;
  const int removed = remove_earlier(&left);
  if (both.size() > now.size()) {
    std::vector<detail::RecordEntry> kept = now;
    kept.insert(kept.end(), left.begin(), left.end());
    if (int status = put_record(kept)) {
      return tool_failure(status, "the new set is in place in " + folder_ + ", and its record names the earlier one's too");
    }
    step("recorded");
  }
  made_folder_.keep();
  return removed;
}

// Every written temporary renamed over its output, the others removed.
int RunFiles::rename_all() {
  for (size_t n = 0; n < outputs_.size(); ++n) {
    File& f = *outputs_[n];
    if (f.way != File::Way::kReplace || !f.temp.made() || n == record_) continue;
    if (!f.written) {
      f.temp.remove();
      continue;
    }
    if (f.temp.close_and_rename() != 0) return fail_write(f);
    step("renamed");
  }
  return 0;
}

// The files of the set this run leaves: each member it wrote, as its
// temporary is (a rename keeps what identifies it), and each it declared
// but found in place already, unchanged since the earlier run wrote it.
std::vector<detail::RecordEntry> RunFiles::new_set() const {
  std::vector<detail::RecordEntry> entries;
  for (const auto& out : outputs_) {
    const File& f = *out;
    if (!f.in_set) continue;
    detail::RecordEntry e;
    e.name = base_of(f.path);
    if (f.written && f.temp.made() && detail::regular_identity(f.temp.path(), &e.id)) {
      entries.push_back(e);
      continue;
    }
    if (f.written || !detail::regular_identity(f.path, &e.id)) continue;
    for (const auto& earlier : set_->earlier) {
      if (earlier.name == e.name && earlier.id == e.id) {
        entries.push_back(e);
        break;
      }
    }
  }
  return entries;
}

// The record naming entries, in place at once.
int RunFiles::put_record(const std::vector<detail::RecordEntry>& entries) {
  File& f = *outputs_[record_];
  const std::string text = detail::record_text(writer_, entries);
  f.written = true;
  const bool ok = f.temp.create(f.target, 0666, f.target, set_->tag) == 0 &&
                  f.temp.write_whole(text.data(), text.size()) == 0 && f.temp.close_and_rename() == 0;
  return ok ? 0 : fail_write(f);
}

// The files at the earlier record's names that are still the writer's, each
// name once with the file there now: the file recorded at that name (a run
// killed while its set went in records two), or another it records (a hard
// link, as a tool that merges equal files leaves). Each other regular file
// at a recorded name is said, once: no later record names it.
std::vector<detail::RecordEntry> RunFiles::earlier_files() const {
  using Key = std::tuple<dev_t, ino_t, off_t, long long>;
  std::set<Key> ids;
  for (const auto& e : set_->earlier) ids.emplace(e.id.dev, e.id.ino, e.id.size, e.id.mtime_ns);
  std::vector<detail::RecordEntry> files;
  std::set<std::string> seen;
  // A file of this run's naming is replaced, whatever it is.
  std::set<std::string> ours;
  for (const auto& out : outputs_) {
    if (out->in_set) ours.insert(base_of(out->path));
  }
  for (const auto& e : set_->earlier) {
    detail::RecordEntry now{e.name, {}};
    if (!seen.insert(e.name).second || !detail::regular_identity(folder_ + "/" + e.name, &now.id)) continue;
    if (ids.count(Key(now.id.dev, now.id.ino, now.id.size, now.id.mtime_ns)) != 0) {
      files.push_back(now);
    } else if (!said_ && ours.count(e.name) == 0) {
      fprintf(stderr, "%s: %s/%s: no longer the file an earlier run wrote; left as it is\n", tool_name().c_str(),
              folder_.c_str(), e.name.c_str());
    }
  }
  return files;
}

// Removes each file of the earlier set that this run did not put in place
// and that is still the file the earlier run wrote; what could not be
// removed into *left, said. 0, or kExitFailed when anything was left so.
int RunFiles::remove_earlier(std::vector<detail::RecordEntry>* left) {
  std::set<std::string> ours;
  for (const auto& out : outputs_) {
    if (out->in_set) ours.insert(base_of(out->path));
  }
  // What the run reads and what it wrote where the user named stay, by the
  // files they are, whatever led to them.
  std::set<std::pair<dev_t, ino_t>> spared;
  for (const auto& in : inputs_) {
    if (in->exists) spared.emplace(in->dev, in->ino);
  }
  for (const auto& out : outputs_) {
    struct stat st;
    if (!out->member && ::stat(out->path.c_str(), &st) == 0) spared.emplace(st.st_dev, st.st_ino);
  }
  int status = 0;
  for (const auto& e : earlier_files()) {
    const std::string path = folder_ + "/" + e.name;
    if (ours.count(e.name) != 0) continue;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || spared.count({st.st_dev, st.st_ino}) != 0) continue;
    if (!(detail::identity_of(st) == e.id)) continue;  // changed since it was looked at: said next time
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
      step("removed");
      continue;
    }
    status = tool_failure(kExitFailed, "cannot remove " + path + ": " + strerror(errno) + " (the new set is in place; " +
                                           "the record keeps the file for the next run)");
    left->push_back(e);
  }
  return status;
}

}  // namespace platform
