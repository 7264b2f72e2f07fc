// Touches of synthetic fingers through the simulated Brine sensor and the
// Brine chip library's image processing, in process and without the TEE:
// what the Brine driver would see of a finger, for tests, the accuracy
// harness and fp_synth.
//
// The sensor stands calibrated at the simulator's documented reference
// control and dummy reference and captures at level 128. The background is
// a finger-free frame; every frame after it is taken at a later time slot,
// so that each has its own temporal noise.
#pragma once

#include <stdint.h>

#include <vector>

#include "fingerprint/sim/sensor_sim.h"
#include "fingerprint/synthetic/synthetic_finger.h"

namespace fpsim {

class BrinePipeline {
 public:
  static constexpr int kCaptureLevel = 128;

  BrinePipeline();

  // The stored background: a raw frame (64 rows of 65 bytes).
  const std::vector<uint8_t>& background() const { return background_; }
  // A raw frame with the touch on the sensor; the finger stays placed.
  std::vector<uint8_t> frame(const fpsynth::Master& master, const fpsynth::ImpressionParams& touch);
  // A raw frame without a finger.
  std::vector<uint8_t> bare_frame();
  // fpbrine_process_image of a raw frame against the background: 64 x 64.
  std::vector<uint8_t> process(const std::vector<uint8_t>& frame) const;
  // The processed image of a touch.
  std::vector<uint8_t> processed(const fpsynth::Master& master, const fpsynth::ImpressionParams& touch);

  SensorSim& sim() { return sim_; }

 private:
  std::vector<uint8_t> next_frame();

  SensorSim sim_;
  uint32_t slot_ = 0;
  std::vector<uint8_t> background_;
};

}  // namespace fpsim
