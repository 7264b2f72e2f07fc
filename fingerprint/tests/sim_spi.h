// The simulated sensor reached directly: transfers as the chip library's
// bus would send them, and Quill frames as samples.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <vector>

#include "fingerprint/sim/sensor_sim.h"

namespace sim_spi {

// One transfer of `tx`: the bytes read back.
inline std::vector<uint8_t> transfer(fpsim::SensorSim& sim, std::vector<uint8_t> tx) {
  std::vector<uint8_t> rx(tx.size(), 0);
  teeos::fp_spi_transfer r{4000000, 0, 0, 8, 1, rx.data(), tx.data(), static_cast<uint32_t>(tx.size()), 0};
  EXPECT_EQ(sim.spi_transfer(r), 0);
  return rx;
}

inline void write_reg(fpsim::SensorSim& sim, uint8_t reg, uint8_t value) { transfer(sim, {reg, value, 0xFF, 0xFF}); }

// A frame or line read: `command`, then 0xFF up to `length` bytes.
inline std::vector<uint8_t> frame_transfer(fpsim::SensorSim& sim, uint8_t command, size_t length) {
  std::vector<uint8_t> tx(length, 0xFF);
  tx[0] = command;
  return transfer(sim, tx);
}

// `count` 12-bit samples packed two in three bytes, as Quill sends them.
inline std::vector<int> unpack12(const uint8_t* p, int count) {
  std::vector<int> out;
  for (int i = 0; i < count; i += 2, p += 3) {
    out.push_back(p[0] * 16 + (p[2] >> 4));
    out.push_back(p[1] * 16 + (p[2] & 0x0F));
  }
  return out;
}

// Quill's frame of a time slot at the present registers, as samples.
inline std::vector<int> quill_frame_at(const fpsim::SensorSim& sim, uint32_t slot) {
  const std::vector<uint8_t> bytes = sim.render_frame(slot);
  std::vector<int> f(bytes.size() / 2);
  for (size_t i = 0; i < f.size(); ++i) f[i] = bytes[2 * i] | bytes[2 * i + 1] << 8;
  return f;
}

}  // namespace sim_spi
