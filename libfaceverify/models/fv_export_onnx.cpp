// fv_export_onnx OUT.onnx: the built-in face network, dequantised, as ONNX.
#include <cstdio>
#include <fstream>
#include <string>

#include "libfaceverify/models/onnx_export.h"
#include "libfaceverify/src/embedded_streams.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fv_export_onnx OUT.onnx\n");
    return 2;
  }
  const fv::ModelStreams s = fv::embedded_streams();
  std::string error;
  const std::string model = fvmodel::face_net_onnx(s.params, s.param_bytes, s.weights, s.weight_bytes, &error);
  if (model.empty()) {
    std::fprintf(stderr, "fv_export_onnx: %s\n", error.c_str());
    return 1;
  }
  std::ofstream out(argv[1], std::ios::binary);
  out << model;
  if (!out.flush()) {
    std::fprintf(stderr, "fv_export_onnx: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
