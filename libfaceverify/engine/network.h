// A model: its layers, the blobs that join them and one tensor per blob.
// Structure comes from a parameter stream (text, binary or memory), weights
// from a model stream (binary or memory). A run computes the output blobs by
// walking back from each output; a blob's tensor leaves the network once its
// last reader has taken it. Messages go to standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "libfaceverify/engine/layer.h"
#include "libfaceverify/engine/mem_cursor.h"
#include "libfaceverify/engine/tensor.h"

namespace fv {

class ParamSource;  // the binary stream's words, from a file or from memory

// A named edge of the graph: written by one layer, read by its consumers.
struct Blob {
  std::string name;  // text streams only
  int32_t producer = -1;
  uint8_t is_input = 0;
  std::vector<int32_t> consumers;
};

class Network {
 public:
  Network() = default;
  ~Network() { clear(); }
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Parameter loads answer 0 (the memory forms: the bytes consumed), or −1
  // with one line naming the fault, the network left empty. A memory stream
  // whose address is not a multiple of 4 answers 0 and changes nothing. The
  // forms without a length trust their caller for the stream's end.
  int load_param(FILE* file);
  int load_param(const char* path);
  int load_param_bin(FILE* file);
  int load_param_bin(const char* path);
  int load_param_mem(const void* address);
  int load_param_mem(const void* address, size_t length);

  // Model loads answer 0 (the memory forms: the bytes consumed) or −1 at the
  // first layer whose reader fails; a network with half its weights is not
  // run, so that failure also empties it.
  int load_model(FILE* file);
  int load_model(const char* path);
  int load_model_mem(const void* address);
  int load_model_mem(const void* address, size_t length);

  // −1 (printed) when no blob or layer has the name.
  int find_blob_index_by_name(const char* name) const;
  int find_layer_index_by_name(const char* name) const;

  // 0, or −1 for an index out of range.
  int set_input(int index, const Tensor& tensor);
  int get_output(int index, Tensor& tensor) const;
  // 0, −1 when an input tensor is missing, or the first failing layer's code.
  int run();
  // run() that writes "name,max|value|" per computed layer to the file.
  int run_with_dump(const char* path);

  void clear_tensors();
  void set_thread_count(int n) { thread_count = n; }
  void clear();

  std::vector<Blob> blobs;
  std::vector<std::unique_ptr<Layer>> layers;
  std::vector<int32_t> input_blobs;
  std::vector<int32_t> output_blobs;
  std::vector<Tensor> blob_tensors;
  int32_t thread_count = 0;

 private:
  class Runner;
  std::string read_text(FILE* file);
  std::string read_binary(ParamSource& source);
  std::string check_graph() const;
  void prepare_blobs();
  int finish_load(int answer, const std::string& fault);
  int load_binary(ParamSource& source, int answer);
  int load_model_from(MemCursor& cursor, const void* start);
};

}  // namespace fv
