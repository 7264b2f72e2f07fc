/*
 * Builds a network from a parameter stream, loads its weights from a model stream and computes its
 * outputs on demand. The text and binary readers fill layers and blobs, check_graph refuses blobs
 * that lack a writer or are read too early, and prepare_blobs then derives the input and output
 * lists and one tensor slot per blob. The order of use is therefore parameters, weights,
 * set_input, run, get_output. A run starts from the output blobs and recurses through their
 * producers, while blob_tensors holds what is computed but not yet taken by its readers.
 */
#include "libfaceverify/engine/network.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <new>
#include <sys/stat.h>

#include "libfaceverify/engine/layer_registry.h"
#include "libfaceverify/engine/param_reader.h"

namespace fv {

namespace {

constexpr int32_t kMaxCount = 65536;  // layers, blobs, and blobs of one layer
constexpr int kMaxChain = 1024;       // longest chain of layers (recursion depth)

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  // Longer messages are cut to 511 characters; vsnprintf still ends them with a null.
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// The text in what is appended, not used as a format, so a percent sign in a name from the stream
// stays literal.
std::string layer_fault(int32_t i, const std::string& what) { return format("layer %d: ", i) + what; }

bool count_ok(int32_t n) { return n >= 0 && n <= kMaxCount; }

bool misaligned(const void* address) {
  if (reinterpret_cast<uintptr_t>(address) % 4 == 0) return false;
  std::fprintf(stderr, "memory not 32-bit aligned at %p\n", address);
  return true;
}

FILE* open_read(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (!f) std::fprintf(stderr, "fopen %s failed\n", path);
  return f;
}

}  // namespace

// The binary parameter stream's words, from a file or from memory.
class ParamSource {
 public:
  virtual ~ParamSource() = default;
  virtual bool word(int32_t* v) = 0;
  virtual uint64_t remaining() const = 0;  // UINT64_MAX when unknown
  // Lets the layer read its own values from the position the words have reached; each source picks
  // the layer's matching reader.
  virtual int layer_params(Layer& layer) = 0;
};

namespace {

class FileSource : public ParamSource {
 public:
  explicit FileSource(FILE* f) : file_(f) {
    struct stat st;
    long at = std::ftell(f);
    // Only a regular file has a usable size. For a pipe end_ stays unknown, the size checks pass
    // and a short read is what stops the reader.
    if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && at >= 0 && st.st_size >= at) {
      end_ = static_cast<uint64_t>(st.st_size);
    }
  }
  bool word(int32_t* v) override { return read_words(file_, v, 1); }
  uint64_t remaining() const override {
    long at = std::ftell(file_);
    if (end_ == UINT64_MAX || at < 0 || static_cast<uint64_t>(at) > end_) return UINT64_MAX;
    return end_ - static_cast<uint64_t>(at);
  }
  int layer_params(Layer& layer) override { return layer.load_param_bin(file_); }

 private:
  FILE* file_;
  uint64_t end_ = UINT64_MAX;
};

class MemSource : public ParamSource {
 public:
  // Holds the caller's cursor by reference, so the caller can count the bytes consumed afterwards.
  explicit MemSource(MemCursor& c) : cursor_(c) {}
  bool word(int32_t* v) override { return read_words(cursor_, v, 1); }
  uint64_t remaining() const override {
    return cursor_.end ? cursor_.remaining() : UINT64_MAX;
  }
  int layer_params(Layer& layer) override { return layer.load_param_mem(cursor_); }

 private:
  MemCursor& cursor_;
};

}  // namespace

// ---- parameter streams ----

int Network::finish_load(int answer, const std::string& fault) {
  // An empty fault means success, and only then may prepare_blobs run, since it expects a checked
  // graph. On a fault the half-read layers and blobs are dropped so that no later call can run
  // them.
  if (fault.empty()) {
    prepare_blobs();
    return answer;
  }
  std::fprintf(stderr, "%s\n", fault.c_str());
  clear();
  return -1;
}

