// Channels: a channel set per boot mode read from its channel file, and one
// forwarding thread per direction of each running channel. Threads that
// read the same port are shared: a second channel from that port adds a
// destination to the existing thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "eng_link/eng_conf.h"

class CDevMgr;
class CModuleMgr;
class CPort;
class CTrans;
class CChnlThreadMgr;

class CChnlThread {
 public:
  CChnlThread(CModuleMgr* mod, const char* name, CPort* src, CPort* dst, int enable, int dataType, int ap);
  // Stops the source's reader and joins the thread.
  ~CChnlThread();
  CChnlThread(const CChnlThread&) = delete;
  CChnlThread& operator=(const CChnlThread&) = delete;

  void addDstPort(CPort* port);
  // Makes port the active destination, also of a running transfer.
  void activeDstPort(CPort* port);
  CChnlThread* findDstPort(CPort* port);
  CPort* getSrcPort() const { return m_src; }
  bool isRunning() const { return m_running.load(); }
  // 0, or 1 when the thread cannot be created. A thread whose enable is 0 never starts.
  // A start asked for while the transfer is still ending (its source was
  // just switched off or stopped) runs the transfer again once it has ended.
  int run();
  // Stops the source's reader; it also cancels a start asked for before.
  int stop();
  // Stops the source's reader until the thread has ended, and joins it.
  void shutdown();

  const char* getName() const { return m_name; }
  std::vector<CPort*> dstPorts() const;
  CPort* activeDst() const;
  int dataType() const { return m_dataType; }
  int processing() const { return m_ap; }
  void setThreadMgr(CChnlThreadMgr* mgr) { m_lpThreadMgr.store(mgr); }
  CChnlThreadMgr* getThreadMgr() const { return m_lpThreadMgr.load(); }

 private:
  void threadMain();
  std::unique_ptr<CTrans> makeTrans() const;

  CModuleMgr* m_lpModMgr;
  std::atomic<CChnlThreadMgr*> m_lpThreadMgr{nullptr};
  char m_name[kChnlNameMax + 3];
  CPort* m_src;
  CPort* m_activeDst;
  std::vector<CPort*> m_dsts;
  int m_enable;
  int m_dataType;
  int m_ap;

  mutable std::mutex m_lock;  // guards the destinations, the transfer and the thread handle
  std::thread m_thread;
  std::atomic<bool> m_running{false};
  bool m_restart = false;  // a start was asked for since the transfer began
  CTrans* m_trans = nullptr;
};

class CChnlThreadMgr {
 public:
  CChnlThreadMgr() = default;
  ~CChnlThreadMgr();
  CChnlThreadMgr(const CChnlThreadMgr&) = delete;
  CChnlThreadMgr& operator=(const CChnlThreadMgr&) = delete;

  // Takes the thread.
  void add(CChnlThread* thread);
  CChnlThread* findSameSrcPort(CPort* port);
  CChnlThread* findSameDstPort(CPort* port);
  void restartWithDev(const char* dev);
  void enableChnl(const char* name, bool on);
  std::vector<CChnlThread*> threads() const;

 private:
  // Guards the list; taken before a thread's own lock, never after it.
  mutable std::mutex m_lock;
  std::vector<std::unique_ptr<CChnlThread>> m_threads;
};

class CChnl : public CBase {
 public:
  CChnl(const char* name, CChnlThreadMgr* threads, CDevMgr* devs, CModuleMgr* mod);
  const char* TAG() const override { return m_name; }

  int add(const char* name, const char* srcDev, const char* srcPort, const char* dstDev, const char* dstPort,
          const char* act, const char* dataType, const char* enable, const char* ap, const char* text1,
          const char* text2);
  void enable(bool on) { m_enable.store(on); }
  void run();
  // 1 when the channel started (or its act is invalid), 0 on failure.
  int runInThread(const ST_CHNL_PROP* prop);
  void print();
  const char* getName() const { return m_name; }
  const std::vector<std::unique_ptr<ST_CHNL_PROP>>& records() const { return m_props; }

 private:
  char m_name[kChnlSetNameMax + 1];
  std::vector<std::unique_ptr<ST_CHNL_PROP>> m_props;
  CChnlThreadMgr* m_lpThreadMgr;
  CDevMgr* m_lpDevMgr;
  CModuleMgr* m_lpModMgr;
  std::atomic<bool> m_enable{true};
};

class CChnlMgr : public CBase {
 public:
  CChnlMgr(CChnlThreadMgr* threads, CDevMgr* devs, CModuleMgr* mod);
  const char* TAG() const override { return "CChnlMgr"; }

  int load(const char* dir);
  // 0, or -1 (and the set is dropped) when a set of that name exists.
  int addChnl(std::unique_ptr<CChnl> set);
  CChnl* find(const char* name);
  int enable(const char* name, bool on);
  void run(const char* bootmode);
  // Switches the ports of a device on or off ("COM_AT" stays on). Switching
  // off also stops their waiting readers; then the stopped threads that read
  // from the device are run again.
  void resetWithDevName(const char* dev, bool on);
  void print();
  CChnlThreadMgr* threadMgr() const { return m_lpThreadMgr; }

 private:
  CChnlThreadMgr* m_lpThreadMgr;
  CDevMgr* m_lpDevMgr;
  CModuleMgr* m_lpModMgr;
  std::vector<std::unique_ptr<CChnl>> m_sets;
};
