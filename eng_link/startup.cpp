/*
 * Takes the link daemon from process start to its end. The boot mode is found first and steers the
 * rest: the group switch, the channel set that is enabled and run, and whether the stored log
 * destinations are applied. The managers build on one another, modules and devices before the
 * channel manager that is given both. The modem wait, USB monitoring and the control objects
 * follow, and the channels run last, once the callbacks and the stop descriptor are in place. From
 * then on the main thread just waits for a stop request.
 */
#include "eng_link/startup.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <strings.h>
#include <tolvd_adapt.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "eng_link/chnl.h"
#include "eng_link/cp_ctl.h"
#include "eng_link/dev.h"
#include "eng_link/eng_ctl.h"
#include "eng_link/eng_log.h"
#include "eng_link/module_mgr.h"
#include "eng_link/usb.h"
#include "platform/bounded_read.h"
#include "platform/device_root.h"
#include "platform/server_signals.h"

namespace {

// Until the stop request's descriptor is readable; for ever without one.
void wait_for_stop(int stop) {
  pollfd p = {stop, POLLIN, 0};
  // A poll broken off by a signal returns -1, which is not 1, so the wait starts again. With a
  // negative descriptor the left side already holds and poll is not called.
  while (stop < 0 || poll(&p, 1, -1) != 1) {
    if (stop < 0) sleep(UINT_MAX);
  }
}

const char kModuleDir[] = "/vendor/lib/npidevice";
const char kDevDir[] = "/vendor/etc/tolvd/dev";
const char kChnlDir[] = "/vendor/etc/tolvd/chnl";
// Far larger than any kernel's command line: a larger file is none.
constexpr size_t kCmdlineMax = 65536;

}  // namespace

std::string parseCmdline() {
  // Read through the bounded reader, as every kernel file: a FIFO put there
  // is not waited for without a writer, and at most its bound with one.
  std::string text;
  if (platform::read_bounded_file(platform::device_path("/proc/cmdline"), kCmdlineMax, &text) !=
      platform::BoundedRead::kRead) {
    return std::string();
  }
  // Only the first 1023 bytes are searched: a mode word that begins beyond them is not found.
  text.resize(std::min<size_t>(text.size(), 1023));
  if (text.empty()) return std::string();
  EngLog::debug("%s", text.c_str());
  // Only whole words count: "androidboot.mode=calibration" is no "cali".
  std::istringstream words(text);
  std::string w;
  std::vector<std::string> all;
  while (words >> w) all.push_back(w);
  // The order of this list decides, not that of the command line: with both autotest and cali
  // present the result is cali.
  for (const char* mode : {"cali", "autotest", "factorytest"}) {
    std::string wanted = std::string("androidboot.mode=") + mode;
    for (const std::string& word : all) {
      if (word == wanted) return mode;
    }
  }
  return std::string();
}

std::string initBootMode() {
  std::string mode = parseCmdline();
  if (!mode.empty()) return mode;
  char conf[64] = "";
  usb_getConf(conf, sizeof(conf));
  // The whole string is compared, ignoring case. conf starts empty, so a configuration that was
  // not filled in gives normal_lite.
  return strcasecmp(conf, ",gser") == 0 ? "normal" : "normal_lite";
}

// setgid replaces the primary group, so the old one is first added to the supplementary groups to
// keep its access. The array has one slot more than getgroups may fill, 64 + 1, for that entry.
// With more than 64 groups getgroups fails and just the old primary group is kept. A failed step
// is logged and start-up goes on.
void switchGidToRoot() {
  gid_t groups[65];
  int n = getgroups(64, groups);
  if (n < 0) n = 0;
  groups[n++] = getgid();
  if (setgroups(static_cast<size_t>(n), groups) != 0) EngLog::info("setgroups failed: %s", strerror(errno));
  if (setgid(0) != 0) EngLog::info("set failed: %s", strerror(errno));
}

