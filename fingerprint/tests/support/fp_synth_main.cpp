// fp_synth: writes one synthetic impression as a binary PGM image, so that
// people can look at what the tests feed the sensors.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "fingerprint/tests/support/brine_pipeline.h"
#include "fingerprint/tests/support/synthetic_finger.h"
#include "platform/output_file.h"

namespace {

// Draws one touch of one synthetic finger and writes it to a file as a PGM image. main reads the
// options, checks that the needed ones are there and fit together, then gets the finger's master
// and draws the touch from the finger and impression numbers. The touch is either rendered
// straight into the model's grid or, for the later brine stages, sent through the simulated
// sensor. Bad usage ends with 2 and a failed write with 1.
void usage(FILE* out) {
  std::fprintf(out,
               "usage: fp_synth --finger F --impression I --model brine|wisp|sorrel|quill --out FILE\n"
               "                [--class arch|loop|whorl] [--stage touch|frame|processed]\n"
               "Writes touch I of synthetic finger F, sampled into the model's pixel grid, as a\n"
               "binary PGM image. Ridges in contact are bright, valleys and bare sensor dark.\n"
               "Quill's image has its dummy row on top. The finger's class follows from F\n"
               "unless --class is given. Masters are cached in $FP_SYNTH_CACHE or the build tree.\n"
               "--stage (brine only) shows the touch as the chip library sees it instead: the raw\n"
               "frame of the simulated sensor (65 x 64, the dummy column first), or the processed\n"
               "64 x 64 image that the feature algorithm reads.\n");
}

// Signs are refused because strtoull would turn "-1" into the largest value. An empty text must be
// caught too: it would leave end on the terminator and pass as 0.
bool parse_number(const char* text, uint64_t* out) {
  if (!*text || *text == '-' || *text == '+') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t finger = 0, impression = 0;
  bool have_finger = false, have_impression = false, have_class = false;
  std::string model, out, stage = "touch";
  fpsynth::FingerClass cls = fpsynth::FingerClass::loop;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    // Comes before the value check, since help takes no value and may be the last argument.
    if (opt == "--help" || opt == "-h") {
      usage(stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "fp_synth: %s needs a value\n", opt.c_str());
      return 2;
    }
    const char* value = argv[++i];
    if (opt == "--finger") {
      have_finger = parse_number(value, &finger);
      if (!have_finger) {
        std::fprintf(stderr, "fp_synth: bad finger number \"%s\"\n", value);
        return 2;
      }
    } else if (opt == "--impression") {
      have_impression = parse_number(value, &impression);
      if (!have_impression) {
        std::fprintf(stderr, "fp_synth: bad impression number \"%s\"\n", value);
        return 2;
      }
    } else if (opt == "--model") {
      model = value;
    } else if (opt == "--out") {
      out = value;
    } else if (opt == "--stage") {
      stage = value;
      if (stage != "touch" && stage != "frame" && stage != "processed") {
        std::fprintf(stderr, "fp_synth: unknown stage \"%s\"\n", value);
        return 2;
      }
    } else if (opt == "--class") {
      have_class = fpsynth::parse_class(value, &cls);
      if (!have_class) {
        std::fprintf(stderr, "fp_synth: unknown class \"%s\"\n", value);
        return 2;
      }
    } else {
      std::fprintf(stderr, "fp_synth: unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  if (argc == 1) {
    usage(stderr);
    return 2;
  }
  // Reports the first one missing, in this order. The flags tell a number that was given as 0 from
  // one that was not given at all.
  for (const auto& [given, name] : {std::pair<bool, const char*>{have_finger, "--finger"},
                                    {have_impression, "--impression"},
                                    {!model.empty(), "--model"},
                                    {!out.empty(), "--out"}}) {
    if (!given) {
      std::fprintf(stderr, "fp_synth: %s is needed\n", name);
      return 2;
    }
  }
  const fpsynth::Grid* grid = fpsynth::grid_for_model(model);
  if (!grid) {
    std::fprintf(stderr, "fp_synth: unknown model \"%s\"\n", model.c_str());
    return 2;
  }
  // Checked after the loop because --stage may stand before --model.
  if (stage != "touch" && model != "brine") {
    std::fprintf(stderr, "fp_synth: --stage %s is for brine only\n", stage.c_str());
    return 2;
  }
  // The class option may come before --finger, so the default is worked out only once the finger
  // number is final.
  if (!have_class) cls = fpsynth::class_of_finger(finger);

  const fpsynth::Master master = fpsynth::cached_master(finger, cls, fpsynth::default_cache_dir());
  const fpsynth::ImpressionParams touch = fpsynth::draw_impression(fpsynth::impression_seed(finger, impression), *grid);
  std::string pgm;
  if (stage == "touch") {
    const fpsynth::Impression im = fpsynth::render_impression(master, touch, *grid);
    pgm = fpsynth::to_pgm(im.rows, im.cols, im.image);
  } else {
    fpsim::BrinePipeline sensor;
    const std::vector<uint8_t> frame = sensor.frame(master, touch);
    // The raw frame is one column wider than the grid because of the dummy column: 65 against 64.
    // Processing drops it, so the processed image has the grid's own width.
    pgm = stage == "frame" ? fpsynth::to_pgm(grid->rows, grid->cols + 1, frame)
                           : fpsynth::to_pgm(grid->rows, grid->cols, sensor.process(frame));
  }

  // The size is passed along because pixel bytes may be 0, which would end a C string early.
  if (platform::write_output_file(out, pgm.data(), pgm.size()) != 0) {
    std::fprintf(stderr, "fp_synth: cannot write %s: %s\n", out.c_str(), std::strerror(errno));
    return 1;
  }
  return 0;
}
