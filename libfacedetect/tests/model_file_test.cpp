/*
 * Runs the model tool as a child process and holds its files, exit statuses and messages against
 * the in-process model functions and the record layout. A model is a run of views, each with its
 * first-stage records followed by its second-stage records. The tests rely on recordAt to turn a
 * view and record into a byte offset, both to spoil a chosen byte and to compare a chosen stretch.
 * Views count from 0 in the code but from 1 in the tool's arguments and messages.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "libfacedetect/models/model_file.h"
#include "libfacedetect/src/model_format.h"
#include "platform/testing/test_support.h"

namespace {

using testing_support::TempDir;

// Runs fd_model with its standard error in the output.
int fdModel(const std::string& args, std::string* out) {
  // The arguments reach the shell unquoted, so a space splits them and paths passed in must
  // contain none.
  return testing_support::run({"/bin/sh", "-c", std::string(FD_MODEL_TOOL) + " " + args + " 2>&1"}, {}, out);
}

// Built from a range, so zero bytes inside a model survive. As a string it can be compared with
// what read_file returns.
std::string bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Offset of a record of view v (0-based): first-stage record k, or
// second-stage record k when second is set.
size_t recordAt(int v, int k, bool second) {
  // Skips the whole views before v, then the first stage of v if a second-stage record is wanted.
  // So recordAt(2, 5, false) is the sizes of views 0 and 1 plus five first-stage records, and
  // recordAt(v, 0, true) - recordAt(v, 0, false) is the length of the first stage of v.
  size_t at = 0;
  for (int i = 0; i < v; ++i) at += fd::viewDataSize(fd::kViewLayouts[i]);
  if (second) at += static_cast<size_t>(fd::kViewLayouts[v].stage1Count) * fd::kStage1RecordSize;
  return at + static_cast<size_t>(k) * (second ? fd::kStage2RecordSize : fd::kStage1RecordSize);
}

TEST(ModelFile, ToolWritesChecksAndRefusesMalformedFiles) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(fdModel("placeholder --out " + (dir / "placeholder.fdm"), &out), 0) << out;
  ASSERT_EQ(fdModel("marker --out " + (dir / "marker.fdm"), &out), 0) << out;
  // The tool must write exactly the bytes the in-process functions build.
  EXPECT_EQ(testing_support::read_file(dir / "placeholder.fdm"), bytes(fd_model::placeholder()));
  EXPECT_EQ(testing_support::read_file(dir / "marker.fdm"), bytes(fd_model::marker()));
  for (const char* name : {"placeholder.fdm", "marker.fdm"}) {
    out.clear();
    EXPECT_EQ(fdModel("check " + (dir / name), &out), 0) << name << ": " << out;
    // A valid model is accepted in silence.
    EXPECT_EQ(out, "") << name;
  }

  const std::vector<uint8_t> good = fd_model::placeholder();
  struct Case {
    const char* name;
    // Edits a copy of the good model in place and may change its length.
    std::function<void(std::vector<uint8_t>&)> spoil;
    std::string message;
    int status = 1;  // a file no model can be is no input for check either
  };
  // The offsets follow the record layout: a first-stage record starts with plane, x and y, and a
  // second-stage record with points of three bytes each, so point 6 begins at byte 18. Index 7 in
  // recordAt appears as view 8 in the message, while records and points keep their number from 0.
  // Some messages stop at an open bracket because the coordinate after it comes from the model
  // itself.
  const Case cases[] = {
      {"short", [](std::vector<uint8_t>& d) { d.pop_back(); }, "size 147067 bytes, not 147068"},
      {"long", [](std::vector<uint8_t>& d) { d.push_back(0); },
       "more than 147068 bytes, larger than any face detection model can be", 2},
      {"empty", [](std::vector<uint8_t>& d) { d.clear(); }, "size 0 bytes, not 147068"},
      {"plane 2", [](std::vector<uint8_t>& d) { d[recordAt(2, 5, false)] = 2; },
       "view 3 first-stage record 5: plane 2 is not 0 or 1"},
      {"cell x 24", [](std::vector<uint8_t>& d) { d[recordAt(7, 39, false) + 1] = 24; },
       "view 8 first-stage record 39: cell (24, "},
      {"cell y 24", [](std::vector<uint8_t>& d) { d[recordAt(0, 0, false) + 2] = 24; },
       "view 1 first-stage record 0: cell ("},
      {"plane number 5", [](std::vector<uint8_t>& d) { d[recordAt(4, 100, true) + 3 * 6] = 5; },
       "view 5 second-stage record 100 point 6: plane number 5 is not 0 to 4"},
      {"point x 24", [](std::vector<uint8_t>& d) { d[recordAt(5, 456, true) + 3 * 7 + 1] = 24; },
       "view 6 second-stage record 456 point 7: (24, "},
      {"point y 255", [](std::vector<uint8_t>& d) { d[recordAt(1, 0, true) + 2] = 255; },
       "view 2 second-stage record 0 point 0: ("},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> d = good;
    c.spoil(d);
    std::string file = c.name;
    // "cell x 24" becomes cell_x_24.fdm, since a space in the path would split the shell command.
    for (char& ch : file) ch = ch == ' ' ? '_' : ch;
    const std::string path = dir / (file + ".fdm");
    ASSERT_TRUE(testing_support::write_file(path, bytes(d)));
    out.clear();
    EXPECT_EQ(fdModel("check " + path, &out), c.status) << c.name;
    EXPECT_NE(out.find("fd_model: " + path + ": " + c.message), std::string::npos) << c.name << ": " << out;
    // The in-process check must refuse the same bytes, including the overlong model.
    EXPECT_EQ(fd_model::check(d.data(), d.size()).empty(), false) << c.name;
  }
  out.clear();
  // A file that cannot be read and an unknown command both give status 2, apart from the 1 of a
  // malformed model.
  EXPECT_EQ(fdModel("check " + (dir / "missing.fdm"), &out), 2);
  EXPECT_EQ(fdModel("frobnicate", &out), 2);
}

TEST(ModelFile, CombineTakesEachNamedViewFromItsFile) {
  TempDir dir;
  std::string out;
  const std::vector<uint8_t> base = fd_model::placeholder(), marker = fd_model::marker();
  ASSERT_TRUE(testing_support::write_file(dir / "base.fdm", bytes(base)));
  ASSERT_TRUE(testing_support::write_file(dir / "marker.fdm", bytes(marker)));
  // Views 1 and 7 from the marker, the rest the base's; the marker differs
  // from the placeholder in both views, so a copy at the wrong offset or of
  // the wrong length shows.
  ASSERT_EQ(fdModel("combine --base " + (dir / "base.fdm") + " --view 7 " + (dir / "marker.fdm") + " --view 1 " +
                        (dir / "marker.fdm") + " --out " + (dir / "out.fdm"),
                    &out),
            0)
      << out;
  const std::string got = testing_support::read_file(dir / "out.fdm");
  // Must hold before the comparisons below, which index by offset and would throw past the end of
  // a shorter string.
  ASSERT_EQ(got.size(), base.size());
  for (int v = 0; v < fd::kViewCount; ++v) {
    const size_t at = recordAt(v, 0, false), size = fd::viewDataSize(fd::kViewLayouts[v]);
    // Indices 0 and 6 are the views named 1 and 7 on the command line, where they are given in
    // reverse order.
    const std::vector<uint8_t>& from = v == 0 || v == 6 ? marker : base;
    ASSERT_NE(bytes(marker).compare(at, size, bytes(base), at, size), 0) << "view " << v + 1;
    EXPECT_EQ(got.compare(at, size, bytes(from), at, size), 0) << "view " << v + 1;
  }

  std::vector<uint8_t> bad = base;
  // Spoils view 4, while the command below takes only view 2 from this file: a source model is
  // checked as a whole, not just in the view used.
  bad[recordAt(3, 0, false)] = 2;
  ASSERT_TRUE(testing_support::write_file(dir / "bad.fdm", bytes(bad)));
  const std::string b = dir / "base.fdm", m = dir / "marker.fdm";
  struct Case {
    std::string args, message;
  } cases[] = {
      {"--view 2 " + m + " --out " + (dir / "x.fdm"), "combine needs --base and --out"},
      {"--base " + b + " --view 9 " + m + " --out " + (dir / "x.fdm"), "--view: \"9\" is not 1 to 8"},
      {"--base " + b + " --view 2 " + m + " --view 2 " + m + " --out " + (dir / "x.fdm"), "view 2 is named twice"},
      {"--base " + b + " --view 2 " + (dir / "bad.fdm") + " --out " + (dir / "x.fdm"),
       (dir / "bad.fdm") + ": view 4 first-stage record 0: plane 2"},
      {"--base " + (dir / "missing.fdm") + " --out " + (dir / "x.fdm"), (dir / "missing.fdm") + ": cannot read: No such file or directory"},
  };
  for (const Case& c : cases) {
    out.clear();
    EXPECT_NE(fdModel("combine " + c.args, &out), 0) << c.args;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.args << ": " << out;
  }
  // Each refused command above names this output, so one look after the loop shows that none of
  // them left a file.
  EXPECT_FALSE(testing_support::file_exists(dir / "x.fdm"));
}

TEST(ModelFile, CutKeepsTheFirstShareOfEachViewsSecondStage) {
  TempDir dir;
  std::string out;
  // Each second-stage record's bound is its own number, so that a pad
  // carrying the wrong learner's bound shows.
  std::vector<uint8_t> model = fd_model::marker();
  for (int v = 0; v < fd::kViewCount; ++v) {
    for (int k = 0; k < fd::kViewLayouts[v].stage2Count; ++k) {
      // The values are distinct within a view, which is what the pad check needs. They fit an
      // int16_t, as the 3014 second-stage records of all views together bound k.
      fd::writeThreshold(model.data() + recordAt(v, k, true) + fd::kStage2Threshold, static_cast<int16_t>(100 * v + k));
    }
  }
  ASSERT_TRUE(testing_support::write_file(dir / "in.fdm", bytes(model)));
  ASSERT_EQ(fdModel("cut --share 100 " + (dir / "in.fdm") + " --out " + (dir / "all.fdm"), &out), 0) << out;
  // A full share must reproduce the input byte for byte.
  EXPECT_EQ(testing_support::read_file(dir / "all.fdm"), bytes(model));
  ASSERT_EQ(fdModel("cut --share 50 " + (dir / "in.fdm") + " --out " + (dir / "half.fdm"), &out), 0) << out;
  const std::string got = testing_support::read_file(dir / "half.fdm");
  ASSERT_EQ(got.size(), model.size());
  // Covers the bytes of a record ahead of its threshold, which a pad must have as zeros.
  const std::string zero(fd::kStage2Threshold, '\0');
  for (int v = 0; v < fd::kViewCount; ++v) {
    // An odd count rounds up: 457 records would keep 229.
    const int count = fd::kViewLayouts[v].stage2Count, keep = (count + 1) / 2;
    // The first stage must come through the cut unchanged.
    const size_t stage1 = recordAt(v, 0, false);
    EXPECT_EQ(got.compare(stage1, recordAt(v, 0, true) - stage1, bytes(model), stage1, recordAt(v, 0, true) - stage1),
              0)
        << "view " << v + 1;
    EXPECT_EQ(got.compare(recordAt(v, 0, true), recordAt(v, keep, true) - recordAt(v, 0, true), bytes(model),
                          recordAt(v, 0, true), recordAt(v, keep, true) - recordAt(v, 0, true)),
              0)
        << "view " << v + 1;
    // Records past the kept share stay in the file as pads, so its size and offsets do not change.
    // Each pad repeats the threshold of the last kept record: in view index 2 with 229 kept, that
    // is 200 + 228 = 428.
    for (int k = keep; k < count; ++k) {
      const size_t at = recordAt(v, k, true);
      ASSERT_EQ(got.compare(at, zero.size(), zero), 0) << "view " << v + 1 << " record " << k;
      ASSERT_EQ(fd::readThreshold(reinterpret_cast<const uint8_t*>(got.data()) + at + fd::kStage2Threshold),
                100 * v + keep - 1)
          << "view " << v + 1 << " record " << k;
    }
  }
  out.clear();
  // The pads must still pass as valid records.
  EXPECT_EQ(fdModel("check " + (dir / "half.fdm"), &out), 0) << out;
  // An edit in place: a model is cut into itself.
  ASSERT_TRUE(testing_support::write_file(dir / "self.fdm", bytes(model)));
  // With input and output the same path, the tool has to finish reading before it overwrites. The
  // result must match the cut into a separate file.
  ASSERT_EQ(fdModel("cut --share 50 " + (dir / "self.fdm") + " --out " + (dir / "self.fdm"), &out), 0) << out;
  EXPECT_EQ(testing_support::read_file(dir / "self.fdm"), got);

  const std::string in = dir / "in.fdm", x = dir / "x.fdm";
  // Besides both ends of the range, "5x" shows that the whole argument must be a number, not just
  // its start. A missing share and a missing output get the same usage message.
  struct Case {
    std::string args, message;
  } cases[] = {
      {"--share 0 " + in + " --out " + x, "--share: \"0\" is not 1 to 100"},
      {"--share 101 " + in + " --out " + x, "--share: \"101\" is not 1 to 100"},
      {"--share 5x " + in + " --out " + x, "--share: \"5x\" is not 1 to 100"},
      {"--share 50 " + in, "cut needs --share, a model file and --out"},
      {in + " --out " + x, "cut needs --share, a model file and --out"},
      {"--share 50 " + (dir / "missing.fdm") + " --out " + x, (dir / "missing.fdm") + ": cannot read: No such file or directory"},
  };
  for (const Case& c : cases) {
    out.clear();
    // Only a non-zero status is required here; the message tells the causes apart.
    EXPECT_NE(fdModel("cut " + c.args, &out), 0) << c.args;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.args << ": " << out;
  }
  EXPECT_FALSE(testing_support::file_exists(x));
}

TEST(ModelFile, DumpShowsEveryRecord) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(fdModel("marker --out " + (dir / "m.fdm"), &out), 0);
  out.clear();
  ASSERT_EQ(fdModel("dump " + (dir / "m.fdm"), &out), 0);
  size_t lines = 0;
  // Counts newline characters, so the last line of the dump must be terminated too.
  for (char ch : out) lines += ch == '\n';
  // One line per view, 40 first-stage records in each of the 8 views and 3014 second-stage records
  // in all: 8 + 320 + 3014 = 3342. Changing the record counts in the layout means changing this
  // sum.
  EXPECT_EQ(lines, 8u + 8 * 40 + 3014);
  // The marker's first comparison: the square's left edge against the
  // ground two pixels out, on the grey plane.
  EXPECT_NE(out.find("  s2 0: (2, 4, 8) (2, 2, 8) (2, 4, 14) (2, 2, 14)"), std::string::npos);
}

}  // namespace
