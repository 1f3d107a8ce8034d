#include "platform/linux/registry_linux.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "drovelith/support/text.hpp"
#include "platform/memory_registry_key.hpp"

namespace drovelith::platform {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char16_t ascii_lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

template <class S>
bool iequals_ascii(S a, S b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The file as UTF-8 text, whatever its byte-order mark says.
std::string file_text(std::string_view bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
      units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                            (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    return utf16_to_utf8(units);
  }
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  return std::string(bytes);
}

std::string home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

}  // namespace

std::vector<RegistryNamedValue> install_ini_values(std::string_view file_bytes) {
  const std::string text = file_text(file_bytes);
  std::vector<RegistryNamedValue> values;
  bool in_section = false;
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_blanks(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      const auto close = line.find(']');
      in_section = close != std::string_view::npos &&
                   iequals_ascii(trim_blanks(line.substr(1, close - 1)), std::string_view("Installations"));
      continue;
    }
    if (!in_section) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view id = trim_blanks(line.substr(0, eq));
    if (id.empty()) continue;
    RegistryNamedValue v{utf8_to_utf16(id),
                         RegistryValue{RegistryValueType::String, utf16le_bytes(utf8_to_utf16(trim_blanks(line.substr(eq + 1))))}};
    bool replaced = false;
    for (auto& existing : values) {
      if (existing.name == v.name) {
        existing.value = std::move(v.value);
        replaced = true;
        break;
      }
    }
    if (!replaced) values.push_back(std::move(v));
  }
  return values;
}

Result<std::unique_ptr<RegistryKey>, RegistryError> LinuxRegistryView::open(RegistryHive hive, std::u16string_view path) {
  if (hive != RegistryHive::CurrentUser || !iequals_ascii(path, kEngineBuildsKey) || install_ini_.empty()) {
    return Err{RegistryError::NotFound};
  }
  std::error_code ec;
  if (!std::filesystem::exists(install_ini_, ec)) return Err{ec ? RegistryError::Failed : RegistryError::NotFound};
  if (!std::filesystem::is_regular_file(install_ini_, ec)) return Err{RegistryError::Failed};
  std::ifstream in(install_ini_, std::ios::binary);
  if (!in) return Err{RegistryError::Failed};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Err{RegistryError::Failed};
  std::unique_ptr<RegistryKey> key = std::make_unique<MemoryRegistryKey>(std::vector<std::u16string>{},
                                                                         install_ini_values(bytes));
  return key;
}

std::filesystem::path default_install_ini_path() {
  const std::string home = home_folder();
  if (home.empty()) return {};
  return std::filesystem::path(home) / ".config" / "Epic" / "UnrealEngine" / "Install.ini";
}

std::unique_ptr<RegistryView> make_system_registry_view() {
  return std::make_unique<LinuxRegistryView>(default_install_ini_path());
}

}  // namespace drovelith::platform
