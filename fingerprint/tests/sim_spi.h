// Transfers to the simulated sensor as the chip library's bus would send
// them, for tests of the simulator's decoder.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <vector>

#include "sensor_sim.h"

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

}  // namespace sim_spi
