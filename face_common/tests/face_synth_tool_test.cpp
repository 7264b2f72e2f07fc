#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "face_common/image_io/face_image_io.h"
#include "face_common/renderer/synthetic_face.h"
#include "platform/testing/cache_setting_cases.h"
#include "platform/testing/stderr_capture.h"
#include "platform/testing/test_support.h"

namespace {

using testing_support::TempDir;

std::string tool() { return FACE_SYNTH_PROGRAM; }

// With no batch cache, so that every run renders.
int synth(const std::vector<std::string>& args) {
  std::vector<std::string> argv{tool()};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing_support::run(argv, {{"FACE_SYNTH_CACHE", ""}});
}

std::string sha256(const void* data, size_t size) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(static_cast<const uint8_t*>(data), size, digest);
  std::string hex;
  char b[3];
  for (uint8_t d : digest) {
    std::snprintf(b, sizeof b, "%02x", d);
    hex += b;
  }
  return hex;
}

std::string sha256(const std::vector<uint8_t>& v) { return sha256(v.data(), v.size()); }

TEST(FaceSynthTool, RendersAGreyCropWithItsLabels) {
  TempDir dir;
  ASSERT_EQ(synth({"render", "--identity", "7", "--render", "3", "--size", "128", "--out", dir / "a.pgm",
                   "--labels", dir / "a.tsv"}),
            0);
  const std::string a = testing_support::read_file(dir / "a.pgm");
  const std::string header = "P5\n128 128\n255\n";
  ASSERT_EQ(a.size(), header.size() + 16384);
  EXPECT_EQ(a.substr(0, header.size()), header);

  const std::string tsv = testing_support::read_file(dir / "a.tsv");
  std::string want = "image\tface\tidentity\tis_face\tbox_x\tbox_y\tbox_side\tyaw\tpitch\troll";
  for (int i = 0; i < 28; ++i) {
    const std::string p = "\tp" + std::to_string(i);
    want += p + "_x" + p + "_y" + p + "_vis";
  }
  want += "\tsmile\teyes_closed\tmouth_open\tage\tgender\tglasses\toccluder\toccluded\tfocal\tcx\tcy\ttx\tty\ttz\n";
  ASSERT_EQ(tsv.substr(0, want.size()), want);
  const std::string row = "a.pgm\t0\t7\t1\t31.500\t31.500\t64.000\t";
  EXPECT_EQ(tsv.substr(want.size(), row.size()), row);

  struct Case {
    const char* identity;
    const char* render;
    bool same;
  } cases[] = {{"7", "3", true}, {"8", "3", false}, {"7", "4", false}};
  for (const Case& c : cases) {
    ASSERT_EQ(synth({"render", "--identity", c.identity, "--render", c.render, "--out", dir / "b.pgm"}), 0);
    EXPECT_EQ(testing_support::read_file(dir / "b.pgm") == a, c.same) << c.identity << " " << c.render;
  }
}

TEST(FaceSynthTool, TurnedFrameSwapsItsSides) {
  TempDir dir;
  ASSERT_EQ(synth({"render", "--identity", "7", "--render", "3", "--frame", "96x64", "--faces", "1", "--turn", "90",
                   "--out", dir / "t.pgm"}),
            0);
  const std::string header = "P5\n64 96\n255\n";
  EXPECT_EQ(testing_support::read_file(dir / "t.pgm").substr(0, header.size()), header);
}

TEST(FaceSynthTool, YuvFormatsCarryTheGreyPlaneAndOneChromaInThreeLayouts) {
  TempDir dir;
  std::map<std::string, std::string> files;
  for (const char* format : {"pgm", "nv21", "nv12", "i420"}) {
    const std::string out = dir / (std::string("a.") + format);
    ASSERT_EQ(synth({"render", "--identity", "7", "--render", "3", "--size", "128", "--format", format, "--out", out}), 0);
    files[format] = testing_support::read_file(out);
  }
  const std::string grey = files["pgm"].substr(files["pgm"].size() - 16384);
  for (const char* format : {"nv21", "nv12", "i420"}) {
    ASSERT_EQ(files[format].size(), 24576u) << format;
    EXPECT_EQ(files[format].substr(0, 16384), grey) << format << ": the Y plane is the grey picture";
  }
  const std::string nv21 = files["nv21"].substr(16384), nv12 = files["nv12"].substr(16384),
                    i420 = files["i420"].substr(16384);
  for (size_t i = 0; i < 8192; i += 2) {
    ASSERT_EQ(nv21[i], nv12[i + 1]) << i;
    ASSERT_EQ(nv21[i + 1], nv12[i]) << i;
    ASSERT_EQ(i420[i / 2], nv12[i]) << "U plane at " << i / 2;
    ASSERT_EQ(i420[4096 + i / 2], nv12[i + 1]) << "V plane at " << i / 2;
  }
  // The face has colour: its chroma is not flat.
  EXPECT_NE(nv21.find_first_not_of(nv21[0]), std::string::npos);
}

