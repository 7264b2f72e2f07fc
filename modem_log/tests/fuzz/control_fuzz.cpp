// Request lines of the control socket, in reads of many sizes, from one
// client of a daemon started afresh for every input (its settings and log
// tree are state a request may change). Replies are read and checked for
// form: "OK", "OK <value>" or "ERROR <code>", one line each.
#include <cutils/sockets.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "modem_log/src/control/client_handler.h"
#include "modem_log/src/control/client_manager.h"
#include "modem_log/tests/controller_test_util.h"
#include "modem_log/tests/fuzz/fuzz_phone.h"

namespace {

int unread(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

std::string received(int fd) {
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

bool well_formed(const std::string& line) {
  if (line == "OK") return true;
  if (line.compare(0, 3, "OK ") == 0) return line.size() > 3;
  if (line.compare(0, 6, "ERROR ") != 0 || line.size() == 6) return false;
  return std::all_of(line.begin() + 6, line.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  // The reset request ends the process by design (the daemon is restarted);
  // here it would end the fuzzer, so it is renamed to an unknown request.
  for (size_t at = 0; (at = input.find("RESET_SETTING", at)) != std::string::npos;) input[at + 12] = 'X';

  controller_test::DaemonPhone d;
  // One log pipe of each kind the requests name: a cellular modem and a WCN.
  if (!d.start("storage internal\nminidump disable external 50 50\nstream cp_5mode on 512 1024 50 0 on\n"
               "stream cp_wcn on 300 500 20 0 on\n"))
    abort();
  setenv("DEVICE_LOG", "/dev/null", 1);
  ClientManager& mgr = *d.ctrl().client_manager();
  int fd = socket_local_client("dravmodem", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  if (fd < 0) abort();
  mgr.process(POLLIN);
  if (mgr.clients().size() != 1) abort();
  ClientHandler* h = mgr.clients().back();
  auto alive = [&] { return std::find(mgr.clients().begin(), mgr.clients().end(), h) != mgr.clients().end(); };

  std::string replies;
  for (const std::string& read : modemlog_fuzz::reads_of(reinterpret_cast<const uint8_t*>(input.data()), size)) {
    // A client with a transaction running is not read until it ends.
    if (!alive() || h->pending()) break;
    if (send(fd, read.data(), read.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(read.size())) break;
    d.pump([&] { return !alive() || h->pending() || unread(h->fd()) == 0; }, std::chrono::milliseconds(20));
    replies += received(fd);
  }
  close(fd);
  // A client with a transaction running is not read until it ends, so its
  // hang-up may not be seen yet: the daemon's end cancels the transaction.
  d.pump([&] { return mgr.clients().empty(); }, std::chrono::milliseconds(5));

  size_t start = 0;
  for (size_t end; (end = replies.find('\n', start)) != std::string::npos; start = end + 1) {
    if (!well_formed(replies.substr(start, end - start))) abort();
  }
  return 0;
}