int wait_for_modem_alive(CDevMgr* devs, int tries, unsigned pause_ms) {
  EngLog::info("timeout = %d", tries);
  CDev* cp = devs ? devs->find("cp") : nullptr;
  if (!cp) {
    EngLog::error("can't find dev: cp");
    return 0;
  }
  CPort* diag = cp->find("COM_DIAG");
  if (!diag) {
    EngLog::error("can't find port: COM_DIAG");
    return 0;
  }
  EngLog::info("path = %s", diag->path());
  for (int i = 0; i < tries; ++i) {
    int remaining = tries - i - 1;
    // The open is just a probe, closed at once. O_NONBLOCK keeps it from waiting for a carrier,
    // and O_NOCTTY keeps the port from becoming the daemon's controlling terminal.
    int fd = open(platform::device_path(diag->path()), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      EngLog::info("%s: times:%d, succ open tty dev:  %s, fd = %d", "wait_for_modem_alive", remaining, diag->path(),
                   fd);
      close(fd);
      return 0;
    }
    // Logs every tenth failure: with 600 tries the first line comes at the tenth try, when 590
    // remain, and the last at 0.
    if (remaining % 10 == 0) {
      EngLog::info("%s: times:%d, failed to open tty dev:  %s, fd = %d", "wait_for_modem_alive", remaining,
                   diag->path(), fd);
    }
    // The pause follows the last failure too, so 600 tries of 100 ms take at least a minute.
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
  return -1;
}

int tolvd_main() {
  EngLog::info("main...");
  std::string mode = initBootMode();
  EngLog::info("bootmode = %s", mode.c_str());
  if (mode == "cali") switchGidToRoot();

  EngLog::info("load dynamic so");
  auto* modMgr = new CModuleMgr(kModuleDir);
  CModuleMgr::setInstance(modMgr);

  EngLog::info("load dev manager...");
  auto* devMgr = new CDevMgr();
  if (devMgr->load(kDevDir) != 0) {
    EngLog::error("load devmgr fail.");
    delete devMgr;
    delete modMgr;
    return -1;
  }
  devMgr->print();

  EngLog::info("load thread manager...");
  auto* threadMgr = new CChnlThreadMgr();

  EngLog::info("load chnl manager...");
  auto* chnlMgr = new CChnlMgr(threadMgr, devMgr, modMgr);
  if (chnlMgr->load(kChnlDir) != 0) {
    EngLog::error("init chnlmgr fail.");
    delete chnlMgr;
    delete threadMgr;
    delete devMgr;
    delete modMgr;
    return -1;
  }
  chnlMgr->print();

  EngLog::info("enable %s", mode.c_str());
  chnlMgr->enable(mode.c_str(), true);

  EngLog::info("active mode");
  devMgr->activeMode(mode.c_str());

  EngLog::info("set host dev diag port");
  CDev* pc = devMgr->find("pc");
  if (!pc) {
    EngLog::info("can not find host dev diag port.");
  } else {
    modMgr->setHostDiagPort(pc->find("COM_CP_DIAG"));
  }
  EngLog::info("set host dev wcn at port");
  if (!pc) {
    EngLog::info("can not find host wcn at port.");
  } else {
    modMgr->setHostWcnAtPort(pc->find("COM_WCN_AT"));
  }

  EngLog::info("wait for modem alive");
  // A modem port that does not open delays start-up but does not end it.
  if (wait_for_modem_alive(devMgr, 600) != 0) {
    EngLog::error("wait modem alive fail!!!!!!!!! please check modem status!");
  }

  usb_mode(mode.c_str());
  usb_monitor(CDevMgr::notify, devMgr);

  EngLog::info("cp log ctrl, cp ap time sync");
  auto* cpCtl = new CCPCtl();
  cpCtl->attach(chnlMgr);
  cpCtl->run();

  EngLog::info("tolvd ctrl");
  auto* engCtl = new CEngCtl();
  engCtl->attach(chnlMgr);
  engCtl->run();

  if (mode == "normal" || mode == "normal_lite") {
    char dest[8] = "";
    sys_getlogdest("1", dest, sizeof(dest));
    EngLog::info("modem log dest: %s", dest);
    if (dest[0] != '1') chnlMgr->resetWithDevName("cp", false);
    // Cleared so that the modem's answer is not taken for the wcn one if the next call writes
    // nothing.
    dest[0] = '\0';
    sys_getlogdest("2", dest, sizeof(dest));
    EngLog::info("wcn log dest: %s", dest);
    if (dest[0] == '1') {
      chnlMgr->resetWithDevName("wcn", true);
      CModuleMgr::bqb_vendor_open();
    } else {
      chnlMgr->resetWithDevName("wcn", false);
    }
  }

  EngLog::regCallBack(modMgr);
  CCPCtl::regCallBack(modMgr);

  // From here on a channel holds what it read until it has written it:
  // SIGTERM and SIGINT let every channel pass its round on, then end the
  // daemon (a second one ends it at once).
  const int stop = platform::watch_stop_signals();
  EngLog::info("run...");
  chnlMgr->run(mode.c_str());

  wait_for_stop(stop);
  EngLog::info("stopping: every channel passes on what it read");
  for (CChnlThread* t : threadMgr->threads()) t->shutdown();
  EngLog::info("every channel has ended");
  // The USB monitor and the control threads hold nothing to pass on, and
  // still use what a return from main would tear down.
  _exit(0);
}
