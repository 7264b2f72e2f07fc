// Outputs that a user names on a tool's command line: one way for every tool
// to write a file, to make the folder it writes into, to keep its own lines
// out of an output that is its standard output, and to learn at the end
// whether its standard output reached its reader. The user may name a file,
// a symbolic link, a device, a FIFO or the tool's own standard output; none
// of them is ever swapped for a regular file, and a full disk is an error
// named as such, as is a reader that closed the pipe.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace platform {

// Writes size bytes as the whole content of the output named path:
// - nothing there yet, or a regular file: a temporary file beside it is
//   written and renamed over it, so a reader never sees half a file and a
//   failed write leaves the old content (its permission bits are kept);
// - a symbolic link: its final target is written that way; the link stays;
// - "/dev/stdout", "/dev/stderr", "/dev/fd/N" or "/proc/self/fd/N": written
//   to that descriptor of this process as it is (after standard output's
//   buffered text, when N is 1), never reopened or truncated;
// - anything else (a device, a FIFO, a folder): opened and written in place.
// Every write and the close are checked. Returns 0, or -1 with errno set; no
// temporary file remains either way.
int write_output_file(const std::string& path, const void* data, size_t size);

// Creates the folder path and every missing folder above it (mkdir -p).
// Returns 0 when it is a folder afterwards, or -1 with errno set (ENOTDIR
// when it, or a part of it, is something else).
int make_output_dir(const std::string& path);

// The text of a tool's failure line for an output that could not be
// written, from errno: "cannot write PATH: REASON", where REASON is
// strerror's, or "the reader closed the pipe" (EPIPE), or "it is closed"
// (EBADF: a standard descriptor the program was started without), or for a
// descriptor named as the output and errno 0 what the descriptor shows ("a
// write failed" when nothing does).
std::string write_error(const std::string& path);

// The REASON of write_error for a failed write on descriptor fd, for a
// program that says its failure in words of its own: error's reason when it
// is one, else what fd shows now ("the reader closed the pipe", "it is
// closed", "No space left on device", or "a write failed").
std::string write_reason(int error, int fd);

// For a tool's main road: writes the output as write_output_file does.
// Returns 0, or kExitFailed after the tool's failure line
// (platform/command_line.h) "cannot write PATH: REASON", or after "cannot
// write the standard output: REASON" with nothing written when what the
// tool printed there was lost (the run has failed already).
int write_tool_output(const std::string& path, const void* data, size_t size);
int write_tool_output(const std::string& path, const std::string& bytes);

// Whether the folder that the output path goes into is there, and the path
// itself is no folder, for a tool to ask before a long run rather than after
// it. Nothing is made: a folder that is not there may be a mistyped name.
// False with *why set to "cannot write PATH: REASON".
bool output_folder_exists(const std::string& path, std::string* why);

// Whether path itself is a folder a tool may write its files into (nothing
// is made, as above); false with *why set to "PATH: no such folder", "PATH:
// is not a folder" or "PATH: REASON".
bool output_folder(const std::string& path, std::string* why);

// A folder named by an empty text (a script's unset variable) is none, where
// the system would take it for the current folder or the root: when path is
// empty, status after the line "WHAT: the folder's name is empty" (WHAT the
// option or argument that names it); 0 otherwise.
int refuse_empty_folder(const std::string& what, const std::string& path, int status);

// For the end of a tool: flushes standard output and, when anything written
// to it was lost, writes "TOOL: cannot write the standard output: REASON" to
// standard error. REASON is errno's when the flush failed (the reasons of
// write_error); when an earlier write left only the stream's error flag,
// what the descriptor shows: "the reader closed the pipe", "it is closed",
// "No space left on device" (a full file system or device), else "a write
// failed". The line is said once in a run: not again when RunFiles::finish
// or write_tool_output said it. Returns status when nothing was lost or
// status already reports a failure, failure_status otherwise.
int finish_stdout(const char* tool, int status, int failure_status = 1);

// Where a run's lines go (tool_lines, RunFiles::lines), after it printed
// one there: flushes them. True when they are standard output and what was
// printed there was lost (its reader left, its disk is full, it is closed),
// said once as finish_stdout says it; the run has failed then. Lines on
// standard error are the tool's diagnostics: one that is lost there
// (standard error closed, full, or its reader gone) never stops the work,
// changes its outputs or its status, so for them the answer is false.
bool lines_lost(FILE* lines);

// For a long run (a trainer, a batch) after each line it prints: when
// lines_lost, the run ends at once with failure_status, its temporaries
// removed and its outputs as they were, rather than working on for hours to
// outputs it would not put in place.
void end_if_lines_lost(FILE* lines, int failure_status = 1);

// Whether the output named path is this process's standard output: named as
// its descriptor ("/dev/stdout", "/dev/fd/1", "/proc/self/fd/1", or another
// descriptor of the same file), or the very file, pipe or FIFO that
// descriptor 1 is. A device (a terminal, the null device) counts only when
// named as a descriptor, since other names may stand for it too.
bool is_standard_output(const std::string& path);

// Where a tool that writes outputs prints its own lines (counts, reports,
// the names of what it wrote): standard error when one of outputs is
// standard output (is_standard_output; empty paths are outputs not asked
// for), so that such an output holds the output's bytes and nothing else;
// standard output otherwise. A tool asks before its first line, and still
// ends with finish_stdout.
FILE* tool_lines(const std::vector<std::string>& outputs);

}  // namespace platform
