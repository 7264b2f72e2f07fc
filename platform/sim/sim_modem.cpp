// The modem side of the phone's diagnostic ports: the version reply and the
// sleep log on /dev/md_diag, the memory dumps that the cellular modem and the sensor hub
// send after their dump command, and the dump the WCN chip writes by itself.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "platform/sim/phone_sim.h"

namespace phone_sim {

namespace {

constexpr char kDefaultVersion[] = "MOCKVER";
constexpr char kWcnEndText[] = "hollin_memdump_finish";

// A diagnostic frame: 7E, the escaped header and payload, 7E.
std::string diag_frame(uint8_t type, uint8_t subtype, const std::string& payload) {
  std::string raw(8, '\0');
  const size_t len = payload.size() + 8;
  raw[4] = static_cast<char>(len & 0xFF);
  raw[5] = static_cast<char>((len >> 8) & 0xFF);
  raw[6] = static_cast<char>(type);
  raw[7] = static_cast<char>(subtype);
  raw += payload;
  std::string out = "\x7E";
  for (char c : raw) {
    if (c == 0x7D || c == 0x7E) {
      out += '\x7D';
      out += static_cast<char>(c ^ 0x20);
    } else {
      out += c;
    }
  }
  out += '\x7E';
  return out;
}

// What a diagnostic port of the modem side reads: frames, and outside them
// the one-character dump command followed by a line feed.
class DiagPort {
 public:
  using FrameHook = std::function<void(const std::string& frame)>;
  using CommandHook = std::function<void(char cmd)>;

  DiagPort(FrameHook on_frame, CommandHook on_cmd) : on_frame_(std::move(on_frame)), on_cmd_(std::move(on_cmd)) {}

  void feed(const uint8_t* data, size_t len) {
    for (size_t i = 0; i < len; ++i) {
      const char c = static_cast<char>(data[i]);
      if (c == '\x7E') {
        if (in_frame_ && !frame_.empty()) {
          in_frame_ = false;
          on_frame_(frame_);
        } else {
          in_frame_ = true;
        }
        frame_.clear();
        escape_ = false;
        continue;
      }
      if (in_frame_) {
        if (escape_) {
          frame_ += static_cast<char>(c ^ 0x20);
          escape_ = false;
        } else if (c == '\x7D') {
          escape_ = true;
        } else {
          frame_ += c;
        }
        continue;
      }
      if (c == '\n' && prev_) on_cmd_(prev_);
      prev_ = c == '\n' ? '\0' : c;
    }
  }

