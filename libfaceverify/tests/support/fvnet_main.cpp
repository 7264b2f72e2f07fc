// fvnet: loads one network from stream files and runs it.
//   fvnet (--text FILE | --bin FILE | --mem FILE) [--model FILE | --model-mem FILE]
//         [--in FILE]... [--out FILE] [--dump FILE]
// Exit 0 when the run answered 0; 1 when it answered anything else or an
// output cannot be written; 2 for a wrong command line, a file that is
// missing, a folder or empty (a model may be empty), a stream the engine
// refuses, a malformed tensor file or an --in count that is not the
// network's. The engine's own messages are named in
// fvnet's one line.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "libfaceverify/engine/network.h"
#include "libfaceverify/tests/support/engine_messages.h"
#include "libfaceverify/tests/support/stream_builder.h"
#include "libfaceverify/tests/support/tensor_file.h"
#include "platform/command_line.h"
#include "platform/input_file.h"
#include "platform/output_file.h"

namespace {

using platform::kExitBadInput;
using platform::kExitFailed;
using platform::tool_failure;

const char kUsage[] =
    "usage: fvnet (--text FILE | --bin FILE | --mem FILE) [--model FILE | --model-mem FILE]\n"
    "             [--in FILE]... [--out FILE] [--dump FILE]\n";

struct Options {
  std::string param_kind, param_path, model_kind, model_path, out_path, dump_path;
  std::vector<std::string> inputs;
};

// " (what the engine said)", or nothing when it said nothing.
std::string engine_said(const std::string& said) { return said.empty() ? "" : " (" + said + ")"; }

// One of the forms of a stream (its kind and path); a second is refused.
platform::CommandLine::Take form(const std::string& name, std::string* kind, std::string* path, const char* what) {
  return [=](const std::string& v) {
    if (!kind->empty()) return "is a second " + std::string(what) + " (" + *kind + " was given)";
    *kind = name, *path = v;
    return std::string();
  };
}

int parse(int argc, char** argv, Options* o) {
  platform::CommandLine cl;
  for (const char* name : {"--text", "--bin", "--mem"})
    cl.custom(name, form(name, &o->param_kind, &o->param_path, "parameter stream"));
  for (const char* name : {"--model", "--model-mem"})
    cl.custom(name, form(name, &o->model_kind, &o->model_path, "model stream"));
  cl.texts("--in", &o->inputs).text("--out", &o->out_path).text("--dump", &o->dump_path);
  if (const int r = cl.parse(argc, argv)) return r;
  if (!cl.positional().empty()) return tool_failure(kExitBadInput, "unexpected argument " + cl.positional()[0]);
  if (o->param_kind.empty())
    return tool_failure(kExitBadInput, "a parameter stream is needed: --text, --bin or --mem FILE");
  return 0;
}

int load_params(const Options& o, fv::Network& net, std::vector<fvtest::AlignedBuffer>& buffers) {
  std::string bytes, said;
  // Read here too, so that a missing file is named before the engine sees it.
  if (platform::read_tool_input(o.param_path, &bytes)) return kExitBadInput;
  buffers.emplace_back(bytes);
  const int r = fvtest::with_messages_caught(
      [&] {
        if (o.param_kind == "--text") return net.load_param(o.param_path.c_str());
        if (o.param_kind == "--bin") return net.load_param_bin(o.param_path.c_str());
        return net.load_param_mem(buffers.back().data(), buffers.back().size()) > 0 ? 0 : -1;
      },
      &said);
  return r < 0 ? tool_failure(kExitBadInput,
                              o.param_path + ": the engine refuses the parameter stream" + engine_said(said))
               : 0;
}

// Without a model file the model stream is empty: enough for a network of
// layers without weights.
int load_model(const Options& o, fv::Network& net, std::vector<fvtest::AlignedBuffer>& buffers) {
  std::string bytes, said;
  if (!o.model_kind.empty() && platform::read_tool_input(o.model_path, &bytes, platform::EmptyInput::kAllowed))
    return kExitBadInput;
  buffers.emplace_back(bytes);
  const int r = fvtest::with_messages_caught(
      [&] {
        if (o.model_kind == "--model") return net.load_model(o.model_path.c_str());
        return net.load_model_mem(buffers.back().data(), buffers.back().size());
      },
      &said);
  if (r >= 0) return 0;
  if (o.model_kind.empty())
    return tool_failure(kExitBadInput, "the network has weights: give --model or --model-mem FILE" + engine_said(said));
  return tool_failure(kExitBadInput, o.model_path + ": the engine refuses the model stream" + engine_said(said));
}

int read_inputs(const Options& o, std::vector<fv::Tensor>* inputs) {
  inputs->resize(o.inputs.size());
  for (size_t k = 0; k < o.inputs.size(); k++) {
    std::string why;
    if (!fvtest::read_tensor_file(o.inputs[k], &(*inputs)[k], &why)) return tool_failure(kExitBadInput, why);
  }
  return 0;
}

std::string output_bytes(const fv::Network& net) {
  std::string bytes;
  for (size_t k = 0; k < net.output_blobs.size(); k++) {
    fv::Tensor t;
    net.get_output(static_cast<int>(k), t);
    bytes += fvtest::tensor_bytes(t);
  }
  return bytes;
}

// The run, its dump lines kept in memory until they are written whole. A
// stream of the binary or memory form carries no layer names: its layers
// are named by their place in it, so that each dump line says which it is.
int run_network(const Options& o, fv::Network& net, std::string* dump) {
  if (o.dump_path.empty()) return net.run();
  for (size_t i = 0; i < net.layers.size(); i++) {
    if (net.layers[i] && net.layers[i]->name.empty()) net.layers[i]->name = "layer " + std::to_string(i);
  }
  const int fd = memfd_create("fvnet-dump", MFD_CLOEXEC);
  if (fd < 0) return net.run_with_dump(o.dump_path.c_str());
  const int r = net.run_with_dump(("/proc/self/fd/" + std::to_string(fd)).c_str());
  char buf[4096];
  ssize_t n;
  while ((n = pread(fd, buf, sizeof buf, static_cast<off_t>(dump->size()))) > 0) dump->append(buf, size_t(n));
  close(fd);
  return r;
}

int run_tool(int argc, char** argv) {
  int status = 0;
  if (platform::usage_asked(argc, argv, kUsage, &status)) return status;
  Options o;
  std::vector<fv::Tensor> inputs;
  if (const int r = parse(argc, argv, &o)) return r;
  if (const int r = read_inputs(o, &inputs)) return r;
  // The buffers outlive the network, whose weights may be views of them.
  std::vector<fvtest::AlignedBuffer> buffers;
  buffers.reserve(2);
  fv::Network net;
  if (const int r = load_params(o, net, buffers)) return r;
  if (const int r = load_model(o, net, buffers)) return r;
  if (inputs.size() != net.input_blobs.size()) {
    const size_t n = net.input_blobs.size();
    return tool_failure(kExitBadInput, "the network has " + std::to_string(n) + (n == 1 ? " input, " : " inputs, ") +
                                           std::to_string(inputs.size()) + " --in given");
  }
  for (size_t k = 0; k < inputs.size(); k++) net.set_input(static_cast<int>(k), inputs[k]);
  std::string said, dump;
  const int r = fvtest::with_messages_caught([&] { return run_network(o, net, &dump); }, &said);
  std::printf("run: %d\n", r);
  // The dump also of a failed run: its last line is the last layer computed.
  if (!o.dump_path.empty() && platform::write_tool_output(o.dump_path, dump) != 0) return kExitFailed;
  if (r != 0) return tool_failure(kExitFailed, "the run answered " + std::to_string(r) + engine_said(said));
  if (!o.out_path.empty() && platform::write_tool_output(o.out_path, output_bytes(net)) != 0) return kExitFailed;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("fvnet");
  return platform::finish_stdout("fvnet", run_tool(argc, argv));
}
