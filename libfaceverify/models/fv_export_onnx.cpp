// fv_export_onnx OUT.onnx: the built-in face network, dequantised, as ONNX.
// Exit 0; 1 when the export fails or OUT.onnx cannot be written; 2 for a
// wrong command line.
#include <string>

#include "libfaceverify/models/onnx_export.h"
#include "libfaceverify/src/embedded_streams.h"
#include "platform/command_line.h"
#include "platform/output_file.h"

using platform::kExitBadInput;
using platform::kExitFailed;
using platform::tool_failure;

int main(int argc, char** argv) {
  platform::set_tool_name("fv_export_onnx");
  int status = 0;
  if (platform::usage_asked(argc, argv, "usage: fv_export_onnx OUT.onnx\n", &status)) return status;
  platform::CommandLine cl;
  if (const int r = cl.parse(argc, argv)) return r;
  if (cl.positional().size() != 1) return tool_failure(kExitBadInput, "takes one argument, OUT.onnx");
  const std::string out = cl.positional()[0];
  const fv::ModelStreams s = fv::embedded_streams();
  std::string error;
  const std::string model = fvmodel::face_net_onnx(s.params, s.param_bytes, s.weights, s.weight_bytes, &error);
  if (model.empty()) return tool_failure(kExitFailed, error);
  return platform::write_tool_output(out, model);
}
