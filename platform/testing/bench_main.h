// The main of a benchmark program (Google Benchmark), answering its command
// line as the project's tools do: an unknown option, or a benchmark flag
// with a value the library does not take, is one line on standard error and
// exit 2, and a benchmark that stopped with an error makes the exit status
// 1, its reason on one line, so that a script sees the run fail. Every
// benchmark program runs through it.
#pragma once

#include <benchmark/benchmark.h>
#include <stdio.h>

#include <functional>

namespace testing_support {

// Shown each run the results' table (or JSON) holds, as the library
// reports it: for a program that sums its own figures up after the table.
using RunSeen = std::function<void(const benchmark::BenchmarkReporter::Run&)>;

// Runs the benchmarks this program registered with the benchmark flags of
// argv (name: the program's name in messages). Returns the exit status: 0
// when every benchmark ran, 1 when one stopped with an error or
// --benchmark_out cannot be written, 2 for an argument that is no benchmark
// flag or a flag's value the library does not take (a
// --benchmark_repetitions that is not 1 to 1000, a --benchmark_min_time
// with a unit, a --benchmark_filter that is no regular expression, a
// format it does not know). The table is in colour only on a terminal
// (--benchmark_color=true or false decides instead). --help prints the
// flags and exits 0.
int run_benchmarks(const char* name, int argc, char** argv, const RunSeen& seen = nullptr);

// Where a benchmark program prints its own lines (the results' table, its
// summaries): standard error when --benchmark_out names its standard output
// (platform::tool_lines), so that the results file holds only the results;
// standard output otherwise. run_benchmarks sends the table there itself.
FILE* benchmark_lines(int argc, char** argv);

}  // namespace testing_support
