// The temporary file a tool writes an output into before renaming it over
// the output's name. It is made exclusively under a fresh name beside its
// target, so a link planted at that name is never followed and nothing is
// truncated; and every temporary of the process is removed however the run
// ends early: a failure (the object's end), exit() (tool_exit), or SIGINT,
// SIGTERM, SIGHUP, SIGPIPE or SIGXFSZ at their default (a handler removes
// them all, then the signal takes its default action). The project's
// programs handle SIGPIPE from their start, a reader that left then being a
// failed write (platform/src/program_start.cpp).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace platform {

class TemporaryFile {
 public:
  TemporaryFile() = default;
  ~TemporaryFile();  // removes the file unless it was renamed
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // Makes "TARGET.tmp.PID.N" in target's folder ("TARGET.tmp.TAG.PID.N"
  // with a tag: the mark of the set it belongs to), open for writing; mode
  // as for open(2) (the umask applies), or, when keep_mode_of names a file,
  // that file's permission bits, but for its owner's write bit, which goes
  // only at the rename: a read-only file is replaced by a temporary the run
  // can write until then. Returns 0, or -1 with errno set.
  int create(const std::string& target, mode_t mode = 0666, const std::string& keep_mode_of = "",
             const std::string& tag = "");

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  bool made() const { return !path_.empty(); }

  // Claims size bytes of the disk now (a full disk shows before the work);
  // a file system that cannot claim ahead counts as done. 0, or -1 with
  // errno set.
  int reserve(off_t size);

  // Writes the whole content from its start, dropping anything beyond it
  // (a reservation, an earlier content). 0, or -1 with errno set.
  int write_whole(const void* data, size_t size);

  // Closes the file, checking the close (where some file systems report a
  // failed write): a run of many outputs holds no descriptor for those it
  // has written. 0, or -1 with errno set, the file then removed.
  int close();
  // Opens the closed file again, as long as it is the one made above. 0, or
  // -1 with errno set.
  int reopen();

  // Closes the file, when it is open, and renames it over target. 0, or -1
  // with errno set; the file is removed either way but on success.
  int close_and_rename();

  // Removes the file now (the destructor's work).
  void remove();

 private:
  std::string path_;
  std::string target_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool keep_mode_ = false;
  mode_t mode_ = 0;  // given at the rename, when keep_mode_
  void* slot_ = nullptr;  // its name where an interrupt finds it
};

// An exclusive lock (flock) on a file made for it, held for a whole run and
// removed with the run however it ends (as the temporaries are), while it
// is still held: a run that waited on the file another one removed finds
// it gone, and locks the one at the name then.
class LockFile {
 public:
  LockFile() = default;
  ~LockFile();  // removes the file and lets the lock go
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Opens (making it when it is not there) and locks path, calling waiting
  // once when another holds it, then waiting for it. 0; -1 with errno set;
  // or -2 when something else than a regular file is at path (*mode says
  // what: a link is never followed).
  int acquire(const std::string& path, const std::function<void()>& waiting, mode_t* mode);
  bool held() const { return fd_ >= 0; }
  void release();

 private:
  std::string path_;
  int fd_ = -1;
  void* slot_ = nullptr;
};

// A folder that a run makes for its outputs: until the run keeps it, it is
// taken away again however the run ends early, as the temporaries are (and
// after them, so it is empty then unless someone else put a file in it,
// which stays with its folder).
class TemporaryFolder {
 public:
  TemporaryFolder() = default;
  ~TemporaryFolder();  // removes the folder unless it was kept
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  // Makes the folder path in a folder that is there; mode as for mkdir(2).
  // 0, or -1 with errno set (EEXIST when anything has that name).
  int create(const std::string& path, mode_t mode = 0777);
  bool made() const { return !path_.empty(); }
  // The run finished: the folder stays.
  void keep();
  // Removes the folder now, when empty (the destructor's work).
  void remove();

 private:
  std::string path_;
  void* slot_ = nullptr;  // its name where an interrupt finds it
};

// Holds off the removal that an interrupt starts while the temporaries of
// one run are renamed, so that a SIGINT in the middle leaves all of the
// outputs old or all new: the signal takes effect when the last holder goes.
class RenamesInProgress {
 public:
  RenamesInProgress();
  ~RenamesInProgress();
  RenamesInProgress(const RenamesInProgress&) = delete;
  RenamesInProgress& operator=(const RenamesInProgress&) = delete;
};

// Removes every temporary file of the process now, then every folder made
// for its outputs and not kept (when empty, a folder made in another one
// before the other); safe in a signal handler, for a tool that handles
// SIGINT or SIGTERM itself.
void remove_temporary_files();

}  // namespace platform
