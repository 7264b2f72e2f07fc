/*
 * Forwards data between device ports, with one thread per source port. CChnlMgr loads channel sets
 * from configuration, and running the set named after the boot mode resolves each record to ports
 * and starts a thread per direction, or adds a destination to a thread already reading that
 * source. Each thread builds a transfer object matching its data type and runs it until the
 * source's reader is stopped. CChnlThreadMgr owns the threads and lets transfers look each other
 * up. Its lock is taken before a thread's own lock, and neither is held while a transfer runs.
 */
#include "eng_link/chnl.h"

#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>

#include "eng_link/data.h"
#include "eng_link/dev.h"
#include "eng_link/module_mgr.h"
#include "eng_link/port.h"

CChnlThread::CChnlThread(CModuleMgr* mod, const char* name, CPort* src, CPort* dst, int enable, int dataType,
                         int ap)
    : m_lpModMgr(mod), m_src(src), m_activeDst(dst), m_enable(enable), m_dataType(dataType), m_ap(ap) {
  copy_text(m_name, sizeof(m_name) - 1, name);
}

CChnlThread::~CChnlThread() { shutdown(); }

void CChnlThread::shutdown() {
  // A transfer that attaches after a stop would clear it: stop until it ends.
  while (m_running.load() && m_src) {
    stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The handle is moved out under the lock but joined outside it: threadMain needs m_lock to
  // finish, so joining with the lock held could deadlock. A second call finds nothing joinable and
  // returns.
  std::thread ended;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    ended = std::move(m_thread);
  }
  if (ended.joinable()) ended.join();
}

void CChnlThread::addDstPort(CPort* port) {
  if (!port) return;
  std::lock_guard<std::mutex> lock(m_lock);
  m_dsts.push_back(port);
}

// Both places matter: m_activeDst is what the next transfer is initialised with, and setDst
// redirects the one running now. The port is not added to m_dsts here, so findDstPort won't report
// it unless addDstPort was called too.
void CChnlThread::activeDstPort(CPort* port) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_activeDst = port;
  if (m_trans) m_trans->setDst(port);
}

CChnlThread* CChnlThread::findDstPort(CPort* port) {
  std::lock_guard<std::mutex> lock(m_lock);
  return std::find(m_dsts.begin(), m_dsts.end(), port) != m_dsts.end() ? this : nullptr;
}

std::vector<CPort*> CChnlThread::dstPorts() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_dsts;
}

CPort* CChnlThread::activeDst() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_activeDst;
}

int CChnlThread::run() {
  if (!m_enable) return 0;
  std::lock_guard<std::mutex> lock(m_lock);
  // Running is set before the thread exists, so that two quick starts never
  // give a port two readers.
  if (m_running.load()) {
    m_restart = true;
    return 0;
  }
  // Joining under m_lock cannot deadlock here, because threadMain clears m_running while holding
  // that lock and takes it no more. Assigning to a std::thread that is still joinable would
  // terminate the process.
  if (m_thread.joinable()) m_thread.join();  // it has ended: running is cleared last
  m_running.store(true);
  try {
    m_thread = std::thread(&CChnlThread::threadMain, this);
  } catch (const std::system_error&) {
    // Without this reset, later calls would take the channel for running and merely set m_restart,
    // with no thread there to see it.
    m_running.store(false);
    return 1;
  }
  return 0;
}

int CChnlThread::stop() {
  {
    // The pending restart is cancelled before the reader is stopped. In the other order the
    // transfer could end in between, see m_restart still set and start again.
    std::lock_guard<std::mutex> lock(m_lock);
    m_restart = false;
  }
  if (m_src) m_src->stop();
  return 1;
}

