#include "drovelith/support/random.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

namespace drovelith {

void fill_random_bytes(std::span<std::uint8_t> out) {
#if defined(_WIN32)
  if (!out.empty() &&
      BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    std::fputs("fatal: the system random source failed\n", stderr);
    std::abort();
  }
#else
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("fatal: the system random source failed\n", stderr);
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
#endif
}

}  // namespace drovelith
