/*
 * Helpers that turn a test row's spelled-out names into real paths, and prepare the files and
 * running programs a tool needs. Preparations either act on a Scratch at once or are built as
 * closures that run later. The with_ builders wrap another preparation and run it first, so
 * nesting them sets the order. A step reports failure by returning false, and && or an early
 * return stops the steps after it. Peers are kept in the Scratch, so they outlive the call that
 * started them.
 */
#include "tools/tests/support/tool_scratch.h"

#include <unistd.h>

#include <cstdint>

namespace tool_testing {

using testing_support::Process;
using testing_support::write_file;

std::string expand_names(std::string text, const std::map<std::string, std::string>& names) {
  for (const auto& [name, value] : names) {
    // The search resumes behind the inserted value, so a value that contains its own name is not
    // expanded again without end. Keys go in map order, and a later key does see text that an
    // earlier one put in.
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
      text.replace(at, name.size(), value);
    }
  }
  return text;
}

bool run_quietly(Scratch& s, std::vector<std::string> argv) {
  for (std::string& a : argv) a = s.expand(a);
  std::string out;
  return testing_support::run(argv, s.env, &out) == 0;
}

bool nothing(Scratch&) { return true; }

Prepare file_of(const std::string& name, size_t n) {
  return [name, n](Scratch& s) { return write_file(s.expand("{dir}/" + name), std::string(n, 't')); };
}

Prepare with_file(Prepare first, const std::string& name, const std::string& content) {
  return [=](Scratch& s) { return first(s) && write_file(s.expand("{dir}/" + name), content); };
}

Prepare with_link(Prepare first, const std::string& name, const std::string& target, Link link) {
  return [=](Scratch& s) {
    std::string from = s.expand(target);
    // A relative target is made absolute, because link() would otherwise resolve it from the
    // test's working directory.
    if (from.empty() || from[0] != '/') from = s.expand("{dir}/" + from);
    const std::string to = s.expand("{dir}/" + name);
    if (!first(s)) return false;
    return (link == Link::kSymbolic ? ::symlink(from.c_str(), to.c_str()) : ::link(from.c_str(), to.c_str())) == 0;
  };
}

bool wav_and_parameters(Scratch& s, const std::string& paramgen) {
  // 4800 frames of two 16-bit samples give 19200 bytes. The RIFF length adds 36, for the header
  // bytes that follow its own 8.
  const uint32_t bytes = 4800 * 4;
  auto le = [](uint32_t v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += static_cast<char>(v >> (8 * i));
    return out;
  };
  const std::string wav = "RIFF" + le(36 + bytes, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(2, 2) + le(48000, 4) +
                          le(48000 * 4, 4) + le(4, 2) + le(16, 2) + "data" + le(bytes, 4) + std::string(bytes, '\0');
  return write_file(s.expand("{dir}/in.wav"), wav) &&
         run_quietly(s, {paramgen, "--channels", "1", "--mode", "Handsfree=transparent", "-o", "{dir}/p.bin"});
}

bool calibration(Scratch& s, const std::string& camctl) {
  return write_file(s.expand("{dir}/data.bin"), std::string(50, 'c')) &&
         run_quietly(s, {camctl, "calib", "write", "1", "{dir}/data.bin"});
}

bool keymaster_key(Scratch& s) { return write_file(s.expand("{dir}/key"), std::string(32, 'k')); }

bool grey_frame(Scratch& s) { return write_file(s.expand("{dir}/f.yuv"), std::string(176 * 144 * 3 / 2, '\x80')); }

bool concat_network(Scratch& s) {
  auto words = [](const std::vector<int32_t>& v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4); };
  auto tensor = [&](int32_t q, const std::vector<int16_t>& v) {
    return words({static_cast<int32_t>(v.size()), 1, 1, 1, q, 1}) +
           std::string(reinterpret_cast<const char*>(v.data()), v.size() * 2);
  };
  return write_file(s.expand("{dir}/cat.bin"),
                    words({3, 3, 16, 0, 1, 0, 4, 1, 1, 16, 0, 1, 1, 4, 1, 1, 5, 2, 1, 0, 1, 2})) &&
         write_file(s.expand("{dir}/a.t"), tensor(10, {6, 7, -6, 5})) &&
         write_file(s.expand("{dir}/b.t"), tensor(8, {1, 2, 3, 4}));
}

bool service_manager(Scratch& s, const std::string& manager, const std::string& server,
                     const std::string& hidlctl) {
  // For the manager, a list command that exits 0 is enough; for the server the list must also have
  // text, which shows that the registration arrived.
  auto listed = [&](bool something) {
    return testing_support::wait_until([&] {
      std::string out;
      return testing_support::run({hidlctl, "list"}, s.env, &out) == 0 && (!something || !out.empty());
    });
  };
  for (const std::string& program : {manager, server}) {
    s.peers.push_back(std::make_unique<Process>());
    if (!s.peers.back()->start({program}, s.env, "", s.expand("{dir}/peers.log"))) return false;
    if (!listed(program == server)) return false;
  }
  return true;
}

}  // namespace tool_testing
