// The registry view on Windows: the registry itself, read only.
#ifdef _WIN32

#include <windows.h>

#include <vector>

#include "platform/registry.hpp"

namespace drovelith::platform {

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "the registry's wide strings are UTF-16");

const wchar_t* wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

RegistryError to_error(LSTATUS status) {
  switch (status) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return RegistryError::NotFound;
    case ERROR_NO_MORE_ITEMS:
      return RegistryError::NoMoreItems;
    case ERROR_MORE_DATA:
      return RegistryError::MoreData;
    default:
      return RegistryError::Failed;
  }
}

HKEY root_of(RegistryHive hive) { return hive == RegistryHive::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

class WindowsRegistryKey final : public RegistryKey {
 public:
  explicit WindowsRegistryKey(HKEY key) : key_(key) {}
  ~WindowsRegistryKey() override { RegCloseKey(key_); }

  Result<std::u16string, RegistryError> enum_subkey(std::uint32_t index, std::size_t name_units) override {
    std::vector<char16_t> name(name_units + 1, u'\0');
    DWORD units = static_cast<DWORD>(name_units);
    const LSTATUS status = RegEnumKeyExW(key_, index, reinterpret_cast<LPWSTR>(name.data()), &units, nullptr, nullptr,
                                         nullptr, nullptr);
    if (status != ERROR_SUCCESS) return Err{to_error(status)};
    return std::u16string(name.data(), units);
  }

  Result<RegistryValue, RegistryError> query_value(std::u16string_view name, std::size_t data_bytes) override {
    const std::u16string value_name(name);
    std::vector<std::uint8_t> data(data_bytes);
    DWORD type = REG_NONE;
    DWORD bytes = static_cast<DWORD>(data_bytes);
    const LSTATUS status = RegQueryValueExW(key_, wide(value_name), nullptr, &type,
                                            data_bytes == 0 ? nullptr : data.data(), &bytes);
    if (status != ERROR_SUCCESS) return Err{to_error(status)};
    if (bytes > data_bytes) return Err{RegistryError::MoreData};
    data.resize(bytes);
    return RegistryValue{static_cast<RegistryValueType>(type), std::move(data)};
  }

  Result<RegistryNamedValue, RegistryError> enum_value(std::uint32_t index, std::size_t name_units,
                                                       std::size_t data_bytes) override {
    std::vector<char16_t> name(name_units + 1, u'\0');
    DWORD units = static_cast<DWORD>(name_units);
    std::vector<std::uint8_t> data(data_bytes);
    DWORD type = REG_NONE;
    DWORD bytes = static_cast<DWORD>(data_bytes);
    const LSTATUS status = RegEnumValueW(key_, index, reinterpret_cast<LPWSTR>(name.data()), &units, nullptr, &type,
                                         data_bytes == 0 ? nullptr : data.data(), &bytes);
    if (status != ERROR_SUCCESS) return Err{to_error(status)};
    if (bytes > data_bytes) return Err{RegistryError::MoreData};
    data.resize(bytes);
    return RegistryNamedValue{std::u16string(name.data(), units),
                              RegistryValue{static_cast<RegistryValueType>(type), std::move(data)}};
  }

 private:
  HKEY key_;
};

class WindowsRegistryView final : public RegistryView {
 public:
  Result<std::unique_ptr<RegistryKey>, RegistryError> open(RegistryHive hive, std::u16string_view path) override {
    const std::u16string key_path(path);
    HKEY key = nullptr;
    const LSTATUS status = RegOpenKeyExW(root_of(hive), wide(key_path), 0, KEY_READ, &key);
    if (status != ERROR_SUCCESS) return Err{to_error(status)};
    std::unique_ptr<RegistryKey> handle = std::make_unique<WindowsRegistryKey>(key);
    return handle;
  }
};

}  // namespace

// The registry handles may be used from any thread, so one view serves the whole process.
std::unique_ptr<RegistryView> make_system_registry_view() { return std::make_unique<WindowsRegistryView>(); }

}  // namespace drovelith::platform

#endif  // _WIN32