TEST(FaceSynthTool, FrameHasOneLabelRowPerFaceInsideIt) {
  TempDir dir;
  ASSERT_EQ(synth({"render", "--identity", "12", "--render", "5", "--frame", "320x240", "--faces", "3", "--format",
                   "ppm", "--out", dir / "f.ppm", "--labels", dir / "f.tsv"}),
            0);
  EXPECT_EQ(testing_support::read_file(dir / "f.ppm").size(), std::string("P6\n320 240\n255\n").size() + 320 * 240 * 3);
  std::vector<std::string> rows;
  std::string tsv = testing_support::read_file(dir / "f.tsv");
  for (size_t at = 0, nl; (nl = tsv.find('\n', at)) != std::string::npos; at = nl + 1) rows.push_back(tsv.substr(at, nl - at));
  ASSERT_EQ(rows.size(), 4u);
  for (int face = 0; face < 3; ++face) {
    std::vector<std::string> cols;
    std::string row = rows[static_cast<size_t>(face + 1)] + "\t";
    for (size_t at = 0, tab; (tab = row.find('\t', at)) != std::string::npos; at = tab + 1) cols.push_back(row.substr(at, tab - at));
    ASSERT_EQ(cols.size(), 10u + 3 * 28 + 14) << row;
    EXPECT_EQ(cols[0], "f.ppm");
    EXPECT_EQ(cols[1], std::to_string(face));
    if (face == 0) {
      EXPECT_EQ(cols[2], "12");
    }
    const double x = std::stod(cols[4]), y = std::stod(cols[5]), side = std::stod(cols[6]);
    EXPECT_GE(side, 20.0);
    EXPECT_LE(side, 120.0);
    EXPECT_GE(x, -0.001);
    EXPECT_GE(y, -0.001);
    EXPECT_LE(x + side, 320.001);
    EXPECT_LE(y + side, 240.001);
  }
}

TEST(FaceSynthTool, SheetHasARowPerIdentityAndOverlaysMarkTheLabels) {
  TempDir dir;
  ASSERT_EQ(synth({"sheet", "--identities", "3..5", "--renders", "0..1", "--size", "48", "--out", dir / "s.png"}), 0);
  ASSERT_EQ(synth({"sheet", "--identities", "3..5", "--renders", "0..1", "--size", "48", "--overlay", "--out",
                   dir / "o.png"}),
            0);
  faceio::Picture plain, marked;
  std::string error;
  ASSERT_TRUE(faceio::read_png(dir / "s.png", &plain, &error)) << error;
  ASSERT_TRUE(faceio::read_png(dir / "o.png", &marked, &error)) << error;
  EXPECT_EQ(plain.width, 2 * 48);
  EXPECT_EQ(plain.height, 3 * 48);
  EXPECT_EQ(plain.channels, 3);
  EXPECT_NE(plain.pixels, marked.pixels);
  // The box's yellow top edge runs along row 12 of the first crop (box side 24).
  const uint8_t* p = &marked.pixels[3 * (12 * 96 + 24)];
  EXPECT_EQ(p[0], 255);
  EXPECT_EQ(p[1], 255);
  EXPECT_EQ(p[2], 0);
}

