// The main of a benchmark program (Google Benchmark), answering its command
// line as the project's tools do: an unknown option, a benchmark flag with a
// value the library does not take, or a filter that matches none of the
// program's benchmarks is one line on standard error and exit 2; a
// benchmark that stopped with an error, or a results file that cannot be
// written whole, makes the exit status 1, its reason on one line, so that a
// script sees the run fail. Every benchmark program runs through it.
#pragma once

#include <benchmark/benchmark.h>
#include <stdio.h>

#include <functional>

namespace testing_support {

// Shown each run the results' table (or JSON, or CSV) holds, as the library
// reports it: for a program that sums its own figures up after the table.
using RunSeen = std::function<void(const benchmark::BenchmarkReporter::Run&)>;

// Runs the benchmarks this program registered with the benchmark flags of
// argv (name: the program's name in messages). Returns the exit status:
// - 0 when every benchmark ran and the results file, if asked for, is
//   written whole;
// - 1 when one stopped with an error, or --benchmark_out cannot be written
//   (a folder that is not there or takes no file, a link that leads
//   nowhere: said before any benchmark runs; a full disk or device: said
//   after them), the file then left as it was, as every tool's output;
// - 2 for an argument that is no benchmark flag, a flag's value the library
//   does not take (a --benchmark_repetitions that is not 1 to 1000, a
//   --benchmark_min_time with a unit, a --benchmark_filter that is no
//   regular expression, a word its --help does not list) or a filter that
//   matches none of the program's benchmarks.
// The table is in colour only on a terminal (--benchmark_color=true or
// false decides instead). --help prints the flags the program takes (its
// own first, own_flags: their lines, as the help shows them) and exits 0.
int run_benchmarks(const char* name, int argc, char** argv, const RunSeen& seen = nullptr,
                   const char* own_flags = nullptr);

// Where a benchmark program prints its own lines beside the results (its
// summaries): standard error when the results on standard output are not
// the console's table (--benchmark_format=json or csv, which a reader
// parses) or when --benchmark_out names standard output
// (platform::tool_lines); standard output otherwise, after the table.
FILE* benchmark_lines(int argc, char** argv);

}  // namespace testing_support
