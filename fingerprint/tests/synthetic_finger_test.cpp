// The synthetic fingerprint generator: the fp_synth tool, determinism and the
// master cache, and whether the prints look like fingers to an independent
// measurement (ridge period, singular points, minutiae, identity).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "fingerprint/synthetic/synthetic_finger.h"
#include "platform/testing/cache_setting_cases.h"
#include "platform/testing/stderr_capture.h"
#include "platform/testing/test_support.h"

namespace {

using fpsynth::FingerClass;
using fpsynth::Grid;
using fpsynth::Impression;
using fpsynth::ImpressionParams;
using fpsynth::Master;
using testing_support::read_file;
using testing_support::TempDir;

constexpr double kPi = 3.14159265358979323846;

std::string tool() { return FP_SYNTH_PROGRAM; }

int run_tool(const std::vector<std::string>& args, const std::string& cache) {
  std::vector<std::string> argv = {tool()};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing_support::run(argv, {{"FP_SYNTH_CACHE", cache}});
}

// The cache folder of the build tree, shared by every test of the run.
std::string shared_cache() { return fpsynth::default_cache_dir(); }

// ---------------------------------------------------------------- fp_synth

TEST(FpSynthTool, WritesBrineImpressionAsBinaryPgm) {
  TempDir dir;
  ASSERT_EQ(0, run_tool({"--finger", "7", "--impression", "3", "--model", "brine", "--out", dir / "x.pgm"},
                        shared_cache()));
  const std::string pgm = read_file(dir / "x.pgm");
  const std::string header = "P5\n64 64\n255\n";
  ASSERT_EQ(header.size() + 64 * 64, pgm.size());
  EXPECT_EQ(header, pgm.substr(0, header.size()));
  // Not a blank or saturated picture.
  std::map<unsigned char, int> histogram;
  for (size_t i = header.size(); i < pgm.size(); ++i) ++histogram[static_cast<unsigned char>(pgm[i])];
  EXPECT_GT(histogram.size(), 50u);
}

TEST(FpSynthTool, SameArgumentsSameBytesOtherArgumentsOtherBytes) {
  TempDir dir;
  auto make = [&](const std::string& name, const std::string& finger, const std::string& impression,
                  const std::string& cache) {
    EXPECT_EQ(0, run_tool({"--finger", finger, "--impression", impression, "--model", "brine", "--out", dir / name},
                          cache));
    return read_file(dir / name);
  };
  // The first made without a cache, the second through one: the cache changes nothing.
  const std::string a = make("a.pgm", "7", "3", "");
  const std::string b = make("b.pgm", "7", "3", shared_cache());
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a, b);
  EXPECT_NE(a, make("c.pgm", "8", "3", shared_cache()));
  EXPECT_NE(a, make("d.pgm", "7", "4", shared_cache()));
}

TEST(FpSynthTool, EachModelHasItsGrid) {
  struct Case {
    const char* model;
    const char* size;  // columns then rows, as PGM has it
    size_t pixels;
  };
  const Case cases[] = {
      {"brine", "64 64", 64 * 64},
      {"wisp", "48 48", 48 * 48},
      {"sorrel", "96 112", 96 * 112},
      {"quill", "88 89", 88 * 89},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const std::string out = dir / (std::string(c.model) + ".pgm");
    ASSERT_EQ(0, run_tool({"--finger", "2", "--impression", "1", "--model", c.model, "--out", out}, shared_cache()));
    const std::string header = std::string("P5\n") + c.size + "\n255\n";
    const std::string pgm = read_file(out);
    EXPECT_EQ(header, pgm.substr(0, header.size()));
    EXPECT_EQ(header.size() + c.pixels, pgm.size());
  }
}

