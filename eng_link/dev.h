// Devices (the PC side "pc", the modem "cp", the connectivity chip "wcn")
// with their ports per boot mode, and the device manager.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "eng_link/eng_conf.h"
#include "eng_link/port.h"

// USB notification given to the device manager.
enum UEVENT_MSG {
  UEVENT_USB_CONNECTED = 0,     // writing to the PC allowed
  UEVENT_USB_DISCONNECTED = 1,  // writing to the PC stopped
};

class CDev : public CBase {
 public:
  struct BMDev {
    std::string mode;
    std::vector<std::unique_ptr<CPort>> ports;
  };

  explicit CDev(const char* name);
  const char* TAG() const override { return m_tag; }

  const char* getname() const { return m_name; }
  const char* activeModeName() const { return m_active; }
  // Takes the port; -1 (and the port is dropped) when mode is missing.
  int addPort(const char* mode, CPort* port);
  BMDev* findBootMode(const char* mode);
  int activeMode(const char* mode);
  // The port of the active boot mode named name: an exact match (without
  // regard to case) wins; otherwise the first port whose name begins name.
  CPort* find(const char* name);
  CPort* find(const char* mode, const char* name);
  int enablePort(const char* name, bool rd, bool wr);
  int enablePortRD(bool rd);
  int enablePortWR(bool wr);
  // Ports of the active boot mode, in file order.
  std::vector<CPort*> activePorts();
  void print();

 private:
  char m_name[kDevNameMax + 1];
  char m_active[kBootModeMax + 1] = "";
  char m_tag[kBootModeMax + kDevNameMax + 5];
  std::vector<std::unique_ptr<BMDev>> m_modes;
  BMDev* m_activeMode = nullptr;
};

class CDevMgr : public CBase {
 public:
  explicit CDevMgr(const PortTiming& timing = PortTiming(), PortSyscalls* sys = nullptr);
  const char* TAG() const override { return "CDevMgr"; }

  int load(const char* dir);
  // 0, or -1 (and the device is dropped) when a device of that name exists.
  int addDev(std::unique_ptr<CDev> dev);
  CDev* find(const char* name);
  void activeMode(const char* mode);
  // USB notification callback; mgr is the device manager.
  static int notify(int msg, void* mgr);
  void print();
  size_t size() const { return m_devs.size(); }

 private:
  PortTiming m_timing;
  PortSyscalls* m_sys;
  std::vector<std::unique_ptr<CDev>> m_devs;
};

// Loads a configuration directory: every regular file of dir whose name
// contains ".conf", in name order, is parsed as a file of `type`. A file
// that cannot be read, or whose object name (the file name less its last
// five characters) is longer than nameMax, is skipped; add gets the name and
// the file's lines. -1 when the directory cannot be opened; logger logs for
// the manager.
int load_conf_dir(CBase& logger, const char* dir, int type, size_t nameMax,
                  const std::function<void(const std::string&, const std::vector<EngConf::Line>&)>& add);