// Related types share a transfer class, and init() receives m_dataType as well, so the class can
// still tell them apart. Any other type yields null, which makes threadMain end without
// transferring.
std::unique_ptr<CTrans> CChnlThread::makeTrans() const {
  switch (m_dataType) {
    case DATA_AT:
    case DATA_WCN_AT:
      return std::make_unique<CDataAT>(m_lpModMgr);
    case DATA_LOG:
      return std::make_unique<CDataLog>(m_lpModMgr);
    case DATA_DIAG:
    case DATA_WCN_DIAG:
      return std::make_unique<CDataDiag>(m_lpModMgr);
    case DATA_AGDSP_LOG:
    case DATA_AGDSP_PCM:
    case DATA_AGDSP_MEM:
      return std::make_unique<CDataAgdsp>(m_lpModMgr);
    default:
      return nullptr;
  }
}

void CChnlThread::threadMain() {
  for (;;) {
    std::unique_ptr<CTrans> trans = makeTrans();
    {
      std::lock_guard<std::mutex> lock(m_lock);
      // Requests made up to this point are met by the transfer about to begin; only a run() that
      // comes later may cause another round.
      m_restart = false;
      if (trans) {
        trans->init(m_name, m_src, m_activeDst, m_dataType, m_ap);
        trans->setOwner(this);
        m_trans = trans.get();
      }
    }
    if (trans) trans->trans();
    std::lock_guard<std::mutex> lock(m_lock);
    // Cleared under the lock while the object still exists, so activeDstPort sees either a live
    // transfer or null. The unique_ptr is declared before the guard, so the transfer is destroyed
    // after the lock is released.
    m_trans = nullptr;
    // Switching a device off and on again quickly asks for a start while
    // this transfer is still ending: honour it, or the channel stays down.
    if (trans && m_restart && m_src && m_src->readEnabled()) continue;
    m_running.store(false);
    return;
  }
}

CChnlThreadMgr::~CChnlThreadMgr() {
  // Every thread ends before any goes: a running transfer looks at the others.
  for (CChnlThread* t : threads()) t->shutdown();
  std::lock_guard<std::mutex> lock(m_lock);
  m_threads.clear();
}

void CChnlThreadMgr::add(CChnlThread* thread) {
  if (!thread) return;
  // The back pointer is set before the thread is listed. Callers start the thread after add(), so
  // its transfer finds the manager in place.
  thread->setThreadMgr(this);
  std::lock_guard<std::mutex> lock(m_lock);
  m_threads.emplace_back(thread);
}

std::vector<CChnlThread*> CChnlThreadMgr::threads() const {
  std::lock_guard<std::mutex> lock(m_lock);
  std::vector<CChnlThread*> list;
  for (auto& t : m_threads) list.push_back(t.get());
  return list;
}

CChnlThread* CChnlThreadMgr::findSameSrcPort(CPort* port) {
  for (CChnlThread* t : threads()) {
    if (t->getSrcPort() == port) return t;
  }
  return nullptr;
}

CChnlThread* CChnlThreadMgr::findSameDstPort(CPort* port) {
  // Every transfer asks this after each read: walk the list in place.
  std::lock_guard<std::mutex> lock(m_lock);
  for (auto& t : m_threads) {
    if (t->findDstPort(port)) return t.get();
  }
  return nullptr;
}

void CChnlThreadMgr::restartWithDev(const char* dev) {
  if (!dev) return;
  // For a thread that is still running, run() only records a restart request; an ended one gets a
  // new std::thread, and one whose enable is 0 is left alone.
  for (CChnlThread* t : threads()) {
    CPort* src = t->getSrcPort();
    if (src && !strcasecmp(src->devName(), dev)) t->run();
  }
}

void CChnlThreadMgr::enableChnl(const char* name, bool on) {
  if (!name) return;
  for (CChnlThread* t : threads()) {
    // The whole name has to match, ignoring case: "X" does not reach the reverse thread "X-R",
    // which must be named itself.
    if (strcasecmp(t->getName(), name)) continue;
    if (on) {
      t->run();
    } else {
      t->stop();
    }
  }
}

CChnl::CChnl(const char* name, CChnlThreadMgr* threads, CDevMgr* devs, CModuleMgr* mod)
    : m_lpThreadMgr(threads), m_lpDevMgr(devs), m_lpModMgr(mod) {
  copy_text(m_name, kChnlSetNameMax, name);
}