TEST(FaceSynthTool, SequenceWritesItsFramesAndOneLabelFile) {
  TempDir scratch;
  // The folder of the frames is made in a folder that is there, never with
  // the folders above it.
  EXPECT_EQ(synth({"sequence", "--scene", "4", "--frames", "3", "--frame", "96x64", "--out", scratch / "new/frames"}),
            1);
  EXPECT_TRUE(testing_support::list_dir(scratch.path()).empty());
  const std::string dir = scratch / "frames";
  ASSERT_EQ(synth({"sequence", "--scene", "4", "--frames", "3", "--frame", "96x64", "--out", dir}), 0);
  // The frames, their labels and the record of them.
  EXPECT_EQ(testing_support::list_dir(dir).size(), 5u);
  EXPECT_TRUE(testing_support::file_exists(dir + "/.written-by-face_synth-sequence"));
  const std::string tsv = testing_support::read_file(dir + "/labels.tsv");
  for (const char* name : {"frame_0000.pgm", "frame_0001.pgm", "frame_0002.pgm"}) {
    EXPECT_EQ(testing_support::read_file(dir + "/" + name).size(), std::string("P5\n96 64\n255\n").size() + 96 * 64);
    EXPECT_NE(tsv.find(std::string("\n") + name + "\t0\t"), std::string::npos) << name;
  }
  EXPECT_EQ(synth({"sequence", "--scene", "4", "--frames", "0", "--frame", "96x64", "--out", dir}), 2);
  ASSERT_TRUE(testing_support::write_file(scratch / "file", "in the way"));
  EXPECT_EQ(synth({"sequence", "--scene", "4", "--frames", "3", "--frame", "96x64", "--out", scratch / "file/frames"}),
            1);
}

// A disk that fills while a sequence is written (a 48 x 32 frame takes 1549
// bytes, the labels of three about 6000: every frame is written, then the
// labels fail): the folder of an earlier sequence keeps its files as they
// were, and a folder the run made is not left behind.
TEST(FaceSynthTool, SequenceOnADiskThatFillsLeavesTheFolderAsItWas) {
  TempDir dir;
  const std::string old = dir / "old", made = dir / "new";
  ASSERT_TRUE(testing_support::make_dirs(old));
  ASSERT_TRUE(testing_support::write_file(old + "/frame_0000.pgm", "old frame"));
  ASSERT_TRUE(testing_support::write_file(old + "/labels.tsv", "old labels"));
  for (const std::string& out : {old, made}) {
    const std::vector<std::string> argv = {tool(), "sequence", "--scene", "4", "--frames", "3", "--frame", "48x32",
                                           "--out", out};
    EXPECT_EQ(testing_support::run(testing_support::with_file_size_limit(argv, 4000), {{"FACE_SYNTH_CACHE", ""}}), 1)
        << out;
  }
  EXPECT_EQ(testing_support::list_dir(old), (std::vector<std::string>{"frame_0000.pgm", "labels.tsv"}));
  EXPECT_EQ(testing_support::read_file(old + "/frame_0000.pgm"), "old frame");
  EXPECT_EQ(testing_support::read_file(old + "/labels.tsv"), "old labels");
  EXPECT_FALSE(testing_support::file_exists(made));
}