TEST(FpSynthTool, ShowsWhatTheBrineChipSees) {
  TempDir dir;
  struct Case {
    const char* stage;
    const char* size;  // columns then rows
    size_t pixels;
  };
  const Case cases[] = {{"touch", "64 64", 64 * 64}, {"frame", "65 64", 65 * 64}, {"processed", "64 64", 64 * 64}};
  std::map<std::string, std::string> images;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    const std::string out = dir / (std::string(c.stage) + ".pgm");
    ASSERT_EQ(0, run_tool({"--finger", "7", "--impression", "3", "--model", "brine", "--stage", c.stage, "--out", out},
                          shared_cache()));
    const std::string header = std::string("P5\n") + c.size + "\n255\n";
    images[c.stage] = read_file(out);
    EXPECT_EQ(header, images[c.stage].substr(0, header.size()));
    EXPECT_EQ(header.size() + c.pixels, images[c.stage].size());
  }
  EXPECT_NE(images["touch"], images["processed"]);
  // The default stage is the touch.
  ASSERT_EQ(0, run_tool({"--finger", "7", "--impression", "3", "--model", "brine", "--out", dir / "default.pgm"},
                        shared_cache()));
  EXPECT_EQ(images["touch"], read_file(dir / "default.pgm"));
}

TEST(FpSynthTool, RefusesBadArgumentsAndWritesNothing) {
  // "OUT" stands for the output path.
  const std::vector<std::vector<std::string>> cases = {
      {"--finger", "7", "--impression", "3", "--model", "tulip", "--out", "OUT"},
      {"--finger", "7", "--impression", "3", "--model", "brine"},
      {"--finger", "7", "--model", "brine", "--out", "OUT"},
      {"--finger", "seven", "--impression", "3", "--model", "brine", "--out", "OUT"},
      {"--finger", "-1", "--impression", "3", "--model", "brine", "--out", "OUT"},
      {"--finger", "7", "--impression", "3x", "--model", "brine", "--out", "OUT"},
      {"--finger", "7", "--impression", "99999999999999999999", "--model", "brine", "--out", "OUT"},
      {"--finger", "7", "--impression", "3", "--model", "brine", "--class", "spiral", "--out", "OUT"},
      {"--finger", "7", "--impression", "3", "--model", "brine", "--size", "9", "--out", "OUT"},
      {"--finger", "7", "--impression", "3", "--out", "OUT", "--model"},
      {"--finger", "7", "--impression", "3", "--model", "brine", "--stage", "raw", "--out", "OUT"},
      {"--finger", "7", "--impression", "3", "--model", "wisp", "--stage", "processed", "--out", "OUT"},
  };
  TempDir dir;
  for (auto args : cases) {
    std::string joined;
    for (auto& a : args) {
      if (a == "OUT") a = dir / "x.pgm";
      joined += a + " ";
    }
    SCOPED_TRACE(joined);
    EXPECT_EQ(2, run_tool(args, shared_cache()));
    EXPECT_FALSE(testing_support::file_exists(dir / "x.pgm"));
  }
}

TEST(FpSynthTool, UnwritableOutputFails) {
  TempDir dir;
  ASSERT_TRUE(testing_support::make_dirs(dir / "taken"));
  EXPECT_EQ(1, run_tool({"--finger", "7", "--impression", "3", "--model", "brine", "--out", dir / "taken"},
                        shared_cache()));
  EXPECT_EQ(1, run_tool({"--finger", "7", "--impression", "3", "--model", "brine", "--out", "/dev/full"},
                        shared_cache()));
}

// ------------------------------------------------------ determinism, cache

uint64_t fnv1a(const std::vector<uint8_t>& data) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (uint8_t c : data) {
    h ^= c;
    h *= 0x100000001B3ull;
  }
  return h;
}

// Recorded once. A change means that the same seeds no longer give the same
// fingers: a build that computes differently, or a changed generator (then
// record anew, knowing that stored results made from these prints change too).
TEST(SyntheticDeterminism, ImpressionsMatchRecordedHashes) {
  struct Case {
    uint64_t finger;
    uint64_t impression;
    const char* model;
    uint64_t hash;
  };
  const Case cases[] = {
      {7, 3, "brine", 0x767950d5d54b38d2ull},
      {1, 0, "wisp", 0xa4ab51c5058620e8ull},
      {2, 5, "sorrel", 0xd9cce80e4081b04full},
      {3, 9, "quill", 0xcbd189b8cbeeba24ull},
  };
  for (const Case& c : cases) {
    const Impression im = fpsynth::finger_impression(c.finger, c.impression, *fpsynth::grid_for_model(c.model));
    char got[32];
    std::snprintf(got, sizeof got, "0x%016llxull", static_cast<unsigned long long>(fnv1a(im.image)));
    EXPECT_EQ(c.hash, fnv1a(im.image)) << c.model << " finger " << c.finger << " gives " << got;
  }
}

