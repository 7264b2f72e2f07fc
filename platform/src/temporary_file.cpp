#include "platform/temporary_file.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>

namespace platform {
namespace {

// The names of the process's temporary files, where a signal handler can
// reach them without taking a lock or allocating: slots in chunks that are
// only ever added to. A slot is free (0), being filled (1) or names a live
// file or folder (2); its buffer stays for the slot's next name. The owner's
// process id keeps a child that exits after a fork from removing its
// parent's files.
// Each chunk counts its slots in use, so that a run holding many
// temporaries (a sequence of 100,000 frames) passes over full chunks instead
// of trying each of their slots for every new name.
enum : int { kFree = 0, kFilling = 1, kLive = 2 };
constexpr int kChunkSlots = 256;
struct Slot {
  std::atomic<int> state{kFree};
  pid_t owner = 0;
  bool folder = false;
  char* path = nullptr;
  size_t capacity = 0;
};
struct Chunk {
  Slot slots[kChunkSlots];
  std::atomic<int> in_use{0};
  std::atomic<Chunk*> next{nullptr};
};
Chunk g_first;

std::atomic<int> g_holding{0};
volatile sig_atomic_t g_pending = 0;

// A pipe whose reader left and a file past its size limit end a run by
// default as an interrupt does, so they remove the temporaries too. (The
// project's programs turn SIGPIPE into a failed write from their start,
// program_start.cpp, and so keep it out of this list's reach.)
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ};

void on_signal(int sig) {
  if (g_holding.load() > 0) {
    g_pending = sig;
    return;
  }
  remove_temporary_files();
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered once this handler returns
}

// A tool that ignores a signal (nohup) or handles it itself keeps it so.
void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int sig : kSignals) {
      struct sigaction old;
      if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
      struct sigaction act;
      memset(&act, 0, sizeof act);
      act.sa_handler = on_signal;
      act.sa_flags = SA_RESTART;
      sigemptyset(&act.sa_mask);
      ::sigaction(sig, &act, nullptr);
    }
    ::atexit(remove_temporary_files);
  });
}

// A slot naming path; a chunk is added when every slot is taken.
void* claim_slot(const std::string& path, bool folder) {
  for (Chunk* chunk = &g_first;;) {
    for (Slot& slot : chunk->slots) {
      if (chunk->in_use.load() >= kChunkSlots) break;
      int expected = kFree;
      if (slot.state.load() != kFree || !slot.state.compare_exchange_strong(expected, kFilling)) continue;
      chunk->in_use.fetch_add(1);
      if (slot.capacity < path.size() + 1) {
        delete[] slot.path;
        slot.capacity = path.size() + 1;
        slot.path = new char[slot.capacity];
      }
      memcpy(slot.path, path.c_str(), path.size() + 1);
      slot.owner = ::getpid();
      slot.folder = folder;
      slot.state.store(kLive);
      return &slot;
    }
    Chunk* next = chunk->next.load();
    if (!next) {
      Chunk* added = new Chunk;
      if (chunk->next.compare_exchange_strong(next, added)) {
        next = added;
      } else {
        delete added;  // another thread added one first: next names it
      }
    }
    chunk = next;
  }
}

void release_slot(void* slot) {
  if (!slot) return;
  Slot* released = static_cast<Slot*>(slot);
  released->state.store(kFree);
  const std::less<const Slot*> before;
  for (Chunk* chunk = &g_first; chunk; chunk = chunk->next.load()) {
    if (!before(released, chunk->slots) && before(released, chunk->slots + kChunkSlots)) {
      chunk->in_use.fetch_sub(1);
      return;
    }
  }
}

}  // namespace

// The files first: a folder goes only once the temporaries in it have. A
// folder made inside another made one may come later in the slots: the
// folders are gone over again while one more goes.
void remove_temporary_files() {
  const pid_t self = ::getpid();
  for (bool folders : {false, true}) {
    for (bool removed = true; removed;) {
      removed = false;
      for (Chunk* chunk = &g_first; chunk; chunk = chunk->next.load()) {
        for (Slot& slot : chunk->slots) {
          if (slot.state.load() != kLive || slot.owner != self || slot.folder != folders) continue;
          if (folders) {
            removed = ::rmdir(slot.path) == 0 || removed;
          } else {
            ::unlink(slot.path);
          }
        }
      }
    }
  }
}

TemporaryFile::~TemporaryFile() { remove(); }

