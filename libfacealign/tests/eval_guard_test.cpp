// The committed models against their committed figures: the guard's subset
// of held-out renders must do no worse than recorded, by more than a tenth
// of each figure; and the model files are the ones the figures name.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "platform/testing/test_support.h"

namespace {

// Turns a printed table into one entry per figure: a line "a b 1.5 2" gives "a b [28]" = 1.5 and
// "a b [7]" = 2. Lines whose last two words are not both numbers are skipped.
std::map<std::string, double> rows(const std::string& table) {
  std::map<std::string, double> out;
  std::istringstream in(table);
  std::string line;
  while (std::getline(in, line)) {
    // "<name>   <28>   <7>": the name is everything before the two figures.
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    // Checksum lines also have three words, so they are left out by name.
    if (w.size() < 3 || w[0] == "row" || w[0] == "sha256") continue;
    char* end = nullptr;
    const double a = std::strtod(w[w.size() - 2].c_str(), &end);
    if (*end != '\0') continue;
    const double b = std::strtod(w.back().c_str(), &end);
    if (*end != '\0') continue;
    std::string name;
    for (size_t i = 0; i + 2 < w.size(); ++i) name += (i ? " " : "") + w[i];
    out[name + " [28]"] = a;
    out[name + " [7]"] = b;
  }
  return out;
}

TEST(AlignEvaluation, GuardSubsetIsNoWorseThanCommitted) {
  const std::string committed = testing_support::read_file(FA_GUARD);
  ASSERT_FALSE(committed.empty());
  std::string out;
  // The face count and the seed are fixed, so the run covers the same subset each time and can be
  // compared with the stored table.
  ASSERT_EQ(testing_support::run({FA_EVAL, "--faces", "24", "--seed", "7", "--threads", "2"}, {}, &out,
                                 std::chrono::minutes(5)),
            0)
      << out;
  const auto want = rows(committed), got = rows(out);
  // Without this count, a table that no longer parses would leave the loop below with nothing to
  // check.
  ASSERT_EQ(want.size(), 20u) << committed;
  for (const auto& [name, old] : want) {
    ASSERT_TRUE(got.count(name)) << name;
    // The added 1e-4 leaves some room when the stored figure is 0. An old value of 0.05 gives a
    // slack of 0.0051.
    const double now = got.at(name), slack = 0.1 * old + 1e-4;
    // For this row a higher figure is better, so the slack is applied downwards; the others are
    // errors that may not grow.
    if (name.rfind("aligned faces", 0) == 0) {
      EXPECT_GE(now, old - slack) << name;
    } else {
      EXPECT_LE(now, old + slack) << name;
    }
  }
}

TEST(AlignEvaluation, ModelFilesMatchTheirRecordedSums) {
  const std::string committed = testing_support::read_file(FA_GUARD);
  for (const char* file : {"face_align28.fam", "face_align7.fam"}) {
    std::string sum;
    ASSERT_EQ(testing_support::run({"/bin/sh", "-c", std::string("sha256sum ") + FA_MODELS + "/" + file + " | cut -c1-64"},
                                   {}, &sum),
              0);
    // The guard table stores each model's checksum next to the figures, so replacing a model
    // without renewing the table fails here.
    EXPECT_NE(committed.find(std::string("sha256 ") + file + " " + sum.substr(0, 64)), std::string::npos) << file;
    const std::string beside = testing_support::read_file(std::string(FA_MODELS) + "/" + file + ".sha256");
    EXPECT_EQ(beside.substr(0, 64), sum.substr(0, 64)) << file;
  }
}

}  // namespace
