/*
 * Runs one io_context on a fixed pool of threads, whose run() calls the work guard keeps from
 * returning while idle, until stop() ends the context and joins them.
 */
#include "drovelith/support/runtime.hpp"

#include <algorithm>

namespace drovelith {

unsigned default_runtime_threads() { return std::clamp(std::thread::hardware_concurrency(), 2u, 4u); }

Runtime::Runtime(unsigned threads) : work_(boost::asio::make_work_guard(io_)) {
  const unsigned n = std::max(threads, 1u);
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
}

void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace drovelith
