#pragma once
// A registry key held in memory: a list of subkey names and a list of values, read with the
// registry's buffer rules. The in-memory fake and the Linux view hand these out from `open`.
//
// Thread-safety: one thread at a time, like every RegistryKey.

#include <string>
#include <utility>
#include <vector>

#include "platform/registry.hpp"

namespace drovelith::platform {

class MemoryRegistryKey final : public RegistryKey {
 public:
  MemoryRegistryKey(std::vector<std::u16string> subkeys, std::vector<RegistryNamedValue> values)
      : subkeys_(std::move(subkeys)), values_(std::move(values)) {}

  Result<std::u16string, RegistryError> enum_subkey(std::uint32_t index, std::size_t name_units) override;
  Result<RegistryValue, RegistryError> query_value(std::u16string_view name, std::size_t data_bytes) override;
  Result<RegistryNamedValue, RegistryError> enum_value(std::uint32_t index, std::size_t name_units,
                                                       std::size_t data_bytes) override;

 private:
  std::vector<std::u16string> subkeys_;
  std::vector<RegistryNamedValue> values_;
};

}  // namespace drovelith::platform
