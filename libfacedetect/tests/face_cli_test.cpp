#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "face_common/tests/support/synthetic_face.h"
#include "libfacedetect/include/face_detect.h"
#include "platform/testing/test_support.h"

namespace {

using testing_support::TempDir;

// Runs face_cli; out gets standard output, err standard error.
int faceCli(const std::string& args, const TempDir& dir, std::string* out, std::string* err) {
  const std::string errFile = dir / "stderr.txt";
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
  std::vector<uint8_t> px(640 * 480, crop.pixels[0]);
  for (int y = 0; y < crop.height; ++y) {
    for (int x = 0; x < crop.width; ++x) {
      px[static_cast<size_t>((120 + y) * 640 + 200 + x)] = crop.pixels[static_cast<size_t>(y * crop.width + x)];
    }
  }
  return "P5\n640 480\n255\n" + std::string(px.begin(), px.end());
}

// The lines face_cli track prints, from the same calls made here.
std::string trackInProcess(const std::string& pgm, int frames) {
  std::vector<uint8_t> px(pgm.end() - 640 * 480, pgm.end());
  FD_OPTION o;
  FdInitOption(&o);
  o.workMode = FD_WORKMODE_MOVIE;
  o.detectInterval = 1;
  FD_DETECTOR h = nullptr;
  EXPECT_EQ(FdCreateDetector(&h, &o), 0);
  FD_IMAGE im{px.data(), 640, 480, 640};
  std::string lines;
  for (int n = 0; n < frames; ++n) {
    EXPECT_EQ(FdDetectFace(h, &im), 0);
    for (int i = 0; i < FdGetFaceCount(h); ++i) {
      FD_FACEINFO f;
      EXPECT_EQ(FdGetFaceInfo(h, i, &f), 0);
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
  EXPECT_EQ(faceCli("detect " + (dir / "boxes.png") + " --ext 10 15 --set directions=15 --set threadNum=2 --set maxFaceSize=24", dir, &out, &err), 0)
      << err;
  expectFaceLines(out);

  out.clear();
  EXPECT_EQ(faceCli("detect " + (dir / "frame.pgm") + " --set minFaceSize=19", dir, &out, &err), 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err,
            "ERROR: code=-1 (Assertion: i_opt->minFaceSize >= 20 && i_opt->maxFaceSize <= 8192 failed)\n"
            "\tin function checkOption, libfacedetect/src/tulkfdapi(74)\n"
            "ERROR: code=-1 (Inner function failed.)\n"
            "\tin function FdCreateDetector, libfacedetect/src/tulkfdapi(133)\n");
  ASSERT_TRUE(testing_support::write_file(dir / "small.pgm", "P5\n# a comment\n40 64\n255\n" + std::string(40 * 64, '\x50')));
  EXPECT_EQ(faceCli("detect " + (dir / "small.pgm"), dir, &out, &err), 1);
  EXPECT_NE(err.find("checkImage, libfacedetect/src/tulkfdapi(107)"), std::string::npos) << err;
  EXPECT_NE(err.find("FdDetectFace, libfacedetect/src/tulkfdapi(167)"), std::string::npos) << err;

  struct Case {
    std::string args;
    int rc;
  };
  ASSERT_TRUE(testing_support::write_file(dir / "short.pgm", "P5\n64 64\n255\nxyz"));
  for (const Case& c : {Case{"", 2}, Case{"bogus x", 2}, Case{"track", 2}, Case{"track F --bogus", 2},
                        Case{"track F --set lostHoldCount=x", 2}, Case{"track " + (dir / "missing.pgm"), 2},
                        Case{"track F --set lostHoldCount=11", 1}, Case{"detect", 2}, Case{"detect F --set nosuch=1", 2},
                        Case{"detect F --set minFaceSize=abc", 2}, Case{"detect F --ext 20", 2},
                        Case{"detect F --bogus", 2}, Case{"detect " + (dir / "missing.pgm"), 2},
                        Case{"detect " + (dir / "short.pgm"), 2}}) {
    std::string args = c.args;
    const size_t f = args.find(" F");
    if (f != std::string::npos) args.replace(f, 2, " " + (dir / "frame.pgm"));
    EXPECT_EQ(faceCli(args, dir, &out, &err), c.rc) << c.args << ": " << err;
  }
}

}  // namespace