int CChnl::add(const char* name, const char* srcDev, const char* srcPort, const char* dstDev, const char* dstPort,
               const char* act, const char* dataType, const char* enable, const char* ap, const char* text1,
               const char* text2) {
  std::unique_ptr<ST_CHNL_PROP> prop(new (std::nothrow) ST_CHNL_PROP());
  if (!prop) return -1;
  copy_text(prop->name, sizeof(prop->name) - 1, name);
  copy_text(prop->srcDevName, sizeof(prop->srcDevName) - 1, srcDev);
  copy_text(prop->srcPortName, sizeof(prop->srcPortName) - 1, srcPort);
  copy_text(prop->dstDevName, sizeof(prop->dstDevName) - 1, dstDev);
  copy_text(prop->dstPortName, sizeof(prop->dstPortName) - 1, dstPort);
  prop->act = str2act(act);
  prop->dataType = str2DataType(dataType);
  prop->enable = str2enable(enable);
  // A bit mask: 1 processes the forward direction, 2 the reverse, so "3" sets both. Null or
  // non-numeric text gives 0.
  prop->ap_process = ap ? atoi(ap) : 0;
  copy_text(prop->text1, sizeof(prop->text1) - 1, text1);
  copy_text(prop->text2, sizeof(prop->text2) - 1, text2);
  m_props.push_back(std::move(prop));
  return 0;
}

void CChnl::run() {
  info("run..size = %d", static_cast<int>(m_props.size()));
  for (auto& p : m_props) {
    if (runInThread(p.get()) == 0) error("thread: %s fail!", p->name);
  }
}

int CChnl::runInThread(const ST_CHNL_PROP* prop) {
  info("runInThread");
  if (!m_enable.load()) {
    error("enable is false.");
    return 0;
  }
  if (!prop) {
    error("can't find chnl prop.");
    return 0;
  }
  if (!m_lpThreadMgr || !m_lpDevMgr) {
    error("invalid m_lpDevMgr");
    return 0;
  }
  info("act = %s ", act2str(prop->act));
  if (prop->act != CHNL_ACT_F && prop->act != CHNL_ACT_S) {
    error("invalid act");
    return 1;
  }
  CDev* srcDev = m_lpDevMgr->find(prop->srcDevName);
  if (!srcDev) {
    warn("invalid dev: %s", prop->srcDevName);
    return 0;
  }
  CPort* src = srcDev->find(prop->srcPortName);
  if (!src) {
    warn("invalid port: %s", prop->srcPortName);
    return 0;
  }
  CDev* dstDev = m_lpDevMgr->find(prop->dstDevName);
  if (!dstDev) {
    warn("invalid dev: %s", prop->dstDevName);
    return 0;
  }
  CPort* dst = dstDev->find(prop->dstPortName);
  if (!dst) {
    warn("invalid port: %s", prop->dstPortName);
    return 0;
  }
  info("name = %s, src = %s, dst = %s, dataType = %s, ap_process = %d", prop->name, src->name(), dst->name(),
       DataType2str(prop->dataType), prop->ap_process);

  // One direction: a thread that already reads `from` takes `to` as one more destination.
  auto start = [&](CPort* from, CPort* to, const char* name, int ap) {
    // Keeps one reader per port. The existing thread retains its own name, data type, enable,
    // processing flag and active destination. For example, with two-way channels A-B and then A-C,
    // the second adds C to the thread reading A and creates a new thread only for C to A.
    if (CChnlThread* same = m_lpThreadMgr->findSameSrcPort(from)) {
      info("%s: add dest port", same->getName());
      same->addDstPort(to);
      return;
    }
    auto* thread = new CChnlThread(m_lpModMgr, name, from, to, prop->enable, prop->dataType, ap);
    thread->addDstPort(to);
    // The manager owns the thread from here on; the raw pointer remains valid for run() because
    // the manager keeps it listed.
    m_lpThreadMgr->add(thread);
    thread->run();
  };
  start(src, dst, prop->name, (prop->ap_process & 1) ? 1 : 0);
  if (prop->act == CHNL_ACT_S) return 1;
  // Room for the longest channel name, the two characters "-R" and the terminator.
  char reverse[kChnlNameMax + 3];
  snprintf(reverse, sizeof(reverse), "%s-R", prop->name);
  start(dst, src, reverse, (prop->ap_process & 2) ? 1 : 0);
  return 1;
}

