// fp_synth: writes one synthetic impression as a binary PGM image, so that
// people can look at what the tests feed the sensors.
#include <cstdint>
#include <string>
#include <vector>

#include "fingerprint/sim/brine_pipeline.h"
#include "fingerprint/synthetic/synthetic_finger.h"
#include "platform/command_line.h"
#include "platform/output_file.h"

namespace {

constexpr char kUsage[] =
    "usage: fp_synth --finger F --impression I --model brine|wisp|sorrel|quill --out FILE\n"
    "                [--class arch|loop|whorl] [--stage touch|frame|processed]\n"
    "Writes touch I of synthetic finger F, sampled into the model's pixel grid, as a\n"
    "binary PGM image. Ridges in contact are bright, valleys and bare sensor dark.\n"
    "Quill's image has its dummy row on top. The finger's class follows from F\n"
    "unless --class is given. Masters are cached in $FP_SYNTH_CACHE or the build tree.\n"
    "--stage (brine only) shows the touch as the chip library sees it instead: the raw\n"
    "frame of the simulated sensor (65 x 64, the dummy column first), or the processed\n"
    "64 x 64 image that the feature algorithm reads.\n";

struct Options {
  uint64_t finger = 0;
  uint64_t impression = 0;
  std::string model, out, stage = "touch";
  // Tells a class given on the command line from the default in cls, which render ignores while
  // this is false.
  bool have_class = false;
  fpsynth::FingerClass cls = fpsynth::FingerClass::loop;
};

// Reads the command line into *o; the exit status of a wrong one, or 0.
int parse(int argc, char** argv, Options* o) {
  platform::CommandLine cl;
  cl.number<uint64_t>("--finger", 0, UINT64_MAX, &o->finger)
      .number<uint64_t>("--impression", 0, UINT64_MAX, &o->impression)
      .choice("--model", {"brine", "wisp", "sorrel", "quill"}, &o->model)
      .text("--out", &o->out)
      .choice("--stage", {"touch", "frame", "processed"}, &o->stage)
      .custom("--class", [o](const std::string& name) {
        // An empty text accepts the value; any other text is the reason it is refused. parse_class
        // fills in cls directly.
        o->have_class = fpsynth::parse_class(name, &o->cls);
        return o->have_class ? "" : "is not arch, loop or whorl";
      });
  if (cl.parse(argc, argv) != 0) return platform::kExitBadInput;
  if (cl.refuse_more_than(0) != 0) return platform::kExitBadInput;
  // Asked through given() because the values cannot tell: finger 0 and impression 0 are valid, and
  // they are the defaults too.
  for (const char* needed : {"--finger", "--impression", "--model", "--out"}) {
    if (!cl.given(needed)) return platform::tool_failure(platform::kExitBadInput, std::string(needed) + " is needed");
  }
  // render sends every stage but touch through the Brine pipeline whatever the model, so other
  // models have to be turned away here.
  if (o->stage != "touch" && o->model != "brine") {
    return platform::tool_failure(platform::kExitBadInput, "--stage " + o->stage + " is for brine only");
  }
  return 0;
}

// The image the options ask for, as a PGM file.
std::string render(const Options& o) {
  // The pointer is used unchecked below, which relies on parse having limited the model to its
  // four names.
  const fpsynth::Grid* grid = fpsynth::grid_for_model(o.model);
  const fpsynth::FingerClass cls = o.have_class ? o.cls : fpsynth::class_of_finger(o.finger);
  const fpsynth::Master master = fpsynth::cached_master(o.finger, cls, fpsynth::default_cache_dir());
  // The seed depends only on finger and impression, so the same options draw the same touch again.
  const fpsynth::ImpressionParams touch =
      fpsynth::draw_impression(fpsynth::impression_seed(o.finger, o.impression), *grid);
  if (o.stage == "touch") {
    const fpsynth::Impression im = fpsynth::render_impression(master, touch, *grid);
    return fpsynth::to_pgm(im.rows, im.cols, im.image);
  }
  fpsim::BrinePipeline sensor;
  const std::vector<uint8_t> frame = sensor.frame(master, touch);
  // The raw frame is one column wider than the grid because of its dummy column: 65 by 64 pixels
  // for a 64 by 64 grid. Processing drops that column, so its image has the grid's own size.
  return o.stage == "frame" ? fpsynth::to_pgm(grid->rows, grid->cols + 1, frame)
                            : fpsynth::to_pgm(grid->rows, grid->cols, sensor.process(frame));
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("fp_synth");
  int status = 0;
  // When this answers true the run is over, and status holds the exit code to return.
  if (platform::usage_asked(argc, argv, kUsage, &status)) return status;
  Options o;
  status = parse(argc, argv, &o);
  if (status != 0) return status;
  // The argument is evaluated first, so the whole image exists in memory before anything is
  // written to the output.
  return platform::write_tool_output(o.out, render(o));
}
