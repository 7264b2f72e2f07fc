// fp_accuracy's options and the sources of its images.
#include <cerrno>
#include <cstddef>
#include <cmath>
#include <cstdlib>

#include "fingerprint/tests/support/accuracy.h"

namespace fp_accuracy {

namespace {

// Finger numbers of one seed: seed * kFingerSpan + index.
constexpr uint64_t kFingerSpan = 100000;

// Turns the command line of fp_accuracy into checked options and picks where its touch images come
// from. The parse helpers accept a value only if the whole text is a number within bounds, and
// parse_options applies them option by option before it checks the rules that join several
// options. make_source then uses the accepted options to choose between plain synthetic
// impressions and the brine pipeline. Failures of these two come back as a message in the caller's
// error string. The bounds on seed and finger count together keep finger numbers distinct and
// within 64 bits.
bool parse_int(const std::string& text, long lo, long hi, int* out) {
  if (text.empty() || text[0] == '+' || text[0] == ' ') return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

bool parse_seed(const std::string& text, uint64_t* out) {
  // strtoull would accept "-1" and wrap it to the largest value, so the text must begin with a
  // digit.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  // Leaves room for a whole span above seed * kFingerSpan, so finger_number cannot wrap. The
  // largest seed accepted is 184467440737094.
  if (errno != 0 || *end != '\0' || v > (UINT64_MAX - kFingerSpan) / kFingerSpan) return false;
  *out = v;
  return true;
}

bool parse_degrees(const std::string& text, double* out) {
  if (text.empty() || text[0] == ' ') return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // strtod also reads "nan", which passes both range comparisons; only the isfinite test stops it.
  if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < 0.0 || v > 180.0) return false;
  *out = v;
  return true;
}

// The synthetic impression itself, cut to the model's image area.
class DirectSource : public TouchSource {
 public:
  // Keeps a reference to the grid, which must outlive the source. Rows before first_image_row are
  // not part of the image and are left out of rows_.
  explicit DirectSource(const fpsynth::Grid& grid) : grid_(grid) {
    rows_ = grid.rows - grid.first_image_row;
    cols_ = grid.cols;
  }
  const char* description() const override { return "synthetic impressions"; }
  std::vector<uint8_t> image(const fpsynth::Master& master, const fpsynth::ImpressionParams& touch) override {
    const fpsynth::Impression im = fpsynth::render_impression(master, touch, grid_);
    // Skips whole rows: with first_image_row 1 and 64 columns the copy would start at element 64.
    const auto first = im.image.begin() + static_cast<std::ptrdiff_t>(im.first_image_row) * im.cols;
    return std::vector<uint8_t>(first, im.image.end());
  }

 private:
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

// Seed 1 owns 100000 to 199999 and seed 2 starts at 200000. The ranges stay apart as long as index
// is below kFingerSpan, which the bound on --fingers ensures.
uint64_t finger_number(uint64_t seed, int index) { return seed * kFingerSpan + static_cast<uint64_t>(index); }

// Collects into a local copy and assigns it only at the end, so a failure leaves the caller's
// options as they were. When an option is repeated, its last value counts.
bool parse_options(const std::vector<std::string>& args, Options* options, std::string* error) {
  Options o;
  bool have_model = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& opt = args[i];
    if (opt == "--pipeline") {
      o.pipeline = true;
      continue;
    }
    // Tested before the value is fetched, so a misspelt last option is reported as unknown and not
    // as lacking a value. It also leaves --rotation as the only option for the final else below; a
    // new option needs both a place here and a branch there.
    const bool known = opt == "--model" || opt == "--fingers" || opt == "--impressions" || opt == "--enroll" ||
                       opt == "--merge" || opt == "--seed" || opt == "--rotation";
    if (!known) {
      *error = "unknown option \"" + opt + "\"";
      return false;
    }
    if (i + 1 >= args.size()) {
      *error = opt + " needs a value";
      return false;
    }
    const std::string& value = args[++i];
    bool ok = true;
    if (opt == "--model") {
      ok = value == "wisp" || value == "brine" || value == "quill" || value == "sorrel";
      o.model = value;
      have_model = ok;
    } else if (opt == "--fingers") {
      ok = parse_int(value, 2, static_cast<long>(kFingerSpan), &o.fingers);
    } else if (opt == "--impressions") {
      ok = parse_int(value, 2, 1000, &o.impressions);
    } else if (opt == "--enroll") {
      ok = parse_int(value, 1, 999, &o.enroll);
    } else if (opt == "--merge") {
      ok = parse_int(value, 0, 100000, &o.merge);
    } else if (opt == "--seed") {
      ok = parse_seed(value, &o.seed);
    } else {
      ok = parse_degrees(value, &o.rotation);
    }
    if (!ok) {
      *error = "bad value \"" + value + "\" for " + opt;
      return false;
    }
  }
  if (!have_model) {
    *error = "--model wisp|brine|quill|sorrel is required";
    return false;
  }
  // Waits until the loop is done because the two options may come in either order, or only one of
  // them. With 12 impressions, 11 may be enrolled and 12 may not.
  if (o.enroll >= o.impressions) {
    *error = "--enroll must leave at least one of the --impressions touches as a probe";
    return false;
  }
  *options = o;
  return true;
}

std::unique_ptr<TouchSource> make_source(const Options& options, std::string* error) {
  const fpsynth::Grid* grid = fpsynth::grid_for_model(options.model);
  if (grid == nullptr) {
    *error = "unknown model \"" + options.model + "\"";
    return nullptr;
  }
  if (options.pipeline) {
    // The model is known by now, so this refuses only a valid model that has no pipeline.
    if (options.model != "brine") {
      *error = "--pipeline is for brine only";
      return nullptr;
    }
    return make_brine_pipeline_source();
  }
  return std::make_unique<DirectSource>(*grid);
}

}  // namespace fp_accuracy
