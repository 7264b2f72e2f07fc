/*
 * Builds the devices from configuration files and keeps, for each, its ports grouped by boot mode.
 * Loading creates the devices and their ports; activating a boot mode then selects the one group
 * that lookups without a mode and the enable calls work on. Until that is done those calls find no
 * ports. The USB notification uses the same path to allow or stop writing on the PC's active
 * ports.
 */
#include "eng_link/dev.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>

#include "eng_link/eng_log.h"
#include "platform/device_root.h"

int load_conf_dir(CBase& logger, const char* dir, int type, size_t nameMax,
                  const std::function<void(const std::string&, const std::vector<EngConf::Line>&)>& add) {
  DIR* d = opendir(platform::device_path(dir));
  if (!d) {
    logger.error("Open %s error...%s", dir, strerror(errno));
    return -1;
  }
  std::vector<std::string> files;
  while (dirent* e = readdir(d)) {
    // The name must only contain ".conf", which also ensures the five characters cut off further
    // down exist.
    if (!strstr(e->d_name, ".conf")) continue;
    struct stat st;
    // Links are not followed and only regular files pass, so opening one cannot block on a pipe or
    // read from a device.
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back(e->d_name);
  }
  closedir(d);
  // Sorted, so that which of two same-named files wins does not depend on the file system.
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) {
    char path[1024];
    // The path is built from the plain dir, not from device_path(dir), because EngConf applies
    // device_path itself when it opens the file.
    if (snprintf(path, sizeof(path), "%s/%s", dir, file.c_str()) >= static_cast<int>(sizeof(path))) {
      logger.error("path of %s is too long; skipped", file.c_str());
      continue;
    }
    EngConf conf;
    if (conf.parse(type, path) != 0) continue;
    // "pc.conf" has 7 characters, so the first 2 remain and the object is called "pc".
    std::string name = file.substr(0, file.size() - 5);
    if (name.size() > nameMax) {
      logger.error("name %s is longer than %zu characters; skipped", name.c_str(), nameMax);
      continue;
    }
    add(name, conf.lines());
  }
  return 0;
}

// No boot mode is active yet, so the log prefix starts as "[][pc]" for a device named pc.
CDev::CDev(const char* name) {
  copy_text(m_name, kDevNameMax, name);
  snprintf(m_tag, sizeof(m_tag), "[%s][%s]", m_active, m_name);
}

int CDev::addPort(const char* mode, CPort* port) {
  // Ownership is taken before the checks, so a refused port is deleted on return.
  std::unique_ptr<CPort> owned(port);
  if (!mode || !port) return -1;
  BMDev* entry = findBootMode(mode);
  if (!entry) {
    // The first port of a mode creates its group. Groups are held by pointer, so m_activeMode
    // stays valid when m_modes grows.
    m_modes.push_back(std::make_unique<BMDev>());
    entry = m_modes.back().get();
    entry->mode.assign(mode, strnlen(mode, kBootModeMax));
  }
  entry->ports.push_back(std::move(owned));
  return 0;
}

CDev::BMDev* CDev::findBootMode(const char* mode) {
  if (!mode) return nullptr;
  for (auto& m : m_modes) {
    if (!strcasecmp(m->mode.c_str(), mode)) return m.get();
  }
  return nullptr;
}

int CDev::activeMode(const char* mode) {
  BMDev* entry = findBootMode(mode);
  // An unknown mode changes nothing: the former mode and its ports stay active, and the caller can
  // try another.
  if (!entry) return -1;
  m_activeMode = entry;
  copy_text(m_active, kBootModeMax, mode);
  snprintf(m_tag, sizeof(m_tag), "[%s][%s]", m_active, m_name);
  return 0;
}

// With no active mode the lookup gets a null mode and finds nothing.
CPort* CDev::find(const char* name) { return find(m_activeMode ? m_activeMode->mode.c_str() : nullptr, name); }

CPort* CDev::find(const char* mode, const char* name) {
  BMDev* entry = findBootMode(mode);
  if (!entry || !name) return nullptr;
  for (auto& p : entry->ports) {
    if (!strcasecmp(p->name(), name)) return p.get();
  }
  // The looser match runs only after all ports failed the exact one; in a single loop an earlier
  // loose match could hide a later exact one.
  for (auto& p : entry->ports) {
    if (p->find(name)) {
      warn("find %s: no port of that name, taking %s", name, p->name());
      return p.get();
    }
  }
  return nullptr;
}

