// The Wisp driver behind the dispatcher on the in-process simulated sensor:
// its navigation over a scripted stand-in for the chip's four navigation
// steps (and once over the real ones), the stored-calibration check, the
// template update rule, and destroy giving back every buffer.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <tee/heap.h>

#include <memory>
#include <tuple>
#include <string>
#include <vector>

#include "fingerprint/chip/fp_chip.h"
#include "fingerprint/service/feature_instances.h"
#include "fingerprint/service/fp_model_driver.h"
#include "fingerprint/tests/driver_fixture.h"

namespace {

using driver_test::base_config;
using driver_test::DriverFixture;
using driver_test::Msg;

// What the stand-in answers for each half frame the driver reads, in order.
struct Half {
  // Share of the half frame under the finger, in percent. The scripts use 50 for a covered half,
  // and 10 or 29 for one without a finger.
  int area;
  int row;
  int col;
  // Rows moved, as the block matching would answer; 100 means no block matched and adds nothing to
  // the total.
  int match;
};

// The navigation table holds plain function pointers, so its lambdas cannot capture and the script
// has to live in static members. Each test sets script and index again before its first request.
struct ScriptedNav {
  static std::vector<Half> script;
  static int index;  // the half frame last prepared
  static int matches;
  static const wisp_nav_functions functions;
  // Valid only once the preparation step has moved index from -1 to 0, and while the script still
  // has an entry for the half frame being read. Area, centroid and match all answer for the same
  // entry, because only the preparation advances it.
  static const Half& now() { return script[static_cast<size_t>(index)]; }
};
std::vector<Half> ScriptedNav::script;
int ScriptedNav::index = -1;
int ScriptedNav::matches = 0;
const wisp_nav_functions ScriptedNav::functions = {
    [](const uint8_t*, const uint8_t*, int16_t*) { ++ScriptedNav::index; },
    [](const int16_t*, uint8_t* map) {
      EXPECT_NE(map, nullptr);
      return ScriptedNav::now().area;
    },
    [](const int16_t*, int* row, int* col) {
      *row = ScriptedNav::now().row;
      *col = ScriptedNav::now().col;
    },
    [](const int16_t*, const int16_t*, int, int, int, int) {
      // Counted so that a case can tell a shift taken from the matching from one taken from the
      // centroid.
      ++ScriptedNav::matches;
      return ScriptedNav::now().match;
    },
};

class WispDriverTest : public DriverFixture {
 protected:
  void SetUp() override {
    sim_.set_model(fpsim::Model::wisp);
    DriverFixture::SetUp();
  }
  void TearDown() override {
    // The function table is set outside the fixture, so without this the next test would still
    // navigate over this test's script.
    wisp_use_nav_functions(nullptr);
    DriverFixture::TearDown();
  }
};

// ---------------------------------------------------------------- navigation

TEST_F(WispDriverTest, GesturesFromCentroidsAndMatches) {
  constexpr int kLifted = 10;
  struct Case {
    const char* name;
    std::vector<Half> halves;  // the first is the gesture's first half frame
    int shift_total;           // after the last covered step
    int matches;               // calls of the block matching
    int result;
  };
  // Builds one covered half per row from first to last inclusive, in either direction, then a
  // lifted one. down(8, 16, 2, 2) gives rows 8, 10, 12, 14 and 16 and the lift: six halves with
  // four covered steps, so 4 times 2 makes a shift total of 8.
  auto down = [](int first, int last, int step, int match) {
    std::vector<Half> h;
    for (int row = first; step > 0 ? row <= last : row >= last; row += step) h.push_back({50, row, 24, match});
    h.push_back({kLifted, 0, 0, 0});
    return h;
  };
  // A total of 8 over four steps or 10 over two gives a direction, 5 over two does not. In the 8
  // to 18 case the centroid moves 5 a step and replaces the match of 1, though the matching is
  // still called. In the border case two steps add their centroid shift of 2 and the other two add
  // the matching's 0, which makes 4.
  const Case cases[] = {
      {"rows 8 to 16, matches 2", down(8, 16, 2, 2), 8, 4, 4},
      {"rows 16 to 8, matches -2", down(16, 8, -2, -2), -8, 4, 1},
      {"5 over 2 steps", {{50, 8, 24, 0}, {50, 10, 24, 2}, {50, 12, 24, 3}, {kLifted, 0, 0, 0}}, 5, 2, 0},
      {"one covered step", {{50, 8, 24, 0}, {50, 10, 24, 2}, {kLifted, 0, 0, 0}}, 2, 1, 0},
      {"no block ever matches", down(8, 16, 2, 100), 0, 4, 0},
      {"shifts above 3 count themselves", down(8, 18, 5, 1), 10, 2, 4},
      {"near the border the centroid counts", down(2, 10, 2, 0), 4, 2, 0},
  };
  start();
  wisp_use_nav_functions(&ScriptedNav::functions);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedNav::script = c.halves;
    ScriptedNav::index = -1;
    ScriptedNav::matches = 0;
    ASSERT_EQ(send(222).word(0), 0);
    std::vector<int> states;
    int state = 0;
    wisp_nav_counters before_lift{};
    // At most one call fewer than there are halves: six halves allow five calls, so one call has
    // to take two halves for the script to be used up.
    for (size_t call = 0; call + 2 < c.halves.size() + 1 && state != 32; ++call) {
      // Taken before every call, so after the loop it holds the counters as they stood before the
      // call that saw the lift.
      before_lift = wisp_nav_state();
      // The caller carries the state: each answer goes back in as word 1 of the next request.
      state = send(223, {{1, state}}).word(0);
      states.push_back(state);
    }
    // The driver read the whole script and nothing beyond it.
    EXPECT_EQ(ScriptedNav::index, static_cast<int>(c.halves.size()) - 1);
    EXPECT_EQ(before_lift.shift_total, c.shift_total);
    EXPECT_EQ(ScriptedNav::matches, c.matches);
    EXPECT_EQ(states.back(), 32);
    EXPECT_TRUE(std::all_of(states.begin(), states.end() - 1, [](int s) { return s == 16; }));
    EXPECT_EQ(send(224).word(0), c.result);
    // Asking for the result also ends the gesture, so the next case counts from zero.
    EXPECT_EQ(wisp_nav_state().step_count, 0);
    EXPECT_EQ(wisp_nav_state().finger_on, 0);
  }
}

