/*
 * Sets three registers of the simulated sensor, stores one frame as background, then renders raw
 * frames with or without a touch and processes them against it. Each render moves the slot counter
 * on, so the background has slot 0 and the same touch asked for twice is rendered at two different
 * slots.
 */
#include "fingerprint/sim/brine_pipeline.h"

#include "fingerprint/chip/fp_chip.h"

namespace fpsim {

namespace {

// One register exchange, as the chip layer writes a register.
void write_register(SensorSim& sim, uint8_t reg, uint8_t value) {
  // Two 0xFF bytes follow the register and its value, to fill the 4 bytes the record announces.
  const uint8_t tx[4] = {reg, value, 0xFF, 0xFF};
  uint8_t rx[4] = {};
  teeos::fp_spi_transfer record{};
  record.tx = tx;
  record.rx = rx;
  record.length = 4;
  sim.spi_transfer(record);
}

constexpr uint8_t kRegRefctrl = 28;
constexpr uint8_t kRegRefdmy = 32;
constexpr uint8_t kRegLevel = 36;

}  // namespace

BrinePipeline::BrinePipeline() : sim_(Model::brine) {
  write_register(sim_, kRegRefctrl, kDocumentedRefctrl);
  write_register(sim_, kRegRefdmy, kDocumentedRefdmy);
  write_register(sim_, kRegLevel, kCaptureLevel);
  // Must come after the register writes: process() compares later frames with this one, so it has
  // to be captured under the same settings.
  background_ = next_frame();
}

std::vector<uint8_t> BrinePipeline::next_frame() { return sim_.render_frame(slot_++); }

std::vector<uint8_t> BrinePipeline::frame(const fpsynth::Master& master, const fpsynth::ImpressionParams& touch) {
  sim_.place_impression(fpsynth::render_impression(master, touch, synthetic_grid(Model::brine)));
  return next_frame();
}

std::vector<uint8_t> BrinePipeline::bare_frame() {
  sim_.lift_finger();
  return next_frame();
}

std::vector<uint8_t> BrinePipeline::process(const std::vector<uint8_t>& frame) const {
  std::vector<uint8_t> image(FPBRINE_IMAGE_SIZE);
  fpbrine_process_image(frame.data(), background_.data(), image.data(), nullptr, kCaptureLevel);
  return image;
}

std::vector<uint8_t> BrinePipeline::processed(const fpsynth::Master& master, const fpsynth::ImpressionParams& touch) {
  return process(frame(master, touch));
}

}  // namespace fpsim