bool same_master(const Master& a, const Master& b) {
  if (a.seed != b.seed || a.cls != b.cls || a.ridge != b.ridge) return false;
  if (a.singularities.size() != b.singularities.size()) return false;
  for (size_t i = 0; i < a.singularities.size(); ++i) {
    const auto &s = a.singularities[i], &t = b.singularities[i];
    if (s.x != t.x || s.y != t.y || s.core != t.core) return false;
  }
  return true;
}

TEST(SyntheticMasterCache, DamagedOrForeignFilesAreRemade) {
  const Master fresh = fpsynth::make_master(11, FingerClass::whorl);
  TempDir dir;
  const std::string path = dir / "master-11-whorl.bin";

  ASSERT_TRUE(same_master(fresh, fpsynth::cached_master(11, FingerClass::whorl, dir.path())));
  const std::string good = read_file(path);
  ASSERT_FALSE(good.empty());
  ASSERT_TRUE(same_master(fresh, fpsynth::cached_master(11, FingerClass::whorl, dir.path())));

  fpsynth::cached_master(12, FingerClass::whorl, dir.path());
  const std::string other_seed = read_file(dir / "master-12-whorl.bin");
  std::string flipped = good;
  flipped[good.size() / 2] ^= 0x40;
  std::string bad_magic = good;
  bad_magic[0] = 'X';

  const std::map<std::string, std::string> damaged = {
      {"empty", ""},
      {"truncated header", good.substr(0, 20)},
      {"truncated samples", good.substr(0, good.size() - 1000)},
      {"one bit flipped", flipped},
      {"other magic", bad_magic},
      {"another finger's file", other_seed},
      {"longer", good + "trailing"},
  };
  for (const auto& [name, content] : damaged) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(testing_support::write_file(path, content));
    EXPECT_TRUE(same_master(fresh, fpsynth::cached_master(11, FingerClass::whorl, dir.path())));
    EXPECT_EQ(good, read_file(path));  // replaced by a sound file
  }
}

