// A program of the project in small, for the tests of what every program's
// start and end hold (program_start_test.cpp):
//   program_start_probe OUT [INPUT]
// writes a line to the file OUT through a stream it leaves open for exit()
// to flush, reads INPUT whole when one is named, and prints how many bytes
// it read on standard output. Exit 0, or 2 after the input's failure line.
#include <stdio.h>

#include <string>

#include "platform/command_line.h"
#include "platform/input_file.h"

int main(int argc, char** argv) {
  platform::set_tool_name("program_start_probe");
  if (argc < 2) return platform::kExitBadInput;
  FILE* out = fopen(argv[1], "w");
  if (!out) return platform::kExitFailed;
  fputs("the stream's tail, which only exit() flushes\n", out);
  std::string bytes;
  if (argc > 2) {
    if (int status = platform::read_tool_input(argv[2], {"input", 1024, platform::EmptyInput::kAllowed}, &bytes)) {
      return status;
    }
  }
  printf("%zu bytes read\n", bytes.size());
  return platform::kExitDone;
}
