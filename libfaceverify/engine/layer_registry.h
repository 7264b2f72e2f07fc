// The process-wide table of layer types: name, type index and creator, found
// by name or by index. Index 1 holds no type, so ArgMax, which has code but
// no entry, cannot be named by a stream.
#pragma once

#include <cstdint>
#include <vector>

#include "libfaceverify/engine/layer.h"

namespace fv {

using LayerCreator = Layer* (*)();

struct LayerRegistryEntry {
  const char* name;
  int32_t typeindex;
  LayerCreator creator;
};

using LayerRegistry = std::vector<LayerRegistryEntry>;

// Built on the first call (concurrent first calls build it once).
LayerRegistry& layer_registry();

// A new layer of the first matching entry; null when none matches, its
// creator is null or the object cannot be allocated.
Layer* create_layer(const char* name);
Layer* create_layer(int32_t typeindex);

// Appends an entry; earlier entries win lookups. Not safe while another
// thread uses the registry. Answers 0, or −100 when it cannot grow.
int register_layer(const char* name, int32_t typeindex, LayerCreator creator);

}  // namespace fv
