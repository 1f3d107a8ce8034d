#pragma once
// The per-user folders the program keeps its files in, behind an interface so that tests can point
// them at a temporary folder.
//
// `roaming_dir()` is the user's roaming application-data folder, whose contents follow the user
// between machines: FOLDERID_RoamingAppData on Windows, $XDG_CONFIG_HOME (else ~/.config) on Linux.
// `local_data_dir()` is the per-user folder for data that stays on this machine:
// FOLDERID_LocalAppData on Windows, $XDG_DATA_HOME (else ~/.local/share) on Linux.
// Neither call creates a folder; each answers nothing when the system cannot name the folder.
//
// Thread-safety: every implementation may be called from any number of threads at once.

#include <filesystem>
#include <optional>

namespace drovelith::platform {

class AppDataDirs {
 public:
  virtual ~AppDataDirs() = default;

  // The roaming application-data folder, or nothing when the system has none for this user.
  virtual std::optional<std::filesystem::path> roaming_dir() const = 0;

  // The machine-local per-user data folder, or nothing when the system has none for this user.
  virtual std::optional<std::filesystem::path> local_data_dir() const = 0;
};

// The folders of the operating system the program was built for. Lives for the whole process.
const AppDataDirs& system_app_data_dirs();

// Where a file the user exports goes when no folder is named: the user's downloads folder
// (FOLDERID_Downloads on Windows; $XDG_DOWNLOAD_DIR, else ~/Downloads when it exists, on Linux),
// else the home folder, else the working folder. Creates nothing.
std::filesystem::path default_download_dir();

}  // namespace drovelith::platform
