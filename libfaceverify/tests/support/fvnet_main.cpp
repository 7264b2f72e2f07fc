// fvnet: loads one network from stream files and runs it.
//   fvnet (--text FILE | --bin FILE | --mem FILE) [--model FILE | --model-mem FILE]
//         [--in FILE]... [--out FILE] [--dump FILE]
// Exit 0 when the run answered 0, 3 for another answer, 1 when a load failed,
// 2 for bad arguments, an unreadable or malformed tensor file, or an output
// that cannot be written.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libfaceverify/engine/network.h"
#include "libfaceverify/tests/support/stream_builder.h"
#include "libfaceverify/tests/support/tensor_file.h"
#include "platform/output_file.h"

namespace {

struct Options {
  std::string param_kind, param_path, model_kind, model_path, out_path, dump_path;
  std::vector<std::string> inputs;
};

int usage() {
  std::fprintf(stderr,
               "usage: fvnet (--text FILE | --bin FILE | --mem FILE) [--model FILE | --model-mem FILE]\n"
               "             [--in FILE]... [--out FILE] [--dump FILE]\n");
  return 2;
}

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    if (a == "--text" || a == "--bin" || a == "--mem") {
      if (!o->param_kind.empty()) return false;
      o->param_kind = a;
      o->param_path = v;
    } else if (a == "--model" || a == "--model-mem") {
      if (!o->model_kind.empty()) return false;
      o->model_kind = a;
      o->model_path = v;
    } else if (a == "--in") {
      o->inputs.push_back(v);
    } else if (a == "--out") {
      o->out_path = v;
    } else if (a == "--dump") {
      o->dump_path = v;
    } else {
      return false;
    }
  }
  return !o->param_kind.empty();
}

bool read_bytes(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Answers 0, or 1 when the load failed (the engine has said why).
int load(const Options& o, fv::Network& net, std::vector<fvtest::AlignedBuffer>& buffers) {
  int r;
  if (o.param_kind == "--text") {
    r = net.load_param(o.param_path.c_str());
  } else if (o.param_kind == "--bin") {
    r = net.load_param_bin(o.param_path.c_str());
  } else {
    std::string bytes;
    if (!read_bytes(o.param_path, &bytes)) {
      std::fprintf(stderr, "fvnet: cannot read %s\n", o.param_path.c_str());
      return 1;
    }
    buffers.emplace_back(bytes);
    r = net.load_param_mem(buffers.back().data(), buffers.back().size());
  }
  if (r < 0) return 1;
  if (o.model_kind == "--model") {
    r = net.load_model(o.model_path.c_str());
  } else if (o.model_kind == "--model-mem") {
    std::string bytes;
    if (!read_bytes(o.model_path, &bytes)) {
      std::fprintf(stderr, "fvnet: cannot read %s\n", o.model_path.c_str());
      return 1;
    }
    buffers.emplace_back(bytes);
    r = net.load_model_mem(buffers.back().data(), buffers.back().size());
  }
  return r < 0 ? 1 : 0;
}

bool write_outputs(const fv::Network& net, const std::string& path) {
  std::string bytes;
  for (size_t k = 0; k < net.output_blobs.size(); k++) {
    fv::Tensor t;
    net.get_output(static_cast<int>(k), t);
    bytes += fvtest::tensor_bytes(t);
  }
  return platform::write_output_file(path, bytes.data(), bytes.size()) == 0;
}

int run_tool(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) return usage();
  std::vector<fv::Tensor> inputs(o.inputs.size());
  for (size_t k = 0; k < o.inputs.size(); k++) {
    if (!fvtest::read_tensor_file(o.inputs[k], &inputs[k])) {
      std::fprintf(stderr, "fvnet: %s is not a readable tensor file\n", o.inputs[k].c_str());
      return 2;
    }
  }
  // The buffers outlive the network, whose weights may be views of them.
  std::vector<fvtest::AlignedBuffer> buffers;
  buffers.reserve(2);
  fv::Network net;
  if (load(o, net, buffers) != 0) return 1;
  for (size_t k = 0; k < inputs.size(); k++) net.set_input(static_cast<int>(k), inputs[k]);
  const int r = o.dump_path.empty() ? net.run() : net.run_with_dump(o.dump_path.c_str());
  std::printf("run: %d\n", r);
  if (r != 0) return 3;
  if (!o.out_path.empty() && !write_outputs(net, o.out_path)) {
    std::fprintf(stderr, "fvnet: cannot write %s: %s\n", o.out_path.c_str(), std::strerror(errno));
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return platform::finish_stdout("fvnet", run_tool(argc, argv), 2); }
