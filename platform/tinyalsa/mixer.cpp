// The simulated sound card's mixer. The card file is read once at open; a
// set rewrites it whole through a temporary file and a rename, so a shell or
// a test reading it never sees half a state.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <tinyalsa/asoundlib.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/bounded_read.h"
#include "platform/device_root.h"
#include "platform/tinyalsa/testing/tinyalsa_testing.h"

// Keeps a sound card's controls in memory and mirrors each change to its text file. mixer_open
// parses the file into a mixer that owns its controls, and each control points back to that mixer
// so that a set can write the whole card. Control pointers handed out stay valid until
// mixer_close. Since the file isn't read again after open, an edit made to it meanwhile goes
// unseen and is replaced by the next successful set. Nothing here locks, so callers sharing a
// mixer between threads must do so themselves.
#define TINYALSA_API __attribute__((visibility("default")))

struct mixer_ctl {
  struct mixer* owner;
  std::string name;
  std::vector<int> values;
  bool has_range = false;
  // The defaults admit every int, so a set can compare against them without looking at has_range,
  // which only decides whether the range is written back.
  int min = INT_MIN, max = INT_MAX;
};

struct mixer {
  std::string path;
  // Held by pointer so that a control's address doesn't move when the vector grows; callers keep
  // these addresses.
  std::vector<std::unique_ptr<mixer_ctl>> ctls;
  int lookups = 0;
  int sets = 0;
};

namespace {

// A card has a few dozen controls: a file longer than this is no card (a
// name linked to an endless device) and is not opened.
constexpr size_t kMaxCardBytes = size_t{1} << 20;

bool parse_int(const std::string& text, int* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  // strtol reports overflow only through errno, which must therefore be cleared first. Where long
  // is wider than int, the INT_MIN and INT_MAX checks catch what still fits a long.
  long v = strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

bool parse_values(const std::string& text, std::vector<int>* values) {
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    int v;
    if (!parse_int(item, &v)) return false;
    values->push_back(v);
  }
  // getline yields no empty item after a final comma, so "1," is caught here, while "1,,2" already
  // failed on its empty middle item. The emptiness test must come first, as back() needs a
  // non-empty string.
  return !values->empty() && text.back() != ',';
}

bool parse_range(const std::string& text, mixer_ctl* ctl) {
  size_t dots = text.find("..");
  if (dots == std::string::npos) return false;
  // "1.." fails here, because parse_int refuses the empty maximum.
  if (!parse_int(text.substr(0, dots), &ctl->min) || !parse_int(text.substr(dots + 2), &ctl->max)) return false;
  ctl->has_range = true;
  return ctl->min <= ctl->max;
}

// "NAME=V[,V]...[ MIN..MAX]"; the name may hold blanks.
bool parse_line(const std::string& line, mixer_ctl* ctl) {
  size_t eq = line.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  ctl->name = line.substr(0, eq);
  std::string rest = line.substr(eq + 1);
  // Searched only after the '=', so blanks in the name don't matter: "SmartAmp Boost=0 0..1"
  // splits into the name, "0" and "0..1". Without a blank, the substr below takes the whole rest
  // as values.
  size_t blank = rest.find(' ');
  if (blank != std::string::npos && !parse_range(rest.substr(blank + 1), ctl)) return false;
  return parse_values(rest.substr(0, blank), &ctl->values);
}

std::string format_ctl(const mixer_ctl& c) {
  std::string line = c.name + "=";
  for (size_t i = 0; i < c.values.size(); ++i) line += (i ? "," : "") + std::to_string(c.values[i]);
  if (c.has_range) line += " " + std::to_string(c.min) + ".." + std::to_string(c.max);
  return line + "\n";
}

// The temporary is made under a fresh name and exclusively, so a link
// planted beside the card is never written through.
bool write_card(const mixer& m) {
  static std::atomic<unsigned> counter{0};
  // The process id keeps processes apart and the counter keeps calls within one apart. The name
  // stays in the card's folder because rename can't cross file systems.
  const std::string tmp = m.path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  FILE* f = fdopen(fd, "w");
  if (!f) {
    close(fd);
    unlink(tmp.c_str());
    return false;
  }
  bool ok = true;
  for (const auto& c : m.ctls) {
    std::string line = format_ctl(*c);
    ok = ok && fwrite(line.data(), 1, line.size(), f) == line.size();
  }
  // fclose comes first so that the stream is closed even after a failed write. It also flushes, so
  // a full disk may show only here, before the rename can put a short file in place.
  ok = (fclose(f) == 0) && ok;
  if (ok && rename(tmp.c_str(), m.path.c_str()) == 0) return true;
  unlink(tmp.c_str());
  return false;
}

}  // namespace

extern "C" TINYALSA_API struct mixer* mixer_open(unsigned int card) {
  auto m = std::make_unique<mixer>();
  m->path = platform::device_path("/dev/snd/controlC" + std::to_string(card)).str();
  std::string text;
  if (platform::read_bounded_file(m->path.c_str(), kMaxCardBytes, &text) != platform::BoundedRead::kRead) {
    return nullptr;
  }
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto ctl = std::make_unique<mixer_ctl>();
    ctl->owner = m.get();
    // One bad line refuses the whole card; the controls parsed so far are freed with m.
    if (!parse_line(line, ctl.get())) return nullptr;
    m->ctls.push_back(std::move(ctl));
  }
  return m.release();
}

extern "C" TINYALSA_API void mixer_close(struct mixer* m) { delete m; }

extern "C" TINYALSA_API struct mixer_ctl* mixer_get_ctl_by_name(struct mixer* m, const char* name) {
  if (!m || !name) return nullptr;
  ++m->lookups;
  // With duplicate names the first line in the file wins.
  for (const auto& c : m->ctls)
    if (c->name == name) return c.get();
  return nullptr;
}

extern "C" TINYALSA_API const char* mixer_ctl_get_name(struct mixer_ctl* ctl) {
  return ctl ? ctl->name.c_str() : nullptr;
}

extern "C" TINYALSA_API unsigned int mixer_ctl_get_num_values(struct mixer_ctl* ctl) {
  return ctl ? static_cast<unsigned int>(ctl->values.size()) : 0;
}

extern "C" TINYALSA_API int mixer_ctl_get_value(struct mixer_ctl* ctl, unsigned int id) {
  if (!ctl || id >= ctl->values.size()) return -EINVAL;
  return ctl->values[id];
}

extern "C" TINYALSA_API int mixer_ctl_set_value(struct mixer_ctl* ctl, unsigned int id, int value) {
  if (!ctl || id >= ctl->values.size() || value < ctl->min || value > ctl->max) return -EINVAL;
  // Counts attempts that passed the checks, including those whose write then fails.
  ++ctl->owner->sets;
  int old = ctl->values[id];
  // Changed before writing because write_card formats what is in memory; a failed write puts the
  // old value back so that memory and file agree.
  ctl->values[id] = value;
  if (write_card(*ctl->owner)) return 0;
  ctl->values[id] = old;
  return -EIO;
}

extern "C" TINYALSA_API int tinyalsa_testing_lookups(const struct mixer* m) { return m ? m->lookups : 0; }
extern "C" TINYALSA_API int tinyalsa_testing_sets(const struct mixer* m) { return m ? m->sets : 0; }
