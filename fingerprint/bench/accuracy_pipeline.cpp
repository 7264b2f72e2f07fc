// fp_accuracy's source of touches through the simulated Brine sensor and the
// Brine chip library's image processing: what the Brine driver enrols and
// matches, rather than the drawn impression.
#include "fingerprint/bench/accuracy.h"
#include "fingerprint/sim/brine_pipeline.h"

namespace fp_accuracy {

namespace {

class BrinePipelineSource : public TouchSource {
 public:
  BrinePipelineSource() {
    rows_ = 64;
    cols_ = 64;
  }
  const char* description() const override {
    return "touches on the simulated sensor, processed by the Brine chip library";
  }
  std::vector<uint8_t> image(const fpsynth::Master& master, const fpsynth::ImpressionParams& touch) override {
    return pipeline_.processed(master, touch);
  }

 private:
  fpsim::BrinePipeline pipeline_;
};

}  // namespace

std::unique_ptr<TouchSource> make_brine_pipeline_source() { return std::make_unique<BrinePipelineSource>(); }

}  // namespace fp_accuracy
