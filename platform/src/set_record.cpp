/*
 * Turns a folder's record into a list of entries and back into text. read_record loads the whole
 * file through read_text, tells the two record forms apart by their first line, and then takes
 * each finished line either through parse_entry, which finds the identity in the line, or through
 * regular_identity, which looks at the file now at that name. record_text writes only the form
 * with identities, in the field order that parse_entry expects, so the two must change together.
 */
#include "platform/src/set_record.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/run_files.h"

namespace platform {
namespace detail {

void (*finish_step)(const char* step) = nullptr;
int (*open_record)(const char* path, int flags) = [](const char* path, int flags) { return ::open(path, flags); };

namespace {

// Whether a record's line is a name in the record's own folder: never a
// path that leads out of it, nor one that a NUL would cut short.
bool plain_name(const std::string& name) {
  // The explicit length 2 keeps the NUL in the searched set; built from the bare literal, the
  // string would end after the slash.
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

// The record's bytes into *text.
RecordRead read_text(const std::string& path, std::string* text) {
  // O_NOFOLLOW makes a link at path fail with ELOOP, which counts as no record below, and
  // O_NONBLOCK keeps a FIFO there from holding up the open until a writer comes.
  const int fd = open_record(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP) return RecordRead::kNone;
    tool_failure(kExitFailed, "cannot read " + path + ": " + strerror(errno));
    return RecordRead::kFailed;
  }
  struct stat st;
  RecordRead status = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? RecordRead::kRead : RecordRead::kNone;
  char chunk[65536];
  while (status == RecordRead::kRead) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      tool_failure(kExitFailed, "cannot read " + path + ": " + strerror(errno));
      status = RecordRead::kFailed;
    }
    if (n <= 0) break;
    text->append(chunk, static_cast<size_t>(n));
    // Checked after each chunk, so the text never outgrows the limit by more than one chunk.
    if (text->size() > RunFiles::kMostRecordBytes) status = RecordRead::kNone;
  }
  ::close(fd);
  return status;
}

// One line "DEV INO BYTES MTIME_NS NAME" of a record with identities.
bool parse_entry(const std::string& line, RecordEntry* e) {
  const char* p = line.c_str();
  const char* const end = p + line.size();
  unsigned long long fields[4];
  for (unsigned long long& field : fields) {
    // strtoull itself would accept leading blanks and a sign, so the first character must already
    // be a digit.
    if (p == end || *p < '0' || *p > '9') return false;
    char* after = nullptr;
    errno = 0;
    field = strtoull(p, &after, 10);
    if (errno != 0 || *after != ' ') return false;
    p = after + 1;
  }
  // The name is all that follows the fourth space, so it may hold spaces: "5 77 120 9 a b" gives
  // the name "a b".
  e->name.assign(p, static_cast<size_t>(end - p));
  e->id = {static_cast<dev_t>(fields[0]), static_cast<ino_t>(fields[1]), static_cast<off_t>(fields[2]),
           static_cast<long long>(fields[3])};
  return plain_name(e->name);
}

}  // namespace

Identity identity_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

bool regular_identity(const std::string& path, Identity* id) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *id = identity_of(st);
  return true;
}

std::string names_only_mark(const std::string& writer) {
  return "# written by " + writer + "; a rerun removes the files named below that it does not write again";
}

RecordRead read_record(const std::string& path, const std::string& writer, std::vector<RecordEntry>* entries) {
  std::string text;
  const RecordRead read = read_text(path, &text);
  if (read != RecordRead::kRead) return read;
  const std::string with_identities = RunFiles::record_mark(writer) + "\n", names_only = names_only_mark(writer) + "\n";
  const bool identities = text.compare(0, with_identities.size(), with_identities) == 0;
  if (!identities && text.compare(0, names_only.size(), names_only) != 0) return RecordRead::kNone;
  // With no slash in path, npos + 1 wraps to 0 and the folder is empty, so names resolve against
  // the working directory.
  const std::string folder = path.substr(0, path.find_last_of('/') + 1);
  // A line is a name only with its line feed: one cut short may be another.
  size_t from = (identities ? with_identities : names_only).size();
  for (size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
    RecordEntry e;
    const std::string line = text.substr(from, end - from);
    // For names alone, a name whose regular file is gone is dropped, since there is nothing left
    // to identify.
    if (identities ? parse_entry(line, &e) : (e.name = line, plain_name(line) && regular_identity(folder + line, &e.id))) {
      entries->push_back(e);
    }
  }
  return RecordRead::kRead;
}

std::string record_text(const std::string& writer, const std::vector<RecordEntry>& entries) {
  std::string text = RunFiles::record_mark(writer) + "\n";
  for (const RecordEntry& e : entries) {
    // The unsigned casts keep a minus sign out, which parse_entry would refuse: an mtime_ns of -1
    // is written as 18446744073709551615 and cast back to -1 on reading.
    text += std::to_string(static_cast<unsigned long long>(e.id.dev)) + " " +
            std::to_string(static_cast<unsigned long long>(e.id.ino)) + " " +
            std::to_string(static_cast<unsigned long long>(e.id.size)) + " " +
            std::to_string(static_cast<unsigned long long>(e.id.mtime_ns)) + " " + e.name + "\n";
  }
  return text;
}

}  // namespace detail
}  // namespace platform
