// The cellular modem's pipe in-process on a fresh device root: a diagnostic
// pty, the log FIFO and a CP time source, and the helpers of its tests.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "modem_log/tests/controller_test_util.h"
#include "modem_log/src/storage/cp_storage.h"
#include "modem_log/tests/modem_test_util.h"
#include "platform/clock.h"
#include "platform/testing/test_support.h"
#include "modem_log/src/pipes/trans_wan_modem_ver_query.h"
#include "modem_log/src/pipes/wan_modem_log_handler.h"

namespace modem_test {

using controller_test::DaemonPhone;
using controller_test::PeerSocket;
using testing_support::list_dir;
using testing_support::read_file;

inline constexpr const char kModemConf[] = "storage internal\nstream cp_5mode on 512 1024 50 0 on\n";
inline constexpr const char kModemDir[] = "/data/vendor/murl/modem";
inline const std::string kQuery(reinterpret_cast<const char*>(TransWanModemVerQuery::kQuery), 10);

inline std::string record(uint32_t sys_cnt, uint32_t uptime) {
  std::string r;
  for (uint32_t v : {sys_cnt, uptime}) {
    for (int i = 0; i < 4; ++i) r += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  return r;
}

inline uint32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

using testing_support::hex;

using controller_test::Client;

// A phone whose modem has a diagnostic pty, a log FIFO and a CP time source.
struct WanRig {
  WanRig() : diag(d.host("/dev/md_diag")), time_source("cp_time_sync_server") {}

  bool start(const std::string& conf = kModemConf) {
    if (!diag.ok() || !d.start(conf)) return false;
    wan = d.ctrl().wan_modem();
    return wan != nullptr;
  }
  // Waits until the modem got n more version queries.
  bool queried(size_t n = 1) {
    std::string got;
    bool ok = d.pump([&] {
      got += diag.take();
      return got.size() >= n * kQuery.size();
    });
    return ok && got == [&] {
      std::string all;
      for (size_t i = 0; i < n; ++i) all += kQuery;
      return all;
    }();
  }
  bool answer(const std::string& bytes) { return diag.send(bytes); }
  // Log data through the FIFO, handed to the file.
  bool log(const std::string& data, const std::string& device = "/dev/md_log") {
    int fd = open(d.host(device).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) return false;
    bool drained = d.pump([&] {
      int queued = -1;
      return ioctl(fd, FIONREAD, &queued) == 0 && queued == 0;
    });
    close(fd);
    wan->flush();
    return drained;
  }
  bool time_record(uint32_t sys_cnt) {
    bool sent = d.pump([&] { return time_source.accept_client(); }) &&
                time_source.send(record(sys_cnt, static_cast<uint32_t>(platform::uptime_seconds())));
    time_sync ts{};
    return sent && d.pump([&] { return wan->time_source()->get_time_sync_info(ts) && ts.sys_cnt == sys_cnt; });
  }
  std::vector<std::string> files(const char* dir = kModemDir) { return list_dir(d.host(dir)); }
  // The content of a file once it has size bytes.
  std::string file_of_size(const std::string& name, size_t size, const char* dir = kModemDir) {
    std::string path = d.host(dir) + "/" + name, got;
    d.pump([&] {
      got = read_file(path);
      return got.size() == size;
    });
    return got;
  }

  DaemonPhone d;
  TestPty diag;
  PeerSocket time_source;
  WanModemLogHandler* wan = nullptr;
};

}  // namespace modem_test
