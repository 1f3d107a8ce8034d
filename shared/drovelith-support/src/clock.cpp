#include "drovelith/support/clock.hpp"

namespace drovelith {

namespace {
class SystemWallClock final : public WallClock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const WallClock& system_wall_clock() {
  static const SystemWallClock clock;
  return clock;
}

std::uint64_t timestamp_ms(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  // duration_cast truncates toward zero, which for non-negative values is truncation.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t current_timestamp_ms(const WallClock& clock) { return timestamp_ms(clock.now()); }

std::tm utc_calendar(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  ::gmtime_s(&tm, &t);
#else
  ::gmtime_r(&t, &tm);
#endif
  return tm;
}

}  // namespace drovelith
