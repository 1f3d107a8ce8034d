#pragma once
// The bridge version rule. When the editor plug-in announces its bridge_version (VersionCheck),
// the application compares it with its configured minimum and answers with VersionCheckResult.
//
// A version text is read as a list of numbers, one per "."-separated piece; only the first three
// are compared, as (major, minor, patch), a missing one counting as 0. A piece that is not a
// plain unsigned 32-bit decimal counts as 0 in its own place rather than dropping out, so the
// pieces after it keep their meaning: "v0.0.9" is 0.0.9, not 0.9.0. A malformed version is never
// an error; it simply compares low.
//
// Pure functions; safe to call from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovelith/ipc/event_type.hpp"

namespace drovelith::ipc {

// One number per "."-separated piece of `text` (an empty text is one empty piece). A piece is an
// optional "+" and one or more digits 0-9 with a value of at most 4,294,967,295, nothing else
// (no white space, sign or suffix); any other piece is 0.
// "1.2.3" -> [1, 2, 3]; "1.x.3" -> [1, 0, 3]; "1.2.3-beta" -> [1, 2, 0]; "" -> [0].
std::vector<std::uint32_t> version_parts(std::string_view text);

// Whether `bridge_version` is at least `min_version`, comparing (major, minor, patch).
bool is_version_compatible(std::string_view bridge_version, std::string_view min_version);

// The outcome of one VersionCheck and the reply to send back.
struct VersionCheckOutcome {
  bool compatible = false;
  // compatible: min_version and message absent; incompatible: min_version a copy of the
  // configured minimum, message absent.
  EventType::VersionCheckResult reply;
};

// Applies the rule to the plug-in's `bridge_version`. Without a configured `min_version` every
// version, an empty one included, is compatible.
VersionCheckOutcome check_bridge_version(std::string_view bridge_version, const std::optional<std::string>& min_version);

}  // namespace drovelith::ipc
