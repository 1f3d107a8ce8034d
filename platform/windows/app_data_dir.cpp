#ifdef _WIN32
#include "platform/app_data_dir.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace drovelith::platform {
namespace {

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  HRESULT hr = ::SHGetKnownFolderPath(id, 0, nullptr, &raw);
  if (FAILED(hr) || raw == nullptr) {
    if (raw) ::CoTaskMemFree(raw);
    return std::nullopt;
  }
  std::filesystem::path p(raw);
  ::CoTaskMemFree(raw);
  if (p.empty()) return std::nullopt;
  return p;
}

class WindowsAppDataDirs final : public AppDataDirs {
 public:
  std::optional<std::filesystem::path> roaming_dir() const override { return known_folder(FOLDERID_RoamingAppData); }
  std::optional<std::filesystem::path> local_data_dir() const override { return known_folder(FOLDERID_LocalAppData); }
};

}  // namespace

const AppDataDirs& system_app_data_dirs() {
  static const WindowsAppDataDirs dirs;
  return dirs;
}

std::filesystem::path default_download_dir() {
  if (auto dir = known_folder(FOLDERID_Downloads)) return *dir;
  if (auto dir = known_folder(FOLDERID_Profile)) return *dir;
  return ".";
}

}  // namespace drovelith::platform
#endif  // _WIN32
