// fp_accuracy: how well a model's feature algorithm tells synthetic fingers
// apart. Templates are enrolled with feature_merge as the drivers enrol them,
// probes are held-out touches of the same finger (genuine) and of every other
// finger (impostor), and the decision is the algorithm's own (a score above 0
// accepts). Everything runs in one fixed order on freshly started instances,
// so the same options always print the same report.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fingerprint/synthetic/synthetic_finger.h"

namespace fp_accuracy {

struct Options {
  std::string model;      // wisp, brine, quill or sorrel
  int fingers = 40;
  int impressions = 12;   // touches per finger
  int enroll = 8;         // the first touches enrol, the others are probes
  int merge = 10;         // feature_merge threshold
  uint64_t seed = 1;      // chooses the fingers
  double rotation = 15;   // touches turn by at most this many degrees either way
  bool pipeline = false;  // touches through the simulated sensor and its image processing
};

// Parses the command line (without the program name). Returns 0, or
// platform::kExitBadInput after the one failure line that names an unknown
// option, a bad value or an impossible combination.
int parse_options(const std::vector<std::string>& args, Options* options);
const char* usage_text();

// The finger number of finger `index` of a run; fp_synth shows its touches.
uint64_t finger_number(uint64_t seed, int index);

// Where the images that reach feature_extract come from. The direct source
// hands over the synthetic impression at the model's largest image size; a
// source through the simulated sensor and the chip library's processing
// would take the same touch and return the processed frame instead.
class TouchSource {
 public:
  virtual ~TouchSource() = default;
  virtual const char* description() const = 0;
  int rows() const { return rows_; }
  int cols() const { return cols_; }
  // rows() x cols() samples, row-major.
  virtual std::vector<uint8_t> image(const fpsynth::Master& master, const fpsynth::ImpressionParams& touch) = 0;

 protected:
  int rows_ = 0;
  int cols_ = 0;
};

// The source the options ask for, or null with a message.
std::unique_ptr<TouchSource> make_source(const Options& options, std::string* error);
// Brine touches through the simulated sensor and fpbrine_process_image.
std::unique_ptr<TouchSource> make_brine_pipeline_source();

// Runs the measurement and returns the report; false with a message when the
// model's algorithm cannot be started.
bool run(const Options& options, TouchSource& source, std::string* report, std::string* error);

// Statistics of integer scores where higher means more alike.
namespace stats {
// Middle value, the mean of the two middle values for an even count; NaN when empty.
double median(std::vector<int> scores);
// Nearest-rank percentile (0 < p <= 100); -1 when empty.
int percentile(std::vector<int> scores, double p);
// |mean difference| over the root of the mean of the two (population)
// variances; NaN when either set is empty or both are constant.
double d_prime(const std::vector<int>& genuine, const std::vector<int>& impostor);
// Accepting scores >= T: the rate where false accepts and false rejects meet,
// interpolated linearly between the two thresholds around the crossing; NaN
// when either set is empty.
double equal_error_rate(const std::vector<int>& genuine, const std::vector<int>& impostor);
}  // namespace stats

}  // namespace fp_accuracy
