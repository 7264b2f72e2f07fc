/*
 * Keeps named files in one host folder and gives sessions transactional writes on them. Opening a
 * session makes the folder and yields an id; opening a file ties a name to that session without
 * keeping a descriptor. Writes change a whole-file copy in the session's pending map, reads prefer
 * that copy to the disk, and commit replaces the disk files one by one. Sessions, file handles and
 * the id counter sit in one State behind one mutex, which each public call takes itself;
 * session_of and commit expect it to be held.
 */
#include <tee/storage.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <tee/err.h>
#include <tee/reset.h>
#include <unistd.h>

#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/device_root.h"

namespace teeos {

namespace {

constexpr char kTdFolder[] = "/data/vendor/tee_storage/td";
constexpr size_t kMaxName = 200;

struct Session {
  std::string dir;  // host path
  // Full new content by file name, not a list of changes. Handles of one session on the same name
  // share the entry.
  std::map<std::string, std::vector<uint8_t>> pending;
};

struct File {
  storage_session_t session;
  std::string name;
};

struct State {
  std::mutex mutex;
  std::map<storage_session_t, Session> sessions;
  std::map<file_handle_t, File> files;
  // Sessions and files draw from the same counter, so the two kinds of id do not share a value
  // between resets.
  int next_id = 1;
};

State& state() {
  static State s;
  return s;
}

void reset_storage() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.sessions.clear();
  s.files.clear();
  s.next_id = 1;
}

// Initialised for its side effect, which is to register reset_storage; nothing reads the value.
[[maybe_unused]] const bool g_registered = register_reset(&reset_storage);

// Tries each parent and then the folder itself: for /a/b first /a, then /a/b. The mkdir results
// are ignored because a folder may already exist; the stat at the end decides.
bool make_dirs(const std::string& path) {
  for (size_t pos = 1; (pos = path.find('/', pos)) != std::string::npos; ++pos) {
    mkdir(path.substr(0, pos).c_str(), 0700);
  }
  mkdir(path.c_str(), 0700);
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A name becomes one path component under the session folder, hence no slash, "." or "..". strnlen
// stops after 201 bytes, enough to tell an accepted 200 from anything longer.
bool valid_name(const char* name) {
  if (!name || !*name) return false;
  size_t n = strnlen(name, kMaxName + 1);
  if (n > kMaxName) return false;
  if (!strcmp(name, ".") || !strcmp(name, "..")) return false;
  return strchr(name, '/') == nullptr;
}

// Whole content of a regular file; false when it cannot be read.
bool read_whole(const std::string& path, std::vector<uint8_t>* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  out->clear();
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out->insert(out->end(), buf, buf + n);
  }
  ::close(fd);
  return true;
}

bool write_all(int fd, const uint8_t* p, size_t n) {
  // write may take fewer bytes than asked: if 4 of 10 are taken, p moves by 4 and n drops to 6.
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Temporary file in the same folder, then rename over the name.
int replace_file(const std::string& dir, const std::string& name, const std::vector<uint8_t>& content) {
  // rename works only within one file system and swaps the name in one step, so opening the path
  // gives the old or the new content, not a mix.
  std::string tmpl = dir + "/." + name + ".XXXXXX";
  // mkostemp writes the chosen suffix into its argument, so it needs a mutable, null-terminated
  // copy.
  std::vector<char> path(tmpl.begin(), tmpl.end());
  path.push_back('\0');
  int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return ERR_IO;
  // The data is flushed before the rename, so the name does not come to point at content that is
  // not yet on disk.
  bool ok = write_all(fd, content.data(), content.size()) && fdatasync(fd) == 0;
  // close stands first in the expression so that && cannot skip it after a failed write.
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = rename(path.data(), (dir + "/" + name).c_str()) == 0;
  if (!ok) {
    unlink(path.data());
    return ERR_IO;
  }
  return NO_ERROR;
}

int commit(Session& s) {
  int rc = NO_ERROR;
  // Each file is replaced on its own, and a failure does not stop the loop; rc ends up as the last
  // error.
  for (const auto& p : s.pending) {
    int r = replace_file(s.dir, p.first, p.second);
    if (r < 0) rc = r;
  }
  s.pending.clear();
  return rc;
}

// The result points into the map, so it holds only while the caller keeps the mutex and the
// session is not erased.
Session* session_of(State& st, storage_session_t id) {
  auto it = st.sessions.find(id);
  return it == st.sessions.end() ? nullptr : &it->second;
}

}  // namespace

int storage_open_session(storage_session_t* session, const char* port) {
  if (!session || !port) return ERR_INVALID_ARGS;
  if (strcmp(port, STORAGE_PORT_TD) != 0) return ERR_NOT_FOUND;
  std::string dir = platform::device_path(kTdFolder).str();
  if (!make_dirs(dir)) return ERR_NOT_READY;
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mutex);
  int id = st.next_id++;
  st.sessions[id] = Session{dir, {}};
  *session = id;
  return NO_ERROR;
}

