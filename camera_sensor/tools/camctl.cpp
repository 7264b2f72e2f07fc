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
// Exit 0 on success; 1 when a call fails, when what was asked did not happen
// (no sensor configured or identified, a mode that does not hold, a block of
// which only the backup copy was written) or an output cannot be written; 2
// for a bad argument or input file. A failure is one line on standard error.
// Plug-ins are found through LD_LIBRARY_PATH; the device transcript is
// sim/tulk_sensor.log under DEVICE_ROOT.
#include <android/log.h>
#include <cutils/properties.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "camera_sensor/include/camera_sensor/sensor_hal.h"
#include "camera_sensor/src/calibration_format.h"
#include "platform/command_line.h"
#include "platform/device_root.h"
#include "platform/input_file.h"
#include "platform/log_capture.h"
#include "platform/output_file.h"

namespace {

using platform::kExitBadInput;
using platform::kExitFailed;
using platform::quoted;
using platform::tool_failure;

constexpr char kUsage[] =
    "usage: camctl calib write KIND FILE\n"
    "       camctl calib read KIND [--out FILE]\n"
    "       camctl scan\n"
    "       camctl open PHY [--mode M]... [--stream] [--autotest] [--af POS]... [--ioctl CMD]...\n"
    "                   [--exif TYPE=VALUE]...\n";

constexpr char kCalibUsage[] = "calib write KIND FILE or calib read KIND [--out FILE]";
constexpr char kSensorConfig[] = "/vendor/etc/sensor_config.xml";
constexpr char kSensorDevice[] = "/dev/tulk_sensor";
constexpr char kNameFile[] = "/sys/devices/virtual/misc/tulk_sensor/camera_sensor_name";
// The configuration has no largest size of its own: a module is a few
// hundred bytes and a phone carries at most six, so a megabyte leaves room
// for any comments and layout while an endless file is refused at once.
constexpr platform::InputFormat kSensorConfigFormat{"sensor configuration", 1 << 20};
// The driver's name file is a sysfs attribute: one page at most.
constexpr platform::InputFormat kNameFileFormat{"sensor name file", 4096, platform::EmptyInput::kAllowed};
// A block is what the library's read buffer holds.
constexpr platform::InputFormat kBlockFormat{"calibration block", SENSOR_CALIBRATION_MAX_SIZE,
                                             platform::EmptyInput::kAllowed};
// What the library logs once a block's backup copy is complete: its write
// answers only for the working copy. An information line, which a process
// that opened no sensor logs whatever the level properties say.
constexpr char kBackupWritten[] = ":backup image write success!";
// sensor_drv_ioctl hands commands up to 0x2ff to the OTP, sensor or focus
// plug-in; above them it does nothing.
constexpr uint32_t kLastIoctl = 0x2ff;
// The EXIF setter's highest type (40, the exposure in ns).
constexpr uint32_t kLastExifType = 40;

// Runs call while holding back the library's log lines, then hands them on
// to the log as they were. Returns whether one of them holds text.
template <typename Call>
bool library_logs(const char* text, Call call) {
  std::vector<platform::LogEntry> entries;
  {
    platform::LogCapture capture;
    call();
    entries = capture.entries();
  }
  bool found = false;
  for (const platform::LogEntry& e : entries) {
    __android_log_write(e.prio, e.tag.c_str(), e.msg.c_str());
    found = found || e.msg.find(text) != std::string::npos;
  }
  return found;
}

std::string block_sizes() {
  return "a calibration block holds 1 to " + std::to_string(SENSOR_CALIBRATION_MAX_SIZE) + " bytes";
}

int calib_write(uint32_t kind, const std::string& path) {
  std::vector<uint8_t> data;
  if (int status = platform::read_tool_input(path, kBlockFormat, &data)) return status;
  if (data.empty()) return tool_failure(kExitBadInput, path + ": empty: " + block_sizes());
  int32_t ret = 0;
  const bool backup = library_logs(kBackupWritten, [&] {
    ret = sensor_write_calibration_otp(data.data(), kind, static_cast<uint32_t>(data.size()));
  });
  if (ret == 0) return 0;
  const std::string what = "calib write " + std::to_string(kind) + ": ";
  if (backup) {
    return tool_failure(kExitFailed, what + "only the backup copy was written, the working copy was not "
                                            "(the device log says why)");
  }
  return tool_failure(kExitFailed, what + "the block was not stored (the device log says why)");
}

// Which file a name stands for once its links are followed, for a file
// that may not be there yet: the real path of the longest part of the name
// that is there, followed by the rest as written.
std::string resolved_name(std::string path) {
  if (path.empty() || path[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd)) path = std::string(cwd) + "/" + path;
  }
  std::string rest;
  for (int step = 0; step < 256 && !path.empty(); ++step) {
    char real[PATH_MAX];
    if (::realpath(path.c_str(), real)) return real + rest;
    struct stat st;
    char link[PATH_MAX];
    const ssize_t n = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)
                          ? ::readlink(path.c_str(), link, sizeof link - 1)
                          : -1;
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) break;
    if (n > 0) {  // a link to nothing yet: what it names, from the link's folder
      const std::string target(link, static_cast<size_t>(n));
      path = target[0] == '/' ? target : path.substr(0, slash + 1) + target;
      continue;
    }
    rest = path.substr(slash) + rest;
    path = path.substr(0, slash);
  }
  return path + rest;
}

