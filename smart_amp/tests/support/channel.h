// One channel of the algorithm, configured from a parameter block and closed
// when the test lets go of it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "smart_amp/include/smart_amp.h"
#include "smart_amp/params/param_block.h"

namespace smart_amp_test {

struct ChannelDeleter {
  void operator()(ISC_CHANNEL* ch) const { close_1ch_ISC(ch); }
};
using Channel = std::unique_ptr<ISC_CHANNEL, ChannelDeleter>;

inline Channel configured(const ParamBlock& b) {
  ISC_CHANNEL* ch = nullptr;
  EXPECT_EQ(init_1ch_ISC(&ch), 0);
  EXPECT_EQ(config_para_1ch_ISC(ch, &b.raw()), 0);
  return Channel(ch);
}

}  // namespace smart_amp_test
