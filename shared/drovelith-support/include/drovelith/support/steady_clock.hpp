#pragma once
// SteadyClock: the monotonic clock behind every time limit of the async primitives, as an
// interface so that tests can move time by hand instead of sleeping.
//
// A clock reads the time and starts alarms. An alarm calls its callback once, through the given
// executor, when the clock reaches the deadline; destroying the alarm cancels it. A callback that
// was already due may still run after its alarm is gone, so callbacks must hold only weak
// references and tolerate a late call.
//
// Thread-safety: every member of both implementations may be called from any thread. An Alarm
// object itself is not shared: create and destroy it under one owner's lock.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "drovelith/support/alarm_callback.hpp"

namespace drovelith {

class SteadyClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  // A pending callback; destroying it cancels the callback if it has not been submitted yet.
  class Alarm {
   public:
    virtual ~Alarm() = default;
  };

  virtual ~SteadyClock() = default;

  // The current time; never decreases.
  virtual time_point now() const = 0;

  // Arranges for `fire` to be submitted to `ex` once now() >= `deadline` (at once if it already
  // is). The pending alarm keeps `ex`'s execution context busy, like an Asio timer does.
  virtual std::unique_ptr<Alarm> start_alarm(const boost::asio::any_io_executor& ex, time_point deadline,
                                             AlarmCallback fire) const = 0;

  // now() + d, saturated at time_point::max() instead of overflowing.
  time_point deadline_after(duration d) const;
};

// std::chrono::steady_clock with Asio steady timers.
const SteadyClock& system_steady_clock();

// A clock that moves only when told to; for tests. Starts at an arbitrary fixed time point.
class ManualSteadyClock final : public SteadyClock {
 public:
  ManualSteadyClock();
  ~ManualSteadyClock() override;
  ManualSteadyClock(const ManualSteadyClock&) = delete;
  ManualSteadyClock& operator=(const ManualSteadyClock&) = delete;

  time_point now() const override;
  std::unique_ptr<Alarm> start_alarm(const boost::asio::any_io_executor& ex, time_point deadline,
                                     AlarmCallback fire) const override;

  // Moves the time forward by `d` and submits the callbacks of every alarm that became due,
  // earliest deadline first. REQUIRES: d >= 0.
  void advance(duration d);

  // The number of alarms started and neither due nor cancelled yet.
  std::size_t pending_alarms() const;

 private:
  struct Entry;
  class ManualAlarm;
  using Key = std::pair<time_point, std::uint64_t>;  // deadline, then start order

  mutable std::mutex mu_;
  time_point now_;
  mutable std::uint64_t next_id_ = 0;             // guarded by mu_
  mutable std::map<Key, std::shared_ptr<Entry>> alarms_;  // guarded by mu_
};

}  // namespace drovelith
