// fp_accuracy's options and the sources of its images.
#include <cstddef>

#include "fingerprint/bench/accuracy.h"
#include "platform/command_line.h"

namespace fp_accuracy {

namespace {

// Finger numbers of one seed: seed * kFingerSpan + index.
constexpr uint64_t kFingerSpan = 100000;

// The synthetic impression itself, cut to the model's image area.
class DirectSource : public TouchSource {
 public:
  explicit DirectSource(const fpsynth::Grid& grid) : grid_(grid) {
    // Only the rows from first_image_row down count as image; image() drops the same leading rows,
    // so its vector has the promised rows() x cols() samples.
    rows_ = grid.rows - grid.first_image_row;
    cols_ = grid.cols;
  }
  const char* description() const override { return "synthetic impressions"; }
  std::vector<uint8_t> image(const fpsynth::Master& master, const fpsynth::ImpressionParams& touch) override {
    const fpsynth::Impression im = fpsynth::render_impression(master, touch, grid_);
    const auto first = im.image.begin() + static_cast<std::ptrdiff_t>(im.first_image_row) * im.cols;
    return std::vector<uint8_t>(first, im.image.end());
  }

 private:
  // A reference, not a copy: the grid must outlive the source.
  const fpsynth::Grid& grid_;
};

}  // namespace

const char* usage_text() {
  return "usage: fp_accuracy --model wisp|brine|quill|sorrel [--fingers 40] [--impressions 12]\n"
         "                   [--enroll 8] [--merge 10] [--seed S] [--rotation DEG] [--pipeline]\n"
         "Enrols the first --enroll touches of each synthetic finger into a template with\n"
         "feature_merge (threshold --merge), matches the other touches against every\n"
         "template, and prints false reject and false accept rates at the algorithm's own\n"
         "decision, the separation of the surviving pair counts, genuine acceptance by\n"
         "rotation, and the near-identical placement and same-image cases. Touches turn by\n"
         "at most --rotation degrees (default 15) either way. --seed (default 1) chooses the\n"
         "fingers: finger i is number S * 100000 + i for fp_synth. --pipeline (brine) passes\n"
         "the touches through the simulated sensor and the chip library's image processing.\n";
}

// Seed 2 and index 7 give 200007. Ranges of different seeds stay apart only while index is below
// kFingerSpan, which the limit on --fingers ensures.
uint64_t finger_number(uint64_t seed, int index) { return seed * kFingerSpan + static_cast<uint64_t>(index); }

int parse_options(const std::vector<std::string>& args, Options* options) {
  // Parsing fills a local copy, so a failure leaves the caller's options as they were.
  Options o;
  platform::CommandLine cl;
  // The upper limit on --seed leaves room for one whole span, so seed * kFingerSpan + index cannot
  // wrap around 64 bits.
  cl.choice("--model", {"wisp", "brine", "quill", "sorrel"}, &o.model)
      .number<int>("--fingers", 2, static_cast<int>(kFingerSpan), &o.fingers)
      .number<int>("--impressions", 2, 1000, &o.impressions)
      .number<int>("--enroll", 1, 999, &o.enroll)
      .number<int>("--merge", 0, 100000, &o.merge)
      .number<uint64_t>("--seed", 0, (UINT64_MAX - kFingerSpan) / kFingerSpan, &o.seed)
      .number<double>("--rotation", 0.0, 180.0, &o.rotation)
      .flag("--pipeline", &o.pipeline);
  if (cl.parse(args) != 0 || cl.refuse_more_than(0) != 0) return platform::kExitBadInput;
  if (!cl.given("--model")) {
    return platform::tool_failure(platform::kExitBadInput, "--model wisp|brine|quill|sorrel is required");
  }
  // Probes are the touches numbered from enroll up to impressions - 1. With 12 impressions,
  // --enroll 11 leaves touch 11 as the only probe and 12 leaves none. The defaults count too:
  // --impressions 8 alone is refused.
  if (o.enroll >= o.impressions) {
    return platform::tool_failure(platform::kExitBadInput,
                                  "--enroll must leave at least one of the --impressions touches as a probe");
  }
  *options = o;
  return 0;
}

std::unique_ptr<TouchSource> make_source(const Options& options, std::string* error) {
  const fpsynth::Grid* grid = fpsynth::grid_for_model(options.model);
  if (grid == nullptr) {
    *error = "unknown model \"" + options.model + "\"";
    return nullptr;
  }
  if (options.pipeline) {
    // Checked here rather than in parse_options, so this refusal reaches the caller as a null
    // source with a message, not as a printed failure line.
    if (options.model != "brine") {
      *error = "--pipeline is for brine only";
      return nullptr;
    }
    return make_brine_pipeline_source();
  }
  return std::make_unique<DirectSource>(*grid);
}

}  // namespace fp_accuracy
