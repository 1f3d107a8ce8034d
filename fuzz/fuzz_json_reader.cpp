// Drives the strict JSON reader with arbitrary text: parsing and record reading must never fault,
// a parsed value must survive a write and a second parse unchanged, and a record read from text
// must read the same from the parsed value.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovelith/support/json_reader.hpp"

namespace json = drovelith::json;
using json::Presence;

namespace {

enum class Role { User, Assistant, Tool };

struct Item {
  std::string id;
  std::optional<std::string> label;
  static const json::Record<Item>& json_record() {
    static const auto rec = json::record<Item>("Item", {
        json::field({"id"}, &Item::id),
        json::field({"label"}, &Item::label, Presence::Optional),
    });
    return rec;
  }
  bool operator==(const Item&) const = default;
};

struct Doc {
  std::optional<std::string> name;
  std::uint32_t count = 0;
  bool flag = false;
  std::vector<Item> items;
  std::optional<std::vector<Item>> more;
  json::Value extra;
  Role role = Role::User;
  double ratio = 0;
  static const json::Record<Doc>& json_record() {
    static const auto rec = json::record<Doc>("Doc", {
        json::field({"name"}, &Doc::name, Presence::Optional),
        json::field({"count", "n"}, &Doc::count, Presence::Defaulted, 5u),
        json::field({"flag"}, &Doc::flag, Presence::Defaulted),
        json::field({"items"}, &Doc::items, Presence::Defaulted),
        json::field({"more"}, &Doc::more, Presence::Optional),
        json::field({"extra"}, &Doc::extra, Presence::Defaulted),
        json::field({"role"}, &Doc::role, Presence::Defaulted),
        json::field({"ratio"}, &Doc::ratio, Presence::Defaulted),
    });
    return rec;
  }
};

}  // namespace

template <>
struct drovelith::json::JsonTraits<Role> {
  static const Enum<Role>& json_enum() {
    static const Enum<Role> e{{"user", "assistant", "tool"}, {Role::User, Role::Assistant, Role::Tool}};
    return e;
  }
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto parsed = json::parse(text);
  if (parsed) {
    const std::string written = parsed->dump();
    auto again = json::parse(written);
    if (!again || *again != *parsed) std::abort();
  } else if (parsed.error().line == 0) {
    std::abort();  // failures read from text always carry a position
  }

  auto from_text = json::from_text<Doc>(text);
  if (from_text) {
    if (!parsed) std::abort();
    auto from_value = json::from_value<Doc>(*parsed);
    if (!from_value) std::abort();
    const Doc& a = *from_text;
    const Doc& b = *from_value;
    if (a.name != b.name || a.count != b.count || a.flag != b.flag || a.items != b.items || a.more != b.more ||
        a.extra != b.extra || a.role != b.role) {
      std::abort();
    }
  } else if (parsed) {
    (void)json::from_value<Doc>(*parsed);
  }
  return 0;
}
