// fv_export_onnx OUT.onnx: the built-in face network, dequantised, as ONNX.
// Exit 0; 1 when the export fails or OUT.onnx cannot be written; 2 for a
// wrong command line.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "libfaceverify/models/onnx_export.h"
#include "libfaceverify/src/embedded_streams.h"
#include "platform/output_file.h"

int main(int argc, char** argv) {
  const char usage[] = "usage: fv_export_onnx OUT.onnx\n";
  if (argc == 1) return std::fputs(usage, stderr), 2;
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) return std::fputs(usage, stdout), 0;
  if (argc != 2) {
    std::fprintf(stderr, "fv_export_onnx: takes one argument, OUT.onnx\n");
    return 2;
  }
  const fv::ModelStreams s = fv::embedded_streams();
  std::string error;
  const std::string model = fvmodel::face_net_onnx(s.params, s.param_bytes, s.weights, s.weight_bytes, &error);
  if (model.empty()) {
    std::fprintf(stderr, "fv_export_onnx: %s\n", error.c_str());
    return 1;
  }
  if (platform::write_output_file(argv[1], model.data(), model.size()) != 0) {
    std::fprintf(stderr, "fv_export_onnx: %s: cannot write: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  return 0;
}
