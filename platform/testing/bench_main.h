// The main of a benchmark program (Google Benchmark), answering its command
// line as the project's tools do: an unknown option is one line on standard
// error and exit 2, and a benchmark that stopped with an error makes the
// exit status 1, its reason on one line, so that a script sees the run fail.
#pragma once

#include <stdio.h>

namespace testing_support {

// Runs the benchmarks this program registered with the benchmark flags of
// argv (name: the program's name in messages). Returns the exit status: 0
// when every benchmark ran, 1 when one stopped with an error, 2 for an
// argument that is no benchmark flag or a --benchmark_repetitions that is
// not 1 to 1000. --help prints the flags and exits 0.
int run_benchmarks(const char* name, int argc, char** argv);

// What run_benchmarks checks before the library sees argv, for a program
// that runs the library with a reporter of its own: sets the name for the
// failure lines and returns 0, or 2 for a --benchmark_repetitions that is not
// 1 to 1000 and 1 for a --benchmark_out that cannot be written, after the
// one line.
int check_benchmark_flags(const char* name, int argc, char** argv);

// Where a benchmark program prints its own lines (the results' table, its
// summaries): standard error when --benchmark_out names its standard output
// (platform::tool_lines), so that the results file holds only the results;
// standard output otherwise. run_benchmarks sends the table there itself.
FILE* benchmark_lines(int argc, char** argv);

}  // namespace testing_support
