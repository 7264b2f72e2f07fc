// Small networks around every layer type whose model reader reads weights,
// each with a model stream that loads and the malformed streams its reader
// must refuse: weight records whose byte_count is 0, 11, below the payload or
// past the stream's end, negative counts, records and arrays cut short or
// missing, and arrays of no values. The in-process loads and fvnet's runs
// share the table.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace fvtest {

struct ModelCase {
  std::string what;
  std::string params;  // binary parameter stream: Inputs, then the layer
  std::string model;
};

struct WeightedLayer {
  std::string type;  // registry name
  ModelCase valid;   // loads, every byte consumed
  std::vector<ModelCase> malformed;
};

const std::vector<WeightedLayer>& weighted_layers();

// Test parameters print as their type.
inline void PrintTo(const WeightedLayer& l, std::ostream* os) { *os << l.type; }

}  // namespace fvtest
