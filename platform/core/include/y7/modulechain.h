// A program's module chain built from its list of module descriptors.
#pragma once

#include <cstddef>
#include <iterator>

#include "y7/exception.h"

namespace y7 {

// The chain over the descriptors of Modules (an array of descriptor
// pointers), in their order: dependents first, the base module last. The
// nodes live as long as the program.
template <const auto &Modules>
const CoreModuleNode *ModuleChain() {
  constexpr std::size_t n = std::size(Modules);
  static CoreModuleNode nodes[n];
  for (std::size_t i = 0; i < n; ++i)
    nodes[i] = CoreModuleNode{nullptr, i + 1 < n ? &nodes[i + 1] : nullptr, Modules[i], 0};
  return nodes;
}

}  // namespace y7
