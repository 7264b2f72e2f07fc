/*
 * Fills a layer's fields from text, binary or memory by walking its ParamList, whose entries point
 * straight at the fields. Each reader writes the values first and checks minimums afterwards, so a
 * refused value is already in its field when −1 is returned.
 */
#include "libfaceverify/engine/param_reader.h"

#include <cstring>

namespace fv {

bool read_words(FILE* file, void* out, size_t n) {
  return std::fread(out, 4, n, file) == n;
}

bool read_words(MemCursor& cursor, void* out, size_t n) {
  // Dividing the remainder keeps 4 * n from overflowing: 10 bytes left hold 2 words, so n of 3 is
  // refused.
  if (n > cursor.remaining() / 4) return false;
  return cursor.take(out, 4 * n);
}

ParamField int_param(const char* name, const int32_t& field, int32_t default_value, int64_t min, const char* label) {
  // The default travels as raw bits, so int and float fields share one member: −1 becomes
  // 0xFFFFFFFF.
  uint32_t bits;
  std::memcpy(&bits, &default_value, 4);
  return {name, ParamType::kInt, const_cast<int32_t*>(&field), bits, min, label};
}

ParamField float_param(const char* name, const float& field, float default_value) {
  uint32_t bits;
  std::memcpy(&bits, &default_value, 4);
  return {name, ParamType::kFloat, const_cast<float*>(&field), bits, kAnyValue, nullptr};
}

void set_param_defaults(const ParamList& list) {
  for (const ParamField& f : list.fields) std::memcpy(f.at, &f.default_bits, 4);
}

namespace {

bool below_min(const ParamField& f) {
  if (f.type != ParamType::kInt || f.min == kAnyValue) return false;
  int32_t v;
  std::memcpy(&v, f.at, 4);
  return v < f.min;
}

int check_fields(const ParamField* first, const ParamField* last) {
  for (const ParamField* f = first; f != last; f++) {
    if (below_min(*f)) return -1;
  }
  return 0;
}

const char* label_of(const ParamList& list, const ParamField& f) { return f.label ? f.label : list.type; }

// Fields first .. last − 1, one conversion each, answering as one fscanf of
// them all would: the number converted, or EOF when the file ends first.
int scan_fields(FILE* file, const ParamField* first, const ParamField* last) {
  int converted = 0;
  for (const ParamField* f = first; f != last; f++) {
    const int r = f->type == ParamType::kInt ? std::fscanf(file, "%d", static_cast<int*>(f->at))
                                             : std::fscanf(file, "%f", static_cast<float*>(f->at));
    if (r == 1) {
      converted++;
      continue;
    }
    // Of three fields, a file ending after the first gives 1; one ending before it gives EOF.
    return converted == 0 && r == EOF ? EOF : converted;
  }
  return converted;
}

}  // namespace

int check_param_fields(const ParamList& list) {
  return check_fields(list.fields.data(), list.fields.data() + list.fields.size());
}

int read_params(FILE* file, const ParamList& list) {
  const ParamField* f = list.fields.data();
  const ParamField* end = f + list.fields.size();
  while (f != end) {
    const char* label = label_of(list, *f);
    // A run lasts until the next field with its own label: with a label on the third of four
    // fields, the runs are 1–2 and 3–4.
    const ParamField* run_end = f + 1;
    while (run_end != end && !run_end->label) run_end++;
    const int n = scan_fields(file, f, run_end);
    if (n != run_end - f) {
      std::fprintf(stderr, "%s load_param failed %d\n", label, list.reports_converted && n < 0 ? 0 : n);
      return -1;
    }
    if (check_fields(f, run_end) != 0) return -1;
    f = run_end;
  }
  return 0;
}

int read_params_bin(FILE* file, const ParamList& list) {
  for (const ParamField& f : list.fields) {
    uint32_t word;
    if (!read_words(file, &word, 1)) return -1;
    // Copied only after a full read, so a short file leaves this field unchanged.
    std::memcpy(f.at, &word, 4);
  }
  return check_param_fields(list);
}

int read_params(MemCursor& cursor, const ParamList& list) {
  // Tested for the whole list up front, so no take below can fail halfway.
  if (list.fields.size() > cursor.remaining() / 4) return -1;
  for (const ParamField& f : list.fields) cursor.take(f.at, 4);
  return check_param_fields(list);
}

}  // namespace fv