TEST_F(WispDriverTest, FirstHalfFrameWithoutAFingerEndsNothing) {
  start();
  wisp_use_nav_functions(&ScriptedNav::functions);
  // Three equal halves, so that only the state passed in can change the answer.
  ScriptedNav::script = {{29, 10, 24, 0}, {29, 10, 24, 0}, {29, 10, 24, 0}};
  ScriptedNav::index = -1;
  ASSERT_EQ(send(222).word(0), 0);
  // Without a finger, state 0 keeps waiting, 16 turns into 32, and a state the driver does not use
  // comes back as it was.
  const std::pair<int, int> states[] = {{0, 0}, {16, 32}, {5, 5}};
  for (const auto& [in, out] : states) EXPECT_EQ(send(223, {{1, in}}).word(0), out) << in;
  EXPECT_EQ(ScriptedNav::index, 2);  // one half frame a call
  EXPECT_EQ(send(224).word(0), 0);
}

struct Counting {
  static int calls;
  static int hundreds;
  static std::vector<int> answers;
};
int Counting::calls = 0;
int Counting::hundreds = 0;
std::vector<int> Counting::answers;

// A vertical swipe through the chip's own functions: the outcome is recorded,
// not prescribed (the block matching measures sideways motion).
TEST_F(WispDriverTest, VerticalSwipeThroughTheChipFunctions) {
  start();
  auto master = std::make_shared<fpsynth::Master>(
      fpsynth::cached_master(3, fpsynth::class_of_finger(3), fpsynth::default_cache_dir()));
  // Static because the driver is given its address, and TearDown takes the table back only after
  // the test body has ended.
  static const wisp_nav_functions counting = {
      fpwisp_nav_prepare, fpwisp_nav_area, fpwisp_nav_centroid,
      [](const int16_t* p, const int16_t* c, int pr, int pc, int r, int col) {
        int m = fpwisp_nav_match(p, c, pr, pc, r, col);
        ++Counting::calls;
        Counting::hundreds += m == 100;
        Counting::answers.push_back(m);
        return m;
      },
  };
  Counting::calls = Counting::hundreds = 0;
  Counting::answers.clear();
  wisp_use_nav_functions(&counting);
  for (int sy : {1, -1}) {
    fpsynth::ImpressionParams p = fpsynth::draw_impression(fpsynth::impression_seed(3, 0), grid());
    // The drawn contact is overridden alike in both runs, which leaves the sign of the swipe as
    // their only difference.
    p.full_contact = false;
    p.contact_x = p.contact_y = 0;
    p.contact_a = p.contact_b = 20;
    ASSERT_EQ(send(222).word(0), 0);
    sim_.start_swipe(master, p, 0.0, 2.0 * sy, 12);
    int state = 0;
    // The bound of 30 calls ends the loop even when the driver never reports 32.
    for (int i = 0; i < 30 && state != 32; ++i) state = send(223, {{1, state}}).word(0);
    sim_.lift_finger();
    const int code = send(224).word(0);
    EXPECT_TRUE(code == 0 || code == 1 || code == 4) << code;
    std::string answers;
    for (int m : Counting::answers) answers += " " + std::to_string(m);
    printf("vertical swipe %+d: direction %d; block matching answered 100 in %d of %d steps:%s\n", sy, code,
           Counting::hundreds, Counting::calls, answers.c_str());
    // Reset here so that the second direction's line does not include the first one's answers.
    Counting::calls = Counting::hundreds = 0;
    Counting::answers.clear();
  }
}

