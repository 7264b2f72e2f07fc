// A test of TEE code on a clean slate: every TEE module at its start-up state
// and the console captured from there on (the capture starts after the
// reset, which would take its place).
#pragma once

#include <gtest/gtest.h>
#include <tee/reset.h>

#include <optional>

#include "platform/tee/testing/tee_testing.h"

class TeeConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    teeos::reset_all();
    console_.emplace();
  }
  void TearDown() override {
    console_.reset();
    teeos::reset_all();
  }

  std::optional<tee_testing::ConsoleCapture> console_;
};
