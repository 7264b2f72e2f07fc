// Synthetic fingerprints for the tests of the fingerprint application, which
// has no real images to work on.
//
// A master print is a whole finger's ridge map, made from a seed (the finger's
// identity) and a pattern class. An impression is one touch of that finger on
// a sensor: the master placed with a shift and a rotation, distorted a little,
// pressed harder or softer, wetter or drier, with an elliptic contact area and
// noise, and sampled into the sensor's pixel grid. A sample is 1 for full ridge
// contact and 0 for a valley or no skin, as the sensors see it: ridges touch
// the sensor and raise the pixel value.
//
// Everything follows from the seeds alone, bit for bit on every build.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fpsynth {

enum class FingerClass { arch = 0, loop = 1, whorl = 2 };

const char* class_name(FingerClass c);
bool parse_class(const std::string& name, FingerClass* out);

// The class of finger number `finger`, drawn with roughly the frequencies of
// real fingers (loops most, then whorls, few arches).
FingerClass class_of_finger(uint64_t finger);

// A core (+1/2 turn of the ridge orientation around it) or a delta (-1/2),
// in master sample coordinates (x to the right, y down).
struct Singularity {
  double x;
  double y;
  bool core;
};

struct Master {
  static constexpr int kSize = 320;
  uint64_t seed = 0;
  FingerClass cls = FingerClass::loop;
  std::vector<Singularity> singularities;
  // kSize x kSize ridge map in [0, 1], row-major; 1 is the top of a ridge.
  std::vector<float> ridge;

  // Bilinear sample at a real position; 0 outside the map.
  double sample(double x, double y) const;
};

// Makes the master print of (seed, class). Takes a few tenths of a second.
Master make_master(uint64_t seed, FingerClass cls);

// The master of (seed, class) through a cache folder: read when a valid file
// is there, else made and written (atomically, so parallel tests may share the
// folder). An empty folder name means no cache. A damaged or foreign file is
// ignored and replaced. A folder that cannot serve (a file, a folder that
// cannot be made or written in) is given up for the rest of the process,
// said once on standard error.
Master cached_master(uint64_t seed, FingerClass cls, const std::string& cache_dir);

// The cache folder of this build tree, or $FP_SYNTH_CACHE when set ("" turns
// the cache off).
std::string default_cache_dir();

// A sensor's pixel grid. Rows and columns are those of the frame the chip
// library reads, without dummy columns; Quill's dummy row is row 0 of its grid
// and no finger reaches it.
struct Grid {
  const char* model;
  int rows;
  int cols;
  int first_image_row;  // 1 for Quill's dummy row, else 0
};

// "brine" 64 x 64, "wisp" 48 x 48, "sorrel" 112 rows x 96 columns (both of
// its sensor types), "quill" 89 x 88 (the dummy row and 88 x 88); nullptr
// for another name.
const Grid* grid_for_model(const std::string& model);
const std::vector<Grid>& all_grids();

// A smooth field in [-1, 1] over sensor coordinates: three slow waves.
struct Waves {
  double kx[3] = {};
  double ky[3] = {};
  double phase[3] = {};
  double weight[3] = {};  // summing to 1
  double at(double u, double v) const;
};

// How one touch lies on the sensor. Drawn from an impression seed by
// draw_impression; callers may change any field (e.g. the rotation) before
// rendering.
struct ImpressionParams {
  // Master position under the centre of the sensor's image area.
  double center_x = Master::kSize / 2.0;
  double center_y = Master::kSize / 2.0;
  double rotation_deg = 0.0;  // of the finger on the sensor, -20 .. 20
  // Elastic distortion: a smooth displacement of at most `distortion`
  // samples, the sum of three slow waves per axis.
  double distortion = 0.0;  // 0 .. 3
  Waves warp[2];
  // Pressure: the ridge map's level at which skin meets the sensor; lower is
  // harder pressure and wider ridges. It drifts by up to `patchiness` over
  // the sensor, as skin is drier or pressed less in places.
  double threshold = 0.5;
  double patchiness = 0.0;
  Waves patches;
  // Moisture: valley floor and ridge height of the sample levels.
  double valley_level = 0.0;
  double contrast = 1.0;
  // Contact ellipse in sensor coordinates (columns, rows, from the image
  // area's centre), soft over about 3 samples at its edge.
  bool full_contact = false;
  double contact_x = 0.0;
  double contact_y = 0.0;
  double contact_a = 1e9;  // semi-axis along contact_angle
  double contact_b = 1e9;
  double contact_angle_deg = 0.0;
  // Standard deviation of the noise on sample levels.
  double noise = 0.0;
  uint64_t noise_seed = 0;
  // The whole touch moved across the sensor by this many samples (columns,
  // rows), contact area included: a swipe changes it from frame to frame.
  double shift_x = 0.0;
  double shift_y = 0.0;

  // The master position seen by image sample (row, col) of the grid's image
  // area (row 0 is the first image row).
  void to_master(const Grid& grid, double row, double col, double* mx, double* my) const;
};

ImpressionParams draw_impression(uint64_t impression_seed, const Grid& grid);

// The impression seed of touch number `impression` of finger `finger`.
uint64_t impression_seed(uint64_t finger, uint64_t impression);

struct Impression {
  int rows = 0;
  int cols = 0;
  int first_image_row = 0;
  // rows x cols each, row-major, 0..255.
  std::vector<uint8_t> level;    // ridge contact where there is skin (1 = 255)
  std::vector<uint8_t> contact;  // share of the sample under skin
  std::vector<uint8_t> image;    // level x contact: what a sensor shows of the finger
};

Impression render_impression(const Master& master, const ImpressionParams& params, const Grid& grid);

// Touch `impression` of finger `finger` on `grid`, its master through the
// default cache.
Impression finger_impression(uint64_t finger, uint64_t impression, const Grid& grid);

// Binary PGM ("P5", width height, 255) of an 8-bit image.
std::string to_pgm(int rows, int cols, const std::vector<uint8_t>& pixels);

}  // namespace fpsynth
