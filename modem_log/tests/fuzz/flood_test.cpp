// dravmodem as a process under a flood of its control socket: many clients
// at once send random bytes, overlong lines and requests cut short, and
// hang up with or without reading. The daemon must run on and answer.
#include <cutils/sockets.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/scoped_env.h"
#include "platform/testing/test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::make_dirs;
using testing_support::write_file;

constexpr const char* kRequests[] = {
    "GET_STORAGE_CHOICE", "GET_LOG_STATE 5MODE", "SET_CP_LOG_SIZE 5MODE INTERNAL 300", "ENABLE_LOG WCN",
    "DISABLE_LOG GNSS",   "SUBSCRIBE 5MODE DUMP", "GET_CP_LOG_SIZE WCN EXTERNAL",      "COLLECT_LOG WCN",
    "SAVE_SLEEP_LOG",     "MINI_DUMP",           "FLUSH",                              "ENABLE_LOG_OVERWRITE GNSS",
};

int connect_daemon() {
  return socket_local_client("dravmodem", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
}

// One request and its reply line, with a deadline.
std::string ask(const std::string& line) {
  int fd = connect_daemon();
  if (fd < 0) return "no connection";
  std::string msg = line + "\n", reply;
  if (send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size())) {
    pollfd p{fd, POLLIN, 0};
    char buf[256];
    while (reply.find('\n') == std::string::npos && poll(&p, 1, 5000) == 1) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return reply;
}

// One abusive client: what it sends depends on the draw.
void abuse(std::mt19937& rng) {
  int fd = connect_daemon();
  if (fd < 0) return;
  std::string bytes;
  switch (rng() % 4) {
    case 0:  // random bytes
      for (unsigned n = rng() % 600; n; --n) bytes += static_cast<char>(rng());
      break;
    case 1:  // an overlong line
      bytes.assign(256 + rng() % 2000, 'A');
      break;
    case 2: {  // a request cut short, no line end
      std::string r = kRequests[rng() % (sizeof kRequests / sizeof *kRequests)];
      bytes = r.substr(0, rng() % r.size());
      break;
    }
    default:  // whole requests, several in one write
      for (unsigned n = 1 + rng() % 4; n; --n) bytes += std::string(kRequests[rng() % 12]) + "\n";
      break;
  }
  (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (rng() % 2) {
    char buf[256];
    (void)!recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  }
  close(fd);
}

TEST(DravmodemFlood, RunsOnAndAnswersAfterThousandsOfBadClients) {
  testing_support::TempDir root;
  write_file(root / "properties", "ro.product.device=generic_x86\nro.bootmode=normal\n");
  write_file(root / "/proc/cmdline", "console=ttyS1\n");
  write_file(root / "/vendor/etc/drav_modem.conf",
             "storage internal\nstream cp_5mode on 512 1024 20 3 on\nstream cp_wcn on 300 500 20 0 on\n");
  make_dirs(root / "/data/vendor/local/dravmodem");
  make_dirs(root / "/data/vendor/murl");
  const std::string prefix = "flood" + std::to_string(getpid()) + "_";
  testing_support::ScopedEnv prefix_env("DEVICE_SOCKET_PREFIX", prefix);
  testing_support::Process daemon;
  ASSERT_TRUE(daemon.start({DRAVMODEM_PATH},
                           {{"DEVICE_ROOT", root.path()},
                            {"DEVICE_PROPERTIES", root / "properties"},
                            {"DEVICE_SOCKET_PREFIX", prefix},
                            {"DEVICE_LOG", root / "log"}},
                           "", root / "stderr"));
  ASSERT_TRUE(testing_support::wait_until([] { return ask("GET_STORAGE_CHOICE") == "OK INTERNAL\n"; }));

  constexpr int kClients = 16, kEach = 200;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([c] {
      std::mt19937 rng(1000 + c);
      for (int i = 0; i < kEach; ++i) abuse(rng);
    });
  }
  for (std::thread& t : clients) t.join();

  EXPECT_TRUE(daemon.running());
  EXPECT_TRUE(testing_support::wait_until([] { return ask("GET_STORAGE_CHOICE") == "OK INTERNAL\n"; }));
  EXPECT_TRUE(daemon.running());
}

}  // namespace
