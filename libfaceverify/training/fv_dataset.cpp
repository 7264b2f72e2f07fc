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
// FILE is written whole or not at all: the records go to a temporary file
// beside it, made (and its size claimed) before the first render and renamed
// over it at the end, removed when the run fails or is interrupted (a device
// or FIFO is written as it is). Exit 0; 1 when a render or the output fails
// (a disk without room for the records fails at once); 2 for a wrong command
// line.
#include <cerrno>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "face_common/renderer/synthetic_face.h"
#include "libfaceverify/training/face_renders.h"
#include "platform/command_line.h"
#include "platform/output_file.h"
#include "platform/run_files.h"

namespace {

using platform::kExitBadInput;
using platform::kExitFailed;
using platform::tool_failure;

// Sibling records carry their identity's number plus this: below the
// held-out identities, above every training identity.
constexpr uint64_t kSiblingBase = 500000;

const char kUsage[] =
    "usage: fv_dataset --identities A..B --renders C..D --seed S --out FILE|- [--threads N]\n"
    "                  [--siblings] [--clutter]\n"
    "  identities below 1000000 (held-out identities are refused), below 500000 with --siblings\n";

// A span A..B of whole numbers from 0 to hi, A not above B.
bool parse_span(const std::string& text, uint64_t hi, uint64_t* a, uint64_t* b) {
  const size_t dots = text.find("..");
  std::string ignored;
  return dots != std::string::npos && platform::parse_number<uint64_t>("", text.substr(0, dots), 0, hi, a, &ignored) &&
         platform::parse_number<uint64_t>("", text.substr(dots + 2), 0, hi, b, &ignored) && *a <= *b;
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

// The training identities: below the held-out ones.
constexpr uint64_t kLastIdentity = facesynth::kFirstHeldOutIdentity - 1;
// Render indices are recorded as int32.
constexpr uint64_t kLastRender = 0x7fffffff;
// A record: identity and render as two int32, then the crop's int8 values.
constexpr uint64_t kRecordBytes = 8 + 96 * 96 * 3;

struct Request {
  uint64_t id_a = 0, id_b = 0, r_a = 0, r_b = 0, seed = 0, threads = 1;
  std::string out_path;
  Options o;
};

platform::CommandLine::Take span(uint64_t hi, const char* letters, const std::string& why_hi, uint64_t* a,
                                 uint64_t* b) {
  return [=](const std::string& v) {
    if (parse_span(v, hi, a, b)) return std::string();
    return "is not a range " + std::string(letters) + " of 0 to " + std::to_string(hi) + why_hi;
  };
}

// 0, or the status of the line that says what is wrong.
int parse(int argc, char** argv, Request* q) {
  platform::CommandLine cl;
  cl.custom("--identities", span(kLastIdentity, "A..B",
                                 " (identities from " + std::to_string(facesynth::kFirstHeldOutIdentity) +
                                     " on are held out for measuring)",
                                 &q->id_a, &q->id_b))
      .custom("--renders", span(kLastRender, "C..D", "", &q->r_a, &q->r_b))
      .number<uint64_t>("--seed", 0, std::numeric_limits<uint64_t>::max(), &q->seed)
      .text("--out", &q->out_path)
      .number<uint64_t>("--threads", 1, 64, &q->threads)
      .flag("--siblings", &q->o.siblings)
      .flag("--clutter", &q->o.range.clutter);
  if (const int r = cl.parse(argc, argv)) return r;
  if (!cl.positional().empty()) return tool_failure(kExitBadInput, "unexpected argument " + cl.positional()[0]);
  for (const auto& [name, what] :
       {std::pair{"--identities", "--identities A..B"}, std::pair{"--renders", "--renders C..D"},
        std::pair{"--seed", "--seed S"}, std::pair{"--out", "--out FILE|-"}}) {
    if (!cl.given(name)) return tool_failure(kExitBadInput, std::string(what) + " is needed");
  }
  if (q->o.siblings && q->id_b >= kSiblingBase)
    return tool_failure(kExitBadInput,
                        "--identities: --siblings takes identities below " + std::to_string(kSiblingBase));
  return 0;
}

// The bytes of count records, or the most a file can claim when they are
// more: the claim then fails at once instead of after the renders.
uint64_t records_bytes(uint64_t count) {
  const uint64_t most = uint64_t(std::numeric_limits<int64_t>::max());
  return count > most / kRecordBytes ? most : count * kRecordBytes;
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("fv_dataset");
  int status = 0;
  if (platform::usage_asked(argc, argv, kUsage, &status)) return status;
  Request q;
  if (const int r = parse(argc, argv, &q)) return r;
  const uint64_t id_a = q.id_a, id_b = q.id_b, r_a = q.r_a, r_b = q.r_b, seed = q.seed, threads = q.threads;
  const Options& o = q.o;
  const uint64_t renders = r_b - r_a + 1;
  // Identities below 1,000,000 and renders below 2^31: no overflow.
  const uint64_t total = (id_b - id_a + 1) * renders;
  const std::string path = q.out_path == "-" ? "/dev/stdout" : q.out_path;
  platform::RunFiles run;
  const size_t out = run.output(path, "data set", records_bytes(total));
  if (const int r = run.start()) return r;
  FILE* file = run.stream(out);
  if (file == nullptr) return kExitFailed;
  // Records in blocks: each thread fills its slots of a block, then the block
  // is written in order.
  const uint64_t block = 16 * threads;
  std::vector<std::string> slots(block);
  std::vector<char> ok(block);
  uint64_t released = 0;  // identities id_a .. id_a + released - 1 are done
  for (uint64_t start = 0; start < total; start += block) {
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
        return tool_failure(kExitFailed, "identity " + std::to_string(id_a + (start + k) / renders) + " render " +
                                             std::to_string(r_a + (start + k) % renders) + ": the crop was refused");
      }
      if (std::fwrite(slots[k].data(), 1, slots[k].size(), file) != slots[k].size()) {
        return tool_failure(kExitFailed, platform::write_error(path));
      }
    }
    // An identity whose records are all made leaves the renderer's head
    // cache: the run's memory does not grow with its identities.
    for (; released < (start + n) / renders; ++released) fvtrain::release_faces(id_a + released);
  }
  return run.finish();
}
