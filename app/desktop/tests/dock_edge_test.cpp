// The floating ball's dock edge: its four words written and read back, and the reading rule for
// stored values and command arguments.

#include "app/desktop/dock_edge.hpp"

#include <gtest/gtest.h>


namespace drovelith::app {
namespace {

// Checks how a dock edge turns into JSON and back. The string appender and the value builder must
// give the same text, and the value must read back as the same edge. The two readers differ on bad
// input: the one for stored values falls back to None, while the general one reports an error that
// lists the accepted words.
TEST(DockEdge, WritesItsFourWords) {
  const std::pair<DockEdge, const char*> cases[] = {
      {DockEdge::None, "\"none\""}, {DockEdge::Left, "\"left\""}, {DockEdge::Right, "\"right\""}, {DockEdge::Top, "\"top\""}};
  for (auto [edge, text] : cases) {
    std::string out = "{\"edge\":";
    append_dock_edge_json(out, edge);
    EXPECT_EQ(out, std::string("{\"edge\":") + text);
    EXPECT_EQ(dock_edge_json(edge).dump(), text);
    EXPECT_EQ(read_dock_edge(dock_edge_json(edge)), edge);
  }
  EXPECT_EQ(static_cast<int>(DockEdge::Top), 3);
}

TEST(DockEdge, StoredValuesThatDoNotReadAreNone) {
  EXPECT_EQ(stored_dock_edge(std::nullopt), DockEdge::None);
  // The match is exact in case and spacing, and an object with two keys gives None, while one key
  // alone is accepted below.
  for (const char* text : {R"("Left")", R"("bottom")", "1", "null", R"(" left")", R"(["left"])", R"({"left":null,"top":null})"}) {
    EXPECT_EQ(stored_dock_edge(json::Value::parse(text)), DockEdge::None) << text;
  }
  EXPECT_EQ(stored_dock_edge(json::Value::parse(R"("right")")), DockEdge::Right);
  EXPECT_EQ(stored_dock_edge(json::Value::parse(R"({"top":null})")), DockEdge::Top);
}

TEST(DockEdge, TheReaderTakesOnlyTheFourWords) {
  auto top = json::from_value<DockEdge>(json::Value("top"));
  ASSERT_TRUE(top);
  EXPECT_EQ(*top, DockEdge::Top);
  auto refused = json::from_value<DockEdge>(json::Value("Top"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "unknown variant `Top`, expected one of `none`, `left`, `right`, `top`");
}

}  // namespace
}  // namespace drovelith::app