// A rerun into the folder of an earlier, longer sequence in another format:
// the folder holds the new frames and the labels that name them, beside the
// files of the user's own there, whatever their names.
TEST(FaceSynthTool, SequenceRerunWithFewerFramesLeavesFramesAndLabelsThatMatch) {
  TempDir scratch;
  const std::string dir = scratch / "frames";
  ASSERT_EQ(synth({"sequence", "--scene", "4", "--frames", "5", "--frame", "48x32", "--out", dir}), 0);
  const std::vector<std::string> mine = {"frame_00001.pgm", "frame_0001.pgm.bak", "frame_0009.jpg", "notes.txt"};
  for (const std::string& name : mine) ASSERT_TRUE(testing_support::write_file(dir + "/" + name, "mine"));
  ASSERT_EQ(synth({"sequence", "--scene", "4", "--frames", "2", "--frame", "48x32", "--out", dir, "--format", "png"}),
            0);
  std::vector<std::string> expected = {".written-by-face_synth-sequence", "frame_0000.png", "frame_0001.png",
                                       "labels.tsv"};
  expected.insert(expected.end(), mine.begin(), mine.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(testing_support::list_dir(dir), expected);
  // The frames the labels' rows name, after the header.
  std::istringstream rows(testing_support::read_file(dir + "/labels.tsv"));
  std::string row;
  std::set<std::string> labelled;
  for (std::getline(rows, row); std::getline(rows, row);) labelled.insert(row.substr(0, row.find('\t')));
  EXPECT_EQ(labelled, (std::set<std::string>{"frame_0000.png", "frame_0001.png"}));
}

// An interrupt while a sequence renders (its frames' temporaries are made
// before the render): a folder the run made is taken away; one that was
// there keeps the earlier sequence whole.
TEST(FaceSynthTool, InterruptedSequenceLeavesNoFolderItMade) {
  TempDir dir, logs;
  const std::string old = dir / "old";
  ASSERT_EQ(synth({"sequence", "--scene", "4", "--frames", "2", "--frame", "48x32", "--out", old}), 0);
  const std::vector<std::string> old_names = testing_support::list_dir(old);
  const std::string old_labels = testing_support::read_file(old + "/labels.tsv");
  for (const std::string& out : {dir / "new", old}) {
    SCOPED_TRACE(out);
    testing_support::Process run;
    // Far more frames than are drawn before the interrupt.
    ASSERT_TRUE(run.start({tool(), "sequence", "--scene", "4", "--frames", "1000", "--frame", "320x240", "--out", out},
                          {{"FACE_SYNTH_CACHE", ""}}, logs / "out", logs / "err"));
    auto temporaries = [&] {
      size_t n = 0;
      for (const std::string& name : testing_support::list_dir(out)) n += name.find(".tmp.") != std::string::npos;
      return n;
    };
    // The frames' and the labels' (the record's is made at the end).
    ASSERT_TRUE(testing_support::wait_until([&] { return temporaries() == 1001; }))
        << testing_support::read_file(logs / "err");
    ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
    const int status = run.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  }
  EXPECT_EQ(testing_support::list_dir(dir.path()), std::vector<std::string>{"old"});
  EXPECT_EQ(testing_support::list_dir(old), old_names);
  EXPECT_EQ(testing_support::read_file(old + "/labels.tsv"), old_labels);
}

// An interrupt while a batch renders (its outputs' and its cache entry's
// temporaries are made before the render): the old outputs stay as they
// were, and no temporary is left beside them nor in the cache.
TEST(FaceSynthTool, InterruptedBatchLeavesNoTemporary) {
  TempDir dir, cache, logs;
  ASSERT_TRUE(testing_support::write_file(dir / "b.raw", "old crops"));
  ASSERT_TRUE(testing_support::write_file(dir / "b.tsv", "old labels"));
  auto temporaries = [](const std::string& folder) {
    size_t n = 0;
    for (const std::string& name : testing_support::list_dir(folder)) n += name.find(".tmp") != std::string::npos;
    return n;
  };
  testing_support::Process batch;
  // Far more crops than are drawn before the interrupt.
  ASSERT_TRUE(batch.start({tool(), "batch", "--identities", "0..19999", "--renders", "0..0", "--size", "24", "--out",
                           dir / "b.raw", "--labels", dir / "b.tsv"},
                          {{"FACE_SYNTH_CACHE", cache.path()}}, logs / "out", logs / "err"));
  const auto give_up = std::chrono::steady_clock::now() + testing_support::kPatience;
  while ((temporaries(dir.path()) < 2 || temporaries(cache.path()) < 1) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(temporaries(dir.path()), 2u) << testing_support::read_file(logs / "err");
  ASSERT_EQ(temporaries(cache.path()), 1u);
  ASSERT_EQ(::kill(batch.pid(), SIGINT), 0);
  const int status = batch.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_EQ(testing_support::list_dir(dir.path()), (std::vector<std::string>{"b.raw", "b.tsv"}));
  EXPECT_EQ(testing_support::read_file(dir / "b.raw"), "old crops");
  EXPECT_EQ(testing_support::read_file(dir / "b.tsv"), "old labels");
  EXPECT_TRUE(testing_support::list_dir(cache.path()).empty());
}

// The picture named by --out over each thing that name may already be. The
// device nodes are made in the test's own folder with the numbers of the null
// and the full device: the system's own nodes are never at stake.
struct OutputKind {
  const char* name;
  std::function<bool(const std::string& out)> make;  // false: cannot be made here
  int status;
  std::function<void(const TempDir& dir, const std::string& read)> check;
};

void PrintTo(const OutputKind& k, std::ostream* os) { *os << k.name; }

bool char_device(const std::string& path, unsigned minor) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, minor);
}

