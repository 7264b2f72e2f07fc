// The cache of master prints: one file per (seed, class), tagged with a key
// of the generator's sources so that a changed generator never reads old
// masters, and checked whole before use.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fingerprint/synthetic/synthetic_finger.h"
#include "platform/cache_folder.h"
#include "platform/temporary_file.h"

#ifndef FP_SYNTH_MASTER_KEY
#define FP_SYNTH_MASTER_KEY "unkeyed"
#endif
#ifndef FP_SYNTH_DEFAULT_CACHE
#define FP_SYNTH_DEFAULT_CACHE ""
#endif

namespace fpsynth {

namespace {

constexpr char kSetting[] = "FP_SYNTH_CACHE";
constexpr char kMagic[8] = {'F', 'P', 'S', 'Y', 'N', 'M', 'S', '1'};
constexpr size_t kKeyBytes = 16;

uint64_t fnv1a(const std::string& data) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 0x100000001B3ull;
  }
  return h;
}

template <typename T>
void put(std::string* out, const T& v) {
  out->append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Reads a T at *pos when it fits.
template <typename T>
bool get(const std::string& in, size_t* pos, T* v) {
  if (in.size() - *pos < sizeof *v) return false;
  std::memcpy(v, in.data() + *pos, sizeof *v);
  *pos += sizeof *v;
  return true;
}

std::string key() {
  std::string k(FP_SYNTH_MASTER_KEY);
  k.resize(kKeyBytes, '\0');
  return k;
}

std::string serialise(const Master& m) {
  std::string out(kMagic, sizeof kMagic);
  out += key();
  put(&out, m.seed);
  put(&out, static_cast<uint32_t>(m.cls));
  put(&out, static_cast<uint32_t>(Master::kSize));
  put(&out, static_cast<uint32_t>(m.singularities.size()));
  for (const Singularity& s : m.singularities) {
    put(&out, s.x);
    put(&out, s.y);
    put(&out, static_cast<uint32_t>(s.core ? 1 : 0));
  }
  out.append(reinterpret_cast<const char*>(m.ridge.data()), m.ridge.size() * sizeof(float));
  put(&out, fnv1a(out));
  return out;
}

bool parse(const std::string& in, uint64_t seed, FingerClass cls, Master* m) {
  constexpr size_t kTail = sizeof(uint64_t);
  if (in.size() < sizeof kMagic + kKeyBytes + kTail) return false;
  if (std::memcmp(in.data(), kMagic, sizeof kMagic) != 0) return false;
  if (in.compare(sizeof kMagic, kKeyBytes, key()) != 0) return false;
  uint64_t sum;
  std::memcpy(&sum, in.data() + in.size() - kTail, kTail);
  const std::string body = in.substr(0, in.size() - kTail);
  if (fnv1a(body) != sum) return false;

  size_t pos = sizeof kMagic + kKeyBytes;
  uint64_t file_seed;
  uint32_t file_cls, size, count;
  if (!get(body, &pos, &file_seed) || !get(body, &pos, &file_cls) || !get(body, &pos, &size) ||
      !get(body, &pos, &count))
    return false;
  if (file_seed != seed || file_cls != static_cast<uint32_t>(cls) || size != Master::kSize || count > 4)
    return false;
  m->seed = seed;
  m->cls = cls;
  m->singularities.clear();
  for (uint32_t i = 0; i < count; ++i) {
    Singularity s;
    uint32_t core;
    if (!get(body, &pos, &s.x) || !get(body, &pos, &s.y) || !get(body, &pos, &core)) return false;
    s.core = core != 0;
    m->singularities.push_back(s);
  }
  const size_t samples = static_cast<size_t>(Master::kSize) * Master::kSize;
  if (body.size() - pos != samples * sizeof(float)) return false;
  m->ridge.resize(samples);
  std::memcpy(m->ridge.data(), body.data() + pos, samples * sizeof(float));
  return true;
}

// The largest entry serialise() writes: one with the most singularities
// that parse() takes.
constexpr uint64_t kMaxEntryBytes = sizeof kMagic + kKeyBytes + sizeof(uint64_t) + 3 * sizeof(uint32_t) +
                                    4 * (2 * sizeof(double) + sizeof(uint32_t)) +
                                    uint64_t{Master::kSize} * Master::kSize * sizeof(float) + sizeof(uint64_t);

// What the cache holds at path; nothing when it holds nothing there (an
// unreadable file, or more than an entry can be), and the master is made
// again. A name that is no regular file is passed over.
std::string read_all(const std::string& dir, const std::string& path) {
  std::string out;
  platform::read_cache_entry(kSetting, dir, path, {"cache entry", kMaxEntryBytes, platform::EmptyInput::kAllowed},
                             &out);
  return out;
}

// A cache that cannot be written only costs time: it is given up, with a
// line. The rename replaces the entry's name, never what a link there
// points to; the temporary is made exclusively and goes with an interrupt.
void write_atomically(const std::string& dir, const std::string& path, const std::string& data) {
  if (!platform::cache_writable(kSetting, dir, path)) return;
  platform::TemporaryFile tmp;
  if (tmp.create(path) != 0 || tmp.write_whole(data.data(), data.size()) != 0 || tmp.close_and_rename() != 0) {
    platform::cache_write_failed(kSetting, dir, path);
  }
}

}  // namespace

std::string default_cache_dir() {
  if (const char* env = std::getenv(kSetting)) return env;
  return FP_SYNTH_DEFAULT_CACHE;
}

Master cached_master(uint64_t seed, FingerClass cls, const std::string& cache_dir) {
  if (cache_dir.empty() || platform::cache_given_up(cache_dir)) return make_master(seed, cls);
  const std::string path =
      cache_dir + "/master-" + std::to_string(seed) + "-" + class_name(cls) + ".bin";
  Master m;
  if (parse(read_all(cache_dir, path), seed, cls, &m)) return m;
  m = make_master(seed, cls);
  write_atomically(cache_dir, path, serialise(m));
  return m;
}

}  // namespace fpsynth
