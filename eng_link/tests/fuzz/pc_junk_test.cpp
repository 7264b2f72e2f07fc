// tolvd as a process with its PC diagnostic port fed random bytes: valid
// frames that follow the junk still reach the modem whole. Each round sends
// junk, then the same numbered frame twice; the second copy must arrive.
// (The first copy may be taken into a frame the junk left open; keeping that
// one is a separate change of the frame reader.) The run lasts
// TOLVD_JUNK_SECONDS seconds (default 3; 60 for the long run).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>

#include "eng_link/tests/port_harness.h"

namespace {

using namespace std::chrono_literals;
using tolvd_test::DeviceRoot;
using tolvd_test::diag_frame;
using tolvd_test::Fixture;
using tolvd_test::Tolvd;
using tolvd_test::write_all;

// What the modem side got so far, read without waiting.
void collect(int fd, std::string& got) {
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
}

TEST(PcPortJunk, FramesAfterJunkStillReachTheModem) {
  const char* env = getenv("TOLVD_JUNK_SECONDS");
  const auto duration = std::chrono::seconds(env ? atoi(env) : 3);
  DeviceRoot root;
  Fixture().build(root);
  Tolvd tolvd(root);
  ASSERT_TRUE(tolvd.start());
  ASSERT_TRUE(tolvd.wait_ready({"[pc: COM_CP_DIAG]", "[cp: COM_DIAG]"})) << tolvd.log();
  const int pc = root.master("PC_DIAG");
  const int modem = root.master("CP_DIAG");
  fcntl(modem, F_SETFL, fcntl(modem, F_GETFL) | O_NONBLOCK);

  std::mt19937 rng(20);
  std::string got;
  int rounds = 0, lost = 0;
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    std::string junk;
    for (unsigned n = 1 + rng() % 300; n; --n) junk += static_cast<char>(rng());
    // The frame of this round: type 3, its number as text (no flag or escape in it).
    const std::string frame = diag_frame(3, 0, "round " + std::to_string(rounds));
    ASSERT_TRUE(write_all(pc, junk + frame + frame));
    const bool arrived = testing_support::wait_until(
        [&] {
          collect(modem, got);
          return got.find(frame) != std::string::npos;
        },
        5s);
    if (!arrived) ++lost;
    got.clear();
    ++rounds;
  }
  EXPECT_GT(rounds, 0);
  EXPECT_EQ(lost, 0) << "of " << rounds << " rounds";
  EXPECT_TRUE(tolvd.running());
}

}  // namespace
