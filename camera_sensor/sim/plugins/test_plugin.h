// What the test plug-ins tell the tests about themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// A control command outside the library's set: param points at a
// test_plugin_counts* that receives the plug-in's counters.
constexpr uint32_t kTestCountsCmd = 0x7e57;

// Counters and the order of the plug-in's calls, read by the tests while the
// library's control thread may call the plug-in.
struct test_plugin_counts {
  std::atomic<int> open_lib{0}, create{0}, destroy{0}, power{0}, identify{0}, stream_on{0}, stream_off{0},
      control{0}, get_data{0};
  std::atomic<uint32_t> last_control{0};
  std::atomic<int> raw_info{0};  // control 22 calls
  std::atomic<uint32_t> vendor_id{0xffff};
  std::atomic<int> otp_data{0};  // control 25 calls
  std::atomic<const void*> otp_raw{nullptr};
  std::atomic<uint32_t> stream_param{0};
  std::atomic<int> write_ae{0}, write_gain{0}, write_exposure{0}, read_aec{0};
  std::atomic<uintptr_t> last_param{0};  // of the last of slots 6 to 9 and controls 24 and 31
  // One letter per call: C create, D delete, P power on, p power off, I identify, S stream on, s stream off.
  std::atomic<char> events[256];
  std::atomic<unsigned> event_count{0};

  void add(char event) {
    unsigned i = event_count.fetch_add(1);
    if (i < sizeof events) events[i].store(event);
  }
  std::string event_text() const {
    std::string text;
    unsigned n = event_count.load();
    for (unsigned i = 0; i < n && i < sizeof events; ++i) text += events[i].load();
    return text;
  }
};

// Counters of the focus-motor and OTP plug-ins, reached by their entry
// records' unread slot 0 (the library never reads it).
// The focus motor's control fails for command kVcmFailingCmd.
constexpr uint32_t kVcmFailingCmd = 0x2ff;
struct test_vcm_counts {
  std::atomic<int> create{0}, destroy{0}, set_pos{0}, get_pos{0}, control{0};
  std::atomic<uint32_t> position{0};
  std::atomic<uint32_t> last_cmd{0};
  std::atomic<void*> last_arg{nullptr};
};
struct test_otp_counts {
  std::atomic<int> create{0}, destroy{0}, read{0}, parse{0}, calibration{0}, control{0};
  std::atomic<uint32_t> vendor_id{0};
  std::atomic<uint32_t> last_cmd{0};
  std::atomic<void*> last_param{nullptr};
};

// The raw sensors' read-AEC operation: the information's three words are the
// request's B, C and D; its four tables hold one pair each, (0x10, 1) at the
// first, (0x20, 2), (0x30, 3) and (0x40, 4) at the fourth, unless A is
// kAecLongListA: then the fourth holds 62 pairs.
constexpr uint32_t kAecLongListA = 65;
