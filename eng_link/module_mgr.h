// The handler chain through which requests are answered. It holds the PC's
// diagnostic and WCN AT ports for those who write to the PC. With no handler
// registered every request is left to be forwarded.
#pragma once

#include <atomic>
#include <string>

class CPort;
class CTrans;

class CModuleMgr {
 public:
  explicit CModuleMgr(const char* dir);
  virtual ~CModuleMgr();
  CModuleMgr(const CModuleMgr&) = delete;
  CModuleMgr& operator=(const CModuleMgr&) = delete;

  // Runs the handlers on one request of the given data type. Returns the
  // answer's length (written into rsp), -256 when every handler declined,
  // -255 when handled without answer, 0 when nobody took it. *forward is
  // set to 1 when the answering handler also wants the request forwarded.
  // caller is the reading transfer, or null for requests from elsewhere.
  virtual int process(int dataType, char* req, int len, char* rsp, int rspSize, int* forward, CTrans* caller);
  // After an AT reply of caller: keep (or drop) the handler that answered
  // as the one that gets the next data frame.
  virtual void setNextData(CTrans* caller, bool keep);

  void setHostDiagPort(CPort* port) { m_lpHostDiagPort.store(port); }
  CPort* hostDiagPort() const { return m_lpHostDiagPort.load(); }
  void setHostWcnAtPort(CPort* port) { m_lpHostWcnAtPort.store(port); }
  CPort* hostWcnAtPort() const { return m_lpHostWcnAtPort.load(); }
  const std::string& dir() const { return m_dir; }

  // The process's module manager, used by the write interfaces.
  static CModuleMgr* instance() { return s_instance.load(); }
  static void setInstance(CModuleMgr* mgr) { s_instance.store(mgr); }

 private:
  std::string m_dir;
  std::atomic<CPort*> m_lpHostDiagPort{nullptr};
  std::atomic<CPort*> m_lpHostWcnAtPort{nullptr};
  static std::atomic<CModuleMgr*> s_instance;
};
