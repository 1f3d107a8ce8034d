#include <atomic>
#include <cstdint>
#include <string>

#include "drovelith/support/random.hpp"
#include "platform/file_io.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace drovelith::platform {

namespace {

unsigned long current_process_id() {
#ifdef _WIN32
  return ::GetCurrentProcessId();
#else
  return static_cast<unsigned long>(::getpid());
#endif
}

}  // namespace

std::filesystem::path unique_temp_name(const std::filesystem::path& file, std::string_view tag) {
  static std::atomic<std::uint64_t> counter{0};
  std::uint8_t rnd[4];
  fill_random_bytes(rnd);
  static constexpr char hex[] = "0123456789abcdef";
  std::string suffix = "." + std::string(tag) + "-" + std::to_string(current_process_id()) + "-" +
                       std::to_string(counter.fetch_add(1)) + "-";
  for (std::uint8_t b : rnd) {
    suffix.push_back(hex[b >> 4]);
    suffix.push_back(hex[b & 0x0F]);
  }
  // The suffix is ASCII; the file's own name is joined in the native encoding, so a name outside
  // the local code page keeps working on Windows.
  std::filesystem::path name(".");
  name += file.filename();
  name += suffix;
  return file.parent_path() / name;
}

}  // namespace drovelith::platform
