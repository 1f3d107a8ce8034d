// The editor context's page form and its three builders, and the connection record's page form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/session/connection_status.hpp"
#include "app/core/shared_state.hpp"

namespace drovelith::app {
namespace {

namespace ev = ipc::events;

// Text that does not parse is reported as a test failure and replaced by a null value, so the test
// carries on without dereferencing a failed result.
json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// The page form with every member at its default but those in `overrides`.
std::string context_text(const std::string& overrides_json) {
  // Starting from the default page form keeps the member order, which matters because the results
  // are compared as text.
  json::Value v = EditorContext{}.to_json();
  const json::Value overrides = parse(overrides_json);
  // Overrides replace members that are already there. A misspelt key would add a twelfth member
  // and make the comparison fail.
  for (const auto& [k, val] : overrides.items()) v[k] = val;
  return v.dump();
}

// The expected text is written out in full, so it pins the order and the explicit nulls: an unset
// member is written as null, not left out.
TEST(EditorContext, PageFormHasElevenMembersInOrderWithNulls) {
  EditorContext c;
  c.editor_mode = "Edit";
  c.active_window = "LevelEditor";
  EXPECT_EQ(c.to_json().dump(),
            R"({"editorMode":"Edit","activeWindow":"LevelEditor","selectedActorCount":0,"primaryActor":null,)"
            R"("selectedAssetCount":0,"primaryAsset":null,"activeBlueprintPath":null,"activeBlueprintName":null,)"
            R"("activeGraphName":null,"selectedNodeCount":0,"primaryNode":null})");
  // EditorNode is filled as name, class, id. All three are texts, so swapped values would still
  // compile.
  c.primary_node = EditorNode{"N", "C", "I"};
  EXPECT_EQ(c.to_json()["primaryNode"].dump(), R"({"name":"N","class":"C","id":"I"})");
}

// Mode and window default to "unknown" while the other texts are null. This literal anchors the
// tests that build their expectation from EditorContext{}.
TEST(EditorContext, DefaultContext) {
  EXPECT_EQ(EditorContext{}.to_json().dump(),
            R"({"editorMode":"unknown","activeWindow":"unknown","selectedActorCount":0,"primaryActor":null,)"
            R"("selectedAssetCount":0,"primaryAsset":null,"activeBlueprintPath":null,"activeBlueprintName":null,)"
            R"("activeGraphName":null,"selectedNodeCount":0,"primaryNode":null})");
}

// A default selection yields "Edit" and "LevelEditor", not the "unknown" of a default context. The
// second half shows that a selection's values are carried over unchanged, including empty texts.
TEST(EditorContext, FromSelection) {
  EXPECT_EQ(context_from_selection(ev::SelectionChanged{}).to_json().dump(),
            context_text(R"({"editorMode":"Edit","activeWindow":"LevelEditor"})"));

  ev::SelectionChanged s;
  s.editor_mode = "Blueprint";
  s.active_window = "";
  s.selected_actor_count = 3;
  // Stays an empty text in the result. The builders for replies turn an empty primaryActor into
  // null, so the two paths must not be merged carelessly.
  s.primary_actor = "";
  s.selected_asset_count = 1;
  s.primary_asset = "/Game/A";
  s.active_blueprint_path = "/Game/BP";
  s.active_blueprint_name = "BP";
  s.active_graph_name = "EventGraph";
  s.selected_node_count = 2;
  // ipc::BlueprintNode is filled as id, name, class, a different order from EditorNode; the
  // conversion has to match members by meaning, as the expected text shows.
  s.primary_node = ipc::BlueprintNode{"id-1", "Print", "K2Node_CallFunction"};
  EXPECT_EQ(context_from_selection(s).to_json().dump(),
            R"({"editorMode":"Blueprint","activeWindow":"","selectedActorCount":3,"primaryActor":"",)"
            R"("selectedAssetCount":1,"primaryAsset":"/Game/A","activeBlueprintPath":"/Game/BP",)"
            R"("activeBlueprintName":"BP","activeGraphName":"EventGraph","selectedNodeCount":2,)"
            R"("primaryNode":{"name":"Print","class":"K2Node_CallFunction","id":"id-1"}})");
}

struct ReplyCase {
  // Used directly as the gtest test name, so it must be unique in the table and free of spaces and
  // punctuation.
  const char* name;
  const char* value;      // the context value
  const char* short_form;  // overrides of the default context
  const char* full_form;
};

// The builders need neither an editor nor a runtime, so the row is the sole parameter and there is
// no thread count.
class ReplyForms : public ::testing::TestWithParam<ReplyCase> {};

// Feeds the same value to both builders, so each row also records where the short and the full
// form differ.
TEST_P(ReplyForms, BuildTheContext) {
  const ReplyCase& c = GetParam();
  const json::Value v = parse(c.value);
  EXPECT_EQ(context_from_reply_short(v).to_json().dump(), context_text(c.short_form)) << "short form";
  EXPECT_EQ(context_from_reply_full(v).to_json().dump(), context_text(c.full_form)) << "full form";
}

// Counts must be non-negative integers: 3.0 and -1 give 0. Larger ones keep their low 32 bits, so
// 4294967297 becomes 1 and 4294967296 becomes 0, which equals the default and needs no override.
// Lists matter in the full form alone, and there a count member switches the list off: a count of
// 2 beside the list ["A"] gives 2 and a null primaryActor. A node lacking id is dropped whole, but
// the count stays. Empty mode and window texts are kept, whereas empty primary texts become null.
const ReplyCase kReplyCases[] = {
    {"not_an_object_null", "null", "{}", "{}"},
    {"not_an_object_text", R"("{\"editorMode\":\"Edit\"}")", "{}", "{}"},
    {"not_an_object_array", R"(["Edit"])", "{}", "{}"},
    {"empty_texts_for_mode_and_window_stay", R"({"editorMode":"","activeWindow":""})",
     R"({"editorMode":"","activeWindow":""})", R"({"editorMode":"","activeWindow":""})"},
    {"mistyped_mode_is_unknown", R"({"editorMode":5,"activeWindow":null})", "{}", "{}"},
    {"empty_primary_texts_are_null",
     R"({"selectedActorCount":1,"primaryActor":"","selectedAssetCount":1,"primaryAsset":"","activeBlueprintPath":"","activeBlueprintName":"","activeGraphName":""})",
     R"({"selectedActorCount":1,"selectedAssetCount":1})", R"({"selectedActorCount":1,"selectedAssetCount":1})"},
    {"float_count_is_zero", R"({"selectedActorCount":3.0})", "{}", "{}"},
    {"negative_count_is_zero", R"({"selectedActorCount":-1})", "{}", "{}"},
    {"count_keeps_low_32_bits", R"({"selectedActorCount":4294967297,"selectedNodeCount":4294967296})",
     R"({"selectedActorCount":1})", R"({"selectedActorCount":1})"},
    {"list_only_in_full_form", R"({"selectedActors":["A","B"],"selectedAssets":["X"]})", "{}",
     R"({"selectedActorCount":2,"primaryActor":"A","selectedAssetCount":1,"primaryAsset":"X"})"},
    {"count_wins_over_list", R"({"selectedActorCount":2,"selectedActors":["A"]})", R"({"selectedActorCount":2})",
     R"({"selectedActorCount":2})"},
    {"empty_first_list_element_is_null", R"({"selectedActors":["","B"]})", "{}", R"({"selectedActorCount":2})"},
    {"non_text_first_list_element_is_null", R"({"selectedAssets":[7]})", "{}", R"({"selectedAssetCount":1})"},
    {"node_without_id_is_null", R"({"selectedNodeCount":1,"primaryNode":{"name":"N","class":"C"}})",
     R"({"selectedNodeCount":1})", R"({"selectedNodeCount":1})"},
    {"node_of_empty_texts", R"({"primaryNode":{"name":"","class":"","id":""}})",
     R"({"primaryNode":{"name":"","class":"","id":""}})", "{}"},
    {"node_from_count_and_member",
     R"({"selectedNodeCount":3,"primaryNode":{"id":"i","class":"C","name":"N","extra":1}})",
     R"({"selectedNodeCount":3,"primaryNode":{"name":"N","class":"C","id":"i"}})",
     R"({"selectedNodeCount":3,"primaryNode":{"name":"N","class":"C","id":"i"}})"},
    {"node_from_list", R"({"selectedBlueprintNodes":[{"name":"N","class":"C","id":"i"},{}]})", "{}",
     R"({"selectedNodeCount":2,"primaryNode":{"name":"N","class":"C","id":"i"}})"},
    {"empty_node_list", R"({"selectedBlueprintNodes":[]})", "{}", R"({"selectedNodeCount":0})"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReplyForms, ::testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// With ListPrimary::AnyText an empty first element stays an empty text. The default used by the
// table above turns it into null, as empty_first_list_element_is_null shows.
TEST(EditorContext, CommandFormKeepsAnEmptyFirstListElement) {
  // The null selectedActorCount is treated as no count at all, so the list is used and its two
  // elements give the 2 below.
  const json::Value v = parse(R"({"selectedActors":["","B"],"selectedAssets":[""],"selectedActorCount":null})");
  const EditorContext c = context_from_reply_full(v, ListPrimary::AnyText);
  EXPECT_EQ(c.selected_actor_count, 2u);
  EXPECT_EQ(c.primary_actor, "");
  EXPECT_EQ(c.selected_asset_count, 1u);
  EXPECT_EQ(c.primary_asset, "");
  // A count member still takes only a non-empty primary text.
  const EditorContext counted =
      context_from_reply_full(parse(R"({"selectedActorCount":3,"primaryActor":""})"), ListPrimary::AnyText);
  EXPECT_EQ(counted.selected_actor_count, 3u);
  // AnyText loosens the rule for list elements and not for the primaryActor member, so the empty
  // text is null here.
  EXPECT_EQ(counted.primary_actor, std::nullopt);
}

// For an object the presence of data decides, not its type: null and text are returned as they
// are, and the editorMode beside a null data is ignored. An object without data is itself the
// context. An array is returned unchanged, even when an element of it has a data member.
TEST(EditorContext, ContextValueOfAReply) {
  EXPECT_EQ(context_value_of(parse(R"({"status":"ok","data":{"editorMode":"Edit"}})")).dump(), R"({"editorMode":"Edit"})");
  EXPECT_EQ(context_value_of(parse(R"({"data":null,"editorMode":"Edit"})")).dump(), "null");
  EXPECT_EQ(context_value_of(parse(R"({"data":"text"})")).dump(), R"("text")");
  EXPECT_EQ(context_value_of(parse(R"({"editorMode":"Edit"})")).dump(), R"({"editorMode":"Edit"})");
  EXPECT_EQ(context_value_of(parse(R"([{"data":1}])")).dump(), R"([{"data":1}])");
}

// A default record and a filled one have the same three members; missing texts appear as null.
TEST(UEConnectionInfo, PageForm) {
  EXPECT_EQ(UEConnectionInfo{}.to_json().dump(), R"({"connected":false,"version":null,"projectName":null})");
  const UEConnectionInfo info{true, "5.4.4", "Demo"};
  EXPECT_EQ(info.to_json().dump(), R"({"connected":true,"version":"5.4.4","projectName":"Demo"})");
}

TEST(DebugForm, OptionalTexts) {
  EXPECT_EQ(debug_optional(std::nullopt), "None");
  EXPECT_EQ(debug_optional("5.4.4"), R"(Some("5.4.4"))");
  // The input holds a quote, a backslash and a newline. The expected raw literal shows each of
  // them escaped, so the output stays on one line and the text's end is unambiguous.
  EXPECT_EQ(debug_optional("a\"b\\c\n"), R"(Some("a\"b\\c\n"))");
}

}  // namespace
}  // namespace drovelith::app