// Whether the two names are one file: by device and inode when both are
// there, by their resolved names when one is not.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  const bool a_there = ::stat(a.c_str(), &sa) == 0, b_there = ::stat(b.c_str(), &sb) == 0;
  if (a_there && b_there) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  return !a_there && !b_there && resolved_name(a) == resolved_name(b);
}

// The raw block is no stored copy: written over one of the library's own
// copies it would leave a file without its header, and the calibration
// would no longer read back once both were. "" or why not.
std::string stored_copy(const std::string& out_path) {
  for (uint32_t kind = SENSOR_CALIBRATION_KIND_MIN; kind <= SENSOR_CALIBRATION_KIND_MAX; ++kind) {
    // Only the library's own writes may replace them.
    const std::pair<const char*, std::string> copies[] = {
        {"working copy", platform::device_path(calibration::working_path(kind)).str()},
        {"backup", platform::device_path(calibration::backup_path(kind)).str()}};
    for (const auto& [what, host] : copies) {
      if (same_file(out_path, host)) {
        return "--out " + out_path + ": the library's own " + what + " of kind " + std::to_string(kind) + " (" +
               host + "), which the raw block would damage";
      }
    }
  }
  return "";
}

int calib_read(uint32_t kind, const std::string& out_path) {
  if (!out_path.empty()) {
    const std::string why = stored_copy(out_path);
    if (!why.empty()) return tool_failure(kExitBadInput, why);
  }
  sensor_calibration_result result{};
  if (sensor_read_calibration_otp(kind, &result) != 0) {
    return tool_failure(kExitFailed, "calib read " + std::to_string(kind) +
                                         ": neither the working copy nor the backup holds a whole block");
  }
  std::fprintf(platform::tool_lines({out_path}), "size %u\n", result.size);
  return out_path.empty() ? 0 : platform::write_tool_output(out_path, result.data, result.size);
}

// calib write KIND FILE, calib read KIND [--out FILE].
int calib(const std::vector<std::string>& args) {
  std::string out;
  platform::CommandLine line;
  line.text("--out", &out);
  if (int status = line.parse(args)) return status;
  const std::vector<std::string>& words = line.positional();
  if (words.size() < 2) return tool_failure(kExitBadInput, kCalibUsage);
  uint32_t kind = 0;
  std::string why;
  if (!platform::parse_number<uint32_t>("KIND", words[1], SENSOR_CALIBRATION_KIND_MIN, SENSOR_CALIBRATION_KIND_MAX,
                                        &kind, &why))
    return tool_failure(kExitBadInput, why);
  if (words[0] == "write" && words.size() == 3 && !line.given("--out")) return calib_write(kind, words[2]);
  if (words[0] == "read" && words.size() == 2) return calib_read(kind, out);
  return tool_failure(kExitBadInput, kCalibUsage);
}

