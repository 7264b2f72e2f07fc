// fd_track_eval on a small fixed subset, against the figures committed from
// its first run: no figure may be worse by more than a tenth of it.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>

#include "libfacedetect/training/track_eval.h"
#include "platform/testing/test_support.h"

namespace {

struct ModeFigures {
  double reported = -1, switches = -1, falseFaces = -1, centre = -1;
};

ModeFigures parse(const std::string& report, const std::string& mode) {
  std::istringstream in(report);
  std::string line;
  ModeFigures f;
  while (std::getline(in, line)) {
    if (line.rfind(mode + ": ", 0) != 0) continue;
    long counted = 0;
    std::sscanf(line.c_str() + mode.size() + 2,
                "reported %lf %% of %ld face-frames, %lf id switches per 100 frames, %lf false faces per frame, "
                "centre error %lf of the width",
                &f.reported, &counted, &f.switches, &f.falseFaces, &f.centre);
  }
  return f;
}

TEST(TrackEval, SubsetIsNoWorseThanCommitted) {
  const std::string committed = testing_support::read_file(TRACK_SUBSET_BASELINE);
  const std::string report = fd_eval::trackReport(2, 12, 1);
  for (const std::string mode : {"movie", "still"}) {
    const ModeFigures want = parse(committed, mode), got = parse(report, mode);
    ASSERT_GE(want.reported, 0) << committed;
    ASSERT_GE(got.reported, 0) << report;
    EXPECT_GE(got.reported, want.reported * 0.9) << mode << "\n" << report;
    EXPECT_LE(got.switches, want.switches * 1.1 + 1e-9) << mode << "\n" << report;
    EXPECT_LE(got.falseFaces, want.falseFaces * 1.1 + 1e-9) << mode << "\n" << report;
    EXPECT_LE(got.centre, want.centre * 1.1 + 1e-9) << mode << "\n" << report;
  }
}

// Every face of every sequence gets a line; its lost frames are no more
// than still mode's and are all put down to one cause or another.
TEST(TrackEval, AccountPutsEveryLostFrameDownToACause) {
  const std::string report = fd_eval::trackReport(2, 12, 1, fd_eval::TrackSettings{}, true);
  EXPECT_EQ(report.rfind(fd_eval::trackReport(2, 12, 1), 0), 0u) << "the account follows the plain report";
  const std::regex face(R"(^(sequence \d+ face \d+|all faces): still (\d+), movie (\d+), lost (\d+)(.*)$)");
  const std::regex cause(R"((\d+) (missed by the search|no search on the frame|lost by the tracker|box drifted|call failed))");
  std::istringstream in(report);
  std::string line;
  int faces = 0;
  bool total = false;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, face)) continue;
    const long still = std::stol(m[2]), lost = std::stol(m[4]);
    const std::string causes = m[5];
    long sum = 0;
    for (std::sregex_iterator it(causes.begin(), causes.end(), cause), end; it != end; ++it) sum += std::stol((*it)[1]);
    EXPECT_EQ(sum, lost) << line;
    EXPECT_LE(lost, still) << line;
    if (m[1] == "all faces") total = true;
    else ++faces;
  }
  EXPECT_GE(faces, 2) << report;
  EXPECT_TRUE(total) << report;
}

}  // namespace