 private:
  FrameHook on_frame_;
  CommandHook on_cmd_;
  bool in_frame_ = false;
  bool escape_ = false;
  std::string frame_;
  char prev_ = '\0';
};

struct ModemState {
  std::string version = kDefaultVersion;
  bool version_on = true;
  bool query_waiting = false;
  // The answer to the sleep-log request: silence, one frame per payload and
  // the end frame, or the frame that says there is none.
  enum SleepLog { SL_SILENT, SL_PAYLOADS, SL_FAIL } sleep_log = SL_SILENT;
  std::vector<std::string> sleep_payloads;
  // Bytes of 0x41 answering each port's dump command; absent: silence.
  std::map<std::string, size_t> dump_reply;
  std::map<std::string, std::unique_ptr<DiagPort>> ports;
};

void log_sent(Simulator& sim, const std::string& what) {
  sim.log("%s", what.c_str());
}

void answer_version(Simulator& sim, ModemState& st) {
  PtyPort* p = sim.pty("md_diag");
  if (!p) return;
  st.query_waiting = false;
  Simulator* s = &sim;
  p->send(diag_frame(0, 0, st.version), [s](bool ok, const std::string& why) {
    log_sent(*s, ok ? "version reply sent" : "version reply not sent: " + why);
  });
}

// The dump a port sends after its command: the data, then the frame that
// carries the end marker.
void answer_dump(Simulator& sim, ModemState& st, const std::string& port, const std::string& marker) {
  auto it = st.dump_reply.find(port);
  if (it == st.dump_reply.end()) {
    sim.log("dump command on %s: silent", port.c_str());
    return;
  }
  PtyPort* p = sim.pty(port);
  if (!p) return;
  std::string data(it->second, '\x41');
  data += diag_frame(0, 0, marker);
  Simulator* s = &sim;
  const size_t n = it->second;
  p->send(data, [s, port, n](bool ok, const std::string& why) {
    s->log("dump of %zu bytes on %s %s%s", n, port.c_str(), ok ? "sent" : "not sent: ", ok ? "" : why.c_str());
  });
}

constexpr char kSleepLogType = 0x3B;

void answer_sleep_log(Simulator& sim, ModemState& st) {
  PtyPort* p = sim.pty("md_diag");
  if (!p || st.sleep_log == ModemState::SL_SILENT) {
    sim.log("sleep log request: silent");
    return;
  }
  std::string out;
  if (st.sleep_log == ModemState::SL_FAIL) {
    out = diag_frame(kSleepLogType, 0x00, "");
  } else {
    for (const std::string& payload : st.sleep_payloads) out += diag_frame(kSleepLogType, 0x64, payload);
    out += diag_frame(kSleepLogType, 0x01, "");
  }
  Simulator* s = &sim;
  p->send(out, [s](bool ok, const std::string& why) {
    s->log("sleep log %s%s", ok ? "sent" : "not sent: ", ok ? "" : why.c_str());
  });
}

void attach(Simulator& sim, const std::shared_ptr<ModemState>& st, const std::string& port, char cmd,
            const std::string& marker) {
  PtyPort* p = sim.pty(port);
  if (!p) return;
  Simulator* s = &sim;
  std::weak_ptr<ModemState> weak = st;
  auto on_frame = [s, weak, port](const std::string& frame) {
    auto state = weak.lock();
    if (!state || port != "md_diag" || frame.size() != 8) return;
    // The sleep-log request: no payload, type 0x3B, subtype 0.
    if (frame[6] == kSleepLogType && !frame[7]) return answer_sleep_log(*s, *state);
    // The version query: no payload, type 0, subtype 0.
    if (frame[6] || frame[7]) return;
    if (state->version_on) {
      answer_version(*s, *state);
    } else {
      state->query_waiting = true;
      s->log("version query waits for an answer");
    }
  };
  auto on_cmd = [s, weak, port, cmd, marker](char c) {
    auto state = weak.lock();
    if (state && c == cmd) answer_dump(*s, *state, port, marker);
  };
  st->ports[port].reset(new DiagPort(on_frame, on_cmd));
  DiagPort* reader = st->ports[port].get();
  p->set_rx_hook([reader](const uint8_t* data, size_t len) { reader->feed(data, len); });
}

void cmd_wcndump(Simulator& sim, const std::string& args, Done done) {
  const std::vector<std::string> w = split_words(args);
  if (w.size() != 1) return done(false, "usage: wcndump N");
  size_t n = 0;
  std::string why;
  if (!byte_count("wcndump N", w[0], &n, &why)) return done(false, why);
  // The end text is split, so that no read of the first write holds it whole.
  const std::string text = kWcnEndText;
  const size_t cut = text.size() / 2;
  std::string first(n, '\x41');
  first += text.substr(0, cut);
  send_split(sim, "wcn_log", first, text.substr(cut), std::move(done));
}

}  // namespace

void add_modem_commands(Simulator& sim) {
  auto st = std::make_shared<ModemState>();
  attach(sim, st, "md_diag", '3', "\nmodem_memdump_finish");
  attach(sim, st, "sp_log", '1', "\nPM_memdump_finish");
  Simulator* s = &sim;

  sim.add_command("version", [s, st](const std::string& args, Done done) {
    std::string text;
    if (args.empty() || !decode_escapes(args, text)) return done(false, "usage: version TEXT|off");
    if (text == "off") {
      st->version_on = false;
      return done(true, "");
    }
    st->version = text;
    st->version_on = true;
    if (st->query_waiting) answer_version(*s, *st);
    done(true, "");
  });

  sim.add_command("dumpreply", [st](const std::string& args, Done done) {
    std::istringstream in(args);
    std::string port, count, extra;
    in >> port >> count >> extra;
    if ((port != "md_diag" && port != "sp_log") || count.empty() || !extra.empty()) {
      return done(false, "usage: dumpreply md_diag|sp_log N|off");
    }
    if (count == "off") {
      st->dump_reply.erase(port);
      return done(true, "");
    }
    size_t n = 0;
    std::string why;
    if (!byte_count("dumpreply N", count, &n, &why)) return done(false, why);
    st->dump_reply[port] = n;
    done(true, "");
  });

  sim.add_command("sleeplog", [st](const std::string& args, Done done) {
    std::istringstream in(args);
    std::vector<std::string> words;
    std::string w, text;
    while (in >> w) {
      if (!decode_escapes(w, text)) return done(false, "bad escape in " + w);
      words.push_back(text);
    }
    if (words.empty()) return done(false, "usage: sleeplog PAYLOAD...|fail|silent");
    if (words.size() == 1 && (words[0] == "fail" || words[0] == "silent")) {
      st->sleep_log = words[0] == "fail" ? ModemState::SL_FAIL : ModemState::SL_SILENT;
      st->sleep_payloads.clear();
      return done(true, "");
    }
    st->sleep_log = ModemState::SL_PAYLOADS;
    st->sleep_payloads = words;
    done(true, "");
  });

  sim.add_command("wcndump", [s](const std::string& args, Done done) { cmd_wcndump(*s, args, std::move(done)); });
}

}  // namespace phone_sim
