// The record of a set that a tool writes into a folder (RunFiles::folder):
// what identifies each file the run put there, its text, and its reading.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {
namespace detail {

// What identifies the file a run put at a name: a rerun removes it only
// while it is still that file, unchanged.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtime_ns = 0;
  bool operator==(const Identity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime_ns == o.mtime_ns;
  }
};

Identity identity_of(const struct stat& st);
// The identity of the regular file at path, never followed through a link;
// false when no regular file is there.
bool regular_identity(const std::string& path, Identity* id);

struct RecordEntry {
  std::string name;  // a plain name in the record's folder
  Identity id;
};

enum class RecordRead { kNone, kRead, kFailed };

// The writer's record at path, its lines in order into *entries: kNone when
// there is none the writer can have written (nothing there, no regular
// file, another first line, longer than any record), or kFailed after
// "cannot read PATH: REASON". A record of names alone (the release before
// identities) gives each name the file at it now; a line that is no plain
// name of the folder, or without its line feed, is passed over.
RecordRead read_record(const std::string& path, const std::string& writer, std::vector<RecordEntry>* entries);

// The text of the writer's record naming entries.
std::string record_text(const std::string& writer, const std::vector<RecordEntry>& entries);

// The first line of a record of names alone, without its line feed.
std::string names_only_mark(const std::string& writer);

// A test's hook, called at each step of RunFiles::finish that changes the
// folder ("both sets recorded", "renamed", "removed", "recorded"): a child
// killed there shows what a rerun makes of it.
extern void (*finish_step)(const char* step);

// How the record is opened for reading (open(2)): a test's seam for a
// record the run may not read, which mode bits do not make for root.
extern int (*open_record)(const char* path, int flags);

}  // namespace detail
}  // namespace platform
