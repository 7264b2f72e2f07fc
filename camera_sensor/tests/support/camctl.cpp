// camctl: a shell tool over the camera sensor manager on the host settings.
//   camctl calib write KIND FILE       stores FILE's bytes as the kind's calibration
//   camctl calib read KIND [--out FILE] prints "size N" and writes the data
//   camctl scan                        prints the physical and logical tables, the name
//                                      file and the property vendor.cam.sensor.info
//   camctl open PHY [--mode M]... [--stream] [--autotest] [--af POS]... [--ioctl CMD]...
//               [--exif TYPE=VALUE]...
//                                      runs the HAL's sequence on a context: open, the
//                                      modes, stream on, the focus positions, ioctls and
//                                      EXIF settings, stream off, close; prints each result
// Exit 0 on success; 1 when a call fails or an output cannot be written; 2
// for a bad argument or input file. A failure is one line on standard error.
// Plug-ins are found through LD_LIBRARY_PATH; the device transcript is
// sim/tulk_sensor.log under DEVICE_ROOT.
#include <cutils/properties.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "camera_sensor/include/camera_sensor/sensor_hal.h"
#include "platform/output_file.h"

namespace {

// Runs one calibration, scan or open command against the sensor HAL and turns the outcome into an
// exit status. run_tool chooses the command; arguments and input files are checked before the HAL
// is called, and results go to standard output as they come. The helpers bad and failed print the
// error line and return the matching status, so callers simply return their result. The open
// command first collects its options in OpenArgs, then open_sequence replays them in a fixed order
// on one context.
constexpr int kExitFailed = 1;
constexpr int kExitBadInput = 2;

void usage(FILE* to) {
  std::fprintf(to,
               "usage: camctl calib write KIND FILE\n"
               "       camctl calib read KIND [--out FILE]\n"
               "       camctl scan\n"
               "       camctl open PHY [--mode M]... [--stream] [--autotest] [--af POS]... [--ioctl CMD]...\n"
               "                   [--exif TYPE=VALUE]...\n");
}

// A bad argument or input: one line, exit status 2.
int bad(const std::string& why) {
  std::fprintf(stderr, "camctl: %s\n", why.c_str());
  return kExitBadInput;
}

// A call that failed: one line, exit status 1.
int failed(const std::string& why) {
  std::fprintf(stderr, "camctl: %s\n", why.c_str());
  return kExitFailed;
}

// Reads any unsigned 32-bit argument, not only kinds: sensor numbers, modes, positions, ioctl
// commands and EXIF pairs come through here too. Base 0 accepts C prefixes, so 0x10 is 16 and 010
// is 8. On failure *kind is left as it was.
bool parse_kind(const char* text, uint32_t* kind) {
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 0);
  // end == text means no digits were found, as for an empty argument, and a character left at end
  // means trailing text, as in 3x.
  if (end == text || *end || v > 0xffffffffUL) return false;
  *kind = static_cast<uint32_t>(v);
  return true;
}

std::string block_sizes() {
  return "a calibration block holds 1 to " + std::to_string(SENSOR_CALIBRATION_MAX_SIZE) + " bytes";
}

int calib_write(uint32_t kind, const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return bad(std::string(path) + ": cannot read: " + std::strerror(errno));
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.empty()) return bad(std::string(path) + ": empty: " + block_sizes());
  if (data.size() > SENSOR_CALIBRATION_MAX_SIZE) {
    return bad(std::string(path) + ": " + std::to_string(data.size()) + " bytes: " + block_sizes());
  }
  // The cast cannot lose bits, because the size was checked against the maximum above.
  if (sensor_write_calibration_otp(data.data(), kind, static_cast<uint32_t>(data.size())) == 0) return 0;
  return failed("calib write " + std::to_string(kind) + ": the block was not stored (the device log says why)");
}

int calib_read(uint32_t kind, const char* out_path) {
  sensor_calibration_result result{};
  if (sensor_read_calibration_otp(kind, &result) != 0) {
    return failed("calib read " + std::to_string(kind) +
                  ": neither the working copy nor the backup holds a whole block");
  }
  // Printed before the output file is tried, so the size appears even when that write fails.
  // Without a path the size is the whole result.
  std::printf("size %u\n", result.size);
  if (!out_path || platform::write_output_file(out_path, result.data, result.size) == 0) return 0;
  return failed(std::string("cannot write ") + out_path + ": " + std::strerror(errno));
}

// Line feeds shown as "\\n", so that each record stays on one line.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

