// fpsim: the simulated fingerprint sensor as a program. It serves the TEE's
// fingerprint device on ${DEVICE_SOCKET_PREFIX}fingerprint_device and takes
// line commands on ${DEVICE_SOCKET_PREFIX}fpsim (see fpsim_control.h). It
// logs every transaction, report and command it receives. Exit status: 0
// when stopped by a signal, 1 when it cannot serve or open its log, 2 for a
// wrong command line.
#include <cutils/sockets.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <tee/fingerprint_device.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "fingerprint/sim/fpsim_control.h"
#include "fingerprint/sim/sensor_sim.h"
#include "platform/command_line.h"
#include "platform/log_output.h"
#include "platform/server_signals.h"

namespace {

constexpr size_t kMaxLine = 4096;
// How long one client may leave a reply untaken: every client is served
// from one loop, so one that stops reading is dropped instead of holding the
// others.
constexpr int kReplyTakenWithinS = 1;

// A connection accepted on listener, its replies bounded as above; -1 when
// none.
int accept_client(int listener) {
  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  const timeval within = {kReplyTakenWithinS, 0};
  if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &within, sizeof within) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

constexpr char kUsage[] =
    "usage: fpsim [--model brine|wisp|sorrel|tansy|quill] [--log FILE]\n"
    "Serves ${DEVICE_SOCKET_PREFIX}fingerprint_device as the simulated sensor and takes\n"
    "line commands on ${DEVICE_SOCKET_PREFIX}fpsim (\"help\" lists them).\n";

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("fpsim");
  fpsim::Model model = fpsim::Model::brine;
  std::string log_path;
  bool help = false;
  platform::CommandLine cl;
  cl.flag("--help", &help).flag("-h", &help).text("--log", &log_path).custom("--model", [&model](const std::string& m) {
    return fpsim::parse_model(m, &model) ? "" : "is not brine, wisp, sorrel, tansy or quill";
  });
  if (cl.parse(argc, argv) != 0) return platform::kExitBadInput;
  if (help) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (cl.refuse_more_than(0) != 0) return platform::kExitBadInput;

  // Its lines never wait for the log (platform/log_output.h): a FIFO that
  // no reader has open, or whose reader does not read, costs lines, said
  // once on standard error, never the sensor's answers.
  platform::LogOutput log;
  if (!log_path.empty() && log.open(log_path, log_path) != 0) {
    return platform::tool_failure(platform::kExitFailed, "--log: cannot open " + log_path + ": " + strerror(errno));
  }
  platform::ignore_sigpipe();
  // SIGTERM and SIGINT end the loop below, and the log gets its last line;
  // a second one ends the process at once.
  const int stop = platform::watch_stop_signals();
  if (stop < 0) {
    return platform::tool_failure(platform::kExitFailed, std::string("cannot make a pipe: ") + strerror(errno));
  }

  fpsim::SensorSim sim(model);
  sim.set_log([&log](const std::string& line) { log.write("spi " + line + "\n"); });

  int device = socket_local_server(teeos::FP_DEVICE_SOCKET, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_SEQPACKET);
  int control = socket_local_server(fpsim::kControlSocket, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  if (device < 0 || control < 0) {
    const char* prefix = getenv("DEVICE_SOCKET_PREFIX");
    return platform::tool_failure(platform::kExitFailed, std::string("cannot serve ") + (prefix ? prefix : "") +
                                                             teeos::FP_DEVICE_SOCKET + " and " + fpsim::kControlSocket +
                                                             ": " + strerror(errno) +
                                                             " (another fpsim on this DEVICE_SOCKET_PREFIX?)");
  }
  log.write(std::string("fpsim: model ") + fpsim::model_name(model) + "\n");

  std::vector<int> device_conns;
  std::map<int, std::string> control_conns;  // descriptor -> unfinished line
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({stop, POLLIN, 0});
    fds.push_back({device, POLLIN, 0});
    fds.push_back({control, POLLIN, 0});
    const size_t device_count = device_conns.size();
    for (int fd : device_conns) fds.push_back({fd, POLLIN, 0});
    for (const auto& c : control_conns) fds.push_back({c.first, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      int fd = accept_client(device);
      if (fd >= 0) device_conns.push_back(fd);
    }
    if (fds[2].revents & POLLIN) {
      int fd = accept_client(control);
      if (fd >= 0) control_conns.emplace(fd, std::string());
    }
    for (size_t i = 3; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      if (i < 3 + device_count) {
        if (!teeos::serve_fp_device_datagram(fd, sim)) {
          close(fd);
          device_conns.erase(std::find(device_conns.begin(), device_conns.end(), fd));
        }
        continue;
      }
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n < 0 && errno == EINTR) continue;
      bool keep = n > 0;
      std::string& pending = control_conns[fd];
      if (keep) pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while (keep && (nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        log.write("control " + line + "\n");
        std::vector<std::string> lines;
        std::string error;
        std::string reply;
        bool ok = fpsim::run_command(sim, line, &lines, &error);
        for (const std::string& l : lines) reply += l + "\n";
        reply += ok ? "OK\n" : "ERROR " + error + "\n";
        keep = fpsim::send_all(fd, reply);
      }
      if (keep && pending.size() > kMaxLine) {
        fpsim::send_all(fd, "ERROR line too long\n");
        keep = false;
      }
      if (!keep) {
        close(fd);
        control_conns.erase(fd);
      }
    }
  }
  for (int fd : device_conns) close(fd);
  for (const auto& c : control_conns) close(c.first);
  close(device);
  close(control);
  log.write("fpsim: stopped\n");
  return 0;
}
