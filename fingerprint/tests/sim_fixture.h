// A chip-layer test bench: the simulated sensor in place of the device, the
// virtual clock, a console capture, a fresh device root for secure storage,
// and the driver records that the chip layer is bound to.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <tee/reset.h>
#include <tee/time.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fingerprint/chip/fp_chip.h"
#include "fingerprint/sim/sensor_sim.h"
#include "platform/tee/testing/tee_testing.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/test_support.h"

using Writes = std::vector<std::pair<uint8_t, uint8_t>>;

constexpr char kPropertiesPath[] = "/data/vendor/tee_storage/td/datasystemqofingerprintsensorproperties";

// Where the darkness test flips on the simulated sensor.
inline void set_knee(fpsim::SensorSim& sim, int knee) {
  fpsim::AnalogParams a = sim.analog();
  a.knee = knee;
  sim.set_analog(a);
}

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    teeos::reset_all();
    teeos::use_virtual_clock(0);
    teeos::set_fingerprint_device(&sim_);
    console_.emplace();
    set_config_int(FP_CONFIG_CK_PERIOD_OFFSET, 0);
    set_config_int(FP_CONFIG_INTERRUPT_THRESHOLD_OFFSET, 20);
    set_config_int(FP_CONFIG_COVER_TYPE_OFFSET, 2);
    context_[0] = 128;
    fp_chip_binding binding{config_, &context_ptr_, &bkg_stored_};
    fp_chip_bind(&binding);
  }
  void TearDown() override {
    console_.reset();
    teeos::reset_all();
  }

  // The chip library's state back to start, on the same simulator with its
  // settings back to the defaults.
  void restart() {
    console_.reset();
    teeos::reset_all();
    sim_.restore_defaults();
    SetUp();
  }

  void set_config_int(size_t offset, int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) config_[offset + i] = static_cast<uint8_t>(u >> (8 * i));
  }

  std::vector<fpsim::SpiEvent> trace() const { return sim_.trace(); }
  Writes writes() const { return fpsim::register_writes(sim_.trace()); }
  // The register writes since the last 0x8C command.
  Writes writes_after_reset() const {
    auto t = trace();
    size_t last = 0;
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i].kind == fpsim::SpiEvent::command && t[i].code == 0x8C) last = i;
    }
    return fpsim::register_writes(std::vector<fpsim::SpiEvent>(t.begin() + last, t.end()));
  }
  std::vector<uint8_t> commands() const {
    std::vector<uint8_t> out;
    for (const auto& e : trace()) {
      if (e.kind == fpsim::SpiEvent::command) out.push_back(e.code);
    }
    return out;
  }

  size_t count(fpsim::SpiEvent::Kind kind, int code = -1) const {
    auto t = sim_.trace();
    return static_cast<size_t>(std::count_if(t.begin(), t.end(), [&](const fpsim::SpiEvent& e) {
      return e.kind == kind && (code < 0 || e.code == code);
    }));
  }
  // Register reads (with their read-back) of one register.
  size_t reads_of(uint8_t reg) const {
    size_t n = 0;
    for (const auto& op : fpsim::register_ops(sim_.trace())) n += !op.write && op.reg == reg;
    return n;
  }
  size_t log_count(const std::string& text) const {
    std::string all = console_->text();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  uint64_t virtual_ms() const { return teeos::virtual_sleep_total_ns() / 1000000; }

  testing_support::TempDir root_;
  testing_support::ScopedEnv root_env_{"DEVICE_ROOT", root_.path()};
  fpsim::SensorSim sim_;
  std::optional<tee_testing::ConsoleCapture> console_;
  uint8_t config_[FP_CONFIG_SIZE] = {};
  uint8_t context_[16] = {};
  const void* context_ptr_ = context_;
  int bkg_stored_ = 1;
};