std::string Network::read_text(FILE* file) {
  int32_t layer_count, blob_count;
  if (std::fscanf(file, "%d %d", &layer_count, &blob_count) != 2) return "parameter stream: no header";
  if (!count_ok(layer_count) || !count_ok(blob_count)) {
    return format("parameter stream: layer_count %d or blob_count %d out of range", layer_count, blob_count);
  }
  layers.resize(static_cast<size_t>(layer_count));
  blobs.resize(static_cast<size_t>(blob_count));
  // One byte more than the 256 characters a %256s may store, for the ending null.
  char type[257], lname[257], bname[257];
  int32_t i = 0, n = 0;
  // Reads to the end of the file instead of stopping at layer_count, so that surplus layers are
  // refused; too few are caught after the loop.
  for (;; i++) {
    int32_t ic, oc;
    int got = std::fscanf(file, "%256s %256s %d %d", type, lname, &ic, &oc);
    if (got == EOF) break;
    if (got < 4) return layer_fault(i, format("layer head of %d items", got));
    if (i >= layer_count) return layer_fault(i, "more layers than layer_count");
    if (!count_ok(ic) || !count_ok(oc)) return layer_fault(i, "input or output count out of range");
    Layer* l = create_layer(type);
    if (!l) return layer_fault(i, format("unknown type %s", type));
    // The slot owns the layer from here on, so the early returns below do not leak it.
    layers[static_cast<size_t>(i)].reset(l);
    l->type_name = type;
    l->name = lname;
    for (int32_t j = 0; j < ic; j++) {
      if (std::fscanf(file, "%256s", bname) != 1) return layer_fault(i, "stream ends in the input names");
      int b = find_blob_index_by_name(bname);
      // A name not met before opens a blob without a producer. Output names always open a new
      // blob, so a name read ahead of its writer keeps producer −1 and check_graph refuses it.
      if (b < 0) {
        if (n >= blob_count) return layer_fault(i, "more blobs than blob_count");
        blobs[static_cast<size_t>(n)].name = bname;
        b = n++;
      }
      blobs[static_cast<size_t>(b)].consumers.push_back(i);
      l->inputs.push_back(b);
    }
    for (int32_t j = 0; j < oc; j++) {
      if (std::fscanf(file, "%256s", bname) != 1) return layer_fault(i, "stream ends in the output names");
      if (n >= blob_count) return layer_fault(i, "more blobs than blob_count");
      blobs[static_cast<size_t>(n)].name = bname;
      blobs[static_cast<size_t>(n)].producer = i;
      l->outputs.push_back(n++);
    }
    // The layer reads on in the same file and must stop where the next layer's type begins.
    if (l->load_param(file) != 0) {
      std::fprintf(stderr, "layer load_param failed\n");
      return layer_fault(i, "parameters refused");
    }
  }
  if (i < layer_count) return format("parameter stream: ends after %d of %d layers", i, layer_count);
  return check_graph();
}

std::string Network::read_binary(ParamSource& src) {
  int32_t layer_count, blob_count;
  if (!src.word(&layer_count) || !src.word(&blob_count)) return "parameter stream: no header";
  // Checked before the resize, so a short stream cannot demand a large allocation. A layer head
  // takes three words (12 bytes) and each blob must appear as an output once (4 bytes): 10 layers
  // need at least 120 bytes after the header.
  if (!count_ok(layer_count) || !count_ok(blob_count) ||
      uint64_t(layer_count) * 12 > src.remaining() || uint64_t(blob_count) * 4 > src.remaining()) {
    return format("parameter stream: layer_count %d or blob_count %d out of range", layer_count, blob_count);
  }
  layers.resize(static_cast<size_t>(layer_count));
  blobs.resize(static_cast<size_t>(blob_count));
  for (int32_t i = 0; i < layer_count; i++) {
    int32_t type, ic, oc;
    if (!src.word(&type) || !src.word(&ic) || !src.word(&oc)) return layer_fault(i, "stream ends in the layer head");
    Layer* l = create_layer(type);
    if (!l) return layer_fault(i, format("unknown type index %d", type));
    layers[static_cast<size_t>(i)].reset(l);
    // count_ok also bounds the sum to 131072, so ic + oc cannot overflow in the loop below.
    if (!count_ok(ic) || !count_ok(oc) || (uint64_t(ic) + uint64_t(oc)) * 4 > src.remaining()) {
      return layer_fault(i, format("input count %d or output count %d out of range", ic, oc));
    }
    for (int32_t j = 0; j < ic + oc; j++) {
      int32_t b;
      if (!src.word(&b)) return layer_fault(i, "stream ends in the blob indices");
      if (b < 0 || b >= blob_count) return layer_fault(i, format("blob index %d out of range", b));
      Blob& blob = blobs[static_cast<size_t>(b)];
      // Inputs and outputs come as one row of indices: with ic 2 and oc 1, j 0 and 1 are read and
      // j 2 is written.
      if (j < ic) {
        blob.consumers.push_back(i);
        l->inputs.push_back(b);
        continue;
      }
      // A blob keeps a single producer, the layer that take calls to compute it, so a second
      // writer is refused.
      if (blob.producer != -1) return layer_fault(i, format("blob %d written twice", b));
      blob.producer = i;
      l->outputs.push_back(b);
    }
    if (src.layer_params(*l) != 0) {
      std::fprintf(stderr, "layer load_param failed\n");
      return layer_fault(i, "parameters refused");
    }
  }
  return check_graph();
}

