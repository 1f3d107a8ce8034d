#pragma once
// Runtime: the io_context that the program's coroutines run on, and the threads that run it.
//
// On the reactor back ends (Linux) the io_context is made with Asio's concurrency hint 1. With
// any other hint, each completion the reactor hands over wakes an idle thread to take the
// reactor while the first one runs the handler (three or four futex calls and a thread switch
// per completion: a round trip with the editor cost a third more on two threads than on one).
// With the hint, the thread that took a completion runs it and then goes back to the reactor
// itself, and what a handler posts runs on the same thread once it returns. The other threads
// take what is handed in from outside the runtime (the shell's thread, the blocking pool, the
// history writer), each such hand-off waking one that is idle. So a handler holds the
// completions behind it until it returns: handlers stay short, and long work goes to the
// blocking pool (blocking_work.hpp), as the rule that no runtime thread blocks asks anyway.
// Windows' completion port has no such wake and keeps Asio's default hint.
//
// Thread-safety: io() may be used from any thread; stop() from any thread but the runtime's.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>
#include <vector>

namespace drovelith {

// The concurrency hint of the runtime's io_context (see above).
#if defined(BOOST_ASIO_HAS_IOCP)
inline constexpr int kRuntimeConcurrencyHint = BOOST_ASIO_CONCURRENCY_HINT_DEFAULT;
#else
inline constexpr int kRuntimeConcurrencyHint = 1;
#endif

// The program's number of runtime threads: the machine's cores, at least 2 and at most 4.
unsigned default_runtime_threads();

class Runtime {
 public:
  // Starts `threads` threads (at least one) that run the io_context until stop().
  explicit Runtime(unsigned threads = default_runtime_threads());
  ~Runtime() { stop(); }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  unsigned threads() const { return static_cast<unsigned>(threads_.size()); }

  // Stops the io_context and joins its threads; the work still queued is dropped with the
  // io_context. A second call does nothing.
  void stop();

 private:
  boost::asio::io_context io_{kRuntimeConcurrencyHint};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace drovelith
