// fvnet: loads one network from stream files and runs it.
//   fvnet (--text FILE | --bin FILE | --mem FILE) [--model FILE | --model-mem FILE]
//         [--in FILE]... [--out FILE] [--dump FILE]
// Exit 0 when the run answered 0; 1 when it answered anything else or an
// output cannot be written; 2 for a wrong command line, a file that is
// missing, a folder, empty (a model may be empty) or larger than any stream
// of its kind, a stream the engine refuses, a malformed tensor file, an
// --in count that is not the network's, or outputs that are one file or
// one of the inputs. The engine's own messages are named in fvnet's one
// line. Each file is read once: the engine gets its bytes, never its name.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libfaceverify/engine/network.h"
#include "libfaceverify/tools/engine_messages.h"
#include "libfaceverify/tools/stream_builder.h"
#include "libfaceverify/tools/stream_files.h"
#include "libfaceverify/tools/tensor_file.h"
#include "platform/command_line.h"
#include "platform/input_file.h"
#include "platform/output_file.h"
#include "platform/run_files.h"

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

// The bytes of a stream as a file of its own for the engine's file loaders,
// which measure a regular file to refuse counts past its end; nullptr when
// none can be made.
FILE* memory_file(const std::string& bytes) {
  const int fd = memfd_create("fvnet-stream", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  FILE* f = done == bytes.size() && lseek(fd, 0, SEEK_SET) == 0 ? fdopen(fd, "rb") : nullptr;
  if (f == nullptr) close(fd);
  return f;
}

// A memory file for a loader of the file form; nullptr after the line
// saying why none can be made. The caller closes it.
FILE* stream_file(const std::string& kind, const std::string& bytes) {
  if (kind != "--text" && kind != "--bin" && kind != "--model") return nullptr;
  FILE* f = memory_file(bytes);
  if (f == nullptr) tool_failure(kExitFailed, std::string("cannot hold a stream in memory: ") + std::strerror(errno));
  return f;
}

int load_params(const Options& o, fv::Network& net, std::vector<fvtest::AlignedBuffer>& buffers) {
  std::string bytes, said;
  if (platform::read_tool_input(o.param_path, fvtest::kParamStreamFile, &bytes)) return kExitBadInput;
  buffers.emplace_back(bytes);
  FILE* f = stream_file(o.param_kind, bytes);
  if (f == nullptr && o.param_kind != "--mem") return kExitFailed;
  const int r = fvtest::with_messages_caught(
      [&] {
        if (o.param_kind == "--text") return net.load_param(f);
        if (o.param_kind == "--bin") return net.load_param_bin(f);
        return net.load_param_mem(buffers.back().data(), buffers.back().size()) > 0 ? 0 : -1;
      },
      &said);
  if (f != nullptr) std::fclose(f);
  return r < 0 ? tool_failure(kExitBadInput,
                              o.param_path + ": the engine refuses the parameter stream" + engine_said(said))
               : 0;
}

// Without a model file the model stream is empty: enough for a network of
// layers without weights.
int load_model(const Options& o, fv::Network& net, std::vector<fvtest::AlignedBuffer>& buffers) {
  std::string bytes, said;
  if (!o.model_kind.empty() && platform::read_tool_input(o.model_path, fvtest::kModelStreamFile, &bytes))
    return kExitBadInput;
  buffers.emplace_back(bytes);
  FILE* f = stream_file(o.model_kind, bytes);
  if (f == nullptr && o.model_kind == "--model") return kExitFailed;
  const int r = fvtest::with_messages_caught(
      [&] {
        if (o.model_kind == "--model") return net.load_model(f);
        return net.load_model_mem(buffers.back().data(), buffers.back().size());
      },
      &said);
  if (f != nullptr) std::fclose(f);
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
// fd is the memory file the dump goes to (closed here), or -1 for none.
int run_network(int fd, fv::Network& net, std::string* dump) {
  if (fd < 0) return net.run();
  for (size_t i = 0; i < net.layers.size(); i++) {
    if (net.layers[i] && net.layers[i]->name.empty()) net.layers[i]->name = "layer " + std::to_string(i);
  }
  const int r = net.run_with_dump(("/proc/self/fd/" + std::to_string(fd)).c_str());
  char buf[4096];
  ssize_t n;
  while ((n = pread(fd, buf, sizeof buf, static_cast<off_t>(dump->size()))) > 0) dump->append(buf, size_t(n));
  close(fd);
  return r;
}

// Every file of the run, named before any is read: outputs that are one
// file, or an output over an input (a stream or a tensor read), are refused.
struct Files {
  platform::RunFiles run;
  size_t out = 0, dump = 0;
};

int declare(const Options& o, Files* files) {
  platform::RunFiles& run = files->run;
  run.input(o.param_path, "parameter stream");
  if (!o.model_kind.empty()) run.input(o.model_path, "model stream");
  for (const std::string& in : o.inputs) run.input(in, "input tensor");
  if (!o.out_path.empty()) files->out = run.output(o.out_path, "output tensors");
  if (!o.dump_path.empty()) files->dump = run.output(o.dump_path, "layer dump");
  return run.check();
}

int run_tool(int argc, char** argv) {
  int status = 0;
  if (platform::usage_asked(argc, argv, kUsage, &status)) return status;
  Options o;
  std::vector<fv::Tensor> inputs;
  if (const int r = parse(argc, argv, &o)) return r;
  Files files;
  if (const int r = declare(o, &files)) return r;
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
  // The dump is held in memory until the run's files are written together.
  const int dump_fd = o.dump_path.empty() ? -1 : memfd_create("fvnet-dump", MFD_CLOEXEC);
  if (!o.dump_path.empty() && dump_fd < 0) {
    return tool_failure(kExitFailed, std::string("cannot hold the layer dump in memory: ") + std::strerror(errno));
  }
  std::string said, dump;
  const int r = fvtest::with_messages_caught([&] { return run_network(dump_fd, net, &dump); }, &said);
  std::fprintf(files.run.lines(), "run: %d\n", r);
  // The dump also of a failed run: its last line is the last layer computed.
  if (!o.dump_path.empty() && files.run.write(files.dump, dump) != 0) return kExitFailed;
  if (r == 0 && !o.out_path.empty() && files.run.write(files.out, output_bytes(net)) != 0) return kExitFailed;
  if (const int s = files.run.finish()) return s;
  if (r != 0) return tool_failure(kExitFailed, "the run answered " + std::to_string(r) + engine_said(said));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("fvnet");
  return platform::finish_stdout("fvnet", run_tool(argc, argv));
}
