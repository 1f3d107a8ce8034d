#include "drovelith/ipc/version_check.hpp"

#include <array>
#include <limits>

namespace drovelith::ipc {

namespace {

// A piece's number, or 0 when it is not an optional "+" followed by digits fitting in 32 bits.
std::uint32_t piece_value(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return 0;
  }
  return static_cast<std::uint32_t>(v);
}

std::array<std::uint32_t, 3> major_minor_patch(std::string_view text) {
  const std::vector<std::uint32_t> parts = version_parts(text);
  std::array<std::uint32_t, 3> out{};
  for (std::size_t i = 0; i < out.size() && i < parts.size(); ++i) out[i] = parts[i];
  return out;
}

}  // namespace

std::vector<std::uint32_t> version_parts(std::string_view text) {
  std::vector<std::uint32_t> parts;
  for (;;) {
    const std::size_t dot = text.find('.');
    parts.push_back(piece_value(text.substr(0, dot)));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

bool is_version_compatible(std::string_view bridge_version, std::string_view min_version) {
  // Lexicographic order on the triples is exactly "major above, or equal and minor above, ...".
  return major_minor_patch(bridge_version) >= major_minor_patch(min_version);
}

VersionCheckOutcome check_bridge_version(std::string_view bridge_version, const std::optional<std::string>& min_version) {
  if (!min_version || is_version_compatible(bridge_version, *min_version)) {
    return VersionCheckOutcome{true, EventType::VersionCheckResult{true, std::nullopt, std::nullopt}};
  }
  return VersionCheckOutcome{false, EventType::VersionCheckResult{false, *min_version, std::nullopt}};
}

}  // namespace drovelith::ipc