// ---------------------------------------------------------------- create and destroy

TEST_F(WispDriverTest, StoredCalibrationIsCheckedByTheDummyColumn) {
  // Both cases below start from the calibration made here; it outlasts restart(), as bkg_saved
  // shows.
  ASSERT_EQ(init().word(PROTOCOL_WORD_STATUS), 0);
  ASSERT_EQ(send(221).word(0), 0);
  struct Case {
    const char* name;
    bool spoil_dummy;
    int recalibrate;
  };
  for (const Case& c : {Case{"fits", false, 0}, Case{"dummy column changed", true, 1}}) {
    SCOPED_TRACE(c.name);
    restart();
    fpsim::Faults faults;
    if (c.spoil_dummy) {
      // Spoils the even rows 0 to 46, which is 24 of the 48.
      for (int r = 0; r < 48; r += 2) faults.dead_dummy_rows.insert(r);
    }
    sim_.set_faults(faults);
    // Cleared just before init, so the trace searched below holds the events of this init alone.
    sim_.clear_trace();
    Msg m = init();
    EXPECT_EQ(m.word(PROTOCOL_WORD_STATUS), 0);
    EXPECT_EQ(m.config().bkg_saved, 1);
    // A calibration that no longer fits does not fail the init: the status stays 0 and only this
    // flag asks for a new one.
    EXPECT_EQ(m.config().recalibrate, c.recalibrate);
    // A proper frame, no calibration search.
    std::vector<fpsim::SpiEvent> t = sim_.trace();
    EXPECT_EQ(std::count_if(t.begin(), t.end(), [](const fpsim::SpiEvent& e) { return e.kind == fpsim::SpiEvent::partial_read; }),
              0);
  }
}

TEST_F(WispDriverTest, DestroyGivesBackTheDebugBuffers) {
  // Taken before the driver is created, so that its own buffers are counted as well.
  const teeos::HeapStats before = teeos::heap_stats();
  protocol_config c = base_config();
  c.debug_image = 1;
  start(c);
  place(3, 0);
  send(210, {{0, 0}});
  send(245, {{PROTOCOL_CHUNK_WORD, 0}});  // the first debug capture keeps its image
  send(245, {{PROTOCOL_CHUNK_WORD, 0}});
  EXPECT_EQ(send(252, {{0, 0}}).word(128), 0);
  EXPECT_EQ(send(251).word(0), 0);
  const teeos::HeapStats after = teeos::heap_stats();
  // Failed allocations have nothing to free, so they are subtracted: ten attempts with one failure
  // need nine frees. Comparing differences leaves out whatever was allocated before the test.
  EXPECT_EQ(after.allocations - after.failed - (before.allocations - before.failed), after.frees - before.frees);
}

// ---------------------------------------------------------------- update

struct ScriptedScore {
  // Only the score and the update are scripted; the other entries are the real Wisp functions, so
  // extraction still runs on the simulated image.
  static int score;
  static int updates;
  static const fp_driver::FeatureFunctions functions;
};
int ScriptedScore::score = 0;
int ScriptedScore::updates = 0;
const fp_driver::FeatureFunctions ScriptedScore::functions = {
    fp_feature::wisp::feature_init,
    fp_feature::wisp::feature_free,
    fp_feature::wisp::feature_extract,
    [](const uint8_t*, const int*) { return ScriptedScore::score; },
    [](uint8_t*, int*) {
      ++ScriptedScore::updates;
      return 0;
    },
    fp_feature::wisp::feature_merge,
};

TEST_F(WispDriverTest, UpdateNeedsAScoreOfSix) {
  for (const auto& [score, result, updates] : {std::tuple<int, int, int>{5, -1, 0}, {6, 0, 1}}) {
    SCOPED_TRACE(score);
    restart();
    start(base_config(40 + score));
    ASSERT_GT(enroll(3, 3), 0);
    // Swapped in after the enrolment, which therefore runs on the real functions.
    wisp_driver().use_feature(&ScriptedScore::functions);
    ScriptedScore::score = score;
    ScriptedScore::updates = 0;
    // The finger is accepted with 5 as well as with 6, so the differing answers to 214 come from
    // the update rule and not from a failed match.
    EXPECT_NE(verify(3, 12).word(1), 0);
    EXPECT_EQ(send(214).word(0), result);
    EXPECT_EQ(ScriptedScore::updates, updates);
  }
}

}  // namespace