// Line feeds shown as "\\n", so that each record stays on one line.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

// Prints the physical table; returns how many of its sensors were identified.
uint32_t print_physical(uint32_t count) {
  std::printf("physical %u\n", count);
  uint32_t identified = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const phy_sensor_info* phy = sensorGetPhysicalSnsInfo(static_cast<int32_t>(i));
    char name[sizeof phy->sensor_name + 1] = {};
    std::memcpy(name, phy->sensor_name, sizeof phy->sensor_name);
    std::printf("slot %d name %s facing %u orientation %u format %u size %ux%u\n", phy->slot_id,
                name[0] ? name : "-", phy->facing, phy->orientation, phy->image_format, phy->source_width,
                phy->source_height);
    if (phy->slot_id != SENSOR_ID_NONE) ++identified;
  }
  return identified;
}

void print_logical() {
  uint32_t logical_count = sensorGetLogicalSnsNum();
  std::printf("logical %u\n", logical_count);
  for (uint32_t i = 0; i < logical_count; ++i) {
    const logical_sensor_info* l = sensorGetLogicalSnsInfo(static_cast<int32_t>(i));
    std::printf("logical %d multi %d group %u members", l->logical_id, l->multi_camera_id, l->group);
    for (uint32_t m = 0; m < l->member_num && m < SENSOR_PHY_NUM; ++m)
      std::printf("%s%d", m ? "," : " ", l->member_phy_id[m]);
    std::printf("\n");
  }
}

void print_names() {
  std::string name_file, why;
  if (!platform::read_input_file(platform::device_path(kNameFile).str(), kNameFileFormat, &name_file, &why))
    name_file = "-";
  char property[PROPERTY_VALUE_MAX] = {};
  property_get("vendor.cam.sensor.info", property, "");
  std::printf("name file \"%s\"\nproperty \"%s\"\n", escaped(name_file).c_str(), escaped(property).c_str());
}

// What keeps the scan from finding any sensor, told before it runs, since
// the library says it only in its log and on standard error: "" or why, and
// *status the exit status it gives: 1 for a phone folder without what the
// scan needs, 2 for a configuration that is not one. The library parses the
// configuration by its name once more: a FIFO would give it nothing after
// this read, and a device need not end.
std::string scan_blocked(int* status) {
  const std::string config = platform::device_path(kSensorConfig).str();
  struct stat st;
  const bool there = ::stat(config.c_str(), &st) == 0;
  std::string text, why;
  if (!platform::read_reopened_input(config, kSensorConfigFormat, &text, &why)) {
    const bool not_one = there && (S_ISREG(st.st_mode) ? uint64_t(st.st_size) > kSensorConfigFormat.max_bytes
                                                       : !S_ISDIR(st.st_mode));
    *status = not_one ? kExitBadInput : kExitFailed;
    return "no sensor configuration: " + why;
  }
  *status = kExitFailed;
  const std::string device = platform::device_path(kSensorDevice).str();
  if (::stat(device.c_str(), &st) != 0) return "the sensor device " + device + " is missing";
  if (S_ISDIR(st.st_mode)) return "the sensor device " + device + " is a folder";
  return "";
}

int scan(const std::vector<std::string>& args) {
  platform::CommandLine line;
  if (int status = line.parse(args)) return status;
  if (int status = line.refuse_more_than(0)) return status;
  int blocked_status = 0;
  const std::string blocked = scan_blocked(&blocked_status);
  if (!blocked.empty()) return tool_failure(blocked_status, "scan: " + blocked);
  const uint32_t count = sensorGetPhysicalSnsNum();
  const uint32_t identified = print_physical(count);
  print_logical();
  print_names();
  std::fflush(stdout);  // the tables come before a failure line
  const std::string why = "scan: the library took no module from " + platform::device_path(kSensorConfig).str();
  if (count == 0) return tool_failure(kExitFailed, why + " (the device log says why)");
  if (identified == 0) {
    return tool_failure(kExitFailed, "scan: none of the " + std::to_string(count) +
                                         " configured sensors was identified (the device log says why)");
  }
  return 0;
}

