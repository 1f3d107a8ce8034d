#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "drovelith/ipc/version_check.hpp"

using namespace drovelith::ipc;

// An unreadable piece is 0 in its own place; it never shifts the pieces after it.
TEST(VersionParts, ReadsEachPieceInItsPlace) {
  struct Case {
    std::string text;
    std::vector<std::uint32_t> parts;
  } cases[] = {
      {"1.2.3", {1, 2, 3}},
      {"0.1", {0, 1}},
      {"1", {1}},
      {"", {0}},
      {"abc", {0}},
      {"1.x.3", {1, 0, 3}},
      {"v1.2.0", {0, 2, 0}},
      {"v0.0.9", {0, 0, 9}},
      {"1.2.3-beta", {1, 2, 0}},
      {"0.x.2", {0, 0, 2}},
      {"+1.0.0", {1, 0, 0}},
      {"4294967295.0", {4294967295u, 0}},
      {"4294967296.1.0", {0, 1, 0}},
      {"99999999999999999999.1", {0, 1}},
      {"1..2", {1, 0, 2}},
      {"1.", {1, 0}},
      {"-1.2", {0, 2}},
      {"+.1", {0, 1}},
      {"++1", {0}},
      {" 1.2", {0, 2}},
      {"1 .2", {0, 2}},
      {"0.1.0.5", {0, 1, 0, 5}},
  };
  for (const Case& c : cases) EXPECT_EQ(version_parts(c.text), c.parts) << '"' << c.text << '"';
}

TEST(VersionCheck, ComparesMajorMinorPatchAgainstTheMinimum) {
  struct Case {
    std::string bridge;
    bool compatible;
  } cases[] = {
      {"0.1.0", true},
      {"0.1", true},             // read as 0.1.0
      {"0.0.9", false},
      {"v0.0.9", false},         // the leading letter no longer moves 0.9 into the minor place
      {"1", true},               // 1.0.0
      {"0.1.0.5", true},         // the fourth number is ignored
      {"0.0.9.9", false},
      {"", false},               // 0.0.0
      {"abc", false},
      {"0.x.2", false},          // 0.0.2
      {"+1.0.0", true},
      {"4294967296.1.0", true},  // 0.1.0, equal to the minimum
      {"v1.2.0", true},          // 0.2.0
      {"0.1.0-beta", true},      // 0.1.0
      {"0.2.0", true},
      {"0.0.10", false},
      {"1.0.0", true},
  };
  const std::optional<std::string> min = "0.1.0";
  for (const Case& c : cases) {
    const VersionCheckOutcome out = check_bridge_version(c.bridge, min);
    EXPECT_EQ(out.compatible, c.compatible) << '"' << c.bridge << '"';
    EXPECT_EQ(out.reply.compatible, c.compatible) << '"' << c.bridge << '"';
    EXPECT_EQ(out.reply.min_version, c.compatible ? std::nullopt : min) << '"' << c.bridge << '"';
    EXPECT_EQ(out.reply.message, std::nullopt);
  }
  // Minor and patch only decide when the parts before them are equal.
  EXPECT_TRUE(is_version_compatible("2.0.0", "1.9.9"));
  EXPECT_FALSE(is_version_compatible("1.9.9", "2.0.0"));
  EXPECT_TRUE(is_version_compatible("1.3.0", "1.2.9"));
  EXPECT_FALSE(is_version_compatible("1.2.8", "1.2.9"));
}

TEST(VersionCheck, WithoutAMinimumEverythingIsCompatible) {
  for (const char* bridge : {"", "abc", "0.0.0", "0.0.9", "99.0"}) {
    const VersionCheckOutcome out = check_bridge_version(bridge, std::nullopt);
    EXPECT_TRUE(out.compatible) << bridge;
    EXPECT_EQ(out.reply, (EventType::VersionCheckResult{true, std::nullopt, std::nullopt})) << bridge;
  }
}
