// Inputs that a user names on a tool's command line: one way for every tool
// to read a file whole or open it for reading, so that a folder, a file that
// cannot be read and an empty file are each named on one line instead of
// being taken for an empty or strange input (or throwing from a stream).
// The reasons are texts for a failure line: they begin with the path.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace platform {

enum class EmptyInput { kRefused, kAllowed };

// What an input is, for a reader that takes it whole: the largest size a
// file of its format can have, and its name as the refusal of a larger one
// says it ("PATH: more than N bytes, larger than any NAME can be"). Reading
// stops one byte past the bound, so an endless input (/dev/zero) or a huge
// one costs no more than the largest that can be valid.
struct InputFormat {
  const char* name;
  uint64_t max_bytes;
  EmptyInput empty = EmptyInput::kRefused;
};

// Reads the whole content of the input named path: a regular file, a FIFO, a
// device or one of this process's descriptors ("/dev/stdin"). Returns true,
// or false with *why set: "PATH: is a folder, not a file", "PATH: cannot
// read: REASON" (missing, unreadable, a read error; "it is closed" for a
// standard descriptor the program was started without, `<&-`, named as
// "/dev/stdin", "/dev/fd/0" or "/proc/self/fd/0"), "PATH: empty" (unless
// empty is kAllowed), "PATH: more than N bytes, larger than any NAME can
// be". *bytes holds nothing of a failed read.
bool read_input_file(const std::string& path, const InputFormat& format, std::string* bytes, std::string* why);
bool read_input_file(const std::string& path, const InputFormat& format, std::vector<uint8_t>* bytes,
                     std::string* why);

// Reads an input that a library then opens again by its name, as
// read_input_file does: only a regular file reads the same twice (a FIFO
// gives the library nothing, a device need not end), so anything else that
// is there is refused, "PATH: not a regular file (the library opens it
// again by its name)".
bool read_reopened_input(const std::string& path, const InputFormat& format, std::string* bytes, std::string* why);

// Opens the input named path for a reader that takes it a piece at a time,
// and which stops where its format ends (a count of frames, a header's
// sizes). Returns the stream, or nullptr with *why set as above (a folder is
// refused here, not at the first read). Errors of later reads show in
// ferror().
FILE* open_input_file(const std::string& path, std::string* why);

// The reason of a read that failed on an input opened above ("PATH: cannot
// read: REASON"), from errno (EBADF: "it is closed").
std::string read_error(const std::string& path);

// Reads a text input whole and splits it into lines (without their line
// ends; a last line without one counts). Refuses what read_input_file
// refuses; an empty file is allowed or not as the format says.
bool read_input_lines(const std::string& path, const InputFormat& format, std::vector<std::string>* lines,
                      std::string* why);

// For a tool's main road: reads the input as read_input_file does. Returns
// 0, or kExitBadInput after the tool's failure line (platform/command_line.h)
// saying why not.
int read_tool_input(const std::string& path, const InputFormat& format, std::string* bytes);
int read_tool_input(const std::string& path, const InputFormat& format, std::vector<uint8_t>* bytes);

// A program the tool is to start, named by its user: true when it is a file
// this process may run; false with *why set: "PATH: is a folder, not a
// program" or "PATH: REASON".
bool runnable_program(const std::string& path, std::string* why);

}  // namespace platform
