#pragma once
// A read-only view of a hierarchical key/value store in the shape of the Windows registry: keys
// under a hive, each with named subkeys and typed values whose data are raw bytes (text values are
// UTF-16LE, usually with a terminating NUL).
//
// Callers read it the way the registry functions are read: open a key by its full path under a
// hive, enumerate subkeys and values by index with fixed buffer sizes, read one value into a
// buffer of fixed size. Every operation that would not fit its buffer fails with `MoreData`
// instead of returning truncated data, so the caller's buffer-size rules hold on every
// implementation.
//
// Implementations: the registry itself on Windows (platform/windows/), the engine's per-user
// installation list on Linux presented as the user builds key (platform/linux/), and an in-memory
// fake for tests (platform/sim/).
//
// Thread-safety: a `RegistryView` may be shared by any number of threads if the implementation
// says so (the system views do); a `RegistryKey` belongs to one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "drovelith/support/result.hpp"

namespace drovelith::platform {

enum class RegistryHive { LocalMachine, CurrentUser };

// Value types with the registry's numbers; other numbers may occur and are kept as they are.
enum class RegistryValueType : std::uint32_t {
  None = 0,
  String = 1,        // REG_SZ
  ExpandString = 2,  // REG_EXPAND_SZ
  Binary = 3,        // REG_BINARY
  Dword = 4,         // REG_DWORD
  MultiString = 7,   // REG_MULTI_SZ
  Qword = 11,        // REG_QWORD
};

enum class RegistryError {
  NotFound,     // no such key or value
  NoMoreItems,  // enumeration index past the last item
  MoreData,     // a name or the data does not fit the caller's buffer
  Failed,       // any other failure (access denied, unreadable backing file, ...)
};

struct RegistryValue {
  RegistryValueType type = RegistryValueType::None;
  std::vector<std::uint8_t> data;  // raw bytes exactly as stored
};

struct RegistryNamedValue {
  std::u16string name;
  RegistryValue value;
};

// Buffer sizes used by engine discovery: names are at most 256 UTF-16 units including the
// terminating NUL (so 255 usable), data at most 1024 bytes.
inline constexpr std::size_t kRegistryNameUnits = 256;
inline constexpr std::size_t kRegistryDataBytes = 1024;

// The keys the engine's installers write (the first without a blank between Epic and Games, the
// second with one).
inline constexpr std::u16string_view kEngineInstallationsKey = u"SOFTWARE\\EpicGames\\Unreal Engine";
inline constexpr std::u16string_view kEngineBuildsKey = u"SOFTWARE\\Epic Games\\Unreal Engine\\Builds";

// An open key. Closed when destroyed.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  RegistryKey() = default;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  // The name of the subkey at `index`. `name_units` is the name buffer in UTF-16 units including
  // the terminating NUL: a name of `name_units` units or more fails with MoreData.
  virtual Result<std::u16string, RegistryError> enum_subkey(std::uint32_t index, std::size_t name_units) = 0;

  // The value called `name` ("" is the default value). Data longer than `data_bytes` fails with
  // MoreData.
  virtual Result<RegistryValue, RegistryError> query_value(std::u16string_view name, std::size_t data_bytes) = 0;

  // The value at `index`, with the name and data limits of enum_subkey and query_value.
  virtual Result<RegistryNamedValue, RegistryError> enum_value(std::uint32_t index, std::size_t name_units,
                                                               std::size_t data_bytes) = 0;
};

class RegistryView {
 public:
  virtual ~RegistryView() = default;

  // Opens the key at `path` (components separated by backslashes) under `hive` for reading.
  virtual Result<std::unique_ptr<RegistryKey>, RegistryError> open(RegistryHive hive, std::u16string_view path) = 0;
};

// The view of this machine: the registry on Windows, the engine's installation list elsewhere.
std::unique_ptr<RegistryView> make_system_registry_view();

// Text of UTF-16 data: the whole UTF-16LE units of `bytes` (a trailing odd byte is dropped), with
// every unpaired surrogate replaced by U+FFFD, as UTF-8, then with trailing NULs removed.
std::string registry_text(const std::vector<std::uint8_t>& bytes);
// The same for a name already held as UTF-16 units.
std::string registry_text(std::u16string_view units);

// UTF-16 units to UTF-8, unpaired surrogates replaced by U+FFFD; nothing removed.
std::string utf16_to_utf8(std::u16string_view units);
// UTF-8 to UTF-16; every invalid sequence becomes one U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);
// UTF-16 units as little-endian bytes, optionally followed by a NUL unit (as REG_SZ data is stored).
std::vector<std::uint8_t> utf16le_bytes(std::u16string_view units, bool terminating_nul = true);

}  // namespace drovelith::platform
