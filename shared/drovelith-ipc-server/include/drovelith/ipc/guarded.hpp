#pragma once
// Guarded<T> and RwGuarded<T>: a value paired with the asynchronous lock that protects it, for
// the bridge's shared slots (the outgoing queue's receiving end, the last heartbeat time, the
// pipe's listener and halves). Each is shared by reference-counted handle between the server
// object and the tasks that use it.
//
// Thread-safety: `value` may be touched only while holding a guard of `mutex` (or, for
// RwGuarded, a read guard to read and a write guard to change it). The locks themselves may be
// used from any thread.

#include <utility>

#include "drovelith/support/async_mutex.hpp"
#include "drovelith/support/rw_lock.hpp"
#include "drovelith/support/steady_clock.hpp"

namespace drovelith::ipc {

template <class T>
struct Guarded {
  // `clock` times the mutex's timed locks and must outlive it.
  template <class... Args>
  explicit Guarded(const SteadyClock& clock, Args&&... args) : mutex(clock), value(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  AsyncMutex mutex;
  T value;  // guarded by mutex
};

template <class T>
struct RwGuarded {
  template <class... Args>
  explicit RwGuarded(Args&&... args) : value(std::forward<Args>(args)...) {}
  RwGuarded(const RwGuarded&) = delete;
  RwGuarded& operator=(const RwGuarded&) = delete;

  RwLock lock;
  T value;  // read under a read guard, written under a write guard
};

}  // namespace drovelith::ipc
