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
// - a run that writes such a set names the folder and who writes it, and
//   keeps there a record of the set's names, written and put in place with
//   the set: a rerun removes exactly what the earlier record names and it
//   does not write again, so nothing it never wrote goes; a folder it made
//   goes again with a run that does not finish.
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
  // the record of its set: a member of its own, named record_name(writer)
  // (check names it after the tool's outputs, whose numbers stay those of
  // their declarations, and refuses a link or anything else there as it
  // refuses one at any member's name), whose first line is
  // record_mark(writer), then the name of each member in the folder, one a
  // line, each line ended by a line feed. finish reads the earlier record
  // before the renames and writes the new one with the set, all or none;
  // once the set is in place it removes each name the earlier record gives
  // that is no member of this run, when that is still a regular file and
  // none of the run's inputs. A record that is not the writer's (another
  // first line, or longer than kMostRecordBytes), or no record (a folder
  // from before records were kept), removes nothing; a record's line that
  // is no plain name in the folder (a slash, "." or "..", a NUL, a line
  // without its line feed) is passed over. make: a folder that is not there
  // is made now (in one that is), and taken away again, with the
  // temporaries in it, when the run does not finish (it fails, exits or is
  // interrupted); a folder that was there stays. 0, or kExitFailed after
  // "cannot make the folder PATH: REASON" (for a link to nothing there, "a
  // symbolic link to nothing is there").
  int folder(const std::string& path, const std::string& writer, bool make);

  // The record's name in the folder: ".written-by-" then the writer's words
  // joined by '-' (".written-by-fpctl-fetch-236"), and its first line, without
  // its line feed: "# written by WRITER; a rerun removes the files named below
  // that it does not write again".
  static std::string record_name(const std::string& writer);
  static std::string record_mark(const std::string& writer);
  // No set of the project's tools has a record near this long.
  static constexpr size_t kMostRecordBytes = 16 << 20;

  // Whether path, a name of a set that the tool may write before it knows
  // which of them it writes, is free for it: 0 when nothing or a regular
  // file is there, kExitFailed after check's line for a member otherwise
  // ("cannot write PATH: a symbolic link is there, ...").
  static int member_name_free(const std::string& path);

  // The checks above and those of output_folder_exists, before any work.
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

  // Renames every temporary over its output and writes what was held for
  // descriptors, then removes what is left of an earlier set in the folder
  // (interrupts held off until both are done). 0, or kExitFailed after
  // "cannot write PATH: REASON" or "cannot read the folder PATH: REASON"
  // with no output replaced (or a rename's failure, which the file system
  // rarely gives once the temporaries are written), or after "cannot remove
  // PATH: REASON" for a file of an earlier set, the new set in place.
  // kExitFailed after "cannot write the standard output: REASON", no output
  // replaced, when standard output has lost what the tool printed there
  // (finish_stdout then says it no more).
  int finish();

 private:
  struct File;
  int fail_write(const File& f);
  int make(File& f);
  int check_member(File& f);
  int earlier_set(std::vector<std::string>* names);
  std::string record_text() const;
  // Before the outputs, so that it goes after their temporaries.
  std::string folder_;
  std::string writer_;
  static constexpr size_t kNoRecord = SIZE_MAX;
  size_t record_ = kNoRecord;  // the record's output, once check names it
  TemporaryFolder made_folder_;
  std::vector<std::unique_ptr<File>> inputs_;
  std::vector<std::unique_ptr<File>> outputs_;
  bool checked_ = false;
};

}  // namespace platform
