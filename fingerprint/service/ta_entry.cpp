#include "fingerprint/service/fp_ta_entry.h"

#include <string.h>
#include <tee/console.h>
#include <tee/err.h>
#include <tee/ipc.h>
#include <tee/reset.h>

#include "fingerprint/service/fp_dispatcher.h"

const ta_manifest fp_ta_manifest = {
    {0x6e, 0x2f, 0x1c, 0x84, 0x3a, 0x57, 0x4d, 0x0b, 0x9c, 0x41, 0xf2, 0x68, 0xd3, 0x05, 0xa9, 0x7e},
    8388608,
    2097152,
};

namespace {

constexpr char kTag[] = "glenvarrow";
constexpr uint32_t kPortErrorBits =
    teeos::IPC_EVENT_ERROR | teeos::IPC_EVENT_HUP | teeos::IPC_EVENT_MSG | teeos::IPC_EVENT_SEND_UNBLOCKED;

// The command word that a request must hold before any command is chosen.
constexpr size_t kCommandSize = 4;
// The loop's answer to a request too short to name a command: the generic
// failure in payload words 0 and 1, as the dispatcher answers a command it
// refuses.
constexpr int32_t kBadRequest = -1;

// The only message buffer: word 0 is the command, the rest the payload.
uint8_t request_buffer[FP_REQUEST_SIZE];

void reset_entry() { memset(request_buffer, 0, sizeof(request_buffer)); }

[[maybe_unused]] const bool g_registered = teeos::register_reset(&reset_entry);

// A zero-filled tail cannot stand in for a missing command word: a byte or
// two would otherwise choose a command of their own.
void refuse_short_request() {
  for (size_t word = 0; word < 2; ++word) {
    uint8_t* p = request_buffer + kCommandSize + 4 * word;
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(static_cast<uint32_t>(kBadRequest) >> (8 * i));
  }
}

// One request from get_msg to put_msg. 0, or the failed step's code.
int handle_message(teeos::handle_t channel) {
  teeos::ipc_msg_info info{};
  int rc = teeos::get_msg(channel, &info);
  if (rc == teeos::ERR_NO_MSG) return 0;
  if (rc != 0) {
    teeos::console_printf("%s: %d: failed (%d) to get_msg for chan (%d)\n", kTag, 64, rc, channel);
    return rc;
  }
  teeos::iovec_t iov{request_buffer, sizeof(request_buffer)};
  teeos::ipc_msg msg{1, &iov, 0, nullptr};
  rc = teeos::read_msg(channel, info.id, 0, &msg);
  if (rc < 0) {
    teeos::console_printf("%s: %d: failed (%d) to read_msg for chan (%d)\n", kTag, 71, rc, channel);
    return rc;
  }
  // A short request must not carry an earlier client's bytes into its reply.
  size_t got = static_cast<size_t>(rc) < sizeof(request_buffer) ? static_cast<size_t>(rc) : sizeof(request_buffer);
  memset(request_buffer + got, 0, sizeof(request_buffer) - got);
  if (got < kCommandSize) {
    refuse_short_request();
  } else {
    uint32_t command = uint32_t(request_buffer[0]) | uint32_t(request_buffer[1]) << 8 |
                       uint32_t(request_buffer[2]) << 16 | uint32_t(request_buffer[3]) << 24;
    dispatch(command, request_buffer + kCommandSize);
  }
  rc = teeos::send_msg(channel, &msg);
  if (rc < 0) {
    teeos::console_printf("%s: %d: failed (%d) to send_msg for chan (%d)\n", kTag, 84, rc, channel);
    return rc;
  }
  rc = teeos::put_msg(channel, info.id);
  if (rc != 0) {
    teeos::console_printf("%s: %d: failed (%d) to put_msg for chan (%d)\n", kTag, 92, rc, channel);
    return rc;
  }
  return 0;
}

}  // namespace

int fp_ta_main() {
  teeos::handle_t port = teeos::port_create(FP_TA_PORT, 1, FP_REQUEST_SIZE, teeos::IPC_PORT_ALLOW_NS_CONNECT);
  if (port < 0) {
    teeos::console_printf("%s: %d: Failed (%d) to create port %s\n", kTag, 163, port, FP_TA_PORT);
    return 1;
  }
  for (;;) {
    teeos::uevent ev{teeos::INVALID_HANDLE, 0, nullptr};
    int rc = teeos::wait_any(&ev, teeos::INFINITE_TIME);
    if (rc != 0) {
      teeos::console_printf("%s: %d: wait_any returned (%d)\n", kTag, 187, rc);
      return 0;
    }
    if (ev.handle == port) {
      if (ev.event & kPortErrorBits) {
        teeos::console_printf("%s: %d: error event (0x%x) for port (%d)\n", kTag, 137, ev.event, port);
        return 1;
      }
      if (ev.event & teeos::IPC_EVENT_READY) {
        teeos::uuid peer;
        teeos::handle_t channel = teeos::accept(port, &peer);
        if (channel < 0) {
          teeos::console_printf("%s: %d: failed (%d) to accept on port %d\n", kTag, 145, channel, port);
        }
      }
      continue;
    }
    if (ev.event & teeos::IPC_EVENT_MSG) {
      rc = handle_message(ev.handle);
      if (rc != 0) {
        teeos::console_printf("%s: %d: failed (%d) to handle event on channel %d\n", kTag, 111, rc, ev.handle);
        teeos::close(ev.handle);
      }
    } else if (ev.event & teeos::IPC_EVENT_HUP) {
      teeos::console_printf("%s: %d: warning warning warning warning warning warning warning \n", kTag, 118);
      teeos::close(ev.handle);
    }
  }
}
