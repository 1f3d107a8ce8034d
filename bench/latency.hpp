#pragma once
// What the request-response benchmarks share: the exchanges one iteration makes and the
// percentile of the latencies they measured.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace drovelith::bench {

inline constexpr int kExchangesPerIteration = 256;

// The p-th percentile (0..1) of `v`, which it reorders; 0 for no values.
inline double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

}  // namespace drovelith::bench