// Makes the walk back from the outputs finite: a producer must have a lower index than its reader,
// which rules out cycles and a layer reading its own output. It also means depth[p] is final by
// the time a reader uses it.
std::string Network::check_graph() const {
  std::vector<int> depth(layers.size(), 1);
  for (size_t i = 0; i < layers.size(); i++) {
    const Layer& l = *layers[i];
    const int32_t li = static_cast<int32_t>(i);
    for (int32_t b : l.inputs) {
      const int32_t p = blobs[static_cast<size_t>(b)].producer;
      if (p < 0) return layer_fault(li, format("reads blob %d, which no layer writes", b));
      if (p >= li) return layer_fault(li, format("reads blob %d, which layer %d writes later", b, p));
      // Layers on the longest path so far: a layer without inputs has 1, and one that joins
      // producers of depth 2 and 5 gets 6.
      depth[i] = std::max(depth[i], depth[static_cast<size_t>(p)] + 1);
    }
    if (depth[i] > kMaxChain) return layer_fault(li, format("chain longer than %d layers", kMaxChain));
    // forward_one touches only inputs[0] and outputs[0]. Layers without inputs are exempt because
    // forward_layer does not compute them.
    if (l.single_blob && !l.inputs.empty() && (l.inputs.size() != 1 || l.outputs.size() != 1)) {
      return layer_fault(li, "a one-tensor layer needs one input and one output");
    }
    // forward_vector passes the changed inputs on as the outputs, matched by position.
    if (!l.single_blob && l.supports_inplace && l.inputs.size() != l.outputs.size()) {
      return layer_fault(li, "an in-place layer needs as many outputs as inputs");
    }
  }
  for (size_t b = 0; b < blobs.size(); b++) {
    // A blob_count set too high ends here: with 5 declared and 4 written, blob 4 has no producer.
    if (blobs[b].producer < 0) return format("blob %zu: written by no layer", b);
  }
  return "";
}

// Only appends, so it relies on the clear() at the start of each load. Inputs follow layer order
// and outputs follow blob order; set_input and get_output take positions in these lists, not blob
// indices.
void Network::prepare_blobs() {
  blob_tensors.resize(blobs.size());
  for (const auto& l : layers) {
    if (!l->inputs.empty()) continue;
    for (int32_t b : l->outputs) {
      input_blobs.push_back(b);
      blobs[static_cast<size_t>(b)].is_input = 1;
    }
  }
  for (size_t b = 0; b < blobs.size(); b++) {
    // An input that no layer reads lands in both lists.
    if (blobs[b].consumers.empty()) output_blobs.push_back(static_cast<int32_t>(b));
  }
}

int Network::load_param(FILE* file) {
  clear();
  std::string fault;
  try {
    fault = read_text(file);
    // Kept inside the try because prepare_blobs allocates too; running out of memory there also
    // empties the network.
    return finish_load(0, fault);
  } catch (const std::bad_alloc&) {
    return finish_load(0, "parameter stream: out of memory");
  }
}

int Network::load_binary(ParamSource& source, int answer) {
  clear();
  try {
    std::string fault = read_binary(source);
    return finish_load(answer, fault);
  } catch (const std::bad_alloc&) {
    return finish_load(answer, "parameter stream: out of memory");
  }
}

int Network::load_param(const char* path) {
  FILE* f = open_read(path);
  if (!f) return -1;
  int r = load_param(f);
  std::fclose(f);
  return r;
}

int Network::load_param_bin(FILE* file) {
  FileSource src(file);
  return load_binary(src, 0);
}

int Network::load_param_bin(const char* path) {
  FILE* f = open_read(path);
  if (!f) return -1;
  int r = load_param_bin(f);
  std::fclose(f);
  return r;
}

int Network::load_param_mem(const void* address) {
  if (misaligned(address)) return 0;
  MemCursor cursor(address);
  MemSource src(cursor);
  int r = load_binary(src, 0);
  // The source moved this cursor, so the distance from address is what was read: a stream of two
  // zero counts gives 8.
  return r < 0 ? r : static_cast<int>(cursor.pos - static_cast<const unsigned char*>(address));
}

