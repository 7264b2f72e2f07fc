// The frame-rate meter: one run over its argument vector, and the seams
// through which it reaches the system (the composer's pipeline, the monotonic
// clock, the sleep and the two output streams). The program passes the
// system's own; tests pass a scripted counter and a fake clock.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <functional>

namespace fps {

struct Seams {
  // Starts a shell command for reading its output; null when it cannot be started.
  std::function<FILE*(const char* command)> open_pipeline;
  // Closes what open_pipeline gave and waits for the command's end.
  std::function<void(FILE* pipe)> close_pipeline;
  // Microseconds on a clock that only moves forward.
  std::function<int64_t()> now_us;
  std::function<void(uint32_t us)> sleep_us;
  FILE* out = nullptr;
  FILE* err = nullptr;
};

// popen/pclose, CLOCK_MONOTONIC, nanosleep, stdout and stderr.
Seams system_seams();

// The whole program: returns 0 after the average line, -2 (exit status 254)
// after an argument error, when nothing was sampled, or 1 as soon as a line
// of the output could not be written, with a message on err.
int run(int argc, char** argv, const Seams& seams);

}  // namespace fps
