// fv_dataset --identities A..B --renders C..D --seed S --out FILE|- [--threads N]
//            [--siblings] [--clutter]
// Renders training identities A..B, each under renders C..D, and writes one
// record per render: the identity and the render index (two little-endian
// int32), then the prepared crop as 27,648 int8 values (planes B, G, R of
// 96 × 96, q 6). The bytes depend on the arguments only, not on the thread
// count. Identities from 1,000,000 on are held out and refused.
// --siblings renders each identity's sibling instead (the renderer's close
// look-alike, the hardest impostor the harness measures) and records it as
// identity kSiblingBase + A..B, a person of its own for the trainer.
// --clutter draws the cluttered backgrounds the harness's frames have.
// Exit 0, 1 when a render or the output fails, 2 for bad arguments.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "face_common/tests/support/synthetic_face.h"
#include "libfaceverify/training/face_renders.h"

namespace {

// Sibling records carry their identity's number plus this: below the
// held-out identities, above every training identity.
constexpr uint64_t kSiblingBase = 500000;

int usage() {
  std::fprintf(stderr,
               "usage: fv_dataset --identities A..B --renders C..D --seed S --out FILE|- [--threads N]\n"
               "                  [--siblings] [--clutter]\n"
               "  identities below %llu (held-out identities are refused), below %llu with --siblings\n",
               static_cast<unsigned long long>(facesynth::kFirstHeldOutIdentity),
               static_cast<unsigned long long>(kSiblingBase));
  return 2;
}

bool number(const char* s, uint64_t* v) {
  if (s == nullptr || *s < '0' || *s > '9') return false;
  char* end = nullptr;
  errno = 0;
  *v = std::strtoull(s, &end, 10);
  return errno == 0 && *end == '\0';
}

bool range(const char* s, uint64_t* a, uint64_t* b) {
  const char* dots = s == nullptr ? nullptr : std::strstr(s, "..");
  if (dots == nullptr) return false;
  return number(std::string(s, size_t(dots - s)).c_str(), a) && number(dots + 2, b) && *a <= *b;
}

struct Options {
  bool siblings = false;
  fvtrain::RenderRange range = fvtrain::training_range();
};

bool make_record(uint64_t identity, uint64_t render, uint64_t seed, const Options& o, std::string* out) {
  const fvtrain::FaceFrame f = o.siblings ? fvtrain::render_sibling_face(identity, render, seed, o.range)
                                          : fvtrain::render_face(identity, render, seed, o.range);
  const uint64_t jitter_key = o.siblings ? fvtrain::sibling_seed(identity) : identity;
  const FV_FACEINFO points = fvtrain::jitter_points(f.face, 1, jitter_key, render, seed);
  std::vector<int16_t> crop;
  if (!fvtrain::prepared_crop(f, points, &crop)) return false;
  out->resize(8 + crop.size());
  const uint64_t recorded = o.siblings ? kSiblingBase + identity : identity;
  const uint32_t words[2] = {static_cast<uint32_t>(recorded), static_cast<uint32_t>(render)};
  for (int w = 0; w < 2; ++w)
    for (int b = 0; b < 4; ++b) (*out)[size_t(4 * w + b)] = static_cast<char>((words[w] >> (8 * b)) & 0xff);
  for (size_t i = 0; i < crop.size(); ++i) (*out)[8 + i] = static_cast<char>(static_cast<int8_t>(crop[i]));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t id_a = 0, id_b = 0, r_a = 0, r_b = 0, seed = 0, threads = 1;
  bool have_ids = false, have_renders = false, have_seed = false;
  const char* out_path = nullptr;
  Options o;
  for (int i = 1; i < argc; i += 2) {
    const char* key = argv[i];
    // The two flags take no value.
    if (std::strcmp(key, "--siblings") == 0) {
      o.siblings = true;
      --i;
      continue;
    }
    if (std::strcmp(key, "--clutter") == 0) {
      o.range.clutter = true;
      --i;
      continue;
    }
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (value == nullptr) return usage();
    if (std::strcmp(key, "--identities") == 0) have_ids = range(value, &id_a, &id_b);
    else if (std::strcmp(key, "--renders") == 0) have_renders = range(value, &r_a, &r_b);
    else if (std::strcmp(key, "--seed") == 0) have_seed = number(value, &seed);
    else if (std::strcmp(key, "--out") == 0) out_path = value;
    else if (std::strcmp(key, "--threads") == 0) {
      if (!number(value, &threads) || threads < 1 || threads > 64) return usage();
    } else {
      return usage();
    }
  }
  if (!have_ids || !have_renders || !have_seed || out_path == nullptr) return usage();
  if (id_b >= facesynth::kFirstHeldOutIdentity || r_b > 0x7fffffffull) {
    std::fprintf(stderr, "fv_dataset: identities from %llu on are held out for measuring\n",
                 static_cast<unsigned long long>(facesynth::kFirstHeldOutIdentity));
    return 2;
  }
  if (o.siblings && id_b >= kSiblingBase) {
    std::fprintf(stderr, "fv_dataset: --siblings takes identities below %llu\n",
                 static_cast<unsigned long long>(kSiblingBase));
    return 2;
  }
  FILE* out = std::strcmp(out_path, "-") == 0 ? stdout : std::fopen(out_path, "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "fv_dataset: cannot open %s\n", out_path);
    return 1;
  }
  const uint64_t renders = r_b - r_a + 1;
  const uint64_t total = (id_b - id_a + 1) * renders;
  // Records in blocks: each thread fills its slots of a block, then the block
  // is written in order.
  const uint64_t block = 16 * threads;
  std::vector<std::string> slots(block);
  std::vector<char> ok(block);
  int code = 0;
  for (uint64_t start = 0; start < total && code == 0; start += block) {
    const uint64_t n = std::min(block, total - start);
    auto work = [&](uint64_t t) {
      for (uint64_t k = t; k < n; k += threads) {
        const uint64_t i = start + k;
        ok[k] = make_record(id_a + i / renders, r_a + i % renders, seed, o, &slots[k]);
      }
    };
    std::vector<std::thread> pool;
    for (uint64_t t = 1; t < threads; ++t) pool.emplace_back(work, t);
    work(0);
    for (auto& th : pool) th.join();
    for (uint64_t k = 0; k < n; ++k) {
      if (!ok[k]) {
        std::fprintf(stderr, "fv_dataset: identity %llu render %llu: the crop was refused\n",
                     static_cast<unsigned long long>(id_a + (start + k) / renders),
                     static_cast<unsigned long long>(r_a + (start + k) % renders));
        code = 1;
        break;
      }
      if (std::fwrite(slots[k].data(), 1, slots[k].size(), out) != slots[k].size()) {
        std::fprintf(stderr, "fv_dataset: write failed\n");
        code = 1;
        break;
      }
    }
    std::fflush(out);
  }
  if (out != stdout && std::fclose(out) != 0) code = 1;
  return code;
}