int Network::load_param_mem(const void* address, size_t length) {
  if (misaligned(address)) return 0;
  MemCursor cursor(address, length);
  MemSource src(cursor);
  int r = load_binary(src, 0);
  return r < 0 ? r : static_cast<int>(cursor.pos - static_cast<const unsigned char*>(address));
}

// ---- model streams ----

int Network::load_model(FILE* file) {
  // Each layer starts where the one before it stopped, so the parameters must be loaded first.
  // Without layers nothing is read and the answer is 0.
  for (size_t i = 0; i < layers.size(); i++) {
    if (layers[i]->load_model(file) != 0) {
      std::fprintf(stderr, "layer load_model %zu failed\n", i);
      clear();
      return -1;
    }
  }
  return 0;
}

int Network::load_model(const char* path) {
  FILE* f = open_read(path);
  if (!f) return -1;
  int r = load_model(f);
  std::fclose(f);
  return r;
}

int Network::load_model_from(MemCursor& cursor, const void* start) {
  for (const auto& l : layers) {
    if (l->load_model_mem(cursor) != 0) {
      std::fprintf(stderr, "layer load_model failed\n");
      clear();
      return -1;
    }
  }
  return static_cast<int>(cursor.pos - static_cast<const unsigned char*>(start));
}

int Network::load_model_mem(const void* address) {
  if (misaligned(address)) return 0;
  MemCursor cursor(address);
  return load_model_from(cursor, address);
}

int Network::load_model_mem(const void* address, size_t length) {
  if (misaligned(address)) return 0;
  MemCursor cursor(address, length);
  return load_model_from(cursor, address);
}

// ---- lookups ----

int Network::find_blob_index_by_name(const char* name) const {
  // A linear search in which the lowest index wins among equal names.
  for (size_t b = 0; b < blobs.size(); b++) {
    if (blobs[b].name == name) return static_cast<int>(b);
  }
  std::fprintf(stderr, "find_blob_index_by_name %s failed\n", name);
  return -1;
}

int Network::find_layer_index_by_name(const char* name) const {
  for (size_t i = 0; i < layers.size(); i++) {
    if (layers[i] && layers[i]->name == name) return static_cast<int>(i);
  }
  std::fprintf(stderr, "find_layer_index_by_name %s failed\n", name);
  return -1;
}

// ---- running ----

int Network::set_input(int index, const Tensor& tensor) {
  if (index < 0 || static_cast<size_t>(index) >= input_blobs.size()) return -1;
  // While the caller still shares this storage, take clones it before an in-place layer writes.
  blob_tensors[static_cast<size_t>(input_blobs[static_cast<size_t>(index)])] = tensor;
  return 0;
}

int Network::get_output(int index, Tensor& tensor) const {
  if (index < 0 || static_cast<size_t>(index) >= output_blobs.size()) return -1;
  // The tensor may be empty, as after clear_tensors; the answer is 0 all the same.
  tensor = blob_tensors[static_cast<size_t>(output_blobs[static_cast<size_t>(index)])];
  return 0;
}

// One run: computes blobs on demand and hands each blob's tensor to its
// readers, releasing it when the last one has taken it.
class Network::Runner {
 public:
  Runner(Network& net, FILE* dump) : net_(net), dump_(dump), readers_(net.blobs.size()) {
    // A layer that reads one blob twice stands in consumers twice, so the count matches its takes.
    for (size_t b = 0; b < net.blobs.size(); b++) readers_[b] = net.blobs[b].consumers.size();
  }

  int forward_layer(int32_t i) {
    const Layer& l = *net_.layers[static_cast<size_t>(i)];
    if (l.inputs.empty() || l.outputs.empty()) return -1;
    return l.single_blob ? forward_one(l) : forward_vector(l);
  }

 private:
  Tensor& tensor(int32_t b) { return net_.blob_tensors[static_cast<size_t>(b)]; }

  int take(int32_t b, Tensor& x, bool inplace) {
    // Empty means not computed yet. The producer stores all its outputs in one go, so a sibling
    // blob asked for later is found ready.
    if (tensor(b).empty()) {
      const Blob& blob = net_.blobs[static_cast<size_t>(b)];
      if (blob.is_input) return -1;
      int r = forward_layer(blob.producer);
      if (r != 0) return r;
    }
    x = tensor(b);
    size_t& readers = readers_[static_cast<size_t>(b)];
    // Dropping the network's own hold before the test below lets the last reader see a count of 1
    // and write without a copy. Of two in-place readers the first clones and the second does not,
    // unless someone else shares the storage.
    if (readers > 0 && --readers == 0) tensor(b).release();
    // Never write into storage that another holder (or, for a view, the
    // caller) still reads.
    if (inplace && !x.empty() && (!x.refcount || x.refcount->load() != 1)) {
      x = x.clone();
      if (x.empty()) return -100;
    }
    return 0;
  }

