// The modem's AT channel reading what the modem writes on its tty: final
// results of an outstanding command and event reports, in reads of many
// sizes.
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "modem_log/tests/fuzz/fuzz_phone.h"
#include "modem_log/src/pipes/modem_at_controller.h"
#include "modem_log/tests/modem_test_util.h"
#include "modem_log/src/runtime/multiplexer.h"

namespace {

constexpr char kTty[] = "/dev/stty_lte28";
modem_test::TestPty* g_tty;

struct Seen {
  int results = 0;
  static void on_result(void* c, ModemAtController::ActionType, int result) {
    if (result != 0 && result != -1) abort();
    ++static_cast<Seen*>(c)->results;
  }
  static void on_event(void*, int sim, int event) {
    if (sim < 0 || event < 0) abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  testing_support::make_dirs(modemlog_fuzz::device_root() / "/dev");
  g_tty = new modem_test::TestPty(modemlog_fuzz::device_root() / kTty);
  if (!g_tty->ok()) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Multiplexer mux;
  Seen seen;
  {
    ModemAtController at(nullptr, &mux);
    at.set_path(kTty);
    if (at.register_events(&seen, Seen::on_event) || at.start_subscribe_event(&seen, Seen::on_result)) abort();
    for (const std::string& read : modemlog_fuzz::reads_of(data, size)) {
      if (!g_tty->send(read)) abort();
      while (g_tty->unread() > 0 && at.is_open()) at.process(POLLIN);
      // Each final result ends the one command; the next one is sent anew.
      if (at.action() == ModemAtController::AT_NONE && at.start_subscribe_event(&seen, Seen::on_result)) abort();
    }
  }
  // Nothing is left for the next input.
  if (g_tty->unread() > 0) {
    delete g_tty;
    g_tty = new modem_test::TestPty(modemlog_fuzz::device_root() / kTty);
  }
  g_tty->take();
  return 0;
}
