// Every file one run of a tool reads and writes, named before the work, so
// that what the user named is looked at once, together:
// - two outputs that are one file (by name, or after links the same file)
//   are refused: one of them would be lost; two members, which are
//   replaced by renames, only when they are one name: hard links of one
//   another, as a tool that merges equal files leaves an earlier set, lose
//   nothing to the renames;
// - an output that is one of the inputs is refused unless both are of one
//   kind (an edit in place, such as cutting a model into itself): a frame
//   named as the feature file would be lost to it;
// - each output goes to a temporary file beside it, made exclusively, and
//   the temporaries are renamed over the outputs only when every one is
//   written, with interrupts held off while they are: a run that fails or
//   is interrupted leaves every output as it was, and no temporary;
// - a long run makes its temporaries before its work (start), so a folder
//   it cannot write into or a full disk ends it at once instead of at the
//   end;
// - the files of a set that a tool writes into a folder (frames, bitmaps,
//   seeds) are the tool's own, under names it chose: a symbolic link, a
//   FIFO or a folder at such a name is the user's and is refused before any
//   work, left as it is with whatever it points to; only a single output
//   the user names is written through a link, into the link's target;
// - a run that writes such a set names the folder and who writes it
//   (folder), and keeps there a record of what it put in place: a rerun
//   removes only what the earlier record names and it does not write
//   again, each only while it is the very file the earlier run wrote,
//   unchanged, so that nothing it never wrote goes. The rules of the set,
//   which the tools' READMEs point to:
//   * the record: "FOLDER/.written-by-WRITER" (the writer's words joined
//     by '-'), a text whose first line is record_mark(writer), then one
//     line per file of the set, "DEVICE INODE BYTES MTIME_NS NAME" (the
//     modification time in nanoseconds), each ended by a line feed. Only
//     members the run wrote are named, and those it declared and found in
//     place as the earlier run left them; a record of names alone (the
//     release before identities) names the files at its names when the
//     rerun starts;
//   * a rerun removes a recorded file only when the file at its name is
//     still a regular file with the recorded identity (or one the record
//     gives another name: a hard link, as a tool that merges equal files
//     leaves), none of the run's inputs and not what an output the user
//     named leads to (by device
//     and inode, whatever link led there); a file changed or replaced since
//     (the user's copy, another writer's file) is left, said once on
//     standard error ("PATH: no longer the file an earlier run wrote; left
//     as it is"), and named by no later record. No record, another
//     writer's (another first line), one longer than kMostRecordBytes, or
//     a line that is no plain name of the folder (a slash, "." or "..", a
//     NUL, no line feed) removes nothing;
//   * one run of a set at a time: from check to its end a run holds an
//     exclusive lock (flock) on "FOLDER/.written-by-WRITER.lock", made for
//     it and removed at the run's end, however it ends, while still held
//     (a file a killed run left is locked and removed by the next). A
//     second run waits for the first to end, saying once "waiting for
//     another run of WRITER in FOLDER to end", then reads the record the
//     first left;
//   * ordered against a kill: at every moment the record on disk names
//     every file of the writer's in the folder. The new record names the
//     earlier set and the new one together before the renames, and the new
//     one alone once the earlier files are removed; the temporaries carry
//     the set's mark ("NAME.tmp.written-by-WORDS.PID.N"), and a run of the
//     set, holding the lock, removes those a run that is gone left before
//     it changes anything else. A SIGKILL at any moment (the OOM killer)
//     leaves what the next run of the set clears: exactly its own set;
//   * a record that cannot be read (another user's, an I/O error) fails the
//     run at check with "cannot read PATH: REASON", status 1, nothing
//     changed;
//   * the status matches what was put in place: lines lost on standard
//     output fail the run before any output is replaced (finish); a failure
//     after the set is in place (an earlier file that cannot be removed)
//     says so, status 1, and the record keeps what was left for the next
//     run; a member that only a rename can replace (a read-only file in a
//     writable folder) is replaced, keeping its mode, and a folder that
//     takes no file is found at check (the lock file), before any work;
//   * a folder the run made goes again with a run that does not finish.
// An output that names a descriptor of the process ("/dev/stdout"), a device
// or a FIFO is written in place, as write_output_file does, and only once
// every temporary is written; the tool's own lines then go where lines()
// says, so that its standard output named as an output holds only the
// output's bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/temporary_file.h"

namespace platform {
namespace detail {
struct RecordEntry;
}

class RunFiles {
 public:
  RunFiles();
  ~RunFiles();  // what was not finished is removed
  RunFiles(const RunFiles&) = delete;
  RunFiles& operator=(const RunFiles&) = delete;

  // An input of the run, of kind: its format as the failure lines name it
  // ("face detection model", "raw video").
  void input(const std::string& path, const std::string& kind);
  // An output of the run, of kind; returns its number for write and
  // stream. expected_bytes, when known, is claimed on the disk by start.
  size_t output(const std::string& path, const std::string& kind, uint64_t expected_bytes = 0);
  // An output that is a file of a set the tool writes into a folder, under
  // a name the tool gives it: the file there is replaced when it is a
  // regular one, and anything else at that name (a symbolic link, a FIFO,
  // a device, a folder) is refused by check, since following a link there
  // would write over a file the tool never made. The folders above the name
  // may be links: the user chose where the set goes. Returns its number.
  size_t member(const std::string& path, const std::string& kind, uint64_t expected_bytes = 0);

