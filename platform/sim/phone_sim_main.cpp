// phone_sim setup [--conf FILE]      lays out the device root $DEVICE_ROOT
// phone_sim run [--pty NAME=PATH]... plays the devices until stopped
// phone_sim ctl 'COMMAND'            one command to the running simulator
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "phone_sim.h"
#include "sim_peers.h"

namespace {

// Devices that the phone's daemons also write to: the sensor hub's log port
// takes its dump command there, the cellular modem's diagnostic port its
// version query and dump command.
const std::vector<std::pair<std::string, std::string>> kPhonePtys = {
    {"sp_log", "/dev/sp_log"},
    {"md_diag", "/dev/md_diag"},
};

int usage() {
  fprintf(stderr,
          "usage: phone_sim setup [--conf FILE]\n"
          "       phone_sim run [--pty NAME=PHONE_PATH]...\n"
          "       phone_sim ctl 'COMMAND'\n"
          "DEVICE_ROOT names the device root.\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* root = getenv("DEVICE_ROOT");
  if (argc < 2 || !root || !*root) return usage();
  const std::string cmd = argv[1];

  if (cmd == "setup") {
    std::string conf;
    for (int i = 2; i < argc; ++i) {
      if (!strcmp(argv[i], "--conf") && i + 1 < argc) {
        conf = argv[++i];
      } else {
        return usage();
      }
    }
    const char* props = getenv("DEVICE_PROPERTIES");
    return phone_sim::setup(root, props && *props ? props : std::string(root) + "/properties", conf);
  }

  if (cmd == "ctl") {
    if (argc != 3) return usage();
    return phone_sim::ctl(root, argv[2]);
  }

  if (cmd == "run") {
    std::vector<std::pair<std::string, std::string>> ptys;
    for (int i = 2; i < argc; ++i) {
      const char* eq = i + 1 < argc && !strcmp(argv[i], "--pty") ? strchr(argv[i + 1], '=') : nullptr;
      if (!eq || eq == argv[i + 1] || eq[1] != '/') return usage();
      ptys.emplace_back(std::string(argv[i + 1], static_cast<size_t>(eq - argv[i + 1])), eq + 1);
      ++i;
    }
    if (ptys.empty()) ptys = kPhonePtys;
    // A program that goes away while data is on its way is not our end.
    signal(SIGPIPE, SIG_IGN);
    phone_sim::Simulator sim(root);
    phone_sim::add_phone_devices(sim, ptys);
    phone_sim::add_standard_commands(sim);
    phone_sim::add_modem_commands(sim);
    phone_sim::add_platform_peers(sim);
    return sim.run();
  }
  return usage();
}
