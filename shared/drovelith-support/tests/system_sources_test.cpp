// The operating system's random source and wall clock, as the support library reads them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "drovelith/support/clock.hpp"
#include "drovelith/support/random.hpp"

namespace {

using drovelith::fill_random_bytes;
using drovelith::RandomSource;

TEST(SystemRandom, FillsLargeAndOddSizedBuffersCompletely) {
  // A byte that the source never wrote keeps its fill value; over 1 MiB each value occurs about
  // 4096 times, so a part left unwritten shows as a spike of 0xA5.
  for (std::size_t size : {std::size_t{1}, std::size_t{17}, std::size_t{1} << 20}) {
    std::vector<std::uint8_t> a(size, 0xA5), b(size, 0xA5);
    fill_random_bytes(a);
    fill_random_bytes(b);
    if (size >= 17) {
      EXPECT_NE(a, b) << size;
    }
    if (size == (std::size_t{1} << 20)) {
      const auto fill_count = std::count(a.begin(), a.end(), std::uint8_t{0xA5});
      EXPECT_LT(fill_count, 4096 * 2) << "unwritten bytes in a 1 MiB buffer";
    }
  }
  fill_random_bytes({});  // an empty request is no call at all
}

TEST(SystemRandom, UsesTheSystemsPreferredSource) {
#if defined(_WIN32)
  HMODULE module = ::LoadLibraryExW(L"bcryptprimitives.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  const bool has_process_prng = module != nullptr && ::GetProcAddress(module, "ProcessPrng") != nullptr;
  if (!has_process_prng) {
    EXPECT_EQ(drovelith::system_random_source(), RandomSource::BCryptGenRandom);
    GTEST_SKIP() << "this system has no ProcessPrng (bcryptprimitives.dll); only the BCryptGenRandom fallback ran";
  }
  EXPECT_EQ(drovelith::system_random_source(), RandomSource::ProcessPrng);
#else
  EXPECT_EQ(drovelith::system_random_source(), RandomSource::GetRandom);
#endif
}

TEST(SystemWallClock, AgreesWithTheSystemClockAndResolvesBelowAMillisecond) {
  using namespace std::chrono;
  const auto ours = drovelith::system_wall_clock().now();
  const auto std_now = system_clock::now();
  EXPECT_LT(std::chrono::abs(duration_cast<milliseconds>(std_now - ours)), milliseconds(1000));

  // The smallest step between two different readings: a clock that only ticks with the system
  // timer (15.6 ms on Windows) never shows a step below a millisecond.
  system_clock::duration smallest = hours(1);
  auto last = drovelith::system_wall_clock().now();
  for (int changes = 0, spins = 0; changes < 50 && spins < 50'000'000; ++spins) {
    const auto t = drovelith::system_wall_clock().now();
    if (t > last) {
      smallest = std::min(smallest, t - last);
      ++changes;
    }
    last = t;
  }
  EXPECT_LT(smallest, milliseconds(1));
}

}  // namespace