  // The folder a set of members goes into, and who writes the set: the
  // tool, and the command and the value that tell its sets apart where it
  // has several ("face_synth sequence", "fpctl fetch 236"), in words
  // without a slash. Called once, before check. The run keeps in the folder
  // the record of its set as the rules above say: a member of its own,
  // named record_name(writer) (check names it after the tool's outputs,
  // whose numbers stay those of their declarations, and refuses a link or
  // anything else there as it refuses one at any member's name). make: a
  // folder that is not there is made now (in one that is), and taken away
  // again, with the temporaries in it, when the run does not finish (it
  // fails, exits or is interrupted); a folder that was there stays. 0, or
  // kExitFailed after "cannot make the folder PATH: REASON" (for a link to
  // nothing there, "a symbolic link to nothing is there").
  int folder(const std::string& path, const std::string& writer, bool make);

  // The record's name in the folder: ".written-by-" then the writer's words
  // joined by '-' (".written-by-fpctl-fetch-236"), and its first line, without
  // its line feed: "# written by WRITER; a rerun removes each file named below
  // that it does not write again, if unchanged: device inode bytes mtime_ns
  // name".
  static std::string record_name(const std::string& writer);
  static std::string record_mark(const std::string& writer);
  // The names the writer's record in folder gives, in its order, each once:
  // the files of its last run, for a reader of the set. 0 (*found false
  // when there is no record of the writer's), or kExitFailed after "cannot
  // read PATH: REASON".
  static int recorded_names(const std::string& folder, const std::string& writer, std::vector<std::string>* names,
                            bool* found);
  // No set of the project's tools has a record near this long.
  static constexpr size_t kMostRecordBytes = 16 << 20;

  // Whether path, a name of a set that the tool may write before it knows
  // which of them it writes, is free for it: 0 when nothing or a regular
  // file is there, kExitFailed after check's line for a member otherwise
  // ("cannot write PATH: a symbolic link is there, ...").
  static int member_name_free(const std::string& path);

  // The checks above and those of output_folder_exists, before any work;
  // for a set, then its lock taken, its earlier record read and the
  // temporaries of its runs that are gone removed (a line and kExitFailed
  // when one cannot be).
  // 0, kExitBadInput after the tool's failure line for two files that are
  // one ("B: the same file as A: one file cannot be both the KIND and the
  // KIND", or "...: each KIND needs a file of its own" for two of one kind),
  // or kExitFailed after "cannot write PATH: REASON" (for a member: "a
  // symbolic link is there, where the tool writes a file of its own; left
  // as it is", or a FIFO, a device, a socket, a folder).
  int check();
  // check, then every output's temporary made and its expected size
  // claimed. 0, or the status after the line as above.
  int start();

  // The whole content of output n, into its temporary (made now, when
  // start was not called) or held for a descriptor, device or FIFO. 0, or
  // kExitFailed after "cannot write PATH: REASON".
  int write(size_t n, const void* data, size_t size);
  int write(size_t n, const std::string& bytes);
  // A stream on output n to write it a piece at a time (its temporary, or
  // the descriptor, device or FIFO it names); nullptr after the failure
  // line. Errors of its writes show at finish.
  FILE* stream(size_t n);

  // Where the tool prints its own lines: standard error when an output
  // named so far is its standard output, standard output otherwise
  // (tool_lines of platform/output_file.h).
  FILE* lines() const;

  // Writes what was held for descriptors, then puts the set's record and
  // every output in place and removes what is left of an earlier set, in
  // the order the rules above give (interrupts held off until all is
  // done). 0; kExitFailed after "cannot write the standard output: REASON",
  // no output replaced, when standard output has lost what the tool printed
  // there (finish_stdout then says it no more); kExitFailed after "cannot
  // write PATH: REASON" with no output replaced (or a rename's failure,
  // which the file system rarely gives once the temporaries are written);
  // or kExitFailed after "cannot remove PATH: REASON (the new set is in
  // place; ...)" for a file of an earlier set.
  int finish();

 private:
  struct File;
  struct Set;
  int fail_write(const File& f);
  int make(File& f);
  int check_member(File& f);
  int open_set();
  int rename_all();
  std::vector<detail::RecordEntry> new_set() const;
  int put_record(const std::vector<detail::RecordEntry>& entries);
  std::vector<detail::RecordEntry> earlier_files() const;
  int remove_earlier(std::vector<detail::RecordEntry>* left);
  // Before the outputs, so that it goes after their temporaries.
  std::string folder_;
  std::string writer_;
  static constexpr size_t kNoRecord = SIZE_MAX;
  size_t record_ = kNoRecord;  // the record's output, once check names it
  TemporaryFolder made_folder_;
  std::unique_ptr<Set> set_;  // its lock goes before the folder made
  std::vector<std::unique_ptr<File>> inputs_;
  std::vector<std::unique_ptr<File>> outputs_;
  bool checked_ = false;
  bool said_ = false;  // the earlier record's files no longer the writer's
};

}  // namespace platform
