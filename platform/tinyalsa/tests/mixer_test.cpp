// The simulated card: the file read at open, values set in range and written
// back whole, refusals that change nothing, and the lookup counters.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <tinyalsa/asoundlib.h>

#include <string>
#include <vector>

#include "platform/testing/scoped_env.h"
#include "platform/testing/test_support.h"
#include "platform/tinyalsa/testing/tinyalsa_testing.h"

namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Tests the mixer through its public calls against a card file in a temporary device root.
// DEVICE_ROOT points at that root, so card(n) and mixer_open(n) mean the same file. root must be
// declared before env, whose initialiser reads its path.
class SimulatedCardTest : public ::testing::Test {
 protected:
  void SetUp() override { mkdir((root / "/dev").c_str(), 0755), mkdir((root / "/dev/snd").c_str(), 0755); }
  std::string card(int n) const { return root / ("/dev/snd/controlC" + std::to_string(n)); }

  TempDir root;
  testing_support::ScopedEnv env{"DEVICE_ROOT", root.path()};
};

TEST_F(SimulatedCardTest, ReadsControlsWithValuesAndRanges) {
  write_file(card(0), "SmartAmp Boost=0 0..1\nSpeaker Volume=3,4\n");
  mixer* m = mixer_open(0);
  ASSERT_NE(m, nullptr);
  mixer_ctl* boost = mixer_get_ctl_by_name(m, "SmartAmp Boost");
  ASSERT_NE(boost, nullptr);
  EXPECT_STREQ(mixer_ctl_get_name(boost), "SmartAmp Boost");
  EXPECT_EQ(mixer_ctl_get_num_values(boost), 1u);
  mixer_ctl* vol = mixer_get_ctl_by_name(m, "Speaker Volume");
  ASSERT_NE(vol, nullptr);
  EXPECT_EQ(mixer_ctl_get_num_values(vol), 2u);
  EXPECT_EQ(mixer_ctl_get_value(vol, 1), 4);
  EXPECT_EQ(mixer_ctl_get_value(vol, 2), -22);
  EXPECT_EQ(mixer_get_ctl_by_name(m, "Missing"), nullptr);
  // Three lookups, so the one that found nothing counts too.
  EXPECT_EQ(tinyalsa_testing_lookups(m), 3);
  mixer_close(m);
}

TEST_F(SimulatedCardTest, MissingOrMalformedCardGivesNull) {
  EXPECT_EQ(mixer_open(1), nullptr);
  // Read no further than a card can be.
  ASSERT_EQ(symlink("/dev/zero", card(3).c_str()), 0);
  // The link leads to endless zeros, so this returns only because the read is bounded.
  EXPECT_EQ(mixer_open(3), nullptr);
  // Each text breaks one rule: no '=', an empty name, no value, a trailing comma, a value that
  // isn't a number, a range without a maximum, and a minimum above the maximum.
  for (const char* text : {"no equals sign\n", "=1\n", "A=\n", "A=1,\n", "A=x\n", "A=1 1..\n", "A=1 2..1\n"}) {
    write_file(card(2), text);
    EXPECT_EQ(mixer_open(2), nullptr) << text;
  }
}

TEST_F(SimulatedCardTest, SetInRangeRewritesTheFileAndOutsideChangesNothing) {
  write_file(card(0), "SmartAmp Boost=0 0..1\nSpeaker Volume=3,4\n");
  mixer* m = mixer_open(0);
  ASSERT_NE(m, nullptr);
  mixer_ctl* boost = mixer_get_ctl_by_name(m, "SmartAmp Boost");
  EXPECT_EQ(mixer_ctl_set_value(boost, 0, 1), 0);
  EXPECT_EQ(read_file(card(0)), "SmartAmp Boost=1 0..1\nSpeaker Volume=3,4\n");
  // Refused for its value, and the next call for its index. Neither reaches the file or the set
  // counter, which stays at 1 below.
  EXPECT_EQ(mixer_ctl_set_value(boost, 0, 2), -22);
  EXPECT_EQ(mixer_ctl_set_value(boost, 1, 0), -22);
  EXPECT_EQ(mixer_ctl_get_value(boost, 0), 1);
  EXPECT_EQ(read_file(card(0)), "SmartAmp Boost=1 0..1\nSpeaker Volume=3,4\n");
  EXPECT_EQ(tinyalsa_testing_sets(m), 1);
  mixer_close(m);
}

TEST_F(SimulatedCardTest, AFailedRewriteKeepsTheOldValue) {
  write_file(card(0), "A=0\n");
  mixer* m = mixer_open(0);
  ASSERT_NE(m, nullptr);
  // A folder in the card's place takes no file renamed over it.
  ASSERT_EQ(unlink(card(0).c_str()), 0);
  // The temporary can still be created and written here; only the final rename fails. That
  // exercises the last cleanup path, where the value is put back and the temporary removed.
  ASSERT_EQ(mkdir(card(0).c_str(), 0755), 0);
  // Still found although the file is gone, as lookups use the controls read at open.
  mixer_ctl* a = mixer_get_ctl_by_name(m, "A");
  EXPECT_EQ(mixer_ctl_set_value(a, 0, 5), -5);
  EXPECT_EQ(mixer_ctl_get_value(a, 0), 0);
  EXPECT_EQ(testing_support::list_dir(root / "/dev/snd"), std::vector<std::string>{"controlC0"}) << "a temporary was left";
  mixer_close(m);
}

}  // namespace