struct OpenArgs {
  uint32_t phy = 0;
  std::vector<uint32_t> modes;
  bool stream = false;
  bool autotest = false;
  std::vector<uint32_t> positions;
  std::vector<uint32_t> ioctls;
  std::vector<std::pair<uint32_t, uint32_t>> exifs;
};

uint32_t exif_word(const sensor_exif_info* exif, size_t offset) {
  uint32_t v;
  std::memcpy(&v, exif->bytes + offset, sizeof v);
  return v;
}

// What went wrong in the HAL's sequence, each as the failure line will say it.
class Failures {
 public:
  // Prints "WHAT VALUE: RESULT"; a nonzero result is a failure.
  void report(const char* what, long value, long result) {
    std::printf("%s %ld: %ld\n", what, value, result);
    if (result != 0) add(std::string(what) + " " + std::to_string(value) + " gave " + std::to_string(result));
  }
  void add(const std::string& why) { reasons_.push_back(why); }

  // 0, or the failure line's status.
  int finish(uint32_t phy) const {
    if (reasons_.empty()) return 0;
    std::fflush(stdout);  // the results above come before the line that sums them up
    std::string line = "open " + std::to_string(phy) + ": ";
    if (reasons_.size() > 1) line += std::to_string(reasons_.size()) + " of the calls failed: ";
    for (size_t i = 0; i < reasons_.size(); ++i) line += (i ? "; " : "") + reasons_[i];
    return tool_failure(kExitFailed, line);
  }

 private:
  std::vector<std::string> reasons_;
};

// A mode is queued to the control thread, which writes its registers later,
// or not at all when the sensor has no table for it. The mode-done message
// waits until the thread has handled what was queued before it; then the
// context holds the mode that took effect.
void set_mode(sensor_drv_context* ctx, uint32_t mode, Failures* failures) {
  const int32_t queued = sensor_set_mode_common(ctx, mode);
  failures->report("mode", mode, queued);
  if (queued != 0) return;
  if (sensor_set_mode_done_common(ctx) != 0) {
    failures->add("mode done after mode " + std::to_string(mode) + " could not be queued");
    return;
  }
  uint32_t holds = 0;
  if (sensor_get_mode_common(ctx, &holds) == 0 && holds != mode) {
    failures->add("mode " + std::to_string(mode) + " was asked, mode " + std::to_string(holds) + " holds");
  }
}

void set_exif(sensor_drv_context* ctx, uint32_t type, uint32_t value, Failures* failures) {
  int32_t ret = sensor_set_exif_common(ctx, type, value);
  sensor_exif_info* exif = nullptr;
  sensor_get_exif_common(ctx, &exif);
  std::printf("exif %u=%u: %d flags 0x%08x 0x%08x exposure %u/%u\n", type, value, ret, exif ? exif_word(exif, 0) : 0,
              exif ? exif_word(exif, 4) : 0, exif ? exif_word(exif, 8) : 0, exif ? exif_word(exif, 12) : 0);
  if (ret != 0) failures->add("exif " + std::to_string(type) + "=" + std::to_string(value) + " gave " +
                              std::to_string(ret));
}

void run_ioctl(sensor_drv_context* ctx, uint32_t cmd, Failures* failures) {
  uint8_t argument[256] = {};
  int32_t ret = sensor_drv_ioctl(ctx, cmd, argument);
  std::printf("ioctl 0x%x: %d\n", cmd, ret);
  char what[32];
  std::snprintf(what, sizeof what, "ioctl 0x%x gave %d", cmd, ret);
  if (ret != 0) failures->add(what);
}

