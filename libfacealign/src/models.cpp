/*
 * Hands out pointers to the trained models, which are linked into the library as raw bytes. The
 * first getter called parses the bytes and binds the records to the parsed arrays; later calls
 * reuse that result, so the pointers stay valid until the process ends. Bytes that do not parse
 * are logged with the parser's message and abort the process.
 */
#include <cstdlib>

#include "libfacealign/src/error.h"
#include "libfacealign/src/models.h"

// Two steps, so that FA_NS is replaced by its value before ## joins it to the suffix.
#define FA_GLUE2(a, b) a##b
#define FA_GLUE(a, b) FA_GLUE2(a, b)
extern "C" const uint8_t FA_GLUE(FA_NS, _compiled_models)[];
extern "C" const uint8_t FA_GLUE(FA_NS, _compiled_models_end)[];

namespace FA_NS {
namespace {

struct Compiled {
  ModelFile file;
  BoundModels bound;
};

// Parsed once; the build refuses a file the parser refuses, so a failure
// here means the library's own bytes are damaged.
const BoundModels& compiled() {
  // The initialiser runs once even if threads race for the first call. The records in bound point
  // into file, so both live in one heap object that is never freed.
  static Compiled* models = [] {
    auto* c = new Compiled;
    const uint8_t* begin = FA_GLUE(FA_NS, _compiled_models);
    const uint8_t* end = FA_GLUE(FA_NS, _compiled_models_end);
    const std::string problem = parseModelFile(begin, static_cast<size_t>(end - begin), &c->file);
    if (!problem.empty()) {
      faError(kErrFailed, "getFrontalAsmModel", problem.c_str(), "libfacealign/src/famodel", __LINE__);
      std::abort();
    }
    bindModels(&c->file, &c->bound);
    return c;
  }();
  return models->bound;
}

}  // namespace

const AsmModel* getFrontalAsmModel() { return &compiled().shape[kFrontal]; }
const AsmModel* getHalfprofileAsmModel() { return &compiled().shape[kHalfProfile]; }
const RegressModel* getFrontalDetectModel() { return &compiled().detect[kFrontal]; }
const RegressModel* getHalfprofileDetectModel() { return &compiled().detect[kHalfProfile]; }
const RegressModel* getFrontalTrackModel() { return &compiled().track[kFrontal]; }
const RegressModel* getHalfprofileTrackModel() { return &compiled().track[kHalfProfile]; }
const SvmModel* getFrontalSvmModel() { return &compiled().svm[kFrontal]; }
const SvmModel* getHalfprofileSvmModel() { return &compiled().svm[kHalfProfile]; }

}  // namespace FA_NS
