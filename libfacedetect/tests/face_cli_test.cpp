/*
 * Runs the face_cli program through a shell and checks its exit code, standard output and standard
 * error. The tests write their pictures to a temporary directory of their own, call faceCli on
 * them and compare the text that comes back. renderedFrame supplies a picture with a face as PGM
 * bytes, and trackInProcess makes the library calls directly, so that the tool's lines can be
 * compared with them character for character.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "face_common/renderer/synthetic_face.h"
#include "libfacedetect/include/face_detect.h"
#include "platform/testing/test_support.h"

namespace {

using testing_support::TempDir;

// Runs face_cli; out gets standard output, err standard error.
int faceCli(const std::string& args, const TempDir& dir, std::string* out, std::string* err) {
  // The output string carries standard output alone, so the shell sends standard error to this
  // file. The name is fixed and the redirection truncates, so a second call in the same directory
  // replaces the text of the first.
  const std::string errFile = dir / "stderr.txt";
  // The shell splits args at blanks, which is how one string becomes several arguments. Paths put
  // into it must therefore hold no blanks or characters special to the shell.
  const int rc = testing_support::run({"/bin/sh", "-c", std::string(FACE_CLI) + " " + args + " 2>" + errFile}, {}, out);
  *err = testing_support::read_file(errFile);
  return rc;
}

// A rendered face in the middle of a 640 x 480 frame, as PGM.
std::string renderedFrame() {
  const facesynth::Identity id = facesynth::make_identity(facesynth::kFirstHeldOutIdentity + 7);
  const facesynth::RenderParams render = facesynth::make_render(11, facesynth::Variation::kMild);
  const facesynth::HeadMesh head = facesynth::build_head(id);
  const facesynth::GreyImage crop =
      facesynth::draw_grey(id, head, render, facesynth::place_in_crop(head, render, 240));
  // The frame takes the grey of the crop's first pixel, so the pasted crop does not stand on a
  // background of an unrelated level.
  std::vector<uint8_t> px(640 * 480, crop.pixels[0]);
  for (int y = 0; y < crop.height; ++y) {
    for (int x = 0; x < crop.width; ++x) {
      // The offsets centre a crop of 240: (640 - 240) / 2 = 200 and (480 - 240) / 2 = 120. A crop
      // wider than 440 would run into the next row, and one taller than 360 would write past the
      // end of px.
      px[static_cast<size_t>((120 + y) * 640 + 200 + x)] = crop.pixels[static_cast<size_t>(y * crop.width + x)];
    }
  }
  return "P5\n640 480\n255\n" + std::string(px.begin(), px.end());
}

// The lines face_cli track prints, from the same calls made here.
std::string trackInProcess(const std::string& pgm, int frames) {
  // The pixels are the last 307200 bytes, so the header is skipped whatever its length. The string
  // must hold a 640 x 480 picture of one byte a pixel.
  std::vector<uint8_t> px(pgm.end() - 640 * 480, pgm.end());
  FD_OPTION o;
  FdInitOption(&o);
  o.workMode = FD_WORKMODE_MOVIE;
  // This has to match the --set detectInterval=1 that the Track test passes, or the two runs work
  // with different options.
  o.detectInterval = 1;
  FD_DETECTOR h = nullptr;
  EXPECT_EQ(FdCreateDetector(&h, &o), 0);
  FD_IMAGE im{px.data(), 640, 480, 640};
  std::string lines;
  // One handle takes all the frames, so whatever the detector keeps from one frame to the next
  // shapes the later lines, as it does within one run of the tool.
  for (int n = 0; n < frames; ++n) {
    EXPECT_EQ(FdDetectFace(h, &im), 0);
    for (int i = 0; i < FdGetFaceCount(h); ++i) {
      FD_FACEINFO f;
      EXPECT_EQ(FdGetFaceInfo(h, i, &f), 0);
      // The comparison is of whole strings: field order, single blanks and the closing newline are
      // all part of what is checked.
      lines += "frame " + std::to_string(n) + ": " + std::to_string(f.x) + " " + std::to_string(f.y) + " " +
               std::to_string(f.width) + " " + std::to_string(f.height) + " " + std::to_string(f.yawAngle) + " " +
               std::to_string(f.rollAngle) + " " + std::to_string(f.score) + " " + std::to_string(f.id) + "\n";
    }
  }
  FdDeleteDetector(&h);
  return lines;
}

TEST(FaceCli, Track) {
  TempDir dir;
  const std::string frame = renderedFrame();
  ASSERT_TRUE(testing_support::write_file(dir / "frame.pgm", frame));
  std::string out, err;
  const std::string f = dir / "frame.pgm";
  EXPECT_EQ(faceCli("track " + f + " " + f + " " + f + " --set detectInterval=1", dir, &out, &err), 0) << err;
  EXPECT_EQ(out, trackInProcess(frame, 3));
  EXPECT_EQ(err, "");
}

TEST(FaceCli, Detect) {
  TempDir dir;
  ASSERT_TRUE(testing_support::write_file(dir / "frame.pgm", renderedFrame()));
  std::string out, err;
  // One line of eight whole numbers per face.
  auto expectFaceLines = [](const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      int v[8];
      char extra = 0;
      // A result of 8 means eight numbers and nothing after them. A ninth conversion would show a
      // stray character and fewer than eight a missing number; blanks at the end are skipped.
      EXPECT_EQ(std::sscanf(line.c_str(), "%d %d %d %d %d %d %d %d %c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                            &v[6], &v[7], &extra),
                8)
          << line;
    }
  };
  EXPECT_EQ(faceCli("detect " + (dir / "frame.pgm") + " --overlay " + (dir / "boxes.png"), dir, &out, &err), 0) << err;
  expectFaceLines(out);
  EXPECT_EQ(err, "");
  // The overlay is a PNG that the tool reads back.
  out.clear();
  EXPECT_EQ(faceCli("detect " + (dir / "boxes.png") + " --ext 20 15 --set directions=15 --set threadNum=2 --set maxFaceSize=24", dir, &out, &err), 0)
      << err;
  expectFaceLines(out);
}

// A value or a picture the detector's checks would refuse is named by
// face_cli on one line before any call.
TEST(FaceCli, RefusesWhatTheDetectorWouldBeforeTheCall) {
  TempDir dir;
  ASSERT_TRUE(testing_support::write_file(dir / "frame.pgm", renderedFrame()));
  // 40 is below the limit of 64 and 64 is just on it, and all 2560 pixels are present, so the size
  // is the reason for refusal. The comment line in the header has to be skipped to reach that
  // size.
  ASSERT_TRUE(testing_support::write_file(dir / "small.pgm", "P5\n# a comment\n40 64\n255\n" + std::string(40 * 64, '\x50')));
  // The header promises 64 x 64 = 4096 bytes and three follow. The size itself is allowed, which
  // leaves the length as the one thing to refuse.
  ASSERT_TRUE(testing_support::write_file(dir / "short.pgm", "P5\n64 64\n255\nxyz"));
  struct Case {
    std::string args;
    int rc;
    std::string says;  // the last line of standard error, or a part of it
  };
  const std::string f = dir / "frame.pgm";
  // Range checks and checks between two options are kept apart: lostHoldCount 5 lies within 0 to
  // 10 but exceeds lostRetryCount 3, while 11 is already outside the range.
  const Case cases[] = {
      {"detect " + f + " --set minFaceSize=19", 2, "face_cli: --set minFaceSize: \"19\" is not 20 to 8192\n"},
      {"detect " + f + " --set minFaceSize=300 --set maxFaceSize=200", 2,
       "face_cli: --set minFaceSize 300 is larger than maxFaceSize 200\n"},
      {"track " + f + " --set lostHoldCount=5", 2, "face_cli: --set lostHoldCount 5 is larger than lostRetryCount 3\n"},
      {"track " + f + " --set lostHoldCount=11", 2, "face_cli: --set lostHoldCount: \"11\" is not 0 to 10\n"},
      {"track " + f + " --set lostHoldCount=x", 2, "face_cli: --set lostHoldCount: \"x\" is not 0 to 10\n"},
      {"detect " + f + " --ext 0 0", 2, "face_cli: --ext MINSIZE: \"0\" is not 20 to 8192\n"},
      {"detect " + f + " --ext 20 0", 2, "face_cli: --ext DIRECTIONS: \"0\" is not 1 to 15\n"},
      {"detect " + f + " --ext 20", 2, "face_cli: --ext needs MINSIZE and DIRECTIONS\n"},
      {"detect " + f + " --set nosuch=1", 2, "nosuch=1"},
      {"detect " + f + " --bogus", 2, "face_cli: unknown option --bogus\n"},
      {"track " + f + " --bogus", 2, "face_cli: unknown option --bogus\n"},
      {"", 2, "usage: face_cli detect"},
      {"bogus x", 2, "face_cli: unknown command bogus\n"},
      {"track", 2, "face_cli: track needs at least one FRAME\n"},
      {"detect", 2, "face_cli: detect needs one IMAGE\n"},
      {"track " + (dir / "missing.pgm"), 2, (dir / "missing.pgm") + ": No such file or directory\n"},
      {"detect " + (dir / "short.pgm"), 2, (dir / "short.pgm") + ": PGM shorter than its header says\n"},
      {"detect " + (dir / "small.pgm"), 2,
       (dir / "small.pgm") + ": 40 x 64 pixels; the detector takes 64 to 8192 a side\n"},
  };
  for (const Case& c : cases) {
    std::string out, err;
    EXPECT_EQ(faceCli(c.args, dir, &out, &err), c.rc) << c.args << ": " << err;
    EXPECT_EQ(out, "") << c.args;
    EXPECT_NE(err.find(c.says), std::string::npos) << c.args << ": " << err;
    if (c.rc == 2 && !c.args.empty()) {
      // The first newline must be the last character, so the message is a single line; the usage
      // text for empty args is exempt. An empty err would pass here, since npos equals size() - 1,
      // but the search for says has failed by then.
      EXPECT_EQ(err.find('\n'), err.size() - 1) << c.args << ": " << err;
    }
  }
}

// A PGM or PPM whose maximum value is not 255 is the same picture scaled to
// 8 bits: face_cli finds on it what it finds on that picture's PGM of 255.
TEST(FaceCli, AnyMaximumValueFindsWhatThePictureScaledTo255Finds) {
  TempDir dir;
  const std::string header = "P5\n640 480\n255\n";
  const std::string grey = renderedFrame().substr(header.size());
  const struct {
    const char* name;
    const char* magic;
    int channels;
    unsigned max;
  } cases[] = {
      {"a PGM of maximum value 200", "P5", 1, 200},
      {"a PGM of maximum value 65535", "P5", 1, 65535},
      {"a grey PPM of maximum value 1023", "P6", 3, 1023},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The frame's grey levels at the maximum value, and those scaled back
    // to 255 as the format says: v x 255 / maximum, rounded.
    std::string samples, scaled;
    for (const char g : grey) {
      // Rounds g x max / 255 in whole numbers. At maximum 200 a grey of 100 gives 40255 / 510 =
      // 78, which scales back to 39980 / 400 = 99. The way back loses a level, so the expected
      // faces come from the scaled picture and not from the original frame.
      const unsigned v = (2 * static_cast<uint8_t>(g) * c.max + 255) / 510;
      for (int i = 0; i < c.channels; ++i) {
        // Samples above 255 take two bytes in this format, the high byte first.
        if (c.max > 255) samples += static_cast<char>(v >> 8);
        samples += static_cast<char>(v & 0xFF);
      }
      scaled += static_cast<char>((510 * v + c.max) / (2 * c.max));
    }
    const std::string deep = dir / "deep.pnm", eight = dir / "eight.pgm";
    ASSERT_TRUE(testing_support::write_file(deep, std::string(c.magic) + "\n640 480\n" + std::to_string(c.max) + "\n" +
                                                      samples));
    ASSERT_TRUE(testing_support::write_file(eight, header + scaled));
    std::string found, expected, err;
    ASSERT_EQ(faceCli("detect " + eight, dir, &expected, &err), 0) << err;
    ASSERT_EQ(faceCli("detect " + deep, dir, &found, &err), 0) << err;
    // Two empty outputs would compare equal, so the face must have been found for the next check
    // to mean anything.
    EXPECT_NE(expected, "") << "the frame's face";
    EXPECT_EQ(found, expected);
  }
}

// Frames of two sizes: nothing found in the first is reported on the
// second, where its box would lie off the picture.
TEST(FaceCli, TrackStartsAfreshOnAFrameOfAnotherSize) {
  TempDir dir;
  ASSERT_TRUE(testing_support::write_file(dir / "large.pgm", renderedFrame()));
  // A flat picture holds nothing to detect, so a line for frame 1 would have to stem from the face
  // of frame 0.
  ASSERT_TRUE(testing_support::write_file(dir / "small.pgm", "P5\n256 256\n255\n" + std::string(256 * 256, '\x80')));
  std::string out, err;
  ASSERT_EQ(faceCli("track " + (dir / "large.pgm") + " " + (dir / "small.pgm"), dir, &out, &err), 0) << err;
  EXPECT_NE(out.find("frame 0: "), std::string::npos) << out;
  EXPECT_EQ(out.find("frame 1: "), std::string::npos) << out;
}

}  // namespace
