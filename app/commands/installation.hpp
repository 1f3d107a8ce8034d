#pragma once
// Engine discovery and the plug-in check: the two page commands that help the user set up the
// editor side.
//
// `detect_ue_installations` lists the Unreal Engine 5 installations of this machine from three
// sources, in this order: the machine installations key (subkey name = version, value
// "InstalledDirectory" = path), the user builds key (name "Build:" + value name, so the 5.x filter
// drops these; they only keep a launcher entry with the same path out) and the launcher's
// manifest. Paths are compared byte for byte. The list is sorted by version, highest first,
// comparing the numeric parts (5.10 above 5.3.2) by the rule of the bridge's version check
// (`ipc::version_parts`; the first three numbers, a missing one counting as 0), not as text;
// equal versions are ordered by path.
//
// `check_plugin_installed` says whether the Drovelith plug-in folder exists in an engine and which
// `VersionName` its descriptor gives.
//
// Neither command fails: an unreadable key, value or file only means that its source adds nothing
// (or that the version is null). Both read the registry and the files anew on every call and keep
// no state; they block on those reads, so the command dispatcher is to run them on the pool for
// blocking work. Any number of calls may run at once if the registry view allows it (the system
// views do).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovelith/support/json_reader.hpp"
#include "platform/registry.hpp"

namespace drovelith::app {

// One engine installation: its version text and root folder.
struct UEInstallation {
  std::string version;
  std::string path;
};

// One entry of the launcher's manifest. All four fields are required text; other members are
// ignored.
struct LauncherEntry {
  std::string install_location;
  std::string namespace_id;
  std::string artifact_id;
  std::string app_version;  // read so that the file's shape is checked; not used
  static const json::Record<LauncherEntry>& json_record();
};

// The launcher's manifest of installed applications.
struct LauncherManifest {
  std::vector<LauncherEntry> installation_list;
  static const json::Record<LauncherManifest>& json_record();
};

// The manifest's place: "C:\ProgramData\Epic\UnrealEngineLauncher\LauncherInstalled.dat" on
// Windows; nothing elsewhere, where the launcher does not exist.
std::optional<std::filesystem::path> default_launcher_manifest_path();

// The manifest at `path`; nothing when the file does not exist, cannot be read, is not UTF-8 or is
// not a readable manifest.
std::optional<LauncherManifest> read_launcher_manifest(const std::filesystem::path& path);

// The installations found through `registry` and the manifest at `manifest_path` (none read when
// absent), filtered to 5.x and sorted.
std::vector<UEInstallation> find_ue_installations(platform::RegistryView& registry,
                                                  const std::optional<std::filesystem::path>& manifest_path);

// Orders installations highest version first, equal versions by path (stable).
void sort_installations(std::vector<UEInstallation>& list);

// The command: a JSON array of {"version", "path"} objects, possibly empty.
json::Value detect_ue_installations(platform::RegistryView& registry,
                                    const std::optional<std::filesystem::path>& manifest_path);

// The plug-in folder inside the engine at `ue_path` (UTF-8): ue_path/Engine/Plugins/Marketplace/
// Drovelith. An empty `ue_path` gives a path relative to the current folder.
std::filesystem::path plugin_folder(std::string_view ue_path);

// The `VersionName` of a descriptor's text: the text between the first two double quotes after the
// first colon after the first `"VersionName"`; nothing when one of those is missing.
std::optional<std::string> descriptor_version_name(std::string_view descriptor);

// The command: {"installed": bool, "version": text or null}. Installed when anything exists at
// the plug-in folder's path; the version comes from Drovelith.uplugin in it, read only when it is
// a regular file of at most kMaxDescriptorBytes bytes in UTF-8.
json::Value check_plugin_installed(std::string_view ue_path);

inline constexpr std::size_t kMaxDescriptorBytes = 1 << 20;

}  // namespace drovelith::app
