// Exact ASV by walking every topological order (graphs of at most 64 nodes; the enumeration
// has no cap, so in practice small graphs).
#pragma once

#include "asv_result.hpp"
#include "coalition.hpp"
#include "graph.hpp"

namespace velmora {

// The mean marginal contribution of every node over all topological orders of `dag`, each
// distinct coalition evaluated once. Validates (EmptyGraph, Cycle) and refuses graphs beyond
// one mask, the mask check first.
Result<AsvResult> topo_exact_asv(const Dag& dag, const ValueFunction& f);

}  // namespace velmora
