#include "app/commands/installation.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <system_error>

#include "drovelith/ipc/version_check.hpp"
#include "drovelith/support/utf8.hpp"

namespace drovelith::app {

namespace fs = std::filesystem;
using platform::RegistryHive;
using platform::RegistryValueType;

namespace {

constexpr std::u16string_view kInstalledDirectory = u"InstalledDirectory";

fs::path path_from_utf8(std::string_view text) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// The whole file when it is a regular file of at most `max_bytes` bytes of UTF-8. Regular files
// only, so that a pipe or device at the path cannot stall the caller.
std::optional<std::string> read_utf8_file(const fs::path& path, std::size_t max_bytes) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char chunk[16384];
  while (in) {
    in.read(chunk, sizeof chunk);
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (text.size() > max_bytes) return std::nullopt;
  }
  if (in.bad() || !is_valid_utf8(text)) return std::nullopt;
  return text;
}

// (major, minor, patch) of a version text by the bridge's version rule, missing numbers 0.
std::array<std::uint32_t, 3> version_key(std::string_view version) {
  const std::vector<std::uint32_t> parts = ipc::version_parts(version);
  std::array<std::uint32_t, 3> key{0, 0, 0};
  for (std::size_t i = 0; i < key.size() && i < parts.size(); ++i) key[i] = parts[i];
  return key;
}

bool has_path(const std::vector<UEInstallation>& list, const std::string& path) {
  return std::any_of(list.begin(), list.end(), [&](const UEInstallation& r) { return r.path == path; });
}

void add_machine_installations(platform::RegistryView& registry, std::vector<UEInstallation>& list) {
  auto root = registry.open(RegistryHive::LocalMachine, platform::kEngineInstallationsKey);
  if (!root) return;
  for (std::uint32_t index = 0;; ++index) {
    auto name = (*root)->enum_subkey(index, platform::kRegistryNameUnits);
    if (!name) break;
    std::u16string sub_path(platform::kEngineInstallationsKey);
    sub_path += u'\\';
    sub_path += *name;
    auto sub = registry.open(RegistryHive::LocalMachine, sub_path);
    if (!sub) continue;
    auto value = (*sub)->query_value(kInstalledDirectory, platform::kRegistryDataBytes);
    if (!value || value->type != RegistryValueType::String) continue;
    std::string path = platform::registry_text(value->data);
    if (path.empty()) continue;
    list.push_back(UEInstallation{platform::registry_text(*name), std::move(path)});
  }
}

void add_user_builds(platform::RegistryView& registry, std::vector<UEInstallation>& list) {
  auto key = registry.open(RegistryHive::CurrentUser, platform::kEngineBuildsKey);
  if (!key) return;
  for (std::uint32_t index = 0;; ++index) {
    auto value = (*key)->enum_value(index, platform::kRegistryNameUnits, platform::kRegistryDataBytes);
    if (!value) break;
    if (value->value.type != RegistryValueType::String) continue;
    std::string path = platform::registry_text(value->value.data);
    if (path.empty() || has_path(list, path)) continue;
    list.push_back(UEInstallation{"Build:" + platform::registry_text(value->name), std::move(path)});
  }
}

void add_launcher_installations(const fs::path& manifest_path, std::vector<UEInstallation>& list) {
  const auto manifest = read_launcher_manifest(manifest_path);
  if (!manifest) return;
  std::vector<std::string> seen;
  std::vector<UEInstallation> collected;
  for (const auto& entry : manifest->installation_list) {
    if (entry.namespace_id != "ue" || !entry.artifact_id.starts_with("UE_")) continue;
    if (std::find(seen.begin(), seen.end(), entry.install_location) != seen.end()) continue;
    seen.push_back(entry.install_location);
    std::string version = entry.artifact_id.substr(3);
    if (!version.starts_with("5.")) continue;
    collected.push_back(UEInstallation{std::move(version), entry.install_location});
  }
  for (auto& record : collected) {
    if (!has_path(list, record.path)) list.push_back(std::move(record));
  }
}

}  // namespace

