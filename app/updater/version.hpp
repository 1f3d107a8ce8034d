#pragma once
// Semantic versions as the release feed announces them: MAJOR.MINOR.PATCH with an optional
// pre-release ("-rc.1") and build metadata ("+abc"); a leading "v" is tolerated. Ordered by
// semantic-version precedence: build metadata is ignored, a pre-release sorts before its release,
// numeric identifiers compare as numbers and before alphanumeric ones.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drovelith::updater {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // the dot-separated identifiers
  std::string build;

  // Precedence order; two versions that differ only in build metadata are equivalent.
  std::weak_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

// The version of `text`, or nothing when it is not a semantic version.
std::optional<SemVer> parse_version(std::string_view text);

// `text` without one leading "v".
std::string_view strip_v(std::string_view text);

}  // namespace drovelith::updater
