/*
 * Plays the modem log daemon for tests: one thread polls a listening socket, its clients and a
 * wake pipe, cuts the input into lines, records them and answers by mode. start() opens socket and
 * pipe before the thread runs. stop() wakes the thread and joins it; the thread closes its sockets
 * itself. The recorded lines are shared with the test under a lock.
 */
#include "eng_link/tests/fake_dravmodem.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "eng_link/tests/port_harness.h"
#include "platform/testing/test_support.h"

namespace tolvd_test {

FakeDravmodem::FakeDravmodem(const std::string& prefix, Mode mode) : name_(prefix + "dravmodem"), mode_(mode) {}

FakeDravmodem::~FakeDravmodem() { stop(); }

bool FakeDravmodem::start() {
  if (thread_.joinable()) return true;
  listen_ = abstract_server(name_);
  if (listen_ < 0) return false;
  if (pipe2(wake_, O_CLOEXEC) != 0) {
    close(listen_);
    listen_ = -1;
    return false;
  }
  thread_ = std::thread(&FakeDravmodem::run, this);
  return true;
}

void FakeDravmodem::stop() {
  if (!thread_.joinable()) return;
  char c = 1;
  if (write(wake_[1], &c, 1) < 0) {
  }
  // The pipe may be closed only after the join, since the thread still polls its read end until
  // then.
  thread_.join();
  close(wake_[0]);
  close(wake_[1]);
  wake_[0] = wake_[1] = -1;
}

std::vector<FakeDravmodem::Line> FakeDravmodem::lines() const {
  std::lock_guard<std::mutex> lock(lock_);
  return lines_;
}

bool FakeDravmodem::wait_lines(size_t n, std::chrono::milliseconds timeout) const {
  return testing_support::wait_until([&] { return lines().size() >= n; }, timeout);
}

void FakeDravmodem::on_line(int fd, int conn, const std::string& line) {
  {
    // Recorded before any answer, so a client that has its reply can already find its line in
    // lines(). Silent mode records too.
    std::lock_guard<std::mutex> lock(lock_);
    lines_.push_back({conn, line});
  }
  Mode mode = mode_.load();
  if (mode == kSilent) return;
  std::string reply = "ERROR 1\n";
  if (line.find("AG-DSP") != std::string::npos) {
    reply = "ERROR 2\n";
  } else if (line.find("5MODE") != std::string::npos || line.find("WCN") != std::string::npos) {
    reply = "OK\n";
  }
  // The reply comes as "O" and, 50 ms later, "K\n", so a client has to read on until the newline.
  if (mode == kPieces) {
    write_all(fd, reply.substr(0, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    write_all(fd, reply.substr(1));
  } else {
    write_all(fd, reply);
  }
}

void FakeDravmodem::run() {
  struct Client {
    int number;
    std::string pending;
  };
  std::map<int, Client> clients;
  for (;;) {
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
    for (auto& kv : clients) fds.push_back({kv.first, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) break;
    if (fds[1].revents) {
      int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) clients[fd] = {++conns_, ""};
    }
    // This walks the list made before poll, so clients can be erased from the map meanwhile, and
    // one just accepted waits for the next round.
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      char buf[256];
      ssize_t n = read(fd, buf, sizeof(buf));
      if (n <= 0) {
        close(fd);
        clients.erase(fd);
        continue;
      }
      Client& c = clients[fd];
      c.pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      // One read can bring several lines or part of one; an unfinished rest stays in pending.
      while ((nl = c.pending.find('\n')) != std::string::npos) {
        std::string line = c.pending.substr(0, nl + 1);
        c.pending.erase(0, nl + 1);
        on_line(fd, c.number, line);
      }
    }
  }
  for (auto& kv : clients) close(kv.first);
  close(listen_);
  listen_ = -1;
}

}  // namespace tolvd_test