  int forward_one(const Layer& l) {
    Tensor x;
    int r = take(l.inputs[0], x, l.supports_inplace);
    if (r != 0) return r;
    Tensor& out = tensor(l.outputs[0]);
    if (l.supports_inplace) {
      r = l.forward_inplace(x);
      if (r != 0) return r;
      out = x;
    } else {
      Tensor y;
      r = l.forward(x, y);
      if (r != 0) return r;
      out = y;
    }
    dump_line(l, out);
    return 0;
  }

  int forward_vector(const Layer& l) {
    std::vector<Tensor> xs(l.inputs.size());
    for (size_t j = 0; j < xs.size(); j++) {
      int r = take(l.inputs[j], xs[j], l.supports_inplace);
      if (r != 0) return r;
    }
    std::vector<Tensor> ys;
    if (l.supports_inplace) {
      int r = l.forward_inplace(xs);
      if (r != 0) return r;
      // The layer worked inside xs, so the swap turns the inputs into the outputs without copying.
      ys.swap(xs);
    } else {
      // Sized beforehand, since a layer such as Split fills just the entries it is given.
      ys.resize(l.outputs.size());
      int r = l.forward(xs, ys);
      if (r != 0) return r;
    }
    for (size_t j = 0; j < l.outputs.size() && j < ys.size(); j++) tensor(l.outputs[j]) = ys[j];
    if (!ys.empty()) dump_line(l, ys[0]);
    return 0;
  }

  void dump_line(const Layer& l, const Tensor& t) {
    if (!dump_) return;
    Tensor f = convert_to_float(t);
    float m = 0.0f;
    // Largest magnitude: values −3 and 2 give 3. A NaN fails the comparison inside std::max and
    // leaves m as it was.
    for (size_t k = 0, n = f.total(); k < n; k++) m = std::max(m, std::fabs(f.ptr<float>()[k]));
    std::fprintf(dump_, "%s,%f\n", l.name.c_str(), static_cast<double>(m));
  }

  Network& net_;
  FILE* dump_;
  std::vector<size_t> readers_;
};

int Network::run() { return run_with_dump(nullptr); }

int Network::run_with_dump(const char* path) {
  FILE* dump = nullptr;
  if (path) {
    dump = std::fopen(path, "w");
    // A dump file that cannot be opened costs only the dump; the run goes on.
    if (!dump) std::fprintf(stderr, "fopen %s failed\n", path);
  }
  int r = -1;
  for (size_t b = 0; b < blobs.size(); b++) {
    // take would accept leftovers of an earlier run as computed, so they go first. Inputs stay, as
    // set_input put them there.
    if (!blobs[b].is_input) blob_tensors[b].release();
  }
  bool inputs_ready = true;
  // A successful run releases the inputs that have readers, so these must be set again before the
  // next one.
  for (int32_t b : input_blobs) inputs_ready = inputs_ready && !blob_tensors[static_cast<size_t>(b)].empty();
  if (inputs_ready) {
    try {
      Runner runner(*this, dump);
      r = 0;
      for (size_t k = 0; k < output_blobs.size() && r == 0; k++) {
        const int32_t b = output_blobs[k];
        // The blob may already be there, computed along with a sibling or being an input without
        // readers.
        if (blob_tensors[static_cast<size_t>(b)].empty()) r = runner.forward_layer(blobs[static_cast<size_t>(b)].producer);
      }
    } catch (const std::bad_alloc&) {
      r = -100;
    }
  }
  if (r == 0) {
    // Only the outputs stay, also when a layer's outputs had no reader.
    std::vector<uint8_t> keep(blobs.size(), 0);
    for (int32_t b : output_blobs) keep[static_cast<size_t>(b)] = 1;
    for (size_t b = 0; b < blobs.size(); b++) {
      if (!keep[b]) blob_tensors[b].release();
    }
  }
  if (dump) std::fclose(dump);
  return r;
}

void Network::clear_tensors() {
  // The slots themselves stay, so set_input works again without a new load.
  for (Tensor& t : blob_tensors) t.release();
}

// Leaves thread_count as set, so the setting outlasts a reload.
void Network::clear() {
  blob_tensors.clear();
  blobs.clear();
  layers.clear();
  input_blobs.clear();
  output_blobs.clear();
}

}  // namespace fv
