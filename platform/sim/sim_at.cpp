// The modem's AT tty: final results of the commands it receives, unsolicited
// reports on request, and the event log that "AT+XEMTADUPM" makes the modem
// write to its log device.
#include <memory>
#include <sstream>

#include "platform/sim/phone_sim.h"

namespace phone_sim {

namespace {

// Plays the modem's end of the tty: received bytes are gathered into commands, each gets the reply
// currently set, and the export command can also start an event log to md_log. One shared AtState
// joins the halves: the simulator commands atreply and evtlog change it, and the receive hook
// reads it when a command is complete. The pty must exist before add_at_commands runs, because the
// hook is attached only to a pty found at that moment.
constexpr char kTty[] = "stty_lte28";
constexpr char kExport[] = "AT+XEMTADUPM";
constexpr char kMarker[] = "EVT LOG END";

struct AtState {
  enum Reply { OK, ERROR, SILENT } reply = OK;
  // Until evtlog has been given, the export command gets its reply but no log.
  bool evtlog = false;
  size_t evtlog_len = 0;
  bool marker = true;
  std::string line;  // the command being received
};

void export_event_log(Simulator& sim, const AtState& st) {
  std::string first(st.evtlog_len, '\x41');
  std::string rest;
  if (st.marker) {
    // Split inside the marker, so that no read of the first write holds it.
    const std::string marker = kMarker;
    // With evtlog 10, the first part is ten fill bytes and "EVT L", 15 in all, and the rest is "OG
    // END".
    first += marker.substr(0, 5);
    rest = marker.substr(5);
  }
  Simulator* s = &sim;
  auto logged = [s](bool ok, const std::string& why) {
    s->log("event log %s%s", ok ? "written" : "not written: ", ok ? "" : why.c_str());
  };
  if (rest.empty()) {
    send_to(sim, "md_log", first, logged);
  } else {
    send_split(sim, "md_log", first, rest, logged);
  }
}

void on_command(Simulator& sim, AtState& st, const std::string& cmd) {
  sim.log("AT command %s", cmd.c_str());
  if (st.reply != AtState::SILENT) {
    if (PtyPort* p = sim.pty(kTty)) {
      p->send(st.reply == AtState::OK ? "\r\nOK\r\n" : "\r\nERROR\r\n", [](bool, const std::string&) {});
    }
  }
  // The whole line must match, and the reply setting plays no part: a silent or refusing modem
  // still writes the log.
  if (cmd == kExport && st.evtlog) export_event_log(sim, st);
}

}  // namespace

void add_at_commands(Simulator& sim) {
  auto st = std::make_shared<AtState>();
  Simulator* s = &sim;
  if (PtyPort* p = sim.pty(kTty)) {
    // The hook holds the state weakly, so the registered commands own it; once they are gone,
    // received bytes are ignored.
    std::weak_ptr<AtState> weak = st;
    p->set_rx_hook([s, weak](const uint8_t* data, size_t len) {
      auto state = weak.lock();
      if (!state) return;
      // A command ends with a carriage return.
      for (size_t i = 0; i < len; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\r') {
          on_command(*s, *state, state->line);
          state->line.clear();
        } else if (c != '\n' && state->line.size() < 4096) {
          // The line outlives one call, so a command split over several reads is still put
          // together; characters past 4096 are dropped up to the carriage return.
          state->line += c;
        }
      }
    });
  }

  sim.add_command("atreply", [st](const std::string& args, Done done) {
    std::istringstream in(args);
    std::string word, extra;
    in >> word >> extra;
    if (!extra.empty()) return done(false, "usage: atreply ok|error|silent");
    if (word == "ok") {
      st->reply = AtState::OK;
    } else if (word == "error") {
      st->reply = AtState::ERROR;
    } else if (word == "silent") {
      st->reply = AtState::SILENT;
    } else {
      return done(false, "usage: atreply ok|error|silent");
    }
    done(true, "");
  });

  sim.add_command("at", [s](const std::string& args, Done done) {
    std::string text;
    if (!decode_escapes(args, text)) return done(false, "bad escape in the text");
    PtyPort* p = s->pty(kTty);
    if (!p) return done(false, std::string("no pty ") + kTty);
    p->send("\r\n" + text + "\r\n", std::move(done));
  });

  sim.add_command("evtlog", [st](const std::string& args, Done done) {
    std::istringstream in(args);
    std::string count, flag, extra;
    in >> count >> flag >> extra;
    if (count.empty() || (!flag.empty() && flag != "nomarker") || !extra.empty()) {
      return done(false, "usage: evtlog N [nomarker]");
    }
    size_t n = 0;
    std::string why;
    if (!byte_count("evtlog N", count, &n, &why)) return done(false, why);
    // Reached only with a valid count, so a refused evtlog leaves the earlier setting in force.
    st->evtlog = true;
    st->evtlog_len = n;
    st->marker = flag.empty();
    done(true, "");
  });
}

}  // namespace phone_sim
