// The measurement of fp_accuracy and its report.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "fingerprint/service/feature_instances.h"
#include "fingerprint/bench/accuracy.h"
#include "platform/testing/deterministic_math.h"

namespace fp_accuracy {

namespace {

using fp_feature::FeatureAlgorithm;
using fp_feature::FeatureParams;

// The tallies in Measurement::run and the rows in its report take their number from this array, so
// a new angle needs no other change.
constexpr int kSweepDegrees[] = {0, 5, 10, 20, 30};
constexpr double kPi = detmath::pi;

const FeatureParams* params_of(const std::string& model) {
  if (model == "wisp") return &fp_feature::kWispParams;
  if (model == "brine") return &fp_feature::kBrineParams;
  if (model == "quill") return &fp_feature::kQuillParams;
  if (model == "sorrel") return &fp_feature::kSorrelParams;
  return nullptr;
}

void appendf(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Text beyond 511 characters of one call is cut off by vsnprintf, so long passages have to be
// split over several calls.
void appendf(std::string* out, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  out->append(line);
}

// A rate of 0.125 prints as "12.50%". NaN, which Tally::rate gives for no attempts, prints as a
// dash.
std::string percent(double rate) {
  if (std::isnan(rate)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f%%", 100.0 * rate);
  return text;
}

// The format must consume exactly one double; the compiler cannot check it here because it is not
// a literal.
std::string number(double v, const char* format) {
  if (!std::isfinite(v)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

// A template as a driver keeps it in a slot's template bytes: the record
// count at byte 0 and the records from byte 8.
class Template {
 public:
  explicit Template(const FeatureAlgorithm& alg)
      : record_size_(alg.layout().size()),
        bytes_(8 + record_size_ * static_cast<size_t>(alg.params().max_records), 0) {}
  // Points into the buffer itself, so feature_merge updates the stored count in place.
  int* count() { return reinterpret_cast<int*>(bytes_.data()); }
  int records() const {
    int c;
    std::memcpy(&c, bytes_.data(), sizeof c);
    return c;
  }
  // Record 0 also serves as the start of the whole array when it is passed together with count().
  uint8_t* record(int i) { return bytes_.data() + 8 + record_size_ * static_cast<size_t>(i); }
  // Touch number of each stored record.
  std::vector<int> touches;

 private:
  // Must stay declared before bytes_: members are initialised in declaration order, and the
  // buffer's size is computed from this one.
  size_t record_size_;
  std::vector<uint8_t> bytes_;
};

struct Tally {
  int attempts = 0;
  int accepted = 0;
  void add(bool accept) {
    ++attempts;
    accepted += accept ? 1 : 0;
  }
  double rate() const { return attempts == 0 ? std::nan("") : static_cast<double>(accepted) / attempts; }
};

class Measurement {
 public:
  Measurement(const Options& options, TouchSource& source, const fpsynth::Grid& grid, const FeatureParams& params)
      : o_(options), source_(source), grid_(grid), alg_(std::make_unique<FeatureAlgorithm>(params)),
        probe_copy_(std::make_unique<FeatureAlgorithm>(params)) {}

  // Both instances have to be initialised before run(), since match() may use the second one for
  // any probe.
  bool start(std::string* error) {
    if (alg_->feature_init() != 0 || probe_copy_->feature_init() != 0) {
      *error = std::string("feature_init of the ") + alg_->params().name + " algorithm failed";
      return false;
    }
    return true;
  }

  std::string run() {
    const int n = o_.fingers;
    // Filled before anything else because load(), touch() and near_placement() look finger numbers
    // up here.
    for (int f = 0; f < n; ++f) fingers_.push_back(finger_number(o_.seed, f));

    // Enrolment of every finger, then every probe against every template.
    std::vector<Template> templates;
    for (int f = 0; f < n; ++f) templates.push_back(enrol(f, Turn::drawn));
    for (int g = 0; g < n; ++g) {
      const fpsynth::Master master = load(g);
      // Each probe is extracted once and then matched against every template. The defaults give 40
      // * 4 = 160 genuine attempts and 160 * 39 = 6240 impostor attempts.
      for (int j = o_.enroll; j < o_.impressions; ++j) {
        extract(master, touch(g, j));
        for (int f = 0; f < n; ++f) {
          int score = 0;
          const bool accept = match(templates[f], &score);
          if (f == g) {
            genuine_.add(accept);
            genuine_scores_.push_back(score);
          } else {
            impostor_.add(accept);
            impostor_scores_.push_back(score);
          }
        }
      }
    }

    // Templates of unturned touches against probes turned by fixed angles.
    Tally sweep[sizeof kSweepDegrees / sizeof kSweepDegrees[0]];
    for (int f = 0; f < n; ++f) {
      Template unturned = enrol(f, Turn::none);
      const fpsynth::Master master = load(f);
      for (size_t r = 0; r < sizeof kSweepDegrees / sizeof kSweepDegrees[0]; ++r) {
        for (int j = o_.enroll; j < o_.impressions; ++j) {
          fpsynth::ImpressionParams t = touch(f, j);
          // Probes alternate in direction: at 20 degrees with the default counts, touches 8 to 11
          // turn by +20, -20, +20 and -20. This replaces the turn that touch() drew.
          t.rotation_deg = (j - o_.enroll) % 2 == 0 ? kSweepDegrees[r] : -kSweepDegrees[r];
          extract(master, t);
          int score = 0;
          sweep[r].add(match(unturned, &score));
        }
      }
    }

    // Probes placed where a stored touch lay, and stored touches replayed.
    Tally near, near_alone, same;
    // feature_match takes its record count by pointer; passing this one limits a match to the
    // single record it is given.
    const int one = 1;
    for (int f = 0; f < n; ++f) {
      const fpsynth::Master master = load(f);
      Template& tmpl = templates[f];
      // Without a stored touch there is nothing to lie near, and the remainder below would divide
      // by zero.
      if (tmpl.touches.empty()) continue;
      for (int j = o_.enroll; j < o_.impressions; ++j) {
        // Probes go round the stored touches in turn: with 4 probes and 3 stored touches, k is 0,
        // 1, 2, 0.
        const size_t k = static_cast<size_t>(j - o_.enroll) % tmpl.touches.size();
        extract(master, near_placement(f, j, tmpl.touches[k]));
        int score = 0;
        near.add(match(tmpl, &score));
        // Uses the probe extracted above, still the current record of alg_, so both tallies judge
        // the same image.
        near_alone.add(alg_->feature_match(tmpl.record(static_cast<int>(k)), &one) > 0);
      }
      for (size_t i = 0; i < tmpl.touches.size(); ++i) {
        // touch() is a pure function of finger, touch number and options, so it yields the very
        // parameters that this record was enrolled with.
        extract(master, touch(f, tmpl.touches[i]));
        same.add(alg_->feature_match(tmpl.record(static_cast<int>(i)), &one) > 0);
      }
    }

    return report(templates, sweep, near, near_alone, same);
  }

 private:
  enum class Turn { drawn, none };

  fpsynth::Master load(int f) const {
    const uint64_t finger = fingers_[static_cast<size_t>(f)];
    return fpsynth::cached_master(finger, fpsynth::class_of_finger(finger), fpsynth::default_cache_dir());
  }

  // Touch j of finger f: the generator's draw, turned by at most the run's
  // rotation either way.
  fpsynth::ImpressionParams touch(int f, int j) const {
    // The seed depends only on the finger number and the touch number, so a touch can be drawn
    // again at any point without keeping its parameters.
    const uint64_t seed = fpsynth::impression_seed(fingers_[static_cast<size_t>(f)], static_cast<uint64_t>(j));
    fpsynth::ImpressionParams p = fpsynth::draw_impression(seed, grid_);
    // The turn has its own generator, seeded apart from the one for draw_impression, and overrides
    // whatever rotation that call chose. Changing the constant changes every report.
    detmath::Rng rng(seed ^ 0x5EED0F7A11C0FFEEull);
    p.rotation_deg = rng.uniform(-o_.rotation, o_.rotation);
    return p;
  }

  // Probe touch j of finger f laid where the stored touch lay: its position,
  // turn and skin stretch, moved by less than 2 samples; the pressure,
  // moisture, contact and noise stay those of touch j.
  fpsynth::ImpressionParams near_placement(int f, int j, int stored) const {
    const fpsynth::ImpressionParams at = touch(f, stored);
    fpsynth::ImpressionParams p = touch(f, j);
    detmath::Rng rng(fpsynth::impression_seed(fingers_[static_cast<size_t>(f)], static_cast<uint64_t>(j)) ^
                     0x0B1A5ED5A3E1ACEDull);
    // Distance and direction are drawn separately, in this order: a shift of 1.5 in direction pi /
    // 2 moves the centre by 1.5 in y and leaves x in place.
    const double shift = 2.0 * rng.uniform();
    const double dir = rng.uniform(0.0, 2 * kPi);
    p.center_x = at.center_x + shift * detmath::cos(dir);
    p.center_y = at.center_y + shift * detmath::sin(dir);
    p.rotation_deg = at.rotation_deg;
    p.distortion = at.distortion;
    p.warp[0] = at.warp[0];
    p.warp[1] = at.warp[1];
    return p;
  }

  void extract(const fpsynth::Master& master, const fpsynth::ImpressionParams& t) {
    // The result stays inside alg_ as its current record, which the following merge or match
    // reads, so every probe or enrolment touch must pass through here first.
    const std::vector<uint8_t> image = source_.image(master, t);
    // The drivers pass kind 0 (both kinds) and their stamp; no stamp matters here.
    alg_->feature_extract(image.data(), source_.rows(), source_.cols(), 0, 0);
  }

  Template enrol(int f, Turn turn) {
    Template tmpl(*alg_);
    const fpsynth::Master master = load(f);
    for (int j = 0; j < o_.enroll; ++j) {
      fpsynth::ImpressionParams t = touch(f, j);
      if (turn == Turn::none) t.rotation_deg = 0.0;
      extract(master, t);
      // Remembered because feature_merge changes the count in place; growth is what shows that
      // this touch was stored.
      const int before = tmpl.records();
      // The merge has to stay the left operand of &&, since it must run for both kinds of
      // template. Only the drawn ones count as refused, so the sweep's templates do not inflate
      // the reported number.
      if (alg_->feature_merge(tmpl.record(0), tmpl.count(), 0, o_.merge) == 1 && turn == Turn::drawn) ++refused_;
      // Keeps touches in step with the records, so that touches[i] names the touch behind record
      // i, on which the special cases in run() rely.
      if (tmpl.records() > before) tmpl.touches.push_back(j);
    }
    return tmpl;
  }

  // The algorithm's decision on the current record against a template, and
  // the largest pair count over all of the template's records. The match
  // stops at the first record it accepts; the records after it are counted
  // on a second instance, so that this instance's draws stay those of the
  // decisions alone.
  bool match(Template& tmpl, int* score) {
    const bool accept = alg_->feature_match(tmpl.record(0), tmpl.count()) > 0;
    const fp_feature::MatchTrace& trace = alg_->last_match();
    int best = 0;
    // The trace covers only the records this decision examined, so the maximum is still partial if
    // the match stopped early.
    for (int i = 0; i < trace.records; ++i) best = std::max(best, trace.pairs[static_cast<size_t>(i)]);
    // If a template of 8 records is accepted at its third, trace.records is 3 and the loop below
    // counts records 3 to 7.
    if (trace.records < tmpl.records()) {
      // Copying the record gives the second instance the same probe without another extraction.
      // The sizes agree because both instances are built from the same parameters.
      std::memcpy(probe_copy_->mutable_current_record(), alg_->current_record(), alg_->layout().size());
      const int one = 1;
      for (int i = trace.records; i < tmpl.records(); ++i) {
        probe_copy_->feature_match(tmpl.record(i), &one);
        // Each call saw a single record, so its count is at index 0.
        best = std::max(best, probe_copy_->last_match().pairs[0]);
      }
    }
    *score = best;
    return accept;
  }

  std::string report(std::vector<Template>& templates, const Tally* sweep, const Tally& near, const Tally& near_alone,
                     const Tally& same) {
    const bool wisp = alg_->params().wisp_chain;
    std::string out;
    appendf(&out, "fp_accuracy %s: %d fingers (numbers %llu to %llu), %d touches each: %d enrolled, %d probes\n",
            alg_->params().name, o_.fingers, static_cast<unsigned long long>(fingers_.front()),
            static_cast<unsigned long long>(fingers_.back()), o_.impressions, o_.enroll,
            o_.impressions - o_.enroll);
    appendf(&out, "images: %s, %d x %d samples, touches turned by up to %s degrees either way\n",
            source_.description(), source_.rows(), source_.cols(), number(o_.rotation, "%g").c_str());
    // Needs at least one template; parse_options asks for two fingers or more.
    int fewest = templates.front().records(), most = fewest, total = 0;
    for (const Template& t : templates) {
      fewest = std::min(fewest, t.records());
      most = std::max(most, t.records());
      total += t.records();
    }
    appendf(&out, "templates: feature_merge threshold %d; records per template %.2f (%d to %d); %d touches "
                  "refused as too alike\n",
            o_.merge, static_cast<double>(total) / o_.fingers, fewest, most, refused_);

    appendf(&out, "\ndecision of the algorithm (a score above 0 accepts)\n");
    appendf(&out, "  %-28s %9s %9s %9s\n", "", "attempts", "accepted", "rate");
    // The false reject rate is the complement of genuine acceptance: 150 of 160 accepted prints
    // 93.75% and FRR 6.25%. For impostors the acceptance rate itself is the FAR.
    appendf(&out, "  %-28s %9d %9d %9s   FRR %s\n", "genuine", genuine_.attempts, genuine_.accepted,
            percent(genuine_.rate()).c_str(), percent(1.0 - genuine_.rate()).c_str());
    appendf(&out, "  %-28s %9d %9d %9s   FAR %s\n", "impostor", impostor_.attempts, impostor_.accepted,
            percent(impostor_.rate()).c_str(), percent(impostor_.rate()).c_str());

    if (wisp) {
      appendf(&out, "\nseparation of m (largest pair count over a template's records; this model keeps close "
                    "pairs)\n");
    } else {
      appendf(&out, "\nseparation of m' (largest count of pairs at least 2 apart over a template's records)\n");
    }
    // From here to the equal error rate the figures rest on the largest pair counts gathered by
    // match(), not on the accept decisions tallied above.
    appendf(&out, "  %-28s %9s\n", "median genuine", number(stats::median(genuine_scores_), "%.1f").c_str());
    appendf(&out, "  %-28s %9d\n", "99th percentile impostor", stats::percentile(impostor_scores_, 99.0));
    appendf(&out, "  %-28s %9s\n", "d'",
            number(stats::d_prime(genuine_scores_, impostor_scores_), "%.2f").c_str());
    appendf(&out, "  %-28s %9s\n", "equal error rate",
            percent(stats::equal_error_rate(genuine_scores_, impostor_scores_)).c_str());

    appendf(&out, "\ngenuine acceptance by rotation (templates of unturned touches, probes turned by +-R)\n");
    appendf(&out, "  %-28s %9s %9s %9s\n", "", "attempts", "accepted", "rate");
    for (size_t r = 0; r < sizeof kSweepDegrees / sizeof kSweepDegrees[0]; ++r) {
      char label[32];
      std::snprintf(label, sizeof label, "R = %d degrees", kSweepDegrees[r]);
      appendf(&out, "  %-28s %9d %9d %9s\n", label, sweep[r].attempts, sweep[r].accepted,
              percent(sweep[r].rate()).c_str());
    }

    appendf(&out, "\nspecial cases of genuine touches\n");
    appendf(&out, "  %-28s %9s %9s %9s\n", "", "attempts", "accepted", "rate");
    appendf(&out, "  %-28s %9d %9d %9s\n", "near-identical, template", near.attempts, near.accepted,
            percent(near.rate()).c_str());
    appendf(&out, "  %-28s %9d %9d %9s\n", "near-identical, its record", near_alone.attempts, near_alone.accepted,
            percent(near_alone.rate()).c_str());
    appendf(&out, "  %-28s %9d %9d %9s\n", "same image, its record", same.attempts, same.accepted,
            percent(same.rate()).c_str());
    appendf(&out, "near-identical: a probe laid at a stored touch's place and turn, moved by less than 2\n"
                  "  samples, against the whole template and against that touch's record alone\n");
    appendf(&out, "same image: a stored touch's image again, against the record made from it\n");
    return out;
  }

  // Options, source and grid are held by reference and must outlive the measurement.
  const Options& o_;
  TouchSource& source_;
  const fpsynth::Grid& grid_;
  std::unique_ptr<FeatureAlgorithm> alg_;
  std::unique_ptr<FeatureAlgorithm> probe_copy_;
  std::vector<uint64_t> fingers_;
  Tally genuine_, impostor_;
  // One entry per probe and template; the impostor list grows with fingers * (fingers - 1) *
  // probes, so roughly with the square of --fingers.
  std::vector<int> genuine_scores_, impostor_scores_;
  int refused_ = 0;
};

}  // namespace

// On failure only error is written; report is assigned once the whole measurement is done.
bool run(const Options& options, TouchSource& source, std::string* report, std::string* error) {
  const FeatureParams* params = params_of(options.model);
  const fpsynth::Grid* grid = fpsynth::grid_for_model(options.model);
  if (params == nullptr || grid == nullptr) {
    *error = "unknown model \"" + options.model + "\"";
    return false;
  }
  // Checked before any image reaches feature_extract. A 64 x 64 source, for instance, needs
  // max_samples of at least 4096.
  if (source.rows() * source.cols() > params->max_samples) {
    *error = "the images are larger than the model's algorithm takes";
    return false;
  }
  Measurement m(options, source, *grid, *params);
  if (!m.start(error)) return false;
  *report = m.run();
  return true;
}

}  // namespace fp_accuracy
