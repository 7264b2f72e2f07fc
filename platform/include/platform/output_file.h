// Outputs that a user names on a tool's command line: one way for every tool
// to write a file, to make the folder it writes into, and to learn at the end
// whether its standard output reached its reader. The user may name a file,
// a symbolic link, a device, a FIFO or the tool's own standard output; none
// of them is ever swapped for a regular file, and a full disk is an error.
#pragma once

#include <stddef.h>

#include <string>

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
// written, from errno: "cannot write PATH: REASON".
std::string write_error(const std::string& path);

// For a tool's main road: writes the output as write_output_file does.
// Returns 0, or kExitFailed after the tool's failure line
// (platform/command_line.h) "cannot write PATH: REASON".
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

// For the end of a tool: flushes standard output and, when anything written
// to it was lost (a full disk, a closed pipe), writes "TOOL: cannot write the
// standard output: REASON" to standard error. Returns status when nothing was
// lost or status already reports a failure, failure_status otherwise.
int finish_stdout(const char* tool, int status, int failure_status = 1);

}  // namespace platform
