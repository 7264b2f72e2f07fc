/*
 * Runs a call with standard error captured and folds what was written into one line for the
 * caller, beside the call's own answer.
 */
#include "libfaceverify/tools/engine_messages.h"

#include "platform/testing/stderr_capture.h"

namespace fvtest {
namespace {

std::string one_line(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // Empty lines are dropped, so "a\n\nb\n" becomes "a; b".
    if (end > start) out += (out.empty() ? "" : "; ") + text.substr(start, end - start);
    start = end + 1;
  }
  return out;
}

}  // namespace

int with_messages_caught(const std::function<int()>& call, std::string* said) {
  std::string text;
  int answer;
  {
    testing_support::StderrCapture capture;
    answer = call();
    text = capture.text();
  }
  *said = one_line(text);
  return answer;
}

}  // namespace fvtest
