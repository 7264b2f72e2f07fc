// One communication endpoint of a device: a USB serial function, a tty, a
// character device or a port without descriptor. Reads wait on the port and
// on a notice pipe at once, so that another thread can stop a waiting reader
// or move it to a re-opened descriptor.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <termios.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "eng_link/eng_conf.h"

class CTrans;

// The system calls of a port, replaceable by tests. Paths are phone paths;
// the real calls map them under the device root.
class PortSyscalls {
 public:
  virtual ~PortSyscalls() = default;
  virtual int open(const char* phone_path, int flags);
  virtual ssize_t read(int fd, void* buf, size_t n);
  virtual ssize_t write(int fd, const void* buf, size_t n);
  virtual int poll(struct pollfd* fds, nfds_t n, int timeout_ms);
  virtual int close(int fd);
  virtual int isatty(int fd);
  virtual int tcgetattr(int fd, struct termios* t);
  virtual int tcsetattr(int fd, int action, const struct termios* t);
  virtual void sleep_ms(unsigned ms);

  static PortSyscalls* system();
};

// How long a port keeps trying. Tests pass short values.
struct PortTiming {
  int open_attempts = 301;
  unsigned open_pause_ms = 1000;
  int reopen_tries = 300;
  unsigned reopen_pause_ms = 1000;
  unsigned select_error_pause_ms = 500;
  unsigned busy_pause_ms = 59;
};

class CPort : public CBase {
 public:
  static constexpr int kSerialReadSize = 8192;
  static constexpr int kChrReadSize = 65520;

  CPort(const char* dev, const char* name, const char* portTypeWord, const char* path, const char* dataTypeWord,
        const char* text1, const char* text2, const PortTiming& timing = PortTiming(),
        PortSyscalls* sys = nullptr);
  ~CPort() override;
  CPort(const CPort&) = delete;
  CPort& operator=(const CPort&) = delete;

  const char* TAG() const override { return m_tag; }

  virtual int open();
  virtual int close();
  // Bytes in buf; 0 when stopped or when reading is switched off, -1 without descriptor.
  virtual int read(char* buf, int len);
  // Bytes written; 0 when writing is switched off, -1 without descriptor.
  virtual int write(const char* buf, int len);
  virtual int reopen(int tries);

  // As read(buf, len), with `kept` bytes of an earlier read already at the
  // start of buf: they are checked as a frame before the port is read. With
  // `zeroed` the caller has cleared buf behind the kept bytes already.
  int read(char* buf, int len, int kept, bool zeroed = false);

  // Ends a waiting read with 0. The request stays until a transfer next
  // attaches to read the port, so a stop that comes just before the read
  // starts waiting is not lost; it also ends open and re-open retries.
  int stop();
  int notify(const char* msg, int len);
  // Sets the transfer that reads the port (its frame check is used) and
  // returns the previous one. Clears a pending stop request.
  CTrans* attach(CTrans* trans);
  // Forgets trans when it is the attached transfer.
  void detach(CTrans* trans);

  int enable(bool rd, bool wr);
  int getEnable(bool* rd, bool* wr);
  CPort* find(const char* name);
  void print();
  void printData(const char* data, int len, int perLine, bool firstOnly);

  const char* name() const { return m_name; }
  const char* devName() const { return m_devName; }
  const char* path() const { return m_path; }
  int portType() const { return m_portType; }
  int dataType() const { return m_dataType; }
  int fd() const;
  int clients() const;
  bool isReading() const { return m_reading.load(); }
  bool readEnabled() const { return m_rdEnable.load(); }
  bool writeEnabled() const { return m_wrEnable.load(); }
  bool stopRequested() const { return m_stop.load(); }

 private:
  bool isSerial() const;
  int readUnit() const;
  // Progress lines; not logged for log-data ports.
  void progress(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Runs the attached transfer's frame check; true when the read is complete.
  bool frameDone(char* buf, int len, int before, int* offset, int* size);
  void takeNotices();
  void drainNotices();
  // The result of a wait without time limit: true when a descriptor is
  // ready. A time-out or an error is logged (an error also pauses) and the
  // caller waits again.
  bool waited(int ret);
  // Sleeps up to ms; true (at once) when a stop is requested.
  bool pauseUnlessStopped(unsigned ms);

  char m_name[kPortNameMax + 1];
  int m_portType;
  char m_path[kPortPathMax + 1];
  int m_dataType;
  char m_text1[kFreeTextMax + 1];
  char m_text2[kFreeTextMax + 1];
  char m_devName[kDevNameMax + 1];
  char m_tag[160];

  int m_nClient = 0;
  int m_fd = -1;
  std::atomic<bool> m_reading{false};
  std::atomic<CTrans*> m_trans{nullptr};
  mutable std::mutex m_fdLock;
  std::atomic<bool> m_rdEnable{true};
  std::mutex m_readLock;
  std::atomic<bool> m_wrEnable{true};
  std::mutex m_writeLock;
  int m_pipe[2] = {-1, -1};

  std::atomic<bool> m_stop{false};
  std::mutex m_stopMutex;
  std::condition_variable m_stopCv;
  std::mutex m_noteLock;
  std::string m_notePartial;

  PortTiming m_timing;
  PortSyscalls* m_sys;
};
