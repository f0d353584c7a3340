// The one result record of every ASV method and the settings records the methods read.
// Algorithms, selections and the explainer all include this unit; it includes none of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

struct SamplingConfig {
  std::size_t n_samples = 10000;
  std::optional<std::uint64_t> seed;
  bool parallel = false;
  std::optional<std::size_t> num_threads;
  std::optional<std::size_t> batch_size;  // batched method only
};

struct AdaptiveConfig {
  std::optional<std::uint64_t> seed;
  std::size_t min_samples = 1000;
  std::size_t max_samples = 100000;
  std::size_t batch_size = 1000;
  double rel_tol = 0.01;
  double ess_ratio_min = 0.10;
};

struct SparseConfig {
  std::uint64_t max_nodes = 28;
  std::uint64_t memory_limit_bytes = 2147483648ULL;
};

struct AsvResult {
  std::vector<double> values;  // indexed by NodeId, one entry per node
  std::size_t n_samples = 0;
  bool is_exact = false;
  std::optional<double> ess;
  std::optional<std::vector<double>> stderr_;  // indexed by NodeId
  std::optional<bool> converged;
  std::optional<std::uint64_t> seed;
  std::optional<std::size_t> n_order_ideals;
  std::optional<double> state_ratio;
  std::optional<double> memory_mb;
  std::optional<std::string> selected_method;
  std::optional<std::string> fallback_from;
  std::optional<std::string> fallback_reason;
};

}  // namespace velmora