int CDev::enablePort(const char* name, bool rd, bool wr) {
  CPort* port = find(name);
  if (!port) return 0;
  port->enable(rd, wr);
  return 1;
}

// CPort::enable sets both directions at once, so the write state is read first and passed back
// unchanged. The result is 1 even when there are no active ports.
int CDev::enablePortRD(bool rd) {
  for (CPort* p : activePorts()) {
    bool wr = p->writeEnabled();
    p->enable(rd, wr);
  }
  return 1;
}

int CDev::enablePortWR(bool wr) {
  for (CPort* p : activePorts()) {
    bool rd = p->readEnabled();
    p->enable(rd, wr);
  }
  return 1;
}

// The pointers remain owned by this device and must not be deleted or kept beyond its life.
std::vector<CPort*> CDev::activePorts() {
  std::vector<CPort*> ports;
  if (m_activeMode) {
    for (auto& p : m_activeMode->ports) ports.push_back(p.get());
  }
  return ports;
}

void CDev::print() {
  info("size = %d", static_cast<int>(m_modes.size()));
  for (auto& m : m_modes) {
    info("bootmode = %s", m->mode.c_str());
    for (auto& p : m->ports) p->print();
  }
}

CDevMgr::CDevMgr(const PortTiming& timing, PortSyscalls* sys) : m_timing(timing), m_sys(sys) {}

int CDevMgr::load(const char* dir) {
  return load_conf_dir(*this, dir, EngConf::kDeviceFile, kDevNameMax,
                       [this](const std::string& name, const std::vector<EngConf::Line>& lines) {
                         info("dev name: %s", name.c_str());
                         auto dev = std::make_unique<CDev>(name.c_str());
                         info("size = %d", static_cast<int>(lines.size()));
                         for (const EngConf::Line& l : lines) {
                           // EngConf refuses device lines with fewer than five columns, so l[0] to
                           // l[4] exist; the two texts are optional and become empty strings.
                           const char* text1 = l.size() > 5 ? l[5].c_str() : "";
                           const char* text2 = l.size() > 6 ? l[6].c_str() : "";
                           // The constructor takes the columns in another order than the file: the
                           // third column follows the fifth. addPort takes over the new port.
                           dev->addPort(l[0].c_str(), new CPort(name.c_str(), l[1].c_str(), l[3].c_str(),
                                                                l[4].c_str(), l[2].c_str(), text1, text2, m_timing,
                                                                m_sys));
                         }
                         addDev(std::move(dev));
                       });
}

// Names are compared without case, so "PC.conf" and "pc.conf" clash. Upper case sorts first, hence
// "PC" is kept and "pc" dropped.
int CDevMgr::addDev(std::unique_ptr<CDev> dev) {
  if (!dev || find(dev->getname())) return -1;
  m_devs.push_back(std::move(dev));
  return 0;
}

CDev* CDevMgr::find(const char* name) {
  if (!name) return nullptr;
  for (auto& d : m_devs) {
    if (!strcasecmp(d->getname(), name)) return d.get();
  }
  return nullptr;
}

void CDevMgr::activeMode(const char* mode) {
  info("active mode: %s", mode);
  for (auto& d : m_devs) {
    // A device without ports for this mode falls back to "normal". If it lacks that too, it keeps
    // whatever mode it had.
    if (d->activeMode(mode) != 0) d->activeMode("normal");
  }
}

// Static so that it can serve as a plain callback, with the manager passed as mgr. Other messages,
// or a missing "pc" device, are ignored and still give 0.
int CDevMgr::notify(int msg, void* mgr) {
  auto* self = static_cast<CDevMgr*>(mgr);
  if (!self) {
    EngLog::error("CDevMgr dev mgr is NULL.");
    return -1;
  }
  CDev* pc = self->find("pc");
  // Only ports of the active boot mode are switched, and their read state is kept.
  if (pc && msg == UEVENT_USB_CONNECTED) pc->enablePortWR(true);
  if (pc && msg == UEVENT_USB_DISCONNECTED) pc->enablePortWR(false);
  return 0;
}

void CDevMgr::print() {
  info("print..size = %d", static_cast<int>(m_devs.size()));
  for (auto& d : m_devs) {
    info("dev name: %s", d->getname());
    d->print();
  }
}
