#pragma once
// An in-memory registry for tests. Keys are created by full path under a hive (parents appear as
// needed, each key listing its subkeys in the order they were first created); values keep their
// type and raw bytes exactly as set, so data without a terminating NUL, odd byte counts, unpaired
// surrogates and wrong types can all be stored. Reads apply the same buffer rules as the
// registry: a subkey or value name of `name_units` UTF-16 units or more, or data longer than the
// data buffer, fails with MoreData. Names and paths match exactly (no case folding).
//
// Thread-safety: set the fake up first; after that any number of threads may read it. Opening a
// key takes a copy of it, so an open key does not see later changes.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/registry.hpp"

namespace drovelith::platform {

class FakeRegistry final : public RegistryView {
 public:
  struct Key {
    std::vector<std::u16string> subkeys;      // names, in creation order
    std::vector<RegistryNamedValue> values;   // in creation order
    bool openable = true;
  };

  // Creates the key (and its parents) if absent.
  Key& add_key(RegistryHive hive, std::u16string_view path);

  // Sets a value of any type with raw data; replaces a value of the same name in place.
  void set_value(RegistryHive hive, std::u16string_view path, std::u16string_view name, RegistryValueType type,
                 std::vector<std::uint8_t> data);
  // Sets a REG_SZ value from UTF-16 text, stored with a terminating NUL unless told otherwise.
  void set_string(RegistryHive hive, std::u16string_view path, std::u16string_view name, std::u16string_view text,
                  bool terminating_nul = true);

  // Makes the key (created if absent) fail to open with `Failed`, while its parent still lists it.
  void deny_open(RegistryHive hive, std::u16string_view path);

  Result<std::unique_ptr<RegistryKey>, RegistryError> open(RegistryHive hive, std::u16string_view path) override;

 private:
  std::map<std::pair<RegistryHive, std::u16string>, Key> keys_;
};

}  // namespace drovelith::platform
