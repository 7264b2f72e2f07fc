// phone_sim setup [--conf FILE]      lays out the device root $DEVICE_ROOT
// phone_sim run [--pty NAME=PATH]... plays the devices until stopped
// phone_sim ctl 'COMMAND'            one command to the running simulator
// phone_sim mkimage PATH --lib N [--magic TEXT] [--entry-size N] [--no-sha1]
//                                    a modem firmware image at a phone path
//
// Exit status: 0 done; 1 when the work failed or the simulator refused a
// command; 2 for a wrong command line (one line on standard error says what).
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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

constexpr int kBadInput = 2;

constexpr char kUsageText[] =
    "usage: phone_sim setup [--conf FILE]\n"
    "       phone_sim run [--pty NAME=PHONE_PATH]...\n"
    "       phone_sim ctl 'COMMAND'\n"
    "       phone_sim mkimage PHONE_PATH --lib N [--magic TEXT] [--entry-size N] [--no-sha1]\n"
    "DEVICE_ROOT names the device root.\n";

// A command line the simulator cannot take: main prints it as one line.
struct BadInput {
  std::string why;
};

// A whole decimal number, at most max.
long long number(const char* option, const char* text, long long max) {
  char* end = nullptr;
  errno = 0;
  long long out = strtoll(text, &end, 10);
  if (!*text || *end || errno != 0 || out < 0 || out > max) {
    throw BadInput{std::string(option) + ": \"" + text + "\" is not a whole number up to " + std::to_string(max)};
  }
  return out;
}

// The value after option i; it must be there.
const char* value(int argc, char** argv, int i) {
  if (i + 1 >= argc) throw BadInput{std::string(argv[i]) + " needs a value"};
  return argv[i + 1];
}

BadInput unknown(const char* arg) {
  return BadInput{arg[0] == '-' ? std::string("unknown option ") + arg : std::string("unexpected argument \"") + arg + "\""};
}

int mkimage(const char* root, int argc, char** argv) {
  if (argc < 3 || argv[2][0] == '-') throw BadInput{"mkimage needs a PHONE_PATH"};
  if (argv[2][0] != '/') throw BadInput{std::string("mkimage: \"") + argv[2] + "\" is no phone path (one begins with /)"};
  phone_sim::ImageOptions opt;
  bool have_lib = false;
  for (int i = 3; i < argc; ++i) {
    if (!strcmp(argv[i], "--lib")) {
      opt.lib_len = static_cast<size_t>(number("--lib", value(argc, argv, i++), 1LL << 30));
      have_lib = true;
    } else if (!strcmp(argv[i], "--magic")) {
      opt.magic = value(argc, argv, i++);
      if (opt.magic.size() != 4) throw BadInput{"--magic: \"" + opt.magic + "\" is not 4 characters"};
    } else if (!strcmp(argv[i], "--entry-size")) {
      opt.entry_size = number("--entry-size", value(argc, argv, i++), 0xFFFFFFFFLL);
    } else if (!strcmp(argv[i], "--no-sha1")) {
      opt.sha1_flag = false;
    } else {
      throw unknown(argv[i]);
    }
  }
  if (!have_lib) throw BadInput{"mkimage needs --lib N"};
  return phone_sim::mkimage(root, argv[2], opt);
}

int setup(const char* root, int argc, char** argv) {
  std::string conf;
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "--conf") != 0) throw unknown(argv[i]);
    conf = value(argc, argv, i++);
    if (access(conf.c_str(), R_OK) != 0) throw BadInput{"--conf: " + conf + ": " + strerror(errno)};
  }
  const char* props = getenv("DEVICE_PROPERTIES");
  return phone_sim::setup(root, props && *props ? props : std::string(root) + "/properties", conf);
}

int run(const char* root, int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> ptys;
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "--pty") != 0) throw unknown(argv[i]);
    const char* pty = value(argc, argv, i++);
    const char* eq = strchr(pty, '=');
    if (!eq || eq == pty || eq[1] != '/') throw BadInput{std::string("--pty: \"") + pty + "\" is not NAME=PHONE_PATH"};
    ptys.emplace_back(std::string(pty, static_cast<size_t>(eq - pty)), eq + 1);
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

int command(const char* root, int argc, char** argv) {
  const std::string cmd = argv[1];
  if (cmd == "setup") return setup(root, argc, argv);
  if (cmd == "run") return run(root, argc, argv);
  if (cmd == "mkimage") return mkimage(root, argc, argv);
  if (cmd == "ctl") {
    if (argc != 3) throw BadInput{"ctl takes one COMMAND, quoted"};
    return phone_sim::ctl(root, argv[2]);
  }
  throw BadInput{"unknown command " + cmd + " (setup, run, ctl or mkimage)"};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !strcmp(argv[1], "--help")) {
    fputs(kUsageText, argc < 2 ? stderr : stdout);
    return argc < 2 ? kBadInput : 0;
  }
  const char* root = getenv("DEVICE_ROOT");
  try {
    if (!root || !*root) throw BadInput{"DEVICE_ROOT is not set: it names the device root"};
    return command(root, argc, argv);
  } catch (const BadInput& e) {
    fprintf(stderr, "phone_sim: %s\n", e.why.c_str());
    return kBadInput;
  }
}
