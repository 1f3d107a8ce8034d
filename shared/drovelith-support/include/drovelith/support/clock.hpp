#pragma once
// Wall-clock time behind an interface, so that timestamps can be fixed in tests.
// Implementations must be thread-safe; `system_wall_clock()` is.

#include <chrono>
#include <cstdint>
#include <ctime>

namespace drovelith {

class WallClock {
 public:
  virtual ~WallClock() = default;
  // The current wall-clock time with the clock's full precision.
  virtual std::chrono::system_clock::time_point now() const = 0;
};

// The system's precise wall clock.
const WallClock& system_wall_clock();

// A clock that reads a settable time point; for tests.
class FixedWallClock final : public WallClock {
 public:
  explicit FixedWallClock(std::chrono::system_clock::time_point t) : t_(t) {}
  std::chrono::system_clock::time_point now() const override { return t_; }
  void set(std::chrono::system_clock::time_point t) { t_ = t; }

 private:
  std::chrono::system_clock::time_point t_;
};

// Whole milliseconds since 1970-01-01 00:00:00 UTC, truncated; 0 for any time before that.
std::uint64_t timestamp_ms(std::chrono::system_clock::time_point t);

// timestamp_ms of `clock.now()`.
std::uint64_t current_timestamp_ms(const WallClock& clock = system_wall_clock());

// The calendar fields of `t` in UTC (gmtime without its shared buffer, on every platform).
std::tm utc_calendar(std::time_t t);

}  // namespace drovelith