void storage_close_session(storage_session_t session) {
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mutex);
  // The session's file handles go with it, and so do pending writes that were not committed.
  for (auto it = st.files.begin(); it != st.files.end();) {
    it = it->second.session == session ? st.files.erase(it) : std::next(it);
  }
  st.sessions.erase(session);
}

int storage_open_file(storage_session_t session, file_handle_t* file, const char* name, uint32_t flags,
                      uint32_t opflags) {
  (void)opflags;
  if (!file || !valid_name(name)) return ERR_NOT_VALID;
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mutex);
  Session* s = session_of(st, session);
  if (!s) return ERR_BAD_HANDLE;
  std::string path = s->dir + "/" + name;
  // This descriptor is only a probe: it creates the file if asked and shows that the name is a
  // regular file, not a link. Later reads and writes open the path again.
  int oflags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
  if (flags & STORAGE_FILE_OPEN_CREATE) oflags |= O_CREAT;
  int fd = open(path.c_str(), oflags, 0600);
  if (fd < 0) return errno == ENOENT ? ERR_NOT_FOUND : ERR_NOT_VALID;
  struct stat stt;
  bool regular = fstat(fd, &stt) == 0 && S_ISREG(stt.st_mode);
  ::close(fd);
  if (!regular) return ERR_NOT_VALID;
  int id = st.next_id++;
  st.files[id] = File{session, name};
  *file = id;
  return NO_ERROR;
}

void storage_close_file(file_handle_t file) {
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mutex);
  st.files.erase(file);
}

ssize_t storage_read(file_handle_t file, uint64_t offset, void* buf, size_t size) {
  if (!buf && size) return ERR_INVALID_ARGS;
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mutex);
  auto f = st.files.find(file);
  if (f == st.files.end()) return ERR_BAD_HANDLE;
  Session* s = session_of(st, f->second.session);
  if (!s) return ERR_BAD_HANDLE;
  std::vector<uint8_t> disk;
  const std::vector<uint8_t>* content;
  auto p = s->pending.find(f->second.name);
  if (p != s->pending.end()) {
    content = &p->second;
  } else {
    if (!read_whole(s->dir + "/" + f->second.name, &disk)) return ERR_IO;
    content = &disk;
  }
  // At or past the end, a read gives 0 bytes. Otherwise the rest is cut to size: offset 6 in 8
  // bytes of content with size 16 gives 2.
  if (offset >= content->size()) return 0;
  size_t n = content->size() - static_cast<size_t>(offset);
  if (n > size) n = size;
  if (n > static_cast<size_t>(SSIZE_MAX)) n = static_cast<size_t>(SSIZE_MAX);
  memcpy(buf, content->data() + offset, n);
  return static_cast<ssize_t>(n);
}

ssize_t storage_write(file_handle_t file, uint64_t offset, const void* buf, size_t size, uint32_t opflags) {
  if ((!buf && size) || size > static_cast<size_t>(SSIZE_MAX)) return ERR_INVALID_ARGS;
  // A storage file is far smaller than this; the bound keeps offset + size sane.
  if (offset > (uint64_t(1) << 32) || size > (size_t(1) << 32)) return ERR_TOO_BIG;
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mutex);
  auto f = st.files.find(file);
  if (f == st.files.end()) return ERR_BAD_HANDLE;
  Session* s = session_of(st, f->second.session);
  if (!s) return ERR_BAD_HANDLE;
  auto p = s->pending.find(f->second.name);
  // The first write to a name since the last commit or drop loads the disk content, so bytes
  // outside the written range are kept.
  if (p == s->pending.end()) {
    std::vector<uint8_t> content;
    if (!read_whole(s->dir + "/" + f->second.name, &content)) return ERR_IO;
    p = s->pending.emplace(f->second.name, std::move(content)).first;
  }
  std::vector<uint8_t>& content = p->second;
  size_t end = static_cast<size_t>(offset) + size;
  // Grows with zeros and never cuts: 2 bytes written at offset 4 of an empty file make 6 bytes,
  // the first 4 of them zero.
  if (content.size() < end) content.resize(end, 0);
  if (size) memcpy(content.data() + offset, buf, size);
  // Commits all pending files of the session, not just this one.
  if (opflags & STORAGE_OP_COMPLETE) {
    int rc = commit(*s);
    if (rc < 0) return rc;
  }
  return static_cast<ssize_t>(size);
}

int storage_end_transaction(storage_session_t session, bool complete) {
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mutex);
  Session* s = session_of(st, session);
  if (!s) return ERR_BAD_HANDLE;
  if (!complete) {
    s->pending.clear();
    return NO_ERROR;
  }
  return commit(*s);
}

}  // namespace teeos