// An entry is read no further than an entry can be: one linked to a file
// larger than any entry is remade as a cut one is, by a file renamed in
// place of the link.
TEST(SyntheticMasterCache, AnOversizedEntryIsRemadeInPlaceOfItsLink) {
  constexpr long kMostKib = 512 << 10;  // far beyond what one master takes
  TempDir dir;
  auto synth = [](const std::string& out) {
    return std::vector<std::string>{tool(), "--finger", "7", "--impression", "3", "--model", "brine", "--out", out};
  };
  ASSERT_EQ(0, testing_support::run(synth(dir / "a.pgm"), {{"FP_SYNTH_CACHE", dir / "cache"}}));
  const std::vector<std::string> entries = testing_support::list_dir(dir / "cache");
  ASSERT_EQ(1u, entries.size());
  const std::string entry = dir / ("cache/" + entries[0]);
  const std::string good = read_file(entry);
  ASSERT_EQ(0, std::remove(entry.c_str()));
  // Sparse: it takes no room on the disk, but a reader that took it whole
  // would hold all of it.
  const std::string huge = dir / "huge";
  ASSERT_TRUE(testing_support::write_file(huge, ""));
  ASSERT_EQ(0, truncate(huge.c_str(), off_t{2} << 30));
  ASSERT_EQ(0, symlink(huge.c_str(), entry.c_str()));

  testing_support::Process run;
  ASSERT_TRUE(run.start(synth(dir / "b.pgm"), {{"FP_SYNTH_CACHE", dir / "cache"}}));
  EXPECT_TRUE(testing_support::wait_until([&] { return !run.running() || run.resident_kib() > kMostKib; },
                                          std::chrono::seconds(60)));
  const int status = run.stop(SIGKILL);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LE(run.peak_kib(), kMostKib);
  EXPECT_TRUE(read_file(dir / "a.pgm") == read_file(dir / "b.pgm")) << "another impression";
  struct stat st;
  ASSERT_EQ(0, lstat(entry.c_str(), &st));
  ASSERT_TRUE(S_ISREG(st.st_mode)) << "still the link";
  EXPECT_EQ(good, read_file(entry));

  // A link to a file of the cache's owner: the file stays as it was.
  const std::string path = dir / "master-11-whorl.bin";
  ASSERT_TRUE(testing_support::write_file(dir / "cut", "FPSYNMS1"));
  ASSERT_EQ(0, symlink("cut", path.c_str()));
  EXPECT_TRUE(same_master(fpsynth::make_master(11, FingerClass::whorl),
                          fpsynth::cached_master(11, FingerClass::whorl, dir.path())));
  EXPECT_EQ("FPSYNMS1", read_file(dir / "cut"));
  ASSERT_EQ(0, lstat(path.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// The master still comes; the cache that cannot serve is said once, however
// many masters the process makes after.
TEST(SyntheticMasterCache, UnwritableFolderStillGivesTheMaster) {
  TempDir dir;
  ASSERT_TRUE(testing_support::write_file(dir / "file", "x"));
  const Master fresh = fpsynth::make_master(5, FingerClass::arch);
  testing_support::StderrCapture err;
  EXPECT_TRUE(same_master(fresh, fpsynth::cached_master(5, FingerClass::arch, dir / "file")));
  EXPECT_TRUE(same_master(fpsynth::make_master(6, FingerClass::arch),
                          fpsynth::cached_master(6, FingerClass::arch, dir / "file")));
  const std::string said = err.text();
  EXPECT_EQ(said.substr(said.find(": ") + 2), "FP_SYNTH_CACHE " + (dir / "file") +
                                                 ": not a folder; going on without the cache\n");
}

// fp_synth as the cache cases run it, with the touch a run writes with the
// cache named (cache) or without one ("").
testing_support::CacheSettingProgram synth_touch(const TempDir& dir, const std::string& cache) {
  auto synth = [](const std::string& out) {
    return std::vector<std::string>{tool(), "--finger", "7", "--impression", "3", "--model", "brine", "--out", out};
  };
  EXPECT_EQ(0, testing_support::run(synth(dir / "expected.pgm"), {{"FP_SYNTH_CACHE", cache}}));
  return {"fp_synth", "FP_SYNTH_CACHE", synth, ".pgm", "master-7-", read_file(dir / "expected.pgm")};
}

// A setting that cannot serve, as fp_synth meets it: the touch it writes is
// the one a working cache gives, and one line says why the cache is not
// used.
TEST(SyntheticMasterCache, ASettingThatCannotServeIsSaidAndTheRunGoesOn) {
  TempDir dir;
  testing_support::expect_runs_on_without_the_cache(synth_touch(dir, dir / "cache"), dir);
}

TEST(SyntheticMasterCache, AFolderThatTakesNoFileIsSaidAndTheRunGoesOn) {
  TempDir dir;
  testing_support::expect_runs_on_with_a_read_only_cache(synth_touch(dir, dir / "cache"), dir);
}

// A FIFO or a device at an entry's name is nobody's master: fp_synth does not
// wait on it, and makes the touch without the cache.
TEST(SyntheticMasterCache, AnEntryThatIsNoFileIsPassedOver) {
  TempDir dir;
  testing_support::expect_entries_that_are_no_files_passed_over(synth_touch(dir, ""), dir);
}

// ---------------------------------------------------------------- realism

// Ridge period of an image by its spectrum: the frequencies that carry at least
// a quarter of the strongest power (below the DC neighbourhood), weighted by
// power. A Hann window keeps the image's edges out.
double measure_period(const std::vector<double>& img, int rows, int cols) {
  double mean = 0.0;
  for (double v : img) mean += v;
  mean /= img.size();
  std::vector<double> w(img.size());
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      w[r * cols + c] = (img[r * cols + c] - mean) * (0.5 - 0.5 * std::cos(2 * kPi * (r + 0.5) / rows)) *
                        (0.5 - 0.5 * std::cos(2 * kPi * (c + 0.5) / cols));
  // Along the rows first, then down the columns.
  std::vector<double> row_re(static_cast<size_t>(rows) * cols, 0.0), row_im(row_re.size(), 0.0);
  for (int r = 0; r < rows; ++r)
    for (int kx = 0; kx < cols / 2; ++kx)
      for (int c = 0; c < cols; ++c) {
        const double a = -2 * kPi * kx * c / cols;
        row_re[r * cols + kx] += w[r * cols + c] * std::cos(a);
        row_im[r * cols + kx] += w[r * cols + c] * std::sin(a);
      }
  struct Bin {
    double rho, power;
  };
  std::vector<Bin> bins;
  double top = 0.0;
  for (int ky = -rows / 2; ky < rows / 2; ++ky) {
    for (int kx = 0; kx < cols / 2; ++kx) {
      const double fy = static_cast<double>(ky) / rows, fx = static_cast<double>(kx) / cols;
      const double rho = std::sqrt(fx * fx + fy * fy);
      if (rho < 1.0 / 24) continue;  // DC and the window's own spread
      double re = 0.0, im = 0.0;
      for (int r = 0; r < rows; ++r) {
        const double a = -2 * kPi * fy * r;
        const double cr = std::cos(a), ci = std::sin(a);
        re += row_re[r * cols + kx] * cr - row_im[r * cols + kx] * ci;
        im += row_re[r * cols + kx] * ci + row_im[r * cols + kx] * cr;
      }
      bins.push_back({rho, re * re + im * im});
      top = std::max(top, re * re + im * im);
    }
  }
  double sum = 0.0, weighted = 0.0;
  for (const Bin& b : bins)
    if (b.power >= 0.25 * top) {
      sum += b.power;
      weighted += b.power * b.rho;
    }
  return sum / weighted;
}

TEST(SyntheticRealism, RidgePeriodOfImpressionsIsSevenToTenSamples) {
  for (const char* model : {"brine", "wisp", "sorrel", "quill"}) {
    const Grid& grid = *fpsynth::grid_for_model(model);
    for (uint64_t finger = 1; finger <= 6; ++finger) {
      for (uint64_t impression = 0; impression < 2; ++impression) {
        const Impression im = fpsynth::finger_impression(finger, impression, grid);
        // The image area only, without Quill's dummy row.
        const int rows = grid.rows - grid.first_image_row;
        std::vector<double> img(static_cast<size_t>(rows) * grid.cols);
        for (size_t i = 0; i < img.size(); ++i) img[i] = im.image[grid.first_image_row * grid.cols + i];
        const double period = measure_period(img, rows, grid.cols);
        SCOPED_TRACE(std::string(model) + " finger " + std::to_string(finger) + " impression " +
                     std::to_string(impression));
        EXPECT_GE(period, 7.0);
        EXPECT_LE(period, 10.0);
      }
    }
  }
}

TEST(SyntheticRealism, QuillDummyRowStaysBare) {
  const Grid& grid = *fpsynth::grid_for_model("quill");
  ASSERT_EQ(1, grid.first_image_row);
  for (uint64_t impression = 0; impression < 4; ++impression) {
    const Impression im = fpsynth::finger_impression(3, impression, grid);
    for (int c = 0; c < grid.cols; ++c) {
      EXPECT_EQ(0, im.contact[c]);
      EXPECT_EQ(0, im.image[c]);
    }
    int touched = 0;
    for (int c = 0; c < grid.cols; ++c) touched += im.contact[grid.cols + c] > 0;
    EXPECT_GT(touched, 0);  // the first image row is the finger's
  }
}

// Ridge orientation (doubled angle, y up) around a point, from the master's
// gradients summed over a window.
double doubled_orientation(const Master& m, double x0, double y0) {
  const int n = Master::kSize;
  double gxx = 0.0, gyy = 0.0, gxy = 0.0;
  const int cx = static_cast<int>(x0), cy = static_cast<int>(y0);
  for (int y = cy - 5; y <= cy + 5; ++y)
    for (int x = cx - 5; x <= cx + 5; ++x) {
      if (x < 1 || y < 1 || x >= n - 1 || y >= n - 1) continue;
      const double gx = m.ridge[y * n + x + 1] - m.ridge[y * n + x - 1];
      const double gy = -(m.ridge[(y + 1) * n + x] - m.ridge[(y - 1) * n + x]);
      gxx += gx * gx;
      gyy += gy * gy;
      gxy += gx * gy;
    }
  return std::atan2(2 * gxy, gxx - gyy);
}

// Turns of the doubled orientation along a circle: +1 around a core, -1
// around a delta (the gradient's orientation turns with the ridges').
double poincare_turns(const Master& m, double x, double y, double radius) {
  const int steps = 64;
  double total = 0.0;
  double prev = doubled_orientation(m, x + radius, y);
  for (int i = 1; i <= steps; ++i) {
    const double a = 2 * kPi * i / steps;
    const double cur = doubled_orientation(m, x + radius * std::cos(a), y - radius * std::sin(a));
    double d = cur - prev;
    while (d > kPi) d -= 2 * kPi;
    while (d < -kPi) d += 2 * kPi;
    total += d;
    prev = cur;
  }
  return total / (2 * kPi);
}

TEST(SyntheticRealism, SingularPointsOfEachClassAreInTheRidges) {
  for (uint64_t seed = 1; seed <= 3; ++seed) {
    for (FingerClass cls : {FingerClass::arch, FingerClass::loop, FingerClass::whorl}) {
      SCOPED_TRACE(std::string(fpsynth::class_name(cls)) + " seed " + std::to_string(seed));
      const Master m = fpsynth::cached_master(seed, cls, shared_cache());
      int cores = 0, deltas = 0;
      double core_x = 0.0, core_y = 0.0;
      for (const auto& s : m.singularities) {
        if (s.core) {
          ++cores;
          core_x += s.x;
          core_y += s.y;
        } else {
          ++deltas;
          EXPECT_NEAR(-1.0, poincare_turns(m, s.x, s.y, 16.0), 0.05);
        }
      }
      const int expected = cls == FingerClass::arch ? 0 : cls == FingerClass::loop ? 1 : 2;
      ASSERT_EQ(expected, cores);
      ASSERT_EQ(expected, deltas);
      // Around the core (both cores of a whorl) the ridges turn once per core;
      // around the middle of an arch not at all.
      const double x = cores ? core_x / cores : Master::kSize / 2.0;
      const double y = cores ? core_y / cores : Master::kSize / 2.0;
      EXPECT_NEAR(cores, poincare_turns(m, x, y, cls == FingerClass::whorl ? 36.0 : 16.0), 0.05);
    }
  }
}

// Minutiae of the master's centre by the crossing number of its thinned ridges.
struct Minutiae {
  int endings = 0;
  int bifurcations = 0;
};

Minutiae count_minutiae(const Master& m, int x0, int y0, int size) {
  const int n = Master::kSize;
  std::vector<uint8_t> b(static_cast<size_t>(size + 2) * (size + 2), 0);
  const int s = size + 2;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) b[(y + 1) * s + x + 1] = m.ridge[(y0 + y) * n + x0 + x] > 0.5f;
  // Zhang and Suen thinning.
  for (bool changed = true; changed;) {
    changed = false;
    for (int step = 0; step < 2; ++step) {
      std::vector<int> drop;
      for (int y = 1; y <= size; ++y)
        for (int x = 1; x <= size; ++x) {
          if (!b[y * s + x]) continue;
          const int p[8] = {b[(y - 1) * s + x], b[(y - 1) * s + x + 1], b[y * s + x + 1], b[(y + 1) * s + x + 1],
                            b[(y + 1) * s + x], b[(y + 1) * s + x - 1], b[y * s + x - 1], b[(y - 1) * s + x - 1]};
          int count = 0, transitions = 0;
          for (int k = 0; k < 8; ++k) {
            count += p[k];
            transitions += !p[k] && p[(k + 1) % 8];
          }
          if (count < 2 || count > 6 || transitions != 1) continue;
          if (step == 0 && ((p[0] && p[2] && p[4]) || (p[2] && p[4] && p[6]))) continue;
          if (step == 1 && ((p[0] && p[2] && p[6]) || (p[0] && p[4] && p[6]))) continue;
          drop.push_back(y * s + x);
        }
      for (int i : drop) b[i] = 0;
      changed = changed || !drop.empty();
    }
  }
  Minutiae out;
  for (int y = 4; y <= size - 3; ++y)  // away from the cut edges
    for (int x = 4; x <= size - 3; ++x) {
      if (!b[y * s + x]) continue;
      const int p[8] = {b[(y - 1) * s + x], b[(y - 1) * s + x + 1], b[y * s + x + 1], b[(y + 1) * s + x + 1],
                        b[(y + 1) * s + x], b[(y + 1) * s + x - 1], b[y * s + x - 1], b[(y - 1) * s + x - 1]};
      int crossings = 0;
      for (int k = 0; k < 8; ++k) crossings += p[k] != p[(k + 1) % 8];
      if (crossings == 2) ++out.endings;
      if (crossings == 6) ++out.bifurcations;
    }
  return out;
}

TEST(SyntheticRealism, RidgesEndAndFork) {
  for (uint64_t finger = 1; finger <= 4; ++finger) {
    const Master m = fpsynth::cached_master(finger, fpsynth::class_of_finger(finger), shared_cache());
    const Minutiae found = count_minutiae(m, 60, 60, 200);
    SCOPED_TRACE(finger);
    // A real finger shows some 20 to 80 minutiae in a 10 x 10 mm area.
    EXPECT_GE(found.endings + found.bifurcations, 20);
    EXPECT_LE(found.endings + found.bifurcations, 120);
    EXPECT_GE(found.endings, 5);
    EXPECT_GE(found.bifurcations, 5);
  }
}

// The sensor position (row, col of the image area) that sees master point
// (mx, my) in an impression without distortion.
void from_master(const Grid& g, const ImpressionParams& p, double mx, double my, double* row, double* col) {
  const int rows = g.rows - g.first_image_row;
  const double a = p.rotation_deg * kPi / 180.0;
  const double dx = mx - p.center_x, dy = my - p.center_y;
  *col = std::cos(a) * dx + std::sin(a) * dy + (g.cols - 1) / 2.0;
  *row = -std::sin(a) * dx + std::cos(a) * dy + (rows - 1) / 2.0;
}

// Correlation of two impressions over the sensor area they share through the
// master's coordinates.
double overlap_correlation(const Grid& g, const Impression& a, const ImpressionParams& pa, const Impression& b,
                           const ImpressionParams& pb) {
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  int n = 0;
  const int rows = g.rows - g.first_image_row;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < g.cols; ++c) {
      double mx, my, rb, cb;
      pa.to_master(g, r, c, &mx, &my);
      from_master(g, pb, mx, my, &rb, &cb);
      const int ir = static_cast<int>(std::lround(rb)), ic = static_cast<int>(std::lround(cb));
      if (ir < 0 || ic < 0 || ir >= rows || ic >= g.cols) continue;
      const double va = a.image[(r + g.first_image_row) * g.cols + c];
      const double vb = b.image[(ir + g.first_image_row) * g.cols + ic];
      sa += va, sb += vb, saa += va * va, sbb += vb * vb, sab += va * vb, ++n;
    }
  if (n < 200) return 0.0;
  const double cov = sab / n - sa / n * sb / n;
  return cov / std::sqrt((saa / n - sa / n * sa / n) * (sbb / n - sb / n * sb / n));
}

TEST(SyntheticRealism, TouchesOfOneFingerShareItsRidgesOthersDoNot) {
  const Grid& g = *fpsynth::grid_for_model("sorrel");
  for (uint64_t finger = 1; finger <= 5; ++finger) {
    SCOPED_TRACE(finger);
    ImpressionParams pa = fpsynth::draw_impression(fpsynth::impression_seed(finger, 0), g);
    ImpressionParams pb = fpsynth::draw_impression(fpsynth::impression_seed(finger, 1), g);
    // Overlapping touches, turned against each other; no distortion, so that
    // the sensor positions can be mapped back exactly.
    pa.distortion = pb.distortion = 0.0;
    pa.full_contact = pb.full_contact = true;
    pb.center_x = pa.center_x + 9.0;
    pb.center_y = pa.center_y - 14.0;
    pb.rotation_deg = pa.rotation_deg + 17.0;
    const Master same = fpsynth::cached_master(finger, fpsynth::class_of_finger(finger), shared_cache());
    const Master other = fpsynth::cached_master(finger + 100, fpsynth::class_of_finger(finger), shared_cache());
    const Impression a = fpsynth::render_impression(same, pa, g);
    const Impression b = fpsynth::render_impression(same, pb, g);
    const Impression c = fpsynth::render_impression(other, pb, g);
    EXPECT_GT(overlap_correlation(g, a, pa, b, pb), 0.6);
    EXPECT_LT(std::fabs(overlap_correlation(g, a, pa, c, pb)), 0.3);
  }
}

}  // namespace