void CChnl::print() {
  for (auto& p : m_props) {
    info(" %s, %s, %s, %s, %s, %d, %s, %d, %d, %s, %s", p->name, p->srcDevName, p->srcPortName, p->dstDevName,
         p->dstPortName, p->act, DataType2str(p->dataType), p->enable, p->ap_process, p->text1, p->text2);
  }
}

CChnlMgr::CChnlMgr(CChnlThreadMgr* threads, CDevMgr* devs, CModuleMgr* mod)
    : m_lpThreadMgr(threads), m_lpDevMgr(devs), m_lpModMgr(mod) {}

int CChnlMgr::load(const char* dir) {
  return load_conf_dir(*this, dir, EngConf::kChannelFile, kChnlSetNameMax,
                       [this](const std::string& name, const std::vector<EngConf::Line>& lines) {
                         info("chnl name: %s", name.c_str());
                         auto set = std::make_unique<CChnl>(name.c_str(), m_lpThreadMgr, m_lpDevMgr, m_lpModMgr);
                         for (const EngConf::Line& l : lines) {
                           // Fields 0 to 8 are indexed directly, so a line must carry at least
                           // nine. The two texts at the end are optional and default to empty.
                           set->add(l[0].c_str(), l[1].c_str(), l[2].c_str(), l[3].c_str(), l[4].c_str(),
                                    l[5].c_str(), l[6].c_str(), l[7].c_str(), l[8].c_str(),
                                    l.size() > 9 ? l[9].c_str() : "", l.size() > 10 ? l[10].c_str() : "");
                         }
                         addChnl(std::move(set));
                       });
}

int CChnlMgr::addChnl(std::unique_ptr<CChnl> set) {
  // Names are compared without case and the first set loaded wins; a later duplicate is destroyed
  // with its unique_ptr.
  if (!set || find(set->getName())) return -1;
  m_sets.push_back(std::move(set));
  return 0;
}

CChnl* CChnlMgr::find(const char* name) {
  if (!name) return nullptr;
  for (auto& s : m_sets) {
    if (!strcasecmp(s->getName(), name)) return s.get();
  }
  return nullptr;
}

// The flag is read when runInThread starts a channel, so switching a set off does not stop threads
// already running. The result is 1 even when no set has that name, and 0 only for a null name.
int CChnlMgr::enable(const char* name, bool on) {
  if (!name) return 0;
  if (CChnl* set = find(name)) set->enable(on);
  return 1;
}

void CChnlMgr::run(const char* bootmode) {
  CChnl* set = find(bootmode);
  if (!set) {
    error("can't find bootmode = %s", bootmode ? bootmode : "");
    return;
  }
  set->run();
}

void CChnlMgr::resetWithDevName(const char* dev, bool on) {
  CDev* device = m_lpDevMgr ? m_lpDevMgr->find(dev) : nullptr;
  if (device) {
    CPort* at = device->find("COM_AT");
    for (CPort* port : device->activePorts()) {
      if (port == at) continue;
      port->enable(on, on);
      // A reader already waiting would otherwise still pass on its next chunk.
      if (!on) port->stop();
    }
    if (at) at->enable(true, true);
  }
  // Must follow the port switching: threadMain honours a restart request only if the source's
  // reading is enabled by then. After switching off, this lets a COM_AT reader resume while
  // requests on the disabled ports lapse.
  if (m_lpThreadMgr) m_lpThreadMgr->restartWithDev(dev);
}

void CChnlMgr::print() {
  for (auto& s : m_sets) {
    info("bootmode = %s", s->getName());
    s->print();
  }
}
