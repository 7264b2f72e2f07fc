// What the PC sends on a port, through the transfer loop of one data type:
// the port's frame check, the codec (flag, escapes, header, length), the
// handler chain's dispatch with the built-in handlers, and the answers and
// forwarded bytes. The first input byte chooses the data type, the rest is
// the stream. The loop ends when the stream does.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "eng_link/cp_ctl.h"
#include "eng_link/data.h"
#include "eng_link/eng_log.h"
#include "eng_link/module_mgr.h"
#include "eng_link/port.h"
#include "eng_link/tests/fake_port_sys.h"
#include "eng_link/tests/fuzz/fuzz_root.h"

namespace {

struct Kind {
  int dataType;
  const char* word;
};
constexpr Kind kKinds[] = {
    {DATA_DIAG, "DATA_DIAG"},         {DATA_AT, "DATA_AT"},   {DATA_WCN_AT, "DATA_WCN_AT"},
    {DATA_AGDSP_LOG, "DATA_AGDSP_LOG"}, {DATA_LOG, "DATA_LOG"}, {DATA_WCN_DIAG, "DATA_WCN_DIAG"},
};

std::unique_ptr<CTrans> transfer_of(int dataType, CModuleMgr* mods) {
  switch (dataType) {
    case DATA_AT:
    case DATA_WCN_AT:
      return std::make_unique<CDataAT>(mods);
    case DATA_AGDSP_LOG:
      return std::make_unique<CDataAgdsp>(mods);
    case DATA_LOG:
      return std::make_unique<CDataLog>(mods);
    default:
      return std::make_unique<CDataDiag>(mods);
  }
}

PortTiming quick() {
  PortTiming t;
  t.open_attempts = 1;
  t.open_pause_ms = 0;
  t.reopen_tries = 0;
  t.reopen_pause_ms = 0;
  t.select_error_pause_ms = 0;
  t.busy_pause_ms = 0;
  return t;
}

// Reads a socket until its peer closes it, so no write of the loop blocks.
void drain(int fd) {
  char buf[65536];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tolvd_fuzz::device_root();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 200000) return 0;
  const Kind& kind = kKinds[data[0] % (sizeof kKinds / sizeof kKinds[0])];
  // The log destinations and the log level that a request may change start
  // from their defaults.
  tolvd_fuzz::clear_adapter_state();
  const int level = EngLog::level();

  tolvd_test::FakePortSys sys;
  CModuleMgr mods("/vendor/lib/npidevice");
  CModuleMgr::setInstance(&mods);
  CCPCtl::regCallBack(&mods);
  EngLog::regCallBack(&mods);
  {
    CPort src("pc", "COM_SRC", "GSER", "/dev/src", kind.word, "", "", quick(), &sys);
    CPort dst("cp", "COM_DST", "COM", "/dev/dst", kind.word, "", "", quick(), &sys);
    int srcPeer = sys.queue_open("/dev/src");
    int dstPeer = sys.queue_open("/dev/dst");
    std::thread pc(drain, srcPeer), modem(drain, dstPeer);
    std::unique_ptr<CTrans> trans = transfer_of(kind.dataType, &mods);
    trans->init("fuzz", &src, &dst, kind.dataType, 1);
    // The whole stream, then its end.
    std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
    std::thread feed([&] {
      size_t done = 0;
      while (done < stream.size()) {
        ssize_t n = ::send(srcPeer, stream.data() + done, stream.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      shutdown(srcPeer, SHUT_WR);
    });
    trans->trans();
    feed.join();
    trans.reset();
    src.close();
    dst.close();
    shutdown(srcPeer, SHUT_RDWR);
    shutdown(dstPeer, SHUT_RDWR);
    pc.join();
    modem.join();
  }
  CModuleMgr::setInstance(nullptr);
  EngLog::setLevel(level);
  return 0;
}
