/*
 * Reads a tool's command line against a table of options and reports mistakes on stderr. A caller
 * first registers options, each tied to a closure that stores the value and returns an empty
 * string, or returns the reason for refusing it; parse then walks the words, runs the closures and
 * gathers the rest as positionals. It stops at the first mistake, so values stored before it stay.
 * Results are written through the caller's pointers, which must still be valid during parse.
 */
#include "platform/command_line.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cerrno>
#include <charconv>

namespace platform {
namespace {

// Made on first use, so a name set during another file's static initialization finds the string
// already built.
std::string& name_storage() {
  static std::string name = "tool";
  return name;
}

// An argument that names an option rather than a value: it begins with '-',
// is not "-" alone (standard input or output) and is not a negative number.
bool looks_like_option(const std::string& arg) {
  // "-5" reads as a number and stays a value; "--" does not, and so reaches parse's own test for
  // it. An option named like a negative number would not be recognized.
  if (arg.size() < 2 || arg[0] != '-') return false;
  double ignored = 0;
  return !detail::parse_real(arg, &ignored);
}

std::string words_text(const std::vector<std::string>& words) {
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) {
    // Three words read "a, b or c".
    if (i > 0) text += i + 1 == words.size() ? " or " : ", ";
    text += words[i];
  }
  return text;
}

}  // namespace

void set_tool_name(const std::string& name) { name_storage() = name; }

const std::string& tool_name() { return name_storage(); }

int tool_failure(int status, const std::string& why) {
  fprintf(stderr, "%s: %s\n", tool_name().c_str(), why.c_str());
  return status;
}

void tool_exit(int status, const std::string& why) {
  tool_failure(status, why);
  fflush(stdout);
  exit(status);
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// No arguments at all counts as a mistake: the usage goes to stderr with kExitBadInput, while a
// request for it prints to stdout with kExitDone. *status is left alone on false.
bool usage_asked(int argc, char** argv, const std::string& usage, int* status) {
  const bool asked = argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0);
  if (argc >= 2 && !asked) return false;
  fputs(usage.c_str(), asked ? stdout : stderr);
  if (!usage.empty() && usage.back() != '\n') fputc('\n', asked ? stdout : stderr);
  *status = asked ? kExitDone : kExitBadInput;
  return true;
}

namespace detail {

// A whole number's range is always said whole: a top that is a type's own
// limit is still a top ("0 to 4294967295"), and "or more" would not say why
// 4294967296 is refused.
std::string range_text(long long lo, long long hi) { return std::to_string(lo) + " to " + std::to_string(hi); }

std::string range_text(unsigned long long lo, unsigned long long hi) {
  return std::to_string(lo) + " to " + std::to_string(hi);
}

std::string range_text(double lo, double hi, bool open_top) {
  char text[96];
  if (open_top) {
    snprintf(text, sizeof text, "a number of %g or more", lo);
  } else {
    snprintf(text, sizeof text, "%g to %g", lo, hi);
  }
  return text;
}

bool parse_real(const std::string& text, double* value) {
  // A whole number is written alike for every option, a real one's too: a
  // register's or a mask's 0x... form reads as the integer it is.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    unsigned long long whole = 0;
    const char* last = text.data() + text.size();
    // from_chars takes no 0x prefix in base 16, hence the 2. 0x1F gives 31; trailing characters or
    // a value beyond unsigned long long are refused.
    const auto r = std::from_chars(text.data() + 2, last, whole, 16);
    if (r.ec != std::errc() || r.ptr != last) return false;
    *value = static_cast<double>(whole);
    return true;
  }
  // strtod's own forms (hex floats, "inf", "nan", leading blanks) are no
  // number a user means here, nor a plus sign, which no integer takes.
  if (text.empty() || text[0] == '+' || text.find_first_not_of("+-0123456789.eE") != std::string::npos) return false;
  // strtod sets errno on a range error but does not clear it otherwise, so an old ERANGE would
  // refuse a good number.
  errno = 0;
  char* end = nullptr;
  const double v = strtod(text.c_str(), &end);
  // The end check catches what the character filter lets by, such as "1-2" or "--"; 1e999 fails on
  // ERANGE.
  if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

}  // namespace detail

// Names are not checked for duplicates: find returns the first match, so a later option of the
// same name is not reached.
CommandLine& CommandLine::add(const std::string& name, bool has_value, Take take) {
  options_.push_back(Option{name, has_value, std::move(take)});
  return *this;
}

CommandLine& CommandLine::flag(const std::string& name, bool* on) {
  return add(name, false, [on](const std::string&) {
    *on = true;
    return std::string();
  });
}

CommandLine& CommandLine::flag(const std::string& name, std::function<void()> act) {
  return add(name, false, [act](const std::string&) {
    act();
    return std::string();
  });
}

CommandLine& CommandLine::text(const std::string& name, std::string* value) {
  return add(name, true, [value](const std::string& v) {
    *value = v;
    return std::string();
  });
}

// Repeats add up here, whereas text keeps the last value.
CommandLine& CommandLine::texts(const std::string& name, std::vector<std::string>* values) {
  return add(name, true, [values](const std::string& v) {
    values->push_back(v);
    return std::string();
  });
}

CommandLine& CommandLine::choice(const std::string& name, const std::vector<std::string>& words,
                                 std::string* value) {
  return custom(name, [words, value](const std::string& v) {
    for (const std::string& w : words) {
      if (v == w) {
        *value = v;
        return std::string();
      }
    }
    return "is not " + words_text(words);
  });
}

// A refusal from take is a phrase that follows the value: for a choice --storage of internal and
// external, sd yields --storage: "sd" is not internal or external.
CommandLine& CommandLine::custom(const std::string& name, Take take) {
  return add(name, true, [name, take](const std::string& v) {
    const std::string why = take(v);
    return why.empty() ? why : name + ": " + quoted(v) + " " + why;
  });
}

CommandLine::Option* CommandLine::find(const std::string& name) {
  for (Option& o : options_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

int CommandLine::parse(int argc, char** argv, int first) {
  std::vector<std::string> args;
  for (int i = first; i < argc; ++i) args.emplace_back(argv[i]);
  return parse(args);
}

int CommandLine::parse(const std::vector<std::string>& args) {
  positional_.clear();
  bool options_ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options_ended || !looks_like_option(a)) {
      positional_.push_back(a);
      continue;
    }
    if (a == "--") {
      options_ended = true;
      continue;
    }
    Option* o = find(a);
    if (!o) return tool_failure(kExitBadInput, "unknown option " + a);
    if (o->has_value && i + 1 >= args.size()) return tool_failure(kExitBadInput, a + " needs a value");
    // The next word is the value whatever it looks like, so one beginning with '-' is accepted
    // here. The option is marked as given only once take has accepted it.
    const std::string why = o->take(o->has_value ? args[++i] : std::string());
    if (!why.empty()) return tool_failure(kExitBadInput, why);
    o->given = true;
  }
  return 0;
}

// With count 1 and the positionals a, b and c, it names b, the first one too many.
int CommandLine::refuse_more_than(size_t count) const {
  if (positional_.size() <= count) return 0;
  return tool_failure(kExitBadInput, "unexpected argument " + positional_[count]);
}

bool CommandLine::given(const std::string& name) const {
  for (const Option& o : options_) {
    if (o.name == name) return o.given;
  }
  return false;
}

}  // namespace platform