const std::string kPgmHeader = "P5\n64 64\n255\n";

const OutputKind kOutputKinds[] = {
    {"NullDeviceStaysADevice", [](const std::string& out) { return ::mknod(out.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; },
     0, [](const TempDir& d, const std::string&) { EXPECT_TRUE(char_device(d / "out", 3)); }},
    {"LinkIsKeptAndItsFileRewritten",
     [](const std::string& out) {
       return testing_support::write_file(out + ".target", "old") && ::symlink("out.target", out.c_str()) == 0;
     },
     0,
     [](const TempDir& d, const std::string&) {
       struct stat st;
       EXPECT_TRUE(::lstat((d / "out").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
       EXPECT_EQ(testing_support::read_file(d / "out.target").substr(0, kPgmHeader.size()), kPgmHeader);
     }},
    {"FifoWithAReaderGetsThePicture", [](const std::string& out) { return ::mkfifo(out.c_str(), 0600) == 0; }, 0,
     [](const TempDir& d, const std::string& read) {
       EXPECT_EQ(read.size(), kPgmHeader.size() + 64 * 64);
       EXPECT_EQ(read.substr(0, kPgmHeader.size()), kPgmHeader);
       struct stat st;
       EXPECT_TRUE(::lstat((d / "out").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
     }},
    {"FullDeviceIsAnErrorAndStaysADevice",
     [](const std::string& out) { return ::mknod(out.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0; }, 1,
     [](const TempDir& d, const std::string&) { EXPECT_TRUE(char_device(d / "out", 7)); }},
};

class FaceSynthOutput : public ::testing::TestWithParam<OutputKind> {};

TEST_P(FaceSynthOutput, RenderWritesWithoutReplacingTheOutput) {
  const OutputKind& kind = GetParam();
  TempDir dir;
  if (!kind.make(dir / "out")) GTEST_SKIP() << "cannot make it here: " << std::strerror(errno);
  // The FIFO's reader: open before the tool starts, and the picture fits the
  // pipe's buffer, so nothing waits for anything.
  int fifo = -1;
  struct stat st;
  if (::lstat((dir / "out").c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
    fifo = ::open((dir / "out").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  }
  const int status = synth({"render", "--identity", "7", "--render", "3", "--size", "64", "--out", dir / "out"});
  std::string read;
  char buf[4096];
  for (ssize_t n; fifo >= 0 && (n = ::read(fifo, buf, sizeof buf)) > 0;) read.append(buf, static_cast<size_t>(n));
  if (fifo >= 0) ::close(fifo);
  EXPECT_EQ(status, kind.status);
  kind.check(dir, read);
  for (const std::string& name : testing_support::list_dir(dir.path())) {
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name << " was left behind";
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FaceSynthOutput, ::testing::ValuesIn(kOutputKinds),
                         [](const ::testing::TestParamInfo<OutputKind>& info) { return info.param.name; });

TEST(FaceSynthTool, BatchIsTheSameForAnyThreadCount) {
  TempDir dir;
  std::string bytes[2], labels[2];
  const char* threads[2] = {"1", "8"};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(synth({"batch", "--identities", "20..23", "--renders", "0..2", "--size", "48", "--threads", threads[i],
                     "--out", dir / "b.raw", "--labels", dir / "b.tsv", "--variation", "mild"}),
              0);
    bytes[i] = testing_support::read_file(dir / "b.raw");
    labels[i] = testing_support::read_file(dir / "b.tsv");
  }
  ASSERT_EQ(bytes[0].size(), 12u * 48 * 48);
  EXPECT_TRUE(bytes[0] == bytes[1]);
  EXPECT_EQ(labels[0], labels[1]);
  // Rows follow identity, then render; crop 3 is identity 21's first render,
  // the same picture as render draws alone.
  ASSERT_EQ(synth({"render", "--identity", "21", "--render", "0", "--size", "48", "--variation", "mild", "--out",
                   dir / "one.pgm"}),
            0);
  const std::string one = testing_support::read_file(dir / "one.pgm");
  EXPECT_TRUE(bytes[0].substr(3 * 48 * 48, 48 * 48) == one.substr(one.size() - 48 * 48));
  EXPECT_NE(labels[0].find("\n" "b.raw\t0\t21\t"), std::string::npos);
  ASSERT_EQ(synth({"batch", "--identities", "20..21", "--renders", "0..0", "--size", "48", "--format", "rgb",
                   "--out", dir / "c.raw", "--labels", dir / "c.tsv"}),
            0);
  EXPECT_EQ(testing_support::read_file(dir / "c.raw").size(), 2u * 3 * 48 * 48);
}

TEST(FaceSynthTool, BatchCacheIsRemadeWhenDamagedAndCanBeTurnedOff) {
  TempDir cache, dir;
  const std::vector<std::string> args{tool(), "batch", "--identities", "5..6", "--renders", "1..2", "--size", "32",
                                      "--out", dir / "b.raw", "--labels", dir / "b.tsv"};
  ASSERT_EQ(testing_support::run(args, {{"FACE_SYNTH_CACHE", cache.path()}}), 0);
  const std::string bytes = testing_support::read_file(dir / "b.raw"), tsv = testing_support::read_file(dir / "b.tsv");
  const auto files = testing_support::list_dir(cache.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string entry = cache / files[0];
  const std::string stored = testing_support::read_file(entry);
  // Damaged in the middle of the crops, then cut short: made again each time.
  for (const std::string& damaged : {stored.substr(0, 100) + char(stored[100] ^ 1) + stored.substr(101),
                                     stored.substr(0, stored.size() / 2)}) {
    testing_support::write_file(entry, damaged);
    ASSERT_EQ(testing_support::run(args, {{"FACE_SYNTH_CACHE", cache.path()}}), 0);
    EXPECT_TRUE(testing_support::read_file(dir / "b.raw") == bytes);
    EXPECT_EQ(testing_support::read_file(dir / "b.tsv"), tsv);
    EXPECT_TRUE(testing_support::read_file(entry) == stored);
  }
  // From the cache, the same bytes.
  ASSERT_EQ(testing_support::run(args, {{"FACE_SYNTH_CACHE", cache.path()}}), 0);
  EXPECT_TRUE(testing_support::read_file(dir / "b.raw") == bytes);
  // Turned off: the build tree's cache gains nothing.
  const std::string tree_cache = testing_support::self_dir() + "/../../face_synth_cache";
  const size_t before = testing_support::list_dir(tree_cache).size();
  ASSERT_EQ(testing_support::run(args, {{"FACE_SYNTH_CACHE", ""}}), 0);
  EXPECT_TRUE(testing_support::read_file(dir / "b.raw") == bytes);
  EXPECT_EQ(testing_support::list_dir(tree_cache).size(), before);
}

// face_synth's batch as the cache cases run it, with the batch an uncached
// run writes.
testing_support::CacheSettingProgram uncached_batch(const TempDir& dir) {
  auto batch = [](const std::string& out) {
    return std::vector<std::string>{tool(), "batch", "--identities", "5..5", "--renders", "0..1", "--size", "32",
                                    "--out", out, "--labels", out + ".tsv"};
  };
  EXPECT_EQ(testing_support::run(batch(dir / "uncached.raw"), {{"FACE_SYNTH_CACHE", ""}}), 0);
  return {"face_synth", "FACE_SYNTH_CACHE", batch, ".raw", "batch_", testing_support::read_file(dir / "uncached.raw")};
}

// A setting that cannot serve costs the render, and one line that says why:
// the batch is the one an uncached run writes.
TEST(FaceSynthTool, ABatchCacheThatCannotServeIsSaidAndTheRunGoesOn) {
  TempDir dir;
  testing_support::expect_runs_on_without_the_cache(uncached_batch(dir), dir);
}

TEST(FaceSynthTool, ABatchCacheFolderThatTakesNoFileIsSaidAndTheRunGoesOn) {
  TempDir dir;
  testing_support::expect_runs_on_with_a_read_only_cache(uncached_batch(dir), dir);
}

// A FIFO or a device at an entry's name holds no batch: the run does not wait
// on it, and renders.
TEST(FaceSynthTool, ABatchCacheEntryThatIsNoFileIsPassedOver) {
  TempDir dir;
  testing_support::expect_entries_that_are_no_files_passed_over(uncached_batch(dir), dir);
}

// The cache is keyed by the request: another thread count, other output
// names or the options in another order find the same entry, and the labels
// still name the image they go with.
TEST(FaceSynthTool, BatchCacheKeepsOneEntryPerRequest) {
  TempDir cache, dir;
  const std::map<std::string, std::string> env{{"FACE_SYNTH_CACHE", cache.path()}};
  const std::vector<std::vector<std::string>> runs = {
      {"--threads", "1", "--out", dir / "a.raw", "--labels", dir / "a.tsv", "--yaw", "10", "--fov", "50"},
      {"--threads", "3", "--out", dir / "b.raw", "--labels", dir / "b.tsv", "--fov", "50", "--yaw", "10"}};
  for (const auto& extra : runs) {
    std::vector<std::string> args{tool(), "batch", "--identities", "5..6", "--renders", "1..1", "--size", "32"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_EQ(testing_support::run(args, env), 0);
  }
  EXPECT_EQ(testing_support::list_dir(cache.path()).size(), 1u);
  EXPECT_TRUE(testing_support::read_file(dir / "a.raw") == testing_support::read_file(dir / "b.raw"));
  const std::string a = testing_support::read_file(dir / "a.tsv"), b = testing_support::read_file(dir / "b.tsv");
  EXPECT_NE(a.find("\n" "a.raw\t0\t5\t"), std::string::npos) << a;
  EXPECT_NE(b.find("\n" "b.raw\t0\t6\t"), std::string::npos) << b;
  EXPECT_EQ(b.find("a.raw"), std::string::npos);
}

TEST(FaceSynthTool, PhotographBackgroundsNeedTheDebianPictures) {
  TempDir empty, dir;
  const std::map<std::string, std::string> env{{"FACE_IMAGES_DIR", empty.path()}};
  {
    testing_support::StderrCapture err;
    ASSERT_EQ(testing_support::run({tool(), "render", "--identity", "7", "--render", "3", "--background", "photo",
                                    "--out", dir / "a.png", "--format", "png"},
                                   env),
              1);
    EXPECT_TRUE(err.contains("scripts/setup.sh")) << err.text();
  }
  EXPECT_TRUE(testing_support::list_dir(dir.path()).empty());
  // Other backgrounds never need them.
  EXPECT_EQ(testing_support::run({tool(), "render", "--identity", "7", "--render", "3", "--background", "clutter",
                                  "--out", dir / "b.pgm"},
                                 env),
            0);
}

TEST(FaceSynthTool, BadArgumentsExitTwoAndWriteNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {"--size", "127"}, {"--size", "22"}, {"--yaw", "91"}, {"--pitch", "-31"}, {"--frobnicate", "1"},
      {"--identity", "x"}, {"--variation", "wild"}, {"--format", "tiff"}, {"--frame", "641x480"},
      {"--faces", "2"}, {"--fov", "0"}, {"--render", "-1"}, {"--jpeg", "29"}, {"--smile", "1.5"},
      {"--glasses", "pink"}, {"--background", "sky"}, {"--turn", "45"}, {"--turn", "360"}};
  for (const auto& extra : cases) {
    TempDir dir;
    std::vector<std::string> args{"render", "--identity", "1", "--render", "1", "--out", dir / "a.pgm",
                                  "--labels", dir / "a.tsv"};
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_EQ(synth(args), 2) << extra[0] << " " << extra[1];
    EXPECT_TRUE(testing_support::list_dir(dir.path()).empty()) << extra[0];
  }
  TempDir dir;
  EXPECT_EQ(synth({"render", "--identity", "1", "--render", "1", "--labels", dir / "a.tsv"}), 2);
  EXPECT_TRUE(testing_support::list_dir(dir.path()).empty());
  EXPECT_EQ(synth({"render", "--identity", "1", "--render", "1", "--out", dir / "no/such/dir/a.pgm"}), 1);
  const std::vector<std::vector<std::string>> batches = {
      {"--identities", "3..1", "--renders", "0..1"}, {"--identities", "1..3", "--renders", "x"},
      {"--identities", "1..3", "--renders", "0..1", "--threads", "0"}};
  for (const auto& extra : batches) {
    TempDir d;
    std::vector<std::string> args{"batch", "--size", "48", "--out", d / "b.raw", "--labels", d / "b.tsv"};
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_EQ(synth(args), 2) << extra[1] << " " << extra[3];
    EXPECT_TRUE(testing_support::list_dir(d.path()).empty());
  }
}

// Recorded once, in a sanitizer tree and checked in a Release tree. A change
// means the same seeds no longer draw the same picture: every trainer's data
// would change under it.
TEST(FaceSynthDrawing, PicturesMatchTheirRecordedHashes) {
  using namespace facesynth;
  const GreyImage grey = luma(render_crop(make_identity(7), 3, 128, RenderRequest{}).image);
  EXPECT_EQ(sha256(grey.pixels), "d1148ca19781489e289c818402022618721ed17c36b5e05f8b6d4b5e9fc2299a") << "grey crop";

  RenderRequest jpeg;
  jpeg.draw.jpeg_quality = 50;
  const Rendered frame = render_frame(make_identity(12), 5, 640, 480, 3, 0, jpeg);
  faceio::Picture rgb{640, 480, 3, frame.image.pixels};
  EXPECT_EQ(sha256(faceio::to_yuv420(rgb, faceio::YuvLayout::kNv21)), "d045942d359e4682f0f305d60f1255efff1b8474a11a09852e70ef277236c20b") << "NV21 frame of three faces with JPEG-like artefacts";

  // Past the size whose light is held: drawn twice, with a motion blur and
  // boxes that overlap, which the meter sums out of the rows' order.
  const Rendered large = render_frame(make_identity(30), 104, 2402, 1602, 4, 0, RenderRequest{}, 2);
  EXPECT_EQ(sha256(large.image.pixels), "9a79ad603c77e89e924391019346278dec1bc63e7c161b8c04fde9b7cf7c796c") << "frame drawn twice";

  std::vector<uint8_t> frames;
  for (const Rendered& f : render_sequence(4, 5, 320, 240, RenderRequest{}))
    frames.insert(frames.end(), f.image.pixels.begin(), f.image.pixels.end());
  EXPECT_EQ(sha256(frames), "fe28e18d34594ee2636253e51f4d8bc9a4b9ef9e8f203d376bec4d7a05a3b6c3") << "five frames of a sequence";

  RenderRequest on_photo;
  on_photo.draw.background = BackgroundKind::kPhoto;
  try {
    const Rendered crop = render_crop(make_identity(7), 3, 96, on_photo);
    EXPECT_EQ(sha256(crop.image.pixels), "fe6d885088b8efef7ffe61fc6b01d11e506bb47806e1a65d6122682fc82e29c2") << "colour crop on a photograph";
  } catch (const MissingPhotos& e) {
    GTEST_SKIP() << e.what();
  }
}

TEST(FaceSynthDrawing, FaceStandsOutWhereItsLandmarksSay) {
  using namespace facesynth;
  const Identity id = mean_identity();
  const HeadMesh head = build_head(id);
  RenderParams r;
  r.seed = 1;
  const FaceLabels l = place_in_crop(head, r, 256);
  const GreyImage img = draw_grey(id, head, r, l);
  auto at = [&](double x, double y) {
    return static_cast<int>(img.pixels[static_cast<size_t>(y + 0.5) * 256 + static_cast<size_t>(x + 0.5)]);
  };
  // The pupils, half way between each eye's corners, are the darkest part of
  // the eye; the corners of the crop are background, not head.
  for (int e = 0; e < 2; ++e) {
    const int a = e == 0 ? 0 : 3, b = e == 0 ? 1 : 2;
    const double cx = (l.points[2 * a] + l.points[2 * b]) / 2, cy = (l.points[2 * a + 1] + l.points[2 * b + 1]) / 2;
    EXPECT_LT(at(cx, cy) + 20, at(l.points[2 * a] + (cx - l.points[2 * a]) * 0.3, cy)) << "eye " << e;
  }
  EXPECT_NE(at(l.points[8], l.points[9] - 20), at(2, 2)) << "the nose is drawn, not background";
}

}  // namespace
