#include "platform/app_data_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace drovelith::platform {
namespace {

// $HOME, else the home folder of the user's account entry.
std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

// The folder named by `variable` when it holds an absolute path (relative values are invalid for
// these variables and are ignored), else `fallback` under the home folder.
std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value && *value) {
    std::filesystem::path p(value);
    if (p.is_absolute()) return p;
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / fallback;
}

class LinuxAppDataDirs final : public AppDataDirs {
 public:
  std::optional<std::filesystem::path> roaming_dir() const override { return xdg_dir("XDG_CONFIG_HOME", ".config"); }
  std::optional<std::filesystem::path> local_data_dir() const override {
    return xdg_dir("XDG_DATA_HOME", ".local/share");
  }
};

}  // namespace

const AppDataDirs& system_app_data_dirs() {
  static const LinuxAppDataDirs dirs;
  return dirs;
}

std::filesystem::path default_download_dir() {
  if (const char* dir = std::getenv("XDG_DOWNLOAD_DIR"); dir != nullptr && *dir != '\0') return dir;
  const char* home = std::getenv("HOME");
  const std::filesystem::path base = home != nullptr && *home != '\0' ? home : ".";
  std::error_code ec;
  if (std::filesystem::is_directory(base / "Downloads", ec)) return base / "Downloads";
  return base;
}

}  // namespace drovelith::platform
