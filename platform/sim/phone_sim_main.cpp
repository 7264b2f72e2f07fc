// phone_sim setup [--conf FILE]      lays out the device root $DEVICE_ROOT
// phone_sim run [--pty NAME=PATH]... plays the devices until stopped
// phone_sim ctl 'COMMAND'            one command to the running simulator
// phone_sim mkimage PATH --lib N [--magic TEXT] [--entry-size N] [--no-sha1]
//                                    a modem firmware image at a phone path
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/sim/phone_sim.h"
#include "platform/sim/sim_peers.h"

namespace {

// Devices that the phone's daemons also write to: the sensor hub's log port
// takes its dump command there, the cellular modem's diagnostic port its
// version query and dump command.
const std::vector<std::pair<std::string, std::string>> kPhonePtys = {
    {"sp_log", "/dev/sp_log"},
    {"md_diag", "/dev/md_diag"},
    {"stty_lte28", "/dev/stty_lte28"},
};

// A whole decimal number.
bool number(const char* text, long long& out) {
  char* end = nullptr;
  errno = 0;
  out = strtoll(text, &end, 10);
  return *text && !*end && errno == 0 && out >= 0;
}

int mkimage(const char* root, int argc, char** argv) {
  if (argc < 3) return -1;
  phone_sim::ImageOptions opt;
  bool have_lib = false;
  for (int i = 3; i < argc; ++i) {
    long long n = 0;
    if (!strcmp(argv[i], "--lib") && i + 1 < argc && number(argv[i + 1], n)) {
      opt.lib_len = static_cast<size_t>(n);
      have_lib = true;
      ++i;
    } else if (!strcmp(argv[i], "--magic") && i + 1 < argc && strlen(argv[i + 1]) == 4) {
      opt.magic = argv[++i];
    } else if (!strcmp(argv[i], "--entry-size") && i + 1 < argc && number(argv[i + 1], n) && n <= 0xFFFFFFFFLL) {
      opt.entry_size = n;
      ++i;
    } else if (!strcmp(argv[i], "--no-sha1")) {
      opt.sha1_flag = false;
    } else {
      return -1;
    }
  }
  if (!have_lib) return -1;
  return phone_sim::mkimage(root, argv[2], opt);
}

int usage() {
  fprintf(stderr,
          "usage: phone_sim setup [--conf FILE]\n"
          "       phone_sim run [--pty NAME=PHONE_PATH]...\n"
          "       phone_sim ctl 'COMMAND'\n"
          "       phone_sim mkimage PHONE_PATH --lib N [--magic TEXT] [--entry-size N] [--no-sha1]\n"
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

  if (cmd == "mkimage") {
    int r = mkimage(root, argc, argv);
    return r < 0 ? usage() : r;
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
    phone_sim::add_at_commands(sim);
    phone_sim::add_iq_device(sim);
    phone_sim::add_platform_peers(sim);
    return sim.run();
  }
  return usage();
}