int scan() {
  // Asks for the count before any entry is fetched; the indexes below stay under it.
  uint32_t count = sensorGetPhysicalSnsNum();
  std::printf("physical %u\n", count);
  for (uint32_t i = 0; i < count; ++i) {
    const phy_sensor_info* phy = sensorGetPhysicalSnsInfo(static_cast<int32_t>(i));
    // One byte longer than the field and zeroed, so a name that fills the field without a
    // terminator still ends properly when printed.
    char name[sizeof phy->sensor_name + 1] = {};
    std::memcpy(name, phy->sensor_name, sizeof phy->sensor_name);
    std::printf("slot %d name %s facing %u orientation %u format %u size %ux%u\n", phy->slot_id,
                name[0] ? name : "-", phy->facing, phy->orientation, phy->image_format, phy->source_width,
                phy->source_height);
  }
  uint32_t logical_count = sensorGetLogicalSnsNum();
  std::printf("logical %u\n", logical_count);
  for (uint32_t i = 0; i < logical_count; ++i) {
    const logical_sensor_info* l = sensorGetLogicalSnsInfo(static_cast<int32_t>(i));
    std::printf("logical %d multi %d group %u members", l->logical_id, l->multi_camera_id, l->group);
    // Bounded by the array size as well as by member_num, so a larger count cannot read past
    // member_phy_id. Members 0 and 2 print as " 0,2".
    for (uint32_t m = 0; m < l->member_num && m < SENSOR_PHY_NUM; ++m)
      std::printf("%s%d", m ? "," : " ", l->member_phy_id[m]);
    std::printf("\n");
  }
  // The dash stays when the name file cannot be opened, while an empty file prints as "".
  std::string name_file = "-";
  const char* root = std::getenv("DEVICE_ROOT");
  // Without DEVICE_ROOT the prefix is empty and the path is the system's own.
  std::ifstream in(std::string(root ? root : "") + "/sys/devices/virtual/misc/tulk_sensor/camera_sensor_name");
  if (in) name_file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  char property[PROPERTY_VALUE_MAX] = {};
  property_get("vendor.cam.sensor.info", property, "");
  std::printf("name file \"%s\"\nproperty \"%s\"\n", escaped(name_file).c_str(), escaped(property).c_str());
  return 0;
}

// Repeated options keep their order within one list, but the order between different options is
// lost: "--af 5 --mode 1" still sets the mode first.
struct OpenArgs {
  uint32_t phy = 0;
  std::vector<uint32_t> modes;
  bool stream = false;
  uint32_t autotest = 0;
  std::vector<uint32_t> positions;
  std::vector<uint32_t> ioctls;
  std::vector<std::pair<uint32_t, uint32_t>> exifs;
};

uint32_t exif_word(const sensor_exif_info* exif, size_t offset) {
  uint32_t v;
  // Copying the bytes avoids an unaligned or wrongly typed read. The offset must leave four bytes
  // inside the block; the callers use 0, 4, 8 and 12.
  std::memcpy(&v, exif->bytes + offset, sizeof v);
  return v;
}

int open_sequence(const OpenArgs& a) {
  // The count is dropped; the call is made for its effect, ahead of the open.
  sensorGetPhysicalSnsNum();
  // make_unique value-initialises the context, so its plain fields do not start with leftover
  // memory.
  auto ctx = std::make_unique<sensor_drv_context>();
  int failures = 0;
  // Prints and counts a result without stopping, so a failing step does not keep the later ones,
  // above all stream off and close, from running.
  auto report = [&failures](const char* what, long value, long result) {
    std::printf("%s %ld: %ld\n", what, value, result);
    if (result != 0) ++failures;
  };
  int32_t ret = sensor_open_common(ctx.get(), a.phy, a.autotest);
  report("open", a.phy, ret);
  // The one early exit: after a failed open no further call is made on the context, not even
  // close.
  if (ret != 0) return failed("open " + std::to_string(a.phy) + ": sensor_open_common gave " + std::to_string(ret));
  for (uint32_t mode : a.modes) report("mode", mode, sensor_set_mode_common(ctx.get(), mode));
  if (a.stream) report("stream", 1, sensor_stream_ctrl_common(ctx.get(), 1));
  for (uint32_t pos : a.positions) report("af", pos, sensor_af_set_pos(ctx.get(), pos));
  for (uint32_t cmd : a.ioctls) {
    // A fresh zeroed buffer for each command, so data left by one ioctl is not passed to the next.
    uint8_t argument[256] = {};
    int32_t ret = sensor_drv_ioctl(ctx.get(), cmd, argument);
    std::printf("ioctl 0x%x: %d\n", cmd, ret);
    if (ret != 0) ++failures;
  }
  for (const auto& e : a.exifs) {
    int32_t ret = sensor_set_exif_common(ctx.get(), e.first, e.second);
    // Starts null and is tested before each use, so the words print as 0 if the getter supplies no
    // block. The block is read back even when the setting was refused, to show what it holds then.
    sensor_exif_info* exif = nullptr;
    sensor_get_exif_common(ctx.get(), &exif);
    std::printf("exif %u=%u: %d flags 0x%08x 0x%08x exposure %u/%u\n", e.first, e.second, ret,
                exif ? exif_word(exif, 0) : 0, exif ? exif_word(exif, 4) : 0, exif ? exif_word(exif, 8) : 0,
                exif ? exif_word(exif, 12) : 0);
    if (ret != 0) ++failures;
  }
  // Follows the same flag as stream on and must come before the close.
  if (a.stream) report("stream", 0, sensor_stream_ctrl_common(ctx.get(), 0));
  uint32_t mode = 0;
  // Has to be asked while the context is still open. A failure here only leaves the line out and
  // is not counted.
  if (sensor_get_mode_common(ctx.get(), &mode) == 0) std::printf("current mode %u\n", mode);
  report("close", a.phy, sensor_close_common(ctx.get()));
  if (failures == 0) return 0;
  return failed("open " + std::to_string(a.phy) + ": " + std::to_string(failures) + " of the calls failed (above)");
}

