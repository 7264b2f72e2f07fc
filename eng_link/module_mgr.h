// The handler chain through which requests are answered: the built-in
// handlers, and the handler modules loaded from the module directory on the
// first request. It holds the PC's diagnostic and WCN AT ports for those
// who write to the PC, and the Bluetooth test library for WCN AT commands
// that nobody answers.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "eng_link/eng_module.h"

class CPort;
class CTrans;

class CModuleMgr {
 public:
  // Where the Bluetooth test library is looked for (under the device root on the host).
  static constexpr const char* kBqbLibPath = "/vendor/lib/libbqbbt.so";

  explicit CModuleMgr(const char* dir);
  virtual ~CModuleMgr();
  CModuleMgr(const CModuleMgr&) = delete;
  CModuleMgr& operator=(const CModuleMgr&) = delete;

  // Runs the handlers on one request of the given data type; loads the
  // modules first, once. Returns the answer's length (written into rsp),
  // -256 when every matching handler declined, -255 when handled without
  // answer, 0 when nobody took it. *forward is set to 1 when the answering
  // handler also wants the request forwarded. caller is the reading
  // transfer, or null for requests from elsewhere.
  virtual int process(int dataType, char* req, int len, char* rsp, int rspSize, int* forward, CTrans* caller);
  // After a diagnostic dispatch for caller: keep the handler that answered
  // as the one that gets caller's next data frame, or drop it.
  virtual void setNextData(CTrans* caller, bool keep);
  // A transfer that ends leaves nothing behind for a later one at its address.
  virtual void forget(CTrans* caller);

  // Appends records that the daemon itself registers. They stay ahead of
  // every module record, whenever the modules load.
  void internalRegCallBack(const eng_callback* records, int count);
  // Loads the modules once; later calls wait for the first to end.
  void eng_modules_load();
  int processAT(int dataType, char* cmd, int len, char* rsp, int rspSize, int* forward);
  int processDiag(int dataType, char* frame, int len, char* rsp, int rspSize, int* forward, CTrans* caller);
  int processWcnAT(int dataType, char* cmd, int len, char* rsp, int rspSize, int* forward);
  // Opens the Bluetooth test library and calls its word 1; 0, or -1.
  // Once opened it stays open for the process.
  static int bqb_vendor_open();

  // A record preset as the daemon hands it to a module.
  static eng_callback preset();
  // The list copy of a record: at_cmd cut at 31 characters and terminated.
  static eng_callback get_eng_modules(const eng_callback& reg);
  // The process's table of functions offered to modules.
  static eng_write_interface* writeInterface();

  std::vector<eng_callback> records() const;
  bool loaded() const { return m_loaded.load(); }

  void setHostDiagPort(CPort* port) { m_lpHostDiagPort.store(port); }
  CPort* hostDiagPort() const { return m_lpHostDiagPort.load(); }
  void setHostWcnAtPort(CPort* port) { m_lpHostWcnAtPort.store(port); }
  CPort* hostWcnAtPort() const { return m_lpHostWcnAtPort.load(); }
  const std::string& dir() const { return m_dir; }

  // The process's module manager, used by the write interfaces.
  static CModuleMgr* instance() { return s_instance.load(); }
  static void setInstance(CModuleMgr* mgr) { s_instance.store(mgr); }

 private:
  using List = std::vector<eng_callback>;
  std::shared_ptr<const List> list() const;
  // Inserts copies of records at pos (or appends when pos is past the end);
  // built-in records are counted, so that later ones go behind them.
  void insertRecords(size_t pos, const eng_callback* records, int count, bool builtin);
  void loadLibrary(const std::string& name, const std::string& realDir);

  std::string m_dir;
  std::atomic<CPort*> m_lpHostDiagPort{nullptr};
  std::atomic<CPort*> m_lpHostWcnAtPort{nullptr};

  // Readers take the list as it is; writers replace it, so a handler that
  // re-enters the chain never waits for a writer.
  mutable std::mutex m_listLock;
  std::shared_ptr<const List> m_list;
  size_t m_nBuiltin = 0;

  std::mutex m_loadLock;
  std::atomic<bool> m_loaded{false};

  // Per reading transfer: the record that answered its last dispatch, and
  // the record that waits for its next data frame.
  std::mutex m_nextLock;
  std::map<const CTrans*, eng_callback> m_answered;
  std::map<const CTrans*, eng_callback> m_nextData;

  static std::atomic<CModuleMgr*> s_instance;
};

// The text an AT handler works on: the request itself, or for a request
// inside a diagnostic frame (it begins with the flag) the frame's payload as
// far as its header length says; trailing CR and LF are dropped. The frame
// or text must be followed by a zero byte, as the chain's buffers are.
std::string handler_text(const char* cmd);

// Checks a library file before it is loaded: only a regular file inside
// dir (a link only when its resolved target is one), owned by root or by
// this process's user, without group or world write permission. The host
// paths are given. Returns true with the path to load in *resolved, or
// false with the reason in *why.
bool library_file_allowed(const std::string& hostDir, const std::string& name, std::string* resolved,
                          std::string* why);
