// USB: the state at start, the uevents that switch writing to the PC, and
// the preparation of the boot modes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "eng_link/tests/port_harness.h"
#include "eng_link/usb.h"
#include "platform/log_capture.h"

namespace {

using namespace std::chrono_literals;
using testing_support::file_exists;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::wait_until;
using tolvd_test::DeviceRoot;
using tolvd_test::send_datagram;
using tolvd_test::usb_uevent;

const char kState[] = "/data/vendor/tolvd_adapt/usb_state";

// Collects the monitor's messages. The callback may run on another thread than the test, so both
// sides take the lock.
struct Calls {
  std::mutex lock;
  std::vector<int> msgs;
  // Static because the monitor takes a plain function; the object comes back through arg.
  static int callback(int msg, void* arg) {
    auto* self = static_cast<Calls*>(arg);
    std::lock_guard<std::mutex> l(self->lock);
    self->msgs.push_back(msg);
    return 0;
  }
  std::vector<int> get() {
    std::lock_guard<std::mutex> l(lock);
    return msgs;
  }
};

// root comes first because both variables are built from it. They are set before a test creates
// its monitor, so the monitor sees the test's own files and socket.
class UsbTest : public ::testing::Test {
 protected:
  DeviceRoot root;
  ScopedEnv env{"DEVICE_ROOT", root.path()};
  ScopedEnv uevents{"DEVICE_UEVENT_SOCKET", root.uevent_socket()};
  platform::LogCapture log;
  Calls calls;