int open_sequence(const OpenArgs& a) {
  Failures failures;
  int blocked_status = 0;
  const std::string blocked = scan_blocked(&blocked_status);
  if (!blocked.empty()) return tool_failure(blocked_status, "open " + std::to_string(a.phy) + ": " + blocked);
  sensorGetPhysicalSnsNum();
  auto ctx = std::make_unique<sensor_drv_context>();
  int32_t ret = sensor_open_common(ctx.get(), a.phy, a.autotest ? 1 : 0);
  std::printf("open %u: %d\n", a.phy, ret);
  if (ret != 0) {
    failures.add("sensor_open_common gave " + std::to_string(ret));
    return failures.finish(a.phy);
  }
  for (uint32_t mode : a.modes) set_mode(ctx.get(), mode, &failures);
  if (a.stream) failures.report("stream", 1, sensor_stream_ctrl_common(ctx.get(), 1));
  for (uint32_t pos : a.positions) failures.report("af", pos, sensor_af_set_pos(ctx.get(), pos));
  for (uint32_t cmd : a.ioctls) run_ioctl(ctx.get(), cmd, &failures);
  for (const auto& e : a.exifs) set_exif(ctx.get(), e.first, e.second, &failures);
  if (a.stream) failures.report("stream", 0, sensor_stream_ctrl_common(ctx.get(), 0));
  uint32_t mode = 0;
  if (sensor_get_mode_common(ctx.get(), &mode) == 0) std::printf("current mode %u\n", mode);
  failures.report("close", a.phy, sensor_close_common(ctx.get()));
  return failures.finish(a.phy);
}

// TYPE=VALUE of --exif: "" or why not.
std::string take_exif(const std::string& pair, OpenArgs* out) {
  const size_t eq = pair.find('=');
  uint32_t type = 0, value = 0;
  std::string why;
  if (eq == std::string::npos ||
      !platform::parse_number<uint32_t>("TYPE", pair.substr(0, eq), 0, kLastExifType, &type, &why) ||
      !platform::parse_number<uint32_t>("VALUE", pair.substr(eq + 1), 0, UINT32_MAX, &value, &why))
    return "is not TYPE=VALUE with TYPE 0 to " + std::to_string(kLastExifType) + " and VALUE 0 to " +
           std::to_string(UINT32_MAX);
  out->exifs.emplace_back(type, value);
  return "";
}

// open PHY [options]: 0, or the status after the failure line.
int parse_open(const std::vector<std::string>& args, OpenArgs* out) {
  platform::CommandLine line;
  line.numbers<uint32_t>("--mode", 0, SENSOR_MODE_NUM - 1, &out->modes)
      .flag("--stream", &out->stream)
      .flag("--autotest", &out->autotest)
      .numbers<uint32_t>("--af", 0, UINT16_MAX, &out->positions)
      .numbers<uint32_t>("--ioctl", 0, kLastIoctl, &out->ioctls)
      .custom("--exif", [out](const std::string& pair) { return take_exif(pair, out); });
  if (int status = line.parse(args)) return status;
  const std::vector<std::string>& words = line.positional();
  if (words.empty()) return tool_failure(kExitBadInput, "open needs PHY");
  if (words.size() > 1) return tool_failure(kExitBadInput, "open takes one PHY, not also " + quoted(words[1]));
  std::string why;
  if (!platform::parse_number<uint32_t>("PHY", words[0], 0, SENSOR_PHY_NUM - 1, &out->phy, &why))
    return tool_failure(kExitBadInput, why);
  return 0;
}

int run_tool(int argc, char** argv) {
  int status = 0;
  if (platform::usage_asked(argc, argv, kUsage, &status)) return status;
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "scan") return scan(args);
  if (command == "calib") return calib(args);
  if (command[0] == '-') return tool_failure(kExitBadInput, "unknown option " + command);
  if (command != "open") {
    return tool_failure(kExitBadInput, "unknown command " + quoted(command) + " (calib, scan or open)");
  }
  OpenArgs open_args;
  if (int bad = parse_open(args, &open_args)) return bad;
  return open_sequence(open_args);
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("camctl");
  return platform::finish_stdout("camctl", run_tool(argc, argv));
}
