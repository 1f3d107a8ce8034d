#pragma once
// A fresh, empty folder under the system's temporary folder, removed with everything in it when the
// object goes away. For tests that work on real files.
//
// Thread-safety: one owner; the folder itself may be used by any thread while the object lives.

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "drovelith/support/random.hpp"

namespace drovelith::platform {

class TempFolder {
 public:
  TempFolder() {
    std::uint8_t rnd[8];
    fill_random_bytes(rnd);
    std::string name = "drovelith-test-";
    static constexpr char hex[] = "0123456789abcdef";
    for (std::uint8_t b : rnd) {
      name.push_back(hex[b >> 4]);
      name.push_back(hex[b & 0x0F]);
    }
    path_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace drovelith::platform
