#include "platform/memory_registry_key.hpp"

namespace drovelith::platform {

namespace {
// A name fits when it and its terminating NUL fit the buffer.
bool name_fits(const std::u16string& name, std::size_t name_units) { return name.size() < name_units; }
}  // namespace

Result<std::u16string, RegistryError> MemoryRegistryKey::enum_subkey(std::uint32_t index, std::size_t name_units) {
  if (index >= subkeys_.size()) return Err{RegistryError::NoMoreItems};
  const auto& name = subkeys_[index];
  if (!name_fits(name, name_units)) return Err{RegistryError::MoreData};
  return name;
}

Result<RegistryValue, RegistryError> MemoryRegistryKey::query_value(std::u16string_view name, std::size_t data_bytes) {
  for (const auto& v : values_) {
    if (v.name != name) continue;
    if (v.value.data.size() > data_bytes) return Err{RegistryError::MoreData};
    return v.value;
  }
  return Err{RegistryError::NotFound};
}

Result<RegistryNamedValue, RegistryError> MemoryRegistryKey::enum_value(std::uint32_t index, std::size_t name_units,
                                                                        std::size_t data_bytes) {
  if (index >= values_.size()) return Err{RegistryError::NoMoreItems};
  const auto& v = values_[index];
  if (!name_fits(v.name, name_units) || v.value.data.size() > data_bytes) return Err{RegistryError::MoreData};
  return v;
}

}  // namespace drovelith::platform