// Both the missing-value check and the number branch of parse_open rely on this list. An option
// added here also needs its own target there, because any name other than --mode and --af lands in
// ioctls.
bool is_option_with_number(const std::string& a) { return a == "--mode" || a == "--af" || a == "--ioctl"; }

// "" or what is wrong with the arguments of open.
std::string parse_open(const std::vector<std::string>& args, OpenArgs* out) {
  // args[0] is the command word itself, so PHY is args[1] and the options start at index 2.
  if (args.size() < 2) return "open needs PHY";
  if (!parse_kind(args[1].c_str(), &out->phy)) return "open: \"" + args[1] + "\" is not a sensor number";
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Tested for every option that takes a value before args[i + 1] is read, so a trailing --mode
    // gives an error instead of an access past the end.
    const bool has_value = i + 1 < args.size();
    uint32_t number = 0;
    if (a == "--stream") {
      out->stream = true;
    } else if (a == "--autotest") {
      out->autotest = 1;
    } else if ((is_option_with_number(a) || a == "--exif") && !has_value) {
      return a + " needs a value";
    } else if (is_option_with_number(a)) {
      if (!parse_kind(args[i + 1].c_str(), &number)) return a + ": \"" + args[i + 1] + "\" is not a number";
      (a == "--mode" ? out->modes : a == "--af" ? out->positions : out->ioctls).push_back(number);
      // Steps over the value just used, so the loop does not take it for an option.
      ++i;
    } else if (a == "--exif") {
      const std::string& pair = args[++i];
      const size_t eq = pair.find('=');
      uint32_t type = 0, value = 0;
      // Splits at the first equals sign: 1=0x10 gives type 1 and value 16. An empty side is
      // refused, and so is 1=2=3, whose value part 2=3 is not a number.
      if (eq == std::string::npos || !parse_kind(pair.substr(0, eq).c_str(), &type) ||
          !parse_kind(pair.substr(eq + 1).c_str(), &value))
        return "--exif: \"" + pair + "\" is not TYPE=VALUE";
      out->exifs.emplace_back(type, value);
    } else {
      return "open: unknown option \"" + a + "\"";
    }
  }
  return "";
}

// calib write KIND FILE, calib read KIND [--out FILE].
int calib(const std::vector<std::string>& args) {
  if (args.size() < 3) return bad("calib write KIND FILE or calib read KIND [--out FILE]");
  uint32_t kind = 0;
  // The kind is checked before the read or write word, so an unknown word with a bad kind is
  // reported as a bad kind.
  if (!parse_kind(args[2].c_str(), &kind) || kind < SENSOR_CALIBRATION_KIND_MIN || kind > SENSOR_CALIBRATION_KIND_MAX) {
    return bad("calib: kind \"" + args[2] + "\": the kinds are " + std::to_string(SENSOR_CALIBRATION_KIND_MIN) +
               " to " + std::to_string(SENSOR_CALIBRATION_KIND_MAX));
  }
  // Exact argument counts make a surplus argument fall through to the usage error instead of being
  // ignored.
  if (args[1] == "write" && args.size() == 4) return calib_write(kind, args[3].c_str());
  if (args[1] == "read" && args.size() == 3) return calib_read(kind, nullptr);
  if (args[1] == "read" && args.size() == 5 && args[3] == "--out") return calib_read(kind, args[4].c_str());
  return bad("calib write KIND FILE or calib read KIND [--out FILE]");
}

}  // namespace

static int run_tool(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The comma runs usage, which returns nothing, and then yields the status. With no arguments the
  // text goes to standard error with status 2, while --help sends it to standard output with 0.
  if (args.empty()) return usage(stderr), kExitBadInput;
  if (args[0] == "--help") return usage(stdout), 0;
  if (args[0] == "scan") return args.size() == 1 ? scan() : bad("scan takes no argument");
  if (args[0] == "calib") return calib(args);
  if (args[0] != "open") return bad("unknown command \"" + args[0] + "\" (calib, scan or open)");
  OpenArgs open_args;
  const std::string why = parse_open(args, &open_args);
  // An empty text from parse_open means the arguments are good; otherwise nothing has been opened
  // yet.
  return why.empty() ? open_sequence(open_args) : bad(why);
}

// The status passes through finish_stdout, which is how output that could not be written can still
// change the exit status after a command succeeded.
int main(int argc, char** argv) { return platform::finish_stdout("camctl", run_tool(argc, argv)); }
