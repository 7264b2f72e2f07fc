// What the fingerprint application's test tools share beside the project's
// command line and readers: the files they write for their user (each output
// whole, into folders that must be there already) and the answer to an
// argument where a tool takes options only. The reasons are texts for a
// tool's one failure line.
#pragma once

#include <stddef.h>

#include <string>

#include "platform/command_line.h"

namespace fp_tool {

// For a tool that takes options only: 0, or platform::kExitBadInput after
// the line "takes no argument, "X" given".
int no_arguments(const platform::CommandLine& cl);

// Writes size bytes as the whole content of the output path
// (platform::write_output_file). Returns true, or false with *why set to
// "cannot write PATH: REASON"; the old content then stays.
bool write_output(const std::string& path, const void* data, size_t size, std::string* why);

// Whether path, named by option, is a folder a tool may write its files
// into. A folder that is not there is not made: the user may have mistyped
// it. False with *why set to "OPTION: PATH: no such folder" (or "is not a
// folder", or the system's reason).
bool output_folder(const std::string& option, const std::string& path, std::string* why);

}  // namespace fp_tool
