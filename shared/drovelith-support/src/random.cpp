#include "drovelith/support/random.hpp"

#include <algorithm>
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

namespace {

[[noreturn]] void random_source_failed() {
  std::fputs("fatal: the system random source failed\n", stderr);
  std::abort();
}

#if defined(_WIN32)

// ProcessPrng is the system's own generator behind every other random API and never fails, but
// it lives in bcryptprimitives.dll without an import library and is missing on older systems (and
// under some emulators), so it is looked up once at run time; without it BCryptGenRandom serves.
using ProcessPrngFn = BOOL(WINAPI*)(PBYTE data, SIZE_T size);

ProcessPrngFn load_process_prng() {
  // Only the system folder is searched, so a planted DLL beside the program is never loaded.
  HMODULE module = ::LoadLibraryExW(L"bcryptprimitives.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return nullptr;
  // The module stays loaded for the process lifetime.
  return reinterpret_cast<ProcessPrngFn>(reinterpret_cast<void*>(::GetProcAddress(module, "ProcessPrng")));
}

ProcessPrngFn process_prng() {
  static const ProcessPrngFn fn = load_process_prng();
  return fn;
}

#endif

}  // namespace

RandomSource system_random_source() {
#if defined(_WIN32)
  return process_prng() != nullptr ? RandomSource::ProcessPrng : RandomSource::BCryptGenRandom;
#else
  return RandomSource::GetRandom;
#endif
}

void fill_random_bytes(std::span<std::uint8_t> out) {
#if defined(_WIN32)
  if (out.empty()) return;
  if (ProcessPrngFn prng = process_prng()) {
    if (!prng(out.data(), out.size())) random_source_failed();
    return;
  }
  // BCryptGenRandom takes at most a ULONG's worth of bytes per call.
  std::size_t done = 0;
  while (done < out.size()) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 0x7FFFFFFF));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      random_source_failed();
    }
    done += chunk;
  }
#else
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      random_source_failed();
    }
    done += static_cast<std::size_t>(n);
  }
#endif
}

}  // namespace drovelith
