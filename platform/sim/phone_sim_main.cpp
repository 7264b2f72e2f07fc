// phone_sim setup [--conf FILE]      lays out the device root $DEVICE_ROOT
// phone_sim run [--pty NAME=PATH]... plays the devices until stopped
// phone_sim ctl 'COMMAND'            one command to the running simulator
// phone_sim mkimage PATH --lib N [--magic TEXT] [--entry-size N] [--no-sha1]
//                                    a modem firmware image at a phone path
//
// Exit status: 0 done; 1 when the work failed, the simulator refused a
// command or another simulator runs on the root; 2 for a wrong command line
// or input file (one line on standard error says what).
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/command_line.h"
#include "platform/input_file.h"
#include "platform/sim/phone_sim.h"
#include "platform/sim/sim_peers.h"
#include "platform/server_signals.h"

namespace {

using platform::kExitBadInput;
using platform::quoted;
using platform::tool_failure;

// Devices that the phone's daemons also write to: the sensor hub's log port
// takes its dump command there, the cellular modem's diagnostic port its
// version query and dump command.
const std::vector<std::pair<std::string, std::string>> kPhonePtys = {
    {"sp_log", "/dev/sp_log"},
    {"md_diag", "/dev/md_diag"},
    {"stty_lte28", "/dev/stty_lte28"},
};

constexpr char kUsageText[] =
    "usage: phone_sim setup [--conf FILE]\n"
    "       phone_sim run [--pty NAME=PHONE_PATH]...\n"
    "       phone_sim ctl 'COMMAND'\n"
    "       phone_sim mkimage PHONE_PATH --lib N [--magic TEXT] [--entry-size N] [--no-sha1]\n"
    "DEVICE_ROOT names the device root.\n";

// The command's options from argv[2] on, leaving at most max positional
// arguments; 0 or the status of the line already printed.
int parse_command(platform::CommandLine& cl, int argc, char** argv, size_t max) {
  if (int status = cl.parse(argc, argv, 2)) return status;
  return cl.refuse_more_than(max);
}

int mkimage(const char* root, int argc, char** argv) {
  phone_sim::ImageOptions opt;
  platform::CommandLine cl;
  cl.number<size_t>("--lib", 0, phone_sim::kMaxImageLib, &opt.lib_len)
      .custom("--magic",
              [&opt](const std::string& v) {
                opt.magic = v;
                return v.size() == 4 ? std::string() : std::string("is not 4 characters");
              })
      .number<long long>("--entry-size", 0, 0xFFFFFFFFLL, &opt.entry_size)
      .flag("--no-sha1", [&opt] { opt.sha1_flag = false; });
  if (int status = parse_command(cl, argc, argv, 1)) return status;
  if (cl.positional().empty()) return tool_failure(kExitBadInput, "mkimage needs a PHONE_PATH");
  const std::string& path = cl.positional()[0];
  if (path[0] != '/') {
    return tool_failure(kExitBadInput, "mkimage: " + quoted(path) + " is no phone path (one begins with /)");
  }
  if (!cl.given("--lib")) return tool_failure(kExitBadInput, "mkimage needs --lib N");
  return phone_sim::mkimage(root, path, opt);
}

int setup(const char* root, int argc, char** argv) {
  std::string conf_file;
  platform::CommandLine cl;
  cl.text("--conf", &conf_file);
  if (int status = parse_command(cl, argc, argv, 0)) return status;
  const char* props = getenv("DEVICE_PROPERTIES");
  const std::string properties = props && *props ? props : std::string(root) + "/properties";
  // Written over, a device or a FIFO would take the text (or hold the
  // simulator) and the daemons read nothing of it; a link would be replaced
  // by the file, or lead the text into a file of the user's elsewhere.
  struct stat st;
  if (::lstat(properties.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    const char* what =
        S_ISLNK(st.st_mode) ? "a symbolic link, not a regular file; left as it is" : "not a regular file";
    return tool_failure(kExitBadInput, "DEVICE_PROPERTIES " + properties + ": " + what);
  }
  std::string conf, why;
  const platform::InputFormat configuration{"configuration", phone_sim::kMaxConfBytes};
  if (cl.given("--conf") && !platform::read_input_file(conf_file, configuration, &conf, &why)) {
    return tool_failure(kExitBadInput, "--conf: " + why);
  }
  return phone_sim::setup(root, properties, conf);
}

int run(const char* root, int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> ptys;
  platform::CommandLine cl;
  cl.custom("--pty", [&ptys](const std::string& v) {
    const size_t eq = v.find('=');
    if (eq == std::string::npos || eq == 0 || v.compare(eq + 1, 1, "/") != 0) {
      return std::string("is not NAME=PHONE_PATH");
    }
    ptys.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    return std::string();
  });
  if (int status = parse_command(cl, argc, argv, 0)) return status;
  if (ptys.empty()) ptys = kPhonePtys;
  std::string why;
  if (!phone_sim::hold_root(root, &why)) return tool_failure(platform::kExitFailed, why);
  // A program that goes away while data is on its way is not our end.
  platform::ignore_sigpipe();
  phone_sim::Simulator sim(root);
  phone_sim::add_phone_devices(sim, ptys);
  phone_sim::add_standard_commands(sim);
  phone_sim::add_modem_commands(sim);
  phone_sim::add_at_commands(sim);
  phone_sim::add_iq_device(sim);
  phone_sim::add_platform_peers(sim);
  return sim.run();
}

int ctl(const char* root, int argc, char** argv) {
  platform::CommandLine cl;
  if (int status = cl.parse(argc, argv, 2)) return status;
  if (cl.positional().size() != 1) return tool_failure(kExitBadInput, "ctl takes one COMMAND, quoted");
  return phone_sim::ctl(root, cl.positional()[0]);
}

int command(const char* root, int argc, char** argv) {
  const std::string cmd = argv[1];
  if (cmd == "setup") return setup(root, argc, argv);
  if (cmd == "run") return run(root, argc, argv);
  if (cmd == "mkimage") return mkimage(root, argc, argv);
  if (cmd == "ctl") return ctl(root, argc, argv);
  return tool_failure(kExitBadInput, "unknown command " + cmd + " (setup, run, ctl or mkimage)");
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("phone_sim");
  int status = 0;
  if (platform::usage_asked(argc, argv, kUsageText, &status)) return status;
  const char* root = getenv("DEVICE_ROOT");
  if (!root) return tool_failure(kExitBadInput, "DEVICE_ROOT is not set: it names the device root");
  if (!*root) return tool_failure(kExitBadInput, "DEVICE_ROOT is set but empty: it names the device root");
  return command(root, argc, argv);
}
