/*
 * Checks how parsed JSON is read into the request types, and the exact failure text when it does
 * not fit. Inputs pass through parsed and then a type's deserialize; request_of hands back the
 * value for field checks, while failure_of hands back only the error text for the tables of bad
 * input. Records are accepted both as objects and as arrays with the fields by position, so most
 * rules are tried in both forms. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/agui/types.hpp"
#include "drovelith/support/json_reader.hpp"

namespace copilot = drovelith::copilot;
namespace json = drovelith::json;
using copilot::AgUiContext;
using copilot::AgUiRequest;
using copilot::CopilotRequest;
using copilot::MessageRole;

namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a bad text
// the test goes on with a null value, and the failure is already recorded.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// Works for any type with a static deserialize. Input that is wrongly accepted gives "<ok>", which
// differs from every expected failure text and so shows up plainly in the mismatch.
template <class R>
std::string failure_of(std::string_view text) {
  auto r = R::deserialize(parsed(text));
  return r.ok() ? std::string("<ok>") : r.error().text();
}

// On failure the test is marked as failed and an empty request is returned. Callers therefore
// index with at or check the size first, so that a missing element does not become an invalid
// access.
CopilotRequest request_of(std::string_view text) {
  auto r = CopilotRequest::deserialize(parsed(text));
  // The error is asked for only when there is one; the conditional keeps a successful result from
  // being read as a failure.
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().text());
  return r.ok() ? std::move(*r) : CopilotRequest{};
}

// A request with one message whose members are `members`.
std::string with_message(std::string_view members) { return R"({"messages":[{)" + std::string(members) + "}]}"; }

// Follows the quoted role in the failure text. The names stand in the order of the enum, and the
// list must change whenever a role is added.
constexpr const char* kUnknownRole =
    ", expected one of `user`, `assistant`, `system`, `function`, `tool`, `reasoning`";

TEST(CopilotRequest, EmptyObjectAndEmptyArrayReadAsEmptyRequest) {
  // An empty array is accepted because every field of the request has a default. The records
  // inside it are stricter: an empty message array fails.
  for (const char* text : {"{}", "[]"}) {
    const auto r = request_of(text);
    EXPECT_TRUE(r.messages.empty());
    EXPECT_TRUE(r.actions.empty());
    EXPECT_TRUE(r.readables.empty());
    EXPECT_FALSE(r.thread_id.has_value());
    EXPECT_FALSE(r.run_id.has_value());
    // The free-form members are kept as raw JSON, so absence shows as a null value here, not as an
    // empty optional.
    EXPECT_TRUE(r.context.is_null());
    EXPECT_TRUE(r.forwarded_props.is_null());
    EXPECT_TRUE(r.state.is_null());
  }
}

TEST(CopilotRequest, ReadsAFullRequest) {
  // Mixes both forms on purpose: the last message, the second tool, the second readable and one
  // function are arrays. Unknown members such as "error" are ignored, and one role is given as a
  // map with a null value.
  const auto r = request_of(R"({
    "threadId": "t", "runId": "r",
    "messages": [
      {"role": "user", "content": "把变量改成 Float", "id": "m1", "parentRunId": null, "error": {"x": 1}},
      {"role": "assistant", "toolCalls": [
        {"id": "c1", "itemId": "i1", "type": "function", "function": {"name": "execute_cmd", "arguments": "{\"cmd\":\"save\"}"}},
        {"id": "c2", "type": "custom", "function": ["search_ue_skills", "{}"]}
      ]},
      {"role": {"tool": null}, "content": "{\"success\":true}", "toolCallId": "c1", "ToolCalls": 5, "tool_call_id": 6},
      ["user", "again", null, null, null]
    ],
    "tools": [{"name": "execute_python", "description": "Run code", "parameters": {"b": 1, "a": 2}}, ["show_blueprint", "Show"]],
    "readables": [{"description": "Blueprint", "value": "{}"}, ["n", "d", "v"]],
    "context": [{"description": "d", "value": "v"}],
    "forwardedProps": {"k": [1, 2]},
    "state": "s"
  })");
  EXPECT_EQ(r.thread_id, "t");
  EXPECT_EQ(r.run_id, "r");
  ASSERT_EQ(r.messages.size(), 4u);
  EXPECT_EQ(r.messages[0].role, MessageRole::User);
  EXPECT_EQ(r.messages[0].content, "把变量改成 Float");
  EXPECT_FALSE(r.messages[0].tool_calls.has_value());

  const auto& assistant = r.messages[1];
  EXPECT_EQ(assistant.role, MessageRole::Assistant);
  // The assistant message has no "content" member, which reads as an empty string. An explicit
  // null would be a failure instead.
  EXPECT_EQ(assistant.content, "");
  ASSERT_TRUE(assistant.tool_calls.has_value());
  ASSERT_EQ(assistant.tool_calls->size(), 2u);
  EXPECT_EQ((*assistant.tool_calls)[0].item_id, "i1");
  EXPECT_EQ((*assistant.tool_calls)[0].function.name, "execute_cmd");
  EXPECT_EQ((*assistant.tool_calls)[0].function.arguments, R"({"cmd":"save"})");
  // In an object "itemId" can simply be left off. In the array form its place must be filled, if
  // only with null.
  EXPECT_FALSE((*assistant.tool_calls)[1].item_id.has_value());
  EXPECT_EQ((*assistant.tool_calls)[1].type, "custom");
  EXPECT_EQ((*assistant.tool_calls)[1].function.name, "search_ue_skills");

  EXPECT_EQ(r.messages[2].role, MessageRole::Tool);
  EXPECT_EQ(r.messages[2].tool_call_id, "c1");
  // Names match exactly, including case. Had "ToolCalls": 5 or "tool_call_id": 6 been taken for
  // the real members, their numbers would have failed the whole request.
  EXPECT_FALSE(r.messages[2].tool_calls.has_value());
  EXPECT_EQ(r.messages[3].content, "again");

  ASSERT_EQ(r.actions.size(), 2u);
  // The parameters keep the order b, a in which they arrived, so the text dumped from them is the
  // same as the one sent.
  EXPECT_EQ(r.actions[0].parameters.dump(), R"({"b":1,"a":2})");
  // The tool given as a two-element array leaves off its third field, which defaults to null.
  EXPECT_TRUE(r.actions[1].parameters.is_null());
  ASSERT_EQ(r.readables.size(), 2u);
  // A readable without a name is accepted and gets an empty one, whereas its description and value
  // are required.
  EXPECT_EQ(r.readables[0].name, "");
  EXPECT_EQ(r.readables[1].value, "v");
  // Kept as the array that was sent; its elements are not turned into context records at this
  // stage.
  EXPECT_TRUE(r.context.is_array());
  EXPECT_EQ(r.forwarded_props.dump(), R"({"k":[1,2]})");
  EXPECT_EQ(r.state, "s");
}

// Both names fill the same field. Giving both is a duplicate even when the two lists are empty,
// and the message says `actions` whichever comes first.
TEST(CopilotRequest, ToolsFillActionsButNotBoth) {
  EXPECT_EQ(request_of(R"({"tools":[{"name":"a","description":"d"}]})").actions.at(0).name, "a");
  EXPECT_EQ(request_of(R"({"actions":[{"name":"b","description":"d"}]})").actions.at(0).name, "b");
  EXPECT_EQ(failure_of<CopilotRequest>(R"({"actions":[],"tools":[]})"), "duplicate field `actions`");
  EXPECT_EQ(failure_of<CopilotRequest>(R"({"tools":[],"actions":[]})"), "duplicate field `actions`");
}

TEST(CopilotRequest, MessageRoles) {
  const char* names[] = {"user", "assistant", "system", "function", "tool", "reasoning"};
  // The index doubles as the enum value, so this also fixes the declaration order of the roles: 0
  // is user and 5 is reasoning.
  for (int i = 0; i < 6; ++i) {
    const auto as_string = request_of(with_message(std::string(R"("role":")") + names[i] + "\""));
    EXPECT_EQ(as_string.messages.at(0).role, static_cast<MessageRole>(i)) << names[i];
    // The second accepted spelling is a map with the role as its single key and null as its value,
    // such as {"tool":null}.
    const auto as_map = request_of(with_message(std::string(R"("role":{")") + names[i] + "\":null}"));
    EXPECT_EQ(as_map.messages.at(0).role, static_cast<MessageRole>(i)) << names[i];
    // The name written for a role must be the very name that is read, so roles survive a round
    // trip.
    EXPECT_EQ(copilot::message_role_name(static_cast<MessageRole>(i)), names[i]);
  }
}

TEST(CopilotRequest, FailureTexts) {
  // In the array cases a too-short length is the position of the first required element that is
  // missing, not the size of the array. ["user"] gives 2 because the content at position 1 has a
  // default and position 2 does not; an empty readable gives 1 because only its name has one. An
  // array that is too long reports its real size, as in 6 for a message with six elements.
  struct Case {
    std::string text;
    // Offending scalars are quoted in the text, and floating point numbers keep a fraction, so 1e3
    // appears as `1000.0`. Maps, sequences and null are named by kind only. A failure deep inside
    // a message reads the same as one at the top, with no path to the place.
    std::string failure;
  } cases[] = {
      // Kinds of value.
      {R"({"actions":null})", "invalid type: null, expected a sequence"},
      {R"({"messages":{}})", "invalid type: map, expected a sequence"},
      {R"({"threadId":7})", "invalid type: integer `7`, expected a string"},
      {R"({"runId":-1.5})", "invalid type: floating point `-1.5`, expected a string"},
      {R"({"runId":1e3})", "invalid type: floating point `1000.0`, expected a string"},
      {R"({"runId":18446744073709551615})", "invalid type: integer `18446744073709551615`, expected a string"},
      {R"({"runId":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"readables":[{"description":"d","value":["a"]}]})", "invalid type: sequence, expected a string"},
      // Messages.
      {with_message(R"("content":"x")"), "missing field `role`"},
      {with_message(R"("role":"developer")"), "unknown variant `developer`" + std::string(kUnknownRole)},
      {with_message(R"("role":"User")"), "unknown variant `User`" + std::string(kUnknownRole)},
      {with_message(R"("role":{"developer":null})"), "unknown variant `developer`" + std::string(kUnknownRole)},
      {with_message(R"("role":{"tool":1})"), "invalid type: integer `1`, expected unit"},
      {with_message(R"("role":{})"), "invalid value: map, expected map with a single key"},
      {with_message(R"("role":{"tool":null,"user":null})"), "invalid value: map, expected map with a single key"},
      {with_message(R"("role":null)"), "invalid type: null, expected string or map"},
      {with_message(R"("role":false)"), "invalid type: boolean `false`, expected string or map"},
      {with_message(R"("role":3)"), "invalid type: integer `3`, expected string or map"},
      {with_message(R"("role":["user"])"), "invalid type: sequence, expected string or map"},
      {with_message(R"("role":"user","content":null)"), "invalid type: null, expected a string"},
      {with_message(R"("role":"user","content":[{"type":"text","text":"hi"}])"),
       "invalid type: sequence, expected a string"},
      {with_message(R"("role":"user","toolCalls":{})"), "invalid type: map, expected a sequence"},
      // Tool calls.
      {with_message(R"("role":"assistant","toolCalls":[{"id":"c","function":{"name":"n","arguments":""}}])"),
       "missing field `type`"},
      {with_message(R"("role":"assistant","toolCalls":[{"id":"c","type":"function"}])"), "missing field `function`"},
      {with_message(R"("role":"assistant","toolCalls":[{"id":"c","type":"function","function":{"name":"n","arguments":{}}}])"),
       "invalid type: map, expected a string"},
      {with_message(R"("role":"assistant","toolCalls":[{"id":"c","type":"function","function":{"arguments":""}}])"),
       "missing field `name`"},
      {with_message(R"("role":"assistant","toolCalls":["c","function",{"name":"n","arguments":""}])"),
       "invalid type: string \"c\", expected struct ToolCall"},
      // Actions and readables.
      {R"({"actions":[{"name":"a"}]})", "missing field `description`"},
      {R"({"actions":[7]})", "invalid type: integer `7`, expected struct ActionDefinition"},
      {R"({"readables":[{"description":"d"}]})", "missing field `value`"},
      {R"({"readables":[null]})", "invalid type: null, expected struct ReadableDefinition"},
      // Array forms.
      {R"({"messages":[["user","hi"]]})", "invalid length 2, expected struct Message with 5 elements"},
      {R"({"messages":[["user"]]})", "invalid length 2, expected struct Message with 5 elements"},
      {R"({"messages":[[]]})", "invalid length 0, expected struct Message with 5 elements"},
      {R"({"messages":[["user","a",null,null,null,null]]})", "invalid length 6, expected fewer elements in array"},
      {R"({"messages":[["assistant","",null,[["c",null,"function"]],null]]})",
       "invalid length 3, expected struct ToolCall with 4 elements"},
      // "itemId" may be null but not left off: the next element is read as "type".
      {R"({"messages":[["assistant","",null,[["c","function",["n","{}"]]],null]]})",
       "invalid type: sequence, expected a string"},
      {R"({"messages":[["assistant","",null,[["c",null,"function",["n"]]],null]]})",
       "invalid length 1, expected struct FunctionCall with 2 elements"},
      {R"({"actions":[["a"]]})", "invalid length 1, expected struct ActionDefinition with 3 elements"},
      {R"({"actions":[["a","d",null,1]]})", "invalid length 4, expected fewer elements in array"},
      {R"({"readables":[[]]})", "invalid length 1, expected struct ReadableDefinition with 3 elements"},
      {R"({"readables":[["n","d"]]})", "invalid length 2, expected struct ReadableDefinition with 3 elements"},
      {R"([[],[],[],null,null,null,null,null,null])", "invalid length 9, expected fewer elements in array"},
      {R"([null])", "invalid type: null, expected a sequence"},
      // Not a record at all.
      {R"("hello \"x\"\ty")", "invalid type: string \"hello \\\"x\\\"\\ty\", expected struct CopilotRequest"},
      {"null", "invalid type: null, expected struct CopilotRequest"},
      {"12", "invalid type: integer `12`, expected struct CopilotRequest"},
      // The first failure wins, and names no position.
      {R"({"messages":[{"role":"user"},{"role":"user"},{"role":"user"},{"role":"user"},{"role":"x"}],"threadId":1})",
       "unknown variant `x`" + std::string(kUnknownRole)},
  };
  // The input is printed with each mismatch because the failure text alone does not tell which row
  // it came from.
  for (const auto& c : cases) EXPECT_EQ(failure_of<CopilotRequest>(c.text), c.failure) << c.text;
}

TEST(CopilotRequest, ToolCallsNullIsAbsentAndEmptyListStaysEmpty) {
  // Null means the list was not given, while an empty list is kept as a present one. Code that
  // tests only for emptiness would lose this difference.
  const auto absent = request_of(with_message(R"("role":"assistant","toolCalls":null)"));
  EXPECT_FALSE(absent.messages.at(0).tool_calls.has_value());
  const auto empty = request_of(with_message(R"("role":"assistant","toolCalls":[])"));
  ASSERT_TRUE(empty.messages.at(0).tool_calls.has_value());
  EXPECT_TRUE(empty.messages.at(0).tool_calls->empty());
  // For optional strings null is the same as leaving the member off. Fields with a plain default
  // are different: "content": null is refused.
  const auto nulls = request_of(R"({"threadId":null,"runId":null,"messages":[{"role":"user","name":null,"toolCallId":null}]})");
  EXPECT_FALSE(nulls.thread_id.has_value());
  EXPECT_FALSE(nulls.messages.at(0).name.has_value());
}

TEST(CopilotRequest, ArrayFormsLeaveOffTheirDefaultedFields) {
  // Four elements fill the messages, actions, readables and thread id, and the remaining fields
  // take their defaults. The message inside still needs all five elements because its last three
  // have no default in this form, even though null is accepted for them.
  const auto r = request_of(R"([[["user","hi",null,null,null]],[["a","d"]],[["","d","v"]],"t"])");
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0].content, "hi");
  ASSERT_EQ(r.actions.size(), 1u);
  EXPECT_TRUE(r.actions[0].parameters.is_null());
  ASSERT_EQ(r.readables.size(), 1u);
  EXPECT_EQ(r.readables[0].description, "d");
  EXPECT_EQ(r.thread_id, "t");
  EXPECT_FALSE(r.run_id.has_value());
  EXPECT_TRUE(r.state.is_null());
  // With all eight places filled the last one lands in state. A ninth element is refused as too
  // many.
  EXPECT_EQ(request_of(R"([[],[],[],null,null,[1],{"a":1},"s"])").state, "s");
}

TEST(AgUiRequest, Envelope) {
  // The body is read as a complete request while the params stay raw JSON, so only the body's
  // contents are checked here.
  auto full = AgUiRequest::deserialize(parsed(R"({"method":"agent/run","params":{"x":1},"body":{"messages":[]}})"));
  ASSERT_TRUE(full.ok()) << full.error().text();
  EXPECT_EQ(full->method, "agent/run");
  EXPECT_EQ(full->params.dump(), R"({"x":1})");
  ASSERT_TRUE(full->body.has_value());

  // A null body counts as no body and leaves the optional empty, and params left off become a null
  // value.
  auto bare = AgUiRequest::deserialize(parsed(R"({"method":"info","body":null})"));
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->params.is_null());
  EXPECT_FALSE(bare->body.has_value());

  // Only the method is required in the array form: params and body can be left off from the end or
  // given as null.
  for (const char* text : {R"(["info"])", R"(["info",null])", R"(["info",{},null])"}) {
    auto a = AgUiRequest::deserialize(parsed(text));
    ASSERT_TRUE(a.ok()) << text;
    EXPECT_EQ(a->method, "info");
    EXPECT_FALSE(a->body.has_value());
  }

  // A failure inside the body comes through unchanged, so a message without a role reads "missing
  // field `role`" with no mention of the envelope. An empty array reports length 0 because the
  // method at position 0 is the first required element.
  struct Case {
    const char* text;
    const char* failure;
  } cases[] = {
      {R"({"params":{}})", "missing field `method`"},
      {R"({"method":1})", "invalid type: integer `1`, expected a string"},
      {R"({"method":"m","body":"x"})", "invalid type: string \"x\", expected struct CopilotRequest"},
      {R"({"method":"m","body":{"messages":[{}]}})", "missing field `role`"},
      {"[]", "invalid length 0, expected struct AgUiRequest with 3 elements"},
      {R"(["m",null,null,null])", "invalid length 4, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct AgUiRequest"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of<AgUiRequest>(c.text), c.failure) << c.text;
}

TEST(AgUiContext, ObjectAndArrayForms) {
  // The object form ignores the unknown member "extra", but the array form has no names to tell
  // extras apart, so a third element is an error. The value is JSON text inside a string and must
  // come out unparsed.
  for (const char* text : {R"({"description":"选中节点","value":"{\"a\":1}","extra":[]})", R"(["选中节点","{\"a\":1}"])"}) {
    auto c = AgUiContext::deserialize(parsed(text));
    ASSERT_TRUE(c.ok()) << text;
    EXPECT_EQ(c->description, "选中节点");
    EXPECT_EQ(c->value, R"({"a":1})");
  }
  // Both fields are required, so ["d"] stops at position 1. An object given as the value is
  // refused and not turned into text: the sender has to encode it as a string first.
  struct Case {
    const char* text;
    const char* failure;
  } cases[] = {
      {R"({"value":"v"})", "missing field `description`"},
      {R"({"description":"d"})", "missing field `value`"},
      {R"({"description":"d","value":{"a":1}})", "invalid type: map, expected a string"},
      {R"(["d"])", "invalid length 1, expected struct AgUiContext with 2 elements"},
      {R"(["d","v","x"])", "invalid length 3, expected fewer elements in array"},
      {"\"d\"", "invalid type: string \"d\", expected struct AgUiContext"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of<AgUiContext>(c.text), c.failure) << c.text;
}

}  // namespace
