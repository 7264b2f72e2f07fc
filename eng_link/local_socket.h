// Local stream sockets of the PC link daemon: its two control servers, which
// serve one client at a time, and its connections to the platform's and the
// modem log daemon's sockets. Only peers of a trusted user are served, and
// only servers of a trusted user are talked to.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>

namespace eng_socket {

// The uid of the peer of a connected local socket, or -1.
long peer_uid(int fd);
// Root, the system user (1000) or this daemon's own user.
bool uid_trusted(long uid);
// Connects to the abstract stream socket `name` and checks the uid of the
// server; -1 (with the reason in *why) when it cannot be reached or is not
// trusted.
int connect_trusted(const char* name, std::string* why);

// An abstract listening socket served by one thread, one connection at a
// time. A connection idle for idle_ms is closed so that the next client is
// served. stop() is for tests; the daemon's servers run until it ends.
class LocalServer {
 public:
  LocalServer(const char* name, const char* threadTag, int idleMs);
  virtual ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Starts the thread; 0, or -1 when it cannot be created.
  int start();
  void stop();
  const char* name() const { return m_name; }

 protected:
  // Serves one accepted connection; it is closed afterwards.
  virtual void serve(int fd, long uid) = 0;
  // Reads exactly n bytes into buf, across as many reads as it takes: n, or
  // 0 when the connection is to end (hang-up, error, idle time or stop),
  // whose reason is logged.
  int readRequest(int fd, char* buf, int n);

 private:
  // Results of readRecord besides the record's size.
  enum { kHangUp = 0, kError = -1, kIdle = -2, kStopped = -3, kWaitFailed = -4 };
  // As readRequest; the number of bytes that did arrive goes to *got.
  int readRecord(int fd, char* buf, int n, int* got);
  // Waits for data or the end of the connection: 1 when there is input.
  int waitInput(int fd);
  void threadMain();

  char m_name[64];
  char m_tag[32];
  int m_idleMs;
  int m_listen = -1;
  int m_wake[2] = {-1, -1};
  std::atomic<bool> m_stopping{false};
  std::thread m_thread;
};

}  // namespace eng_socket
