#pragma once
// The registry view on Linux. The engine keeps no registry here; source builds register themselves
// in a per-user list instead, `~/.config/Epic/UnrealEngine/Install.ini`, whose `[Installations]`
// section holds one `id=path` line per build. That list is the counterpart of the user builds key
// on Windows, so this view presents it as exactly that key: every entry becomes a REG_SZ value
// named by the id whose data are the path as UTF-16LE with a terminating NUL. Every other key,
// the machine installations key included, does not exist.
//
// Reading the file: a UTF-8 byte-order mark is dropped and a UTF-16LE one (the engine writes its
// lists so when they hold non-ASCII text) switches to UTF-16LE; bytes that are not valid text
// become U+FFFD. Lines end at LF (a CR before it is dropped); blanks and tabs around section
// names, ids and paths are removed; lines starting with ';' or '#', lines without '=' and lines
// with an empty id are passed over. The section name matches regardless of ASCII case and may
// occur more than once. An id given twice keeps its last path at the place of its first line.
//
// Thread-safety: the view holds only the file's path and reads the file anew on every `open`;
// any number of threads may use it.

#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/registry.hpp"

namespace drovelith::platform {

class LinuxRegistryView final : public RegistryView {
 public:
  // `install_ini` may be empty (no home folder): the builds key then does not exist.
  explicit LinuxRegistryView(std::filesystem::path install_ini) : install_ini_(std::move(install_ini)) {}

  // Only the user builds key opens (path compared regardless of ASCII case, as the registry does);
  // NotFound when the file does not exist, Failed when it cannot be read.
  Result<std::unique_ptr<RegistryKey>, RegistryError> open(RegistryHive hive, std::u16string_view path) override;

 private:
  std::filesystem::path install_ini_;
};

// `$HOME/.config/Epic/UnrealEngine/Install.ini` (the home folder from the password database when
// HOME is unset or empty); empty when there is no home folder. The engine uses `~/.config` itself,
// whatever XDG_CONFIG_HOME says.
std::filesystem::path default_install_ini_path();

// The values of the builds key for the text of an Install.ini file.
std::vector<RegistryNamedValue> install_ini_values(std::string_view file_bytes);

}  // namespace drovelith::platform
