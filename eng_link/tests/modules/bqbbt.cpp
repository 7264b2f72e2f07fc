// Stand-in of the Bluetooth test library: each word call is appended to
// <device root>/data/bqb.log; word 5 answers "BQB-OK\r\n" on the descriptor.
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "eng_link/eng_module.h"
#include "eng_link/tests/modules/module_log.h"

namespace {

using test_module::append;

void w1() { append("bqb.log", "w1"); }
void w3(int fd) { append("bqb.log", "w3 fd=" + std::to_string(fd)); }
int w4() {
  append("bqb.log", "w4");
  return 0;
}
int w5(int fd, const char* cmd, int len) {
  append("bqb.log", "w5 fd=" + std::to_string(fd) + " " + std::string(cmd, static_cast<size_t>(len)));
  return static_cast<int>(write(fd, "BQB-OK\r\n", 8));
}
void w6(const char* cmd, int len) { append("bqb.log", "w6 " + std::string(cmd, static_cast<size_t>(len))); }

}  // namespace

extern "C" __attribute__((visibility("default"))) const bqb_interface_t BLUETOOTH_BQB_INTERFACE = {
    nullptr, w1, nullptr, w3, w4, w5, w6};
