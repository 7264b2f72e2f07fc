// fps: measures the display's frame rate from the composer's flip counter,
// read once per sample through a shell pipeline, and prints the per-sample
// rates and their average.
#include "tools/fps/fps.h"

#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <time.h>

#include <optional>
#include <string>

#include "platform/output_file.h"

namespace fps {
namespace {

// A fixed text: no argument of the program ever reaches the shell.
constexpr char kPipeline[] = "dumpsys SurfaceFlinger | grep -o -E 'flips=[0-9]*' | sed 's/flips=//g'";
constexpr char kPipelineName[] = "dumpsys SurfaceFlinger | grep flips";
constexpr uint32_t kSleepUs = 890000;
constexpr int kDefaultMinutes = 60;
// The largest value whose sample count (minutes x 60) still fits 32 bits.
constexpr int32_t kMaxMinutes = 35791394;
constexpr int kArgError = -2;
constexpr int kWriteError = 1;

// Writes and flushes at once: a reader at the other end of a pipe sees each
// line as it is made, not at the end of the run. False when the line was
// lost (a full disk, a closed reader).
__attribute__((format(printf, 2, 3))) bool say(FILE* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stream, format, args);
  va_end(args);
  return fflush(stream) == 0 && !ferror(stream);
}

// A measurement nobody can read is not worth an hour: the run ends here,
// its reason in the words of the project's tools.
int output_lost(const Seams& seams) {
  const std::string reason = platform::write_reason(errno, fileno(seams.out));
  say(seams.err, "fps: cannot write the standard output: %s\n", reason.c_str());
  return kWriteError;
}

// A counter reading and the monotonic time at which it came back.
struct Reading {
  int64_t counter;
  int64_t stamp_us;
};

// The first decimal number of the pipeline's output, blanks before it
// skipped. Nothing, a sign, or more than 64 bits' worth of digits is no
// number: the pipeline only ever prints plain counters.
std::optional<int64_t> read_counter(FILE* in) {
  int c = getc(in);
  while (c != EOF && isspace(c)) c = getc(in);
  if (c == EOF || !isdigit(c)) return std::nullopt;
  int64_t value = 0;
  for (; c != EOF && isdigit(c); c = getc(in)) {
    int digit = c - '0';
    if (value > (INT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// One reading of the flip counter; nothing when the pipeline cannot start or
// prints no number, each with its message.
std::optional<Reading> dumpsys(const Seams& seams) {
  FILE* pipe = seams.open_pipeline(kPipeline);
  if (!pipe) {
    say(seams.err, "Failed execute %s\n", kPipelineName);
    return std::nullopt;
  }
  std::optional<int64_t> counter = read_counter(pipe);
  // Stamped as soon as the number is known, so the pipeline's own run time
  // does not count as time between two readings.
  int64_t stamp = seams.now_us();
  seams.close_pipeline(pipe);
  if (!counter) {
    say(seams.err, "Failed read %s\n", kPipelineName);
    return std::nullopt;
  }
  return Reading{*counter, stamp};
}

// One sample: a first reading when there is no previous one, the sleep,
// then the current reading. The rate is the counter's growth over the time
// between the two readings; a failed reading, or a counter that went down
// (the composer restarted), gives none. Returns the reading the next sample
// starts from (nothing: the next one takes a fresh first reading).
std::optional<Reading> cal_fps(const std::optional<Reading>& previous, std::optional<float>* rate,
                               const Seams& seams) {
  std::optional<Reading> first = previous ? previous : dumpsys(seams);
  seams.sleep_us(kSleepUs);
  std::optional<Reading> current = dumpsys(seams);
  rate->reset();
  if (first && current && current->counter >= first->counter && current->stamp_us > first->stamp_us) {
    double seconds = static_cast<double>(current->stamp_us - first->stamp_us) / 1000000.0;
    *rate = static_cast<float>(static_cast<double>(current->counter - first->counter) / seconds);
  }
  return current;
}

// The "-t" value: a number of minutes, 0 for an empty text, or kArgError
// after its message.
int32_t get_argv(const char* text, const Seams& seams) {
  if (text[0] == '0') {
    say(seams.err, "interval should not be zero\n");
    return kArgError;
  }
  int32_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (!isdigit(static_cast<unsigned char>(*p)) || value > (kMaxMinutes - (*p - '0')) / 10) {
      say(seams.err, "please input the correct argv time(no negative)\n");
      return kArgError;
    }
    value = value * 10 + (*p - '0');
  }
  return value;
}

// Applies one option pair; display and minutes change only when it is good.
// Returns 0, or kArgError after the message.
int check_argv(int32_t* display, const char* option, int32_t* minutes, const char* value, const Seams& seams) {
  int32_t new_display = *display;
  int32_t new_minutes = *minutes;
  if (strcmp(option, "-d") == 0) {
    new_display = strcmp(value, "0") == 0 ? 0 : 1;
  } else if (strcmp(option, "-t") == 0) {
    new_minutes = get_argv(value, seams);
    if (new_minutes < 0) return kArgError;
  } else {
    say(seams.err, "you must input correct argvs\n");
    say(seams.err, "expl: ./fps\n");
    return kArgError;
  }
  if (new_minutes == 0) new_minutes = kDefaultMinutes;
  *display = new_display;
  *minutes = new_minutes;
  return 0;
}

int64_t monotonic_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void sleep_whole(uint32_t us) {
  timespec left{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

Seams system_seams() {
  Seams seams;
  seams.open_pipeline = [](const char* command) { return popen(command, "r"); };
  seams.close_pipeline = [](FILE* pipe) { pclose(pipe); };
  seams.now_us = monotonic_us;
  seams.sleep_us = sleep_whole;
  seams.out = stdout;
  seams.err = stderr;
  return seams;
}

int run(int argc, char** argv, const Seams& seams) {
  if (argc <= 0) {
    say(seams.err, "you must input at least one argv");
    say(seams.err, "expl: ./fps\n");
    return kArgError;
  }
  if (argc % 2 == 0) {
    say(seams.err, "you must input odd number argvs");
    say(seams.err, "expl: ./fps\n");
    return kArgError;
  }
  int32_t minutes = 0;
  int32_t display = 0;
  if (argc == 1) {
    minutes = kDefaultMinutes;
    display = 1;
  }
  if (argc >= 3 && check_argv(&display, argv[1], &minutes, argv[2], seams) != 0) return kArgError;
  if (argc >= 5 && check_argv(&display, argv[3], &minutes, argv[4], seams) != 0) return kArgError;

  if (!say(seams.out, "accumulate_time is %d\n", minutes)) return output_lost(seams);
  const int32_t samples = minutes * 60;
  std::optional<Reading> previous;
  double sum = 0.0;
  int32_t rates = 0;
  for (int32_t i = 0; i < samples; ++i) {
    std::optional<float> rate;
    previous = cal_fps(previous, &rate, seams);
    if (!rate) continue;
    if (display == 1 && !say(seams.out, "fps: %.2f\n", static_cast<double>(*rate))) return output_lost(seams);
    sum += static_cast<double>(*rate);
    ++rates;
  }
  if (!say(seams.out, "average fps : %.2f\n", rates > 0 ? sum / rates : 0.0)) return output_lost(seams);
  return 0;
}

}  // namespace fps

#ifndef FPS_WITHOUT_MAIN
int main(int argc, char** argv) {
  return fps::run(argc, argv, fps::system_seams());
}
#endif
