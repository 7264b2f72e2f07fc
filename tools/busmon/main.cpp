// busmon_report FILE: writes a bus-monitor capture as comma-separated text
// on standard output.
#include <stdio.h>

#include "tools/busmon/capture.h"

int main(int argc, char** argv) {
  FILE* in = argc > 1 ? fopen(argv[1], "rb") : nullptr;
  if (!in) {
    // On standard output, where callers of the tool have always found it.
    fputs("file open failed!\n", stdout);
    return 1;
  }
  int status = busmon::convert(in, stdout, stderr);
  fclose(in);
  return status;
}
