/*
 * Routes each model file operation to one build's parser by the points argument: 7 selects faln7,
 * any other value faln. The functions are declared by hand because build.h gives a source file
 * only one of the two namespaces.
 */
#include "libfacealign/models/model_tools.h"

// Each build's parser lives in its build's namespace; both are linked here.
#define FA_DECLARE_BUILD(ns)                                                     \
  namespace ns {                                                                 \
  struct ModelFile;                                                              \
  std::string parseModelFile(const uint8_t* data, size_t size, ModelFile* out); \
  std::vector<uint8_t> placeholderFile();                                        \
  size_t modelFileSize();                                                        \
  }
// ModelFile stays incomplete here, which is enough for passing a null pointer.
FA_DECLARE_BUILD(faln)
FA_DECLARE_BUILD(faln7)

namespace fa_model {

// The null out asks for the verdict alone, without a parsed model.
std::string check(const uint8_t* data, size_t size, int points) {
  return points == 7 ? faln7::parseModelFile(data, size, nullptr) : faln::parseModelFile(data, size, nullptr);
}

std::vector<uint8_t> placeholder(int points) {
  return points == 7 ? faln7::placeholderFile() : faln::placeholderFile();
}

size_t fileSize(int points) { return points == 7 ? faln7::modelFileSize() : faln::modelFileSize(); }

std::string kind(int points) { return std::to_string(points) + "-landmark alignment model"; }

}  // namespace fa_model
