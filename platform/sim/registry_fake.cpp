#include "platform/sim/registry_fake.hpp"

#include "platform/memory_registry_key.hpp"

namespace drovelith::platform {

FakeRegistry::Key& FakeRegistry::add_key(RegistryHive hive, std::u16string_view path) {
  std::u16string full(path);
  auto it = keys_.find({hive, full});
  if (it != keys_.end()) return it->second;
  const auto cut = full.rfind(u'\\');
  if (cut != std::u16string::npos) {
    Key& parent = add_key(hive, std::u16string_view(full).substr(0, cut));
    parent.subkeys.push_back(full.substr(cut + 1));
  }
  return keys_[{hive, full}];
}

void FakeRegistry::set_value(RegistryHive hive, std::u16string_view path, std::u16string_view name,
                             RegistryValueType type, std::vector<std::uint8_t> data) {
  Key& key = add_key(hive, path);
  for (auto& v : key.values) {
    if (v.name == name) {
      v.value = RegistryValue{type, std::move(data)};
      return;
    }
  }
  key.values.push_back(RegistryNamedValue{std::u16string(name), RegistryValue{type, std::move(data)}});
}

void FakeRegistry::set_string(RegistryHive hive, std::u16string_view path, std::u16string_view name,
                              std::u16string_view text, bool terminating_nul) {
  set_value(hive, path, name, RegistryValueType::String, utf16le_bytes(text, terminating_nul));
}

void FakeRegistry::deny_open(RegistryHive hive, std::u16string_view path) { add_key(hive, path).openable = false; }

Result<std::unique_ptr<RegistryKey>, RegistryError> FakeRegistry::open(RegistryHive hive, std::u16string_view path) {
  auto it = keys_.find({hive, std::u16string(path)});
  if (it == keys_.end()) return Err{RegistryError::NotFound};
  if (!it->second.openable) return Err{RegistryError::Failed};
  std::unique_ptr<RegistryKey> key = std::make_unique<MemoryRegistryKey>(it->second.subkeys, it->second.values);
  return key;
}

}  // namespace drovelith::platform