  void SetUp() override { testing_support::make_dirs(root.host("/data/vendor/tolvd_adapt")); }
};

// Message 0 stands for a connected PC and 1 for none. At the start CONNECTED already counts as
// connected, a missing file counts as disconnected, and a device without a state path is taken as
// connected.
TEST_F(UsbTest, FirstNotificationFollowsTheStateFile) {
  struct Row {
    const char* state;  // null: no file
    bool noPath;
    int msg;
  } rows[] = {
      {"CONNECTED", false, 0},  {"CONFIGURED\n", false, 0}, {"DISCONNECTED", false, 1},
      {nullptr, false, 1},      {"", false, 1},         {nullptr, true, 0},
  };
  for (const Row& r : rows) {
    std::string label = std::string(r.state ? r.state : "(none)") + (r.noPath ? " no path" : "");
    // The rows share one device root, so the file of the row before has to go.
    unlink(root.host(kState).c_str());
    if (r.state) root.put(kState, r.state);
    // Names the path lookups that are to find nothing. Written for every row, so that the setting
    // does not carry over.
    root.put("/data/vendor/tolvd_adapt/no_path", r.noPath ? "usb_getStatePath\n" : "");
    Calls c;
    UsbMonitor monitor(Calls::callback, &c);
    ASSERT_EQ(monitor.start(), 0);
    ASSERT_TRUE(wait_until([&] { return !c.get().empty(); })) << label;
    // Stopped before the comparison, so that the list is final and a second message would show.
    monitor.stop();
    EXPECT_EQ(c.get(), std::vector<int>{r.msg}) << label;
  }
}

// Unlike the state file, an event with CONNECTED sends no message; only CONFIGURED gives 0. The
// message of 1,024 bytes (20 + 1 + 1002 + 1) is ignored although it starts with CONFIGURED.
TEST_F(UsbTest, UeventsSwitchWriting) {
  root.put(kState, "CONFIGURED");
  UsbMonitor monitor(Calls::callback, &calls);
  ASSERT_EQ(monitor.start(), 0);
  // Wait for the message about the starting state, or it would be counted with the first event.
  ASSERT_TRUE(wait_until([&] { return calls.get().size() == 1; }));
  ASSERT_TRUE(file_exists(root.uevent_socket()));

  // Each event is followed by a DISCONNECTED one as a sentinel: whatever
  // the first changed would show before it.
  struct Row {
    std::string msg;
    std::vector<int> added;
  } rows[] = {
      {usb_uevent("CONNECTED"), {}},
      {usb_uevent(""), {}},
      {std::string("USB_STATE=CONFIGURED") + '\0' + std::string(1002, 'x') + '\0', {}},  // 1,024 bytes
      {usb_uevent("CONFIGURED"), {0}},
      {std::string("USB_STATE=CONFIGURED") + '\0', {0}},
  };
  for (const Row& r : rows) {
    size_t before = calls.get().size();
    ASSERT_TRUE(send_datagram(root.uevent_socket(), r.msg));
    ASSERT_TRUE(send_datagram(root.uevent_socket(), usb_uevent("DISCONNECTED")));
    std::vector<int> want = r.added;
    // The sentinel's own message closes the list. For CONFIGURED the full expectation is 0, 1; for
    // an ignored event it is just 1.
    want.push_back(1);
    ASSERT_TRUE(wait_until([&] { return calls.get().size() >= before + want.size(); })) << r.msg;
    // Only what was added since this row began.
    std::vector<int> got = calls.get();
    EXPECT_EQ(std::vector<int>(got.begin() + static_cast<long>(before), got.end()), want) << r.msg;
  }
  EXPECT_TRUE(log.contains("parse_event: event { 'change', '', 'android_usb', 'CONNECTED' }"));
  EXPECT_TRUE(log.contains("handle_device_event: disable arm log"));
  EXPECT_TRUE(log.contains("handle_device_event: enable arm log"));
}

TEST(UsbEvents, ParsedFields) {
  platform::LogCapture log;
  // The fields are separated by zero bytes, so they are joined as std::string; a single literal
  // would end at the first of them. parse_event gets no length, and the extra zero byte marks the
  // end.
  std::string m = std::string("ACTION=add") + '\0' + "DEVPATH=/devices/x" + '\0' + "USB_STATE=CONFIGURED" + '\0' +
                  "SUBSYSTEM=usb" + '\0' + "OTHER=1" + '\0' + '\0';
  uevent ev;
  parse_event(m.c_str(), &ev);
  EXPECT_STREQ(ev.action, "add");
  EXPECT_STREQ(ev.path, "/devices/x");
  EXPECT_STREQ(ev.subsystem, "usb");
  EXPECT_STREQ(ev.usb_state, "CONFIGURED");
  // Logged when the state is found: the subsystem is not known yet.
  EXPECT_TRUE(log.contains("event { 'add', '/devices/x', '', 'CONFIGURED' }"));
}

// Only the autotest and calibration modes stop charging and limit the speed, and "CALI" shows that
// case does not matter. Other modes leave the files untouched, yet the result is 0 for them too.
TEST_F(UsbTest, BootModePreparation) {
  struct Row {
    const char* mode;
    bool prepared;
  } rows[] = {{"autotest", true}, {"CALI", true}, {"normal", false}, {"factorytest", false}};
  for (const Row& r : rows) {
    for (const char* f : {"charge_stop", "max_speed", "vser_enable"}) {
      // Remove what the row before wrote, or an unprepared mode would seem to have written it.
      unlink(root.host(std::string("/data/vendor/tolvd_adapt/") + f).c_str());
    }
    EXPECT_EQ(usb_mode(r.mode), 0);
    EXPECT_EQ(file_exists(root.host("/data/vendor/tolvd_adapt/charge_stop")), r.prepared) << r.mode;
    EXPECT_EQ(file_exists(root.host("/data/vendor/tolvd_adapt/max_speed")), r.prepared) << r.mode;
    if (!r.prepared) continue;
    // Two bytes are expected: the digit and a terminating zero. The other two files hold the digit
    // alone.
    EXPECT_EQ(read_file(root.host("/data/vendor/tolvd_adapt/charge_stop")), std::string("1", 2)) << r.mode;
    EXPECT_EQ(read_file(root.host("/data/vendor/tolvd_adapt/max_speed")), "2") << r.mode;
    EXPECT_EQ(read_file(root.host("/data/vendor/tolvd_adapt/vser_enable")), "0") << r.mode;
  }
}

TEST_F(UsbTest, MissingPathsAreLoggedAndIgnored) {
  root.put("/data/vendor/tolvd_adapt/no_path", "getChargeStopPath usb_getMaxSpeedPath\n");
  // A missing path gives 1, while a path that cannot be opened gives 0 below; both are logged.
  EXPECT_EQ(disconnect_vbus_charger(), 1);
  eng_usb_maximum_speed(USB_SPEED_FULL);
  EXPECT_TRUE(log.contains("invalid charge stop path."));
  EXPECT_TRUE(log.contains("invalid usb max speed path."));
  // A folder where the file is expected: it cannot be opened.
  root.put("/data/vendor/tolvd_adapt/no_path", "");
  testing_support::make_dirs(root.host("/data/vendor/tolvd_adapt/charge_stop"));
  EXPECT_EQ(disconnect_vbus_charger(), 0);
  EXPECT_TRUE(log.contains("disconnect_vbus_charger open /data/vendor/tolvd_adapt/charge_stop failed!"));
}

}  // namespace
