#include "libfacealign/models/model_tools.h"

#include <cstdio>

// Each build's parser lives in its build's namespace; both are linked here.
#define FA_DECLARE_BUILD(ns)                                                     \
  namespace ns {                                                                 \
  struct ModelFile;                                                              \
  std::string parseModelFile(const uint8_t* data, size_t size, ModelFile* out); \
  std::vector<uint8_t> placeholderFile();                                        \
  }
FA_DECLARE_BUILD(faln)
FA_DECLARE_BUILD(faln7)

namespace fa_model {

std::string check(const uint8_t* data, size_t size, int points) {
  return points == 7 ? faln7::parseModelFile(data, size, nullptr) : faln::parseModelFile(data, size, nullptr);
}

std::vector<uint8_t> placeholder(int points) {
  return points == 7 ? faln7::placeholderFile() : faln::placeholderFile();
}

bool writeFileAtomically(const std::string& path, const std::vector<uint8_t>& data) {
  const std::string tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  if (std::fclose(f) != 0 || !ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace fa_model
