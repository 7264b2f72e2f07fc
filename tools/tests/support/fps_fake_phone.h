// A fake phone for the meter's core: a scripted composer pipeline, a clock
// that moves only when the meter sleeps or runs the pipeline, and output
// streams in memory. A whole run of thousands of samples takes milliseconds.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/fps/fps.h"

namespace fps_test {

// What one start of the pipeline gives: a failed start, or its output.
struct Dump {
  bool starts;
  std::string output;
};
inline Dump counter(long long n) { return {true, std::to_string(n) + "\n"}; }
inline Dump output(const std::string& text) { return {true, text}; }
inline const Dump kNoNumber{true, ""};
inline const Dump kNoStart{false, ""};

// Thrown by the sleep once the allowed samples are used, to end a run that
// would otherwise take hours of fake time.
struct StopRun {};

class FakePhone {
 public:
  // The pipeline answers from the script, then from after_script (by default
  // without a number). Each pipeline run takes pipeline_us of fake time.
  explicit FakePhone(std::vector<Dump> script = {}, int64_t pipeline_us = 10000)
      : script_(script.begin(), script.end()), pipeline_us_(pipeline_us) {
    out_ = open_memstream(&out_buf_, &out_len_);
    err_ = open_memstream(&err_buf_, &err_len_);
  }
  ~FakePhone() {
    fclose(out_);
    fclose(err_);
    free(out_buf_);
    free(err_buf_);
  }
  FakePhone(const FakePhone&) = delete;
  FakePhone& operator=(const FakePhone&) = delete;

  // A counter that grows by 54 frames a reading: 60 fps with readings 0.9 s apart.
  static std::function<Dump()> steady_counter() {
    auto n = std::make_shared<long long>(1000);
    return [n] { return counter(*n += 54); };
  }

  std::function<Dump()> after_script = [] { return kNoNumber; };
  // Ends the run with StopRun at the sleep after this many (negative: never).
  int max_samples = -1;

  // Runs the meter with this argument vector (the program's name included).
  int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return fps::run(static_cast<int>(args.size()), argv.data(), seams());
  }

  std::string out() { return text(out_, out_buf_, out_len_); }
  std::string err() { return text(err_, err_buf_, err_len_); }
  const std::vector<std::string>& commands() const { return commands_; }
  const std::vector<uint32_t>& sleeps() const { return sleeps_; }

 private:
  fps::Seams seams() {
    fps::Seams s;
    s.open_pipeline = [this](const char* command) { return open(command); };
    s.close_pipeline = [](FILE* pipe) { fclose(pipe); };
    s.now_us = [this] { return now_us_; };
    s.sleep_us = [this](uint32_t us) {
      if (max_samples >= 0 && static_cast<int>(sleeps_.size()) >= max_samples) throw StopRun{};
      sleeps_.push_back(us);
      now_us_ += us;
    };
    s.out = out_;
    s.err = err_;
    return s;
  }

  FILE* open(const char* command) {
    commands_.push_back(command);
    now_us_ += pipeline_us_;
    Dump dump = after_script();
    if (!script_.empty()) {
      dump = script_.front();
      script_.pop_front();
    }
    if (!dump.starts) return nullptr;
    current_ = dump.output;  // outlives the stream: one pipeline is open at a time
    return fmemopen(current_.data(), current_.size(), "r");
  }

  static std::string text(FILE* stream, char* const& buf, const size_t& len) {
    fflush(stream);
    return std::string(buf, len);
  }

  std::deque<Dump> script_;
  int64_t pipeline_us_;
  int64_t now_us_ = 1000000;
  std::string current_;
  std::vector<std::string> commands_;
  std::vector<uint32_t> sleeps_;
  char* out_buf_ = nullptr;
  size_t out_len_ = 0;
  char* err_buf_ = nullptr;
  size_t err_len_ = 0;
  FILE* out_;
  FILE* err_;
};

// The lines of a text, without their line ends.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

inline std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : lines_of(text)) {
    if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
  }
  return found;
}

}  // namespace fps_test
