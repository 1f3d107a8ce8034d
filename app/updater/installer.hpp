#pragma once
// Installing a verified update package, per platform, and the private file it is installed from.
//
// The updater streams the download into a file made by `save_private_package` (a new folder only
// this user can enter, the file created exclusively, so nothing can swap it between the check and
// the install), verifies the whole file and hands it to the installer:
//  - Linux (`FolderSwapInstaller`): the package is a gzip tar archive of the program folder, with
//    the marker file `kProgramFolderMarker` at its top; it is unpacked into a new folder beside the program folder, the two are exchanged in one atomic
//    rename, the old one is removed and the program restarts;
//  - Windows (`WindowsInstaller`): the package is the installer program; it is started in the
//    configured install mode and this process ends.
//
// Thread-safety: an installer is used by one download at a time.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "drovelith/support/result.hpp"

namespace drovelith::updater {

class PackageInstaller {
 public:
  virtual ~PackageInstaller() = default;
  // The name the package is saved under in its private folder.
  virtual std::string package_file_name() const = 0;
  // Installs the package saved at `package`. An installer that ends the process does not return.
  virtual Result<void, std::string> install(const std::filesystem::path& package) = 0;
};

// Saves `bytes` as `name` in a new private folder under `parent` (the system's temporary folder
// when empty). Gives the file's path.
Result<std::filesystem::path, std::string> save_private_package(std::string_view bytes, std::string_view name,
                                                                const std::filesystem::path& parent = {});

#ifndef _WIN32
// The file that marks a program folder made from an update package; both the running program's
// folder and the package's top level must hold it.
inline constexpr std::string_view kProgramFolderMarker = ".drovelith-program";

// Swaps `program_folder` for the unpacked package and then calls `restart`. Refuses, leaving
// everything as it was, when either folder lacks the marker.
class FolderSwapInstaller final : public PackageInstaller {
 public:
  FolderSwapInstaller(std::filesystem::path program_folder, std::function<void()> restart);
  std::string package_file_name() const override { return "update.tar.gz"; }
  Result<void, std::string> install(const std::filesystem::path& package) override;

 private:
  Result<void, std::string> swap_in(const std::filesystem::path& package);

  const std::filesystem::path program_folder_;
  const std::function<void()> restart_;
};

// The folder holding the running program.
Result<std::filesystem::path, std::string> running_program_folder();
#else
// Starts the installer in `install_mode` ("passive", "quiet" or "basicUi") and calls `exit`.
class WindowsInstaller final : public PackageInstaller {
 public:
  WindowsInstaller(std::string install_mode, std::function<void()> exit);
  std::string package_file_name() const override { return "drovelith-setup.exe"; }
  Result<void, std::string> install(const std::filesystem::path& package) override;

 private:
  const std::string install_mode_;
  const std::function<void()> exit_;
};
#endif

// The command line that starts installer `program` in `install_mode`: the quoted program, then
// "/passive" or "/quiet" ("basicUi" adds nothing).
std::wstring installer_command_line(const std::filesystem::path& program, std::string_view install_mode);

}  // namespace drovelith::updater