int TemporaryFile::create(const std::string& target, mode_t mode, const std::string& keep_mode_of,
                          const std::string& tag) {
  remove();
  install_handlers();
  static std::atomic<unsigned> counter{0};
  const std::string path = target + ".tmp." + (tag.empty() ? "" : tag + ".") + std::to_string(::getpid()) + "." +
                           std::to_string(counter++);
  // Named before it exists: an interrupt between the two removes nothing
  // of anyone else's, as O_EXCL makes sure the name was free.
  void* slot = claim_slot(path, false);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) {
    const int saved = errno;
    release_slot(slot);
    errno = saved;
    return -1;
  }
  path_ = path;
  target_ = target;
  fd_ = fd;
  slot_ = slot;
  struct stat made;
  if (::fstat(fd, &made) == 0) {
    dev_ = made.st_dev;
    ino_ = made.st_ino;
  }
  // The kept mode's reading bits from the start (a private file's new
  // content is never open to others), its owner's writing one only at the
  // rename: the run writes its temporary until then.
  struct stat old;
  keep_mode_ = !keep_mode_of.empty() && ::stat(keep_mode_of.c_str(), &old) == 0;
  if (keep_mode_) mode_ = old.st_mode & 07777;
  if (keep_mode_ && ::fchmod(fd, mode_ | S_IWUSR) != 0) {
    const int saved = errno;
    remove();
    errno = saved;
    return -1;
  }
  return 0;
}

int TemporaryFile::reserve(off_t size) {
  if (size <= 0) return 0;
  const int error = ::posix_fallocate(fd_, 0, size);
  if (error == 0 || error == EOPNOTSUPP || error == EINVAL) return 0;
  errno = error;
  return -1;
}

int TemporaryFile::write_whole(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  off_t at = 0;
  while (static_cast<size_t>(at) < size) {
    const ssize_t n = ::pwrite(fd_, p + at, size - static_cast<size_t>(at), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return -1;
    }
    at += n;
  }
  return ::ftruncate(fd_, static_cast<off_t>(size));
}

int TemporaryFile::close() {
  if (fd_ < 0) return 0;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) == 0) return 0;
  const int saved = errno;
  remove();
  errno = saved;
  return -1;
}

int TemporaryFile::reopen() {
  if (fd_ >= 0) return 0;
  const int fd = ::open(path_.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  // Only the file made above: never one put in its place meanwhile.
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) {
    ::close(fd);
    errno = EEXIST;
    return -1;
  }
  fd_ = fd;
  return 0;
}

int TemporaryFile::close_and_rename() {
  if (close() != 0) return -1;
  const bool write_bit_goes = keep_mode_ && (mode_ & S_IWUSR) == 0;
  if ((write_bit_goes && ::chmod(path_.c_str(), mode_) != 0) || ::rename(path_.c_str(), target_.c_str()) != 0) {
    const int saved = errno;
    remove();
    errno = saved;
    return -1;
  }
  release_slot(slot_);
  slot_ = nullptr;
  path_.clear();
  return 0;
}

void TemporaryFile::remove() {
  const int saved = errno;  // the caller's reason for giving up
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
  release_slot(slot_);
  slot_ = nullptr;
  path_.clear();
  errno = saved;
}

TemporaryFolder::~TemporaryFolder() { remove(); }

int TemporaryFolder::create(const std::string& path, mode_t mode) {
  remove();
  install_handlers();
  // Named only once made, unlike a temporary file: the name is the user's,
  // and a folder that was there must never be taken for one made here. An
  // interrupt between the two waits for the name.
  RenamesInProgress hold;
  if (::mkdir(path.c_str(), mode) != 0) return -1;
  path_ = path;
  slot_ = claim_slot(path, true);
  return 0;
}

void TemporaryFolder::keep() {
  release_slot(slot_);
  slot_ = nullptr;
  path_.clear();
}

void TemporaryFolder::remove() {
  const int saved = errno;
  if (!path_.empty()) ::rmdir(path_.c_str());
  keep();
  errno = saved;
}

LockFile::~LockFile() { release(); }

int LockFile::acquire(const std::string& path, const std::function<void()>& waiting, mode_t* mode) {
  release();
  install_handlers();
  bool said = false;
  for (;;) {
    // Read-only: a lock file that another user's run left is locked as well.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0 && errno == ELOOP) {
      *mode = S_IFLNK;
      return -2;
    }
    if (fd < 0) return -1;
    struct stat held, named;
    if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
      *mode = held.st_mode;
      ::close(fd);
      return -2;
    }
    int locked = ::flock(fd, LOCK_EX | LOCK_NB);
    if (locked != 0 && errno == EWOULDBLOCK) {
      if (!said) waiting();
      said = true;
      while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
      }
    }
    if (locked != 0) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return -1;
    }
    // The run before removed the file it held: the lock is the next one's.
    if (::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      RenamesInProgress hold;
      path_ = path;
      fd_ = fd;
      slot_ = claim_slot(path, false);
      return 0;
    }
    ::close(fd);
  }
}

void LockFile::release() {
  if (fd_ < 0) return;
  const int saved = errno;
  // Once the name is free, another run may lock a new file there: an
  // interrupt in between must not remove that one.
  RenamesInProgress hold;
  release_slot(slot_);
  slot_ = nullptr;
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
  path_.clear();
  errno = saved;
}

RenamesInProgress::RenamesInProgress() { ++g_holding; }

RenamesInProgress::~RenamesInProgress() {
  if (--g_holding == 0 && g_pending != 0) {
    const int sig = g_pending;
    g_pending = 0;
    ::raise(sig);
  }
}

}  // namespace platform
