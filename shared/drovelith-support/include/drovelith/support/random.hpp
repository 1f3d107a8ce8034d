#pragma once
// Random bytes from the operating system's cryptographically secure source: getrandom on Linux;
// on Windows ProcessPrng (bcryptprimitives.dll, looked up at run time), or BCryptGenRandom where
// that is missing. Thread-safe.

#include <cstddef>
#include <cstdint>
#include <span>

namespace drovelith {

// Fills `out` completely. The OS source does not fail on a supported system; if it ever does,
// the process cannot make safe identifiers and aborts with a message on standard error.
void fill_random_bytes(std::span<std::uint8_t> out);

// Which source fill_random_bytes uses in this process; for diagnostics and tests.
enum class RandomSource { GetRandom, ProcessPrng, BCryptGenRandom };
RandomSource system_random_source();

}  // namespace drovelith