const json::Record<LauncherEntry>& LauncherEntry::json_record() {
  static const auto rec = json::record<LauncherEntry>("LauncherEntry", {
      json::field({"InstallLocation"}, &LauncherEntry::install_location),
      json::field({"NamespaceId"}, &LauncherEntry::namespace_id),
      json::field({"ArtifactId"}, &LauncherEntry::artifact_id),
      json::field({"AppVersion"}, &LauncherEntry::app_version),
  });
  return rec;
}

const json::Record<LauncherManifest>& LauncherManifest::json_record() {
  static const auto rec = json::record<LauncherManifest>("LauncherManifest", {
      json::field({"InstallationList"}, &LauncherManifest::installation_list),
  });
  return rec;
}

std::optional<fs::path> default_launcher_manifest_path() {
#ifdef _WIN32
  return fs::path(L"C:\\ProgramData\\Epic\\UnrealEngineLauncher\\LauncherInstalled.dat");
#else
  return std::nullopt;
#endif
}

std::optional<LauncherManifest> read_launcher_manifest(const fs::path& path) {
  const auto text = read_utf8_file(path, SIZE_MAX);
  if (!text) return std::nullopt;
  auto manifest = json::from_text<LauncherManifest>(*text);
  if (!manifest) return std::nullopt;
  return std::move(manifest).value();
}

void sort_installations(std::vector<UEInstallation>& list) {
  std::stable_sort(list.begin(), list.end(), [](const UEInstallation& a, const UEInstallation& b) {
    const auto ka = version_key(a.version);
    const auto kb = version_key(b.version);
    if (ka != kb) return ka > kb;
    return a.path < b.path;
  });
}

std::vector<UEInstallation> find_ue_installations(platform::RegistryView& registry,
                                                  const std::optional<fs::path>& manifest_path) {
  std::vector<UEInstallation> list;
  add_machine_installations(registry, list);
  add_user_builds(registry, list);
  if (manifest_path) add_launcher_installations(*manifest_path, list);
  std::erase_if(list, [](const UEInstallation& r) { return !r.version.starts_with("5."); });
  sort_installations(list);
  return list;
}

json::Value detect_ue_installations(platform::RegistryView& registry, const std::optional<fs::path>& manifest_path) {
  json::Value out = json::Value::array();
  for (const auto& record : find_ue_installations(registry, manifest_path)) {
    json::Value item = json::Value::object();
    item["version"] = record.version;
    item["path"] = record.path;
    out.push_back(std::move(item));
  }
  return out;
}

fs::path plugin_folder(std::string_view ue_path) {
  return path_from_utf8(ue_path) / "Engine" / "Plugins" / "Marketplace" / "Drovelith";
}

std::optional<std::string> descriptor_version_name(std::string_view descriptor) {
  constexpr std::string_view kKey = "\"VersionName\"";
  const auto key = descriptor.find(kKey);
  if (key == std::string_view::npos) return std::nullopt;
  const auto colon = descriptor.find(':', key + kKey.size());
  if (colon == std::string_view::npos) return std::nullopt;
  const auto open = descriptor.find('"', colon + 1);
  if (open == std::string_view::npos) return std::nullopt;
  const auto close = descriptor.find('"', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(descriptor.substr(open + 1, close - open - 1));
}

json::Value check_plugin_installed(std::string_view ue_path) {
  const fs::path folder = plugin_folder(ue_path);
  std::error_code ec;
  const bool installed = fs::exists(folder, ec);
  std::optional<std::string> version;
  if (installed) {
    if (auto text = read_utf8_file(folder / "Drovelith.uplugin", kMaxDescriptorBytes)) {
      version = descriptor_version_name(*text);
    }
  }
  json::Value out = json::Value::object();
  out["installed"] = installed;
  out["version"] = version ? json::Value(*version) : json::Value(nullptr);
  return out;
}

}  // namespace drovelith::app
