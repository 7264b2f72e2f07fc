// What the tool tests share: a scratch folder whose names the rows' arguments
// and settings spell as {dir}, {prefix} and the like, the inputs that several
// tools need made there, and the peers a tool needs while it runs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/test_support.h"

namespace tool_testing {

// What a row's preparation may use: the arguments' spelling, the settings the
// tool runs with, and the place for peers that must run while the tool does.
struct Scratch {
  std::function<std::string(const std::string&)> expand;
  std::map<std::string, std::string> env;
  std::vector<std::unique_ptr<testing_support::Process>> peers;
};

// Makes a row's inputs in the scratch folder; false when it cannot.
using Prepare = std::function<bool(Scratch&)>;

// text with every occurrence of each key of names replaced by its value.
std::string expand_names(std::string text, const std::map<std::string, std::string>& names);

// Runs a program of the tree to its end (its arguments expanded); true when it
// exited 0.
bool run_quietly(Scratch& s, std::vector<std::string> argv);

// The inputs. Each takes the program that makes it, where one is needed, so
// the tests that use it name it once in their build.
bool nothing(Scratch&);
// {dir}/NAME of n bytes: an empty file, or one cut short of what it should be.
Prepare file_of(const std::string& name, size_t n);
// Makes the first inputs, then {dir}/NAME holding content.
Prepare with_file(Prepare first, const std::string& name, const std::string& content);
// Makes the first inputs, then {dir}/NAME a link to target ({dir} expanded in
// it; a relative one is taken from {dir}, as a symbolic link's is): a
// symbolic link, or a second name of the same file.
enum class Link { kSymbolic, kHard };
Prepare with_link(Prepare first, const std::string& name, const std::string& target, Link link = Link::kSymbolic);
// {dir}/in.wav (100 ms of stereo silence, 48 kHz) and {dir}/p.bin from
// paramgen, whose mode "Handsfree" smart_amp_wav takes by default.
bool wav_and_parameters(Scratch& s, const std::string& paramgen);
// One calibration block of kind 1 written by camctl under the device root {dir}.
bool calibration(Scratch& s, const std::string& camctl);
// {dir}/key, a keymaster key of 32 bytes.
bool keymaster_key(Scratch& s);
// {dir}/f.yuv, one grey QCIF frame in I420.
bool grey_frame(Scratch& s);
// {dir}/cat.bin, two Inputs and a Concat as a binary parameter stream, and an
// input tensor file for each ({dir}/a.t, {dir}/b.t).
bool concat_network(Scratch& s);
// A service manager with one service registered (the manager first: the
// server registers once, at its start).
bool service_manager(Scratch& s, const std::string& manager, const std::string& server,
                     const std::string& hidlctl);

}  // namespace tool_testing
