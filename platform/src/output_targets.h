// What the writers of outputs share (output_file.cpp, run_files.cpp): the
// names under which a user may give a descriptor of the process, the end of
// a chain of links, and checked writes; and what the program's start
// (program_start.cpp) holds in place of a standard descriptor it was started
// without, which the readers of inputs (input_file.cpp) tell apart too.
#pragma once

#include <stddef.h>

#include <string>

#include "platform/descriptor_name.h"

namespace platform {
namespace detail {

// Writes every byte, retrying after interrupts; false with errno set.
bool write_all(int fd, const void* data, size_t size);

using platform::named_descriptor;

// Writes to that descriptor as it is (after standard output's buffered text,
// when it is 1), never reopened or truncated. 0, or -1 with errno set.
int write_to_descriptor(int fd, const void* data, size_t size);

// Opens path as it is (a device, a FIFO) and writes it; the close is
// checked. 0, or -1 with errno set.
int write_in_place(const std::string& path, const void* data, size_t size);

// Where a chain of symbolic links starting at path ends (path itself when it
// is no link); empty with errno set when a link cannot be read or the chain
// is too long.
std::string final_target(std::string path);

// Takes the number fd, which is free, with a descriptor that no read or
// write goes through (EBADF, as on a closed one) and that cannot be opened
// again by a name (/dev/stdin, /proc/self/fd/N: ENXIO): a path-only
// descriptor of a socket that is gone. 0, or -1 with errno set.
int hold_descriptor(int fd);

// Whether fd is such a held descriptor: one of 0, 1 and 2 that the program
// was started without.
bool held_closed(int fd);

// Why a write to fd failed, in words: error's reason when it is known (a
// reader that closed the pipe named as such), or, when stdio's error flag
// outlived errno (error 0), what fd shows now: a pipe or socket whose
// reader left, a device that refuses every write, a file system without
// room. "a write failed" when nothing tells; fd may be -1.
std::string write_reason(int error, int fd);

// Flushes standard output; true when anything the tool printed there was
// lost, said the first time as "TOOL: cannot write the standard output:
// REASON" on standard error, so that the run's later checks (finish_stdout
// at its end) do not say it again.
bool standard_output_lost(const char* tool);

}  // namespace detail
}  // namespace platform
