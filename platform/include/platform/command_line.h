// What every program the project adds beside its deliverables says and reads
// on its command line (tools/README.md, "Every program's command line"): the
// convention's exit statuses, the one failure line that begins with the
// program's name, numbers taken whole and within their range, and options
// declared once in a table that answers an unknown option, a missing value
// and a value out of range alike.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace platform {

constexpr int kExitDone = 0;
// The run failed: an output could not be written, a peer refused or did not
// answer, or what was checked came out wrong.
constexpr int kExitFailed = 1;
// Asked wrongly: an option, an argument, a value or an input file.
constexpr int kExitBadInput = 2;

// The name that begins the program's failure lines; main sets it first.
void set_tool_name(const std::string& name);
const std::string& tool_name();

// Writes "NAME: why" as one line on standard error and returns status, as in
// `return tool_failure(kExitBadInput, why);`.
int tool_failure(int status, const std::string& why);
// The same, then ends the process with status: for a failure found deep in
// a long run whose outputs are only written at its end.
[[noreturn]] void tool_exit(int status, const std::string& why);

// A user's text as the failure lines quote it: "TEXT".
std::string quoted(const std::string& text);

// When argv holds no argument, or only "--help"/"-h" as its first: prints
// usage whole (to standard error, or to standard output when asked for) and
// returns true with *status 2 or 0. Otherwise false.
bool usage_asked(int argc, char** argv, const std::string& usage, int* status);

namespace detail {
// "LO to HI"; for a real number without a top (open_top: hi infinite or
// the type's largest value), "a number of LO or more".
std::string range_text(long long lo, long long hi);
std::string range_text(unsigned long long lo, unsigned long long hi);
std::string range_text(double lo, double hi, bool open_top);
bool parse_real(const std::string& text, double* value);
}  // namespace detail

// A number the user typed for what (an option's name, an argument's role):
// the whole text must be one number from lo to hi, in the forms every
// option takes alike: an integer in decimal or as 0x... (a register, a
// mask), a real in decimal with a fraction or an exponent as wanted (a real
// option takes the integer forms too); a minus sign where the range has
// room, never a plus sign. Returns true, or false with *why set to "WHAT:
// "TEXT" is not LO to HI" whether the text is out of range, too long for any
// number or no number at all.
template <typename T>
bool parse_number(const std::string& what, const std::string& text, T lo, T hi, T* value, std::string* why) {
  static_assert(std::is_arithmetic<T>::value, "a number");
  bool ok = false;
  T v{};
  if constexpr (std::is_floating_point<T>::value) {
    double d = 0;
    ok = detail::parse_real(text, &d) && d >= static_cast<double>(lo) && d <= static_cast<double>(hi);
    v = static_cast<T>(d);
  } else {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* first = text.data() + (hex ? 2 : 0);
    const char* last = text.data() + text.size();
    const auto r = std::from_chars(first, last, v, hex ? 16 : 10);
    ok = first != last && r.ec == std::errc() && r.ptr == last && v >= lo && v <= hi;
  }
  if (ok) {
    *value = v;
    return true;
  }
  std::string range;
  if constexpr (std::is_floating_point<T>::value) {
    range = detail::range_text(double(lo), double(hi), hi == std::numeric_limits<T>::max() || std::isinf(hi));
  } else if constexpr (std::is_signed<T>::value) {
    range = detail::range_text(static_cast<long long>(lo), static_cast<long long>(hi));
  } else {
    range = detail::range_text(static_cast<unsigned long long>(lo), static_cast<unsigned long long>(hi));
  }
  *why = what + ": " + quoted(text) + " is not " + range;
  return false;
}

// A program's options, declared once: each is matched whole, and takes its
// value (when it has one) from the next argument, whatever that holds, so
// "--ext -5" gives -5 to --ext. Arguments that are not options are kept in
// order as the positional ones; "--" ends the options, and "-" or a negative
// number is positional.
class CommandLine {
 public:
  // Takes the value, or returns why not: the line then reads
  // "NAME: "VALUE" WHY", as in `--size: "176" is not WxH`.
  using Take = std::function<std::string(const std::string& value)>;

  CommandLine& flag(const std::string& name, bool* on);
  // Runs act each time the option is given.
  CommandLine& flag(const std::string& name, std::function<void()> act);
  CommandLine& text(const std::string& name, std::string* value);
  // May be given again; each value is kept in order.
  CommandLine& texts(const std::string& name, std::vector<std::string>* values);
  // One of words, as in `--codec: "vp8" is not mpeg4 or h263`.
  CommandLine& choice(const std::string& name, const std::vector<std::string>& words, std::string* value);
  CommandLine& custom(const std::string& name, Take take);

  // given, when not null, keeps the text as the user wrote it, for the
  // messages that quote it ("within 2e-1 s").
  template <typename T>
  CommandLine& number(const std::string& name, T lo, T hi, T* value, std::string* given = nullptr) {
    return add(name, true, [name, lo, hi, value, given](const std::string& text) {
      std::string why;
      if (!parse_number(name, text, lo, hi, value, &why)) return why;
      if (given) *given = text;
      return std::string();
    });
  }
  // May be given again; each value is kept in order.
  template <typename T>
  CommandLine& numbers(const std::string& name, T lo, T hi, std::vector<T>* values) {
    return add(name, true, [name, lo, hi, values](const std::string& text) {
      std::string why;
      T v{};
      if (!parse_number(name, text, lo, hi, &v, &why)) return why;
      values->push_back(v);
      return std::string();
    });
  }

  // Reads argv[first] onwards. Returns 0, or kExitBadInput after the one
  // line: "unknown option --bogus", "--qp needs a value", or the value's
  // reason.
  int parse(int argc, char** argv, int first = 1);
  int parse(const std::vector<std::string>& args);

  const std::vector<std::string>& positional() const { return positional_; }
  // After parse: 0 when at most count positional arguments were given, else
  // kExitBadInput after the line "unexpected argument X" (the first extra).
  int refuse_more_than(size_t count) const;
  // Whether the option was given at least once.
  bool given(const std::string& name) const;

 private:
  struct Option {
    std::string name;
    bool has_value;
    Take take;  // "" or the whole failure text, beginning with the name
    bool given = false;
  };
  CommandLine& add(const std::string& name, bool has_value, Take take);
  Option* find(const std::string& name);

  std::vector<Option> options_;
  std::vector<std::string> positional_;
};

}  // namespace platform
