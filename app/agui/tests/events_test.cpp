/*
 * Checks the exact text that events are written as. Most tests build an event, write it through
 * text_of and compare the whole string, so member order, spacing and escaping are all pinned at
 * once. The escaping tests also parse the output again, and one of them compares the result with
 * lossy, a second replacement routine built on the support library's validator. The last tests
 * cover fields that are not an object and appending to existing text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/agui/events.hpp"
#include "drovelith/support/json_reader.hpp"
#include "drovelith/support/utf8.hpp"

namespace copilot = drovelith::copilot;
namespace json = drovelith::json;
using copilot::AgUiEvent;
using copilot::AgUiEventType;

namespace {

// A failed write comes back as text beginning with "<error>", which cannot equal an expected JSON
// object. The comparison then fails with the reason in its output.
std::string text_of(const AgUiEvent& e) {
  auto t = e.to_text();
  return t.ok() ? *t : "<error> " + t.error().message;
}

TEST(AgUiEvent, TypeNamesInDeclarationOrder) {
  // The names are repeated here instead of being read from the writer's table, so a reordering of
  // the enum or of the table alone makes this test fail.
  const char* names[] = {"RUN_STARTED",       "RUN_FINISHED",          "TEXT_MESSAGE_START",
                         "TEXT_MESSAGE_CONTENT", "TEXT_MESSAGE_END",   "TOOL_CALL_START",
                         "TOOL_CALL_ARGS",    "TOOL_CALL_END",         "TOOL_CALL_RESULT",
                         "STATE_SNAPSHOT",    "RUN_ERROR",             "REASONING_START",
                         "REASONING_END",     "REASONING_MESSAGE_START", "REASONING_MESSAGE_CONTENT",
                         "REASONING_MESSAGE_END", "CUSTOM"};
  for (int i = 0; i < 17; ++i) {
    EXPECT_EQ(copilot::event_type_name(static_cast<AgUiEventType>(i)), names[i]) << i;
    // The writer puts the name first even with no fields.
    EXPECT_EQ(text_of(AgUiEvent(static_cast<AgUiEventType>(i))), std::string(R"({"type":")") + names[i] + "\"}");
  }
}

TEST(AgUiEvent, BuildersWriteTheirFieldsInOrder) {
  // The expected text is the complete output, so a builder that inserts the right members in
  // another order fails here.
  struct Case {
    AgUiEvent event;
    const char* text;
  } cases[] = {
      {AgUiEvent::run_started("t-1", "r-1"), R"({"type":"RUN_STARTED","threadId":"t-1","runId":"r-1"})"},
      {AgUiEvent::run_error("Generation cancelled by user"),
       R"({"type":"RUN_ERROR","message":"Generation cancelled by user"})"},
      {AgUiEvent::text_message_start("m"), R"({"type":"TEXT_MESSAGE_START","messageId":"m","role":"assistant"})"},
      {AgUiEvent::text_message_end("m"), R"({"type":"TEXT_MESSAGE_END","messageId":"m"})"},
      {AgUiEvent::custom("approval_requested", json::Value{{"toolCallId", "c"}, {"args", {{"code", "x"}}}}),
       R"({"type":"CUSTOM","name":"approval_requested","value":{"toolCallId":"c","args":{"code":"x"}}})"},
      {AgUiEvent::tool_call_start("c", "execute_python", std::nullopt),
       R"({"type":"TOOL_CALL_START","toolCallId":"c","toolCallName":"execute_python"})"},
      {AgUiEvent::tool_call_start("c", "execute_python", "m"),
       R"({"type":"TOOL_CALL_START","toolCallId":"c","toolCallName":"execute_python","parentMessageId":"m"})"},
      // The result's content is JSON text carried as a string, not a nested object.
      {AgUiEvent::tool_call_result("m", "c", R"({"success":true,"n":1})"),
       R"({"type":"TOOL_CALL_RESULT","messageId":"m","toolCallId":"c","content":"{\"success\":true,\"n\":1}","role":"tool"})"},
      {AgUiEvent::reasoning_start("m"), R"({"type":"REASONING_START","messageId":"m"})"},
      {AgUiEvent::reasoning_message_content("m", "think"),
       R"({"type":"REASONING_MESSAGE_CONTENT","messageId":"m","delta":"think"})"},
      {AgUiEvent::reasoning_message_end("m"), R"({"type":"REASONING_MESSAGE_END","messageId":"m"})"},
      {AgUiEvent::reasoning_end("m"), R"({"type":"REASONING_END","messageId":"m"})"},
      // Kinds the agent loop assembles itself.
      {AgUiEvent(AgUiEventType::TextMessageContent).insert("messageId", "m").insert("delta", "hi"),
       R"({"type":"TEXT_MESSAGE_CONTENT","messageId":"m","delta":"hi"})"},
      {AgUiEvent(AgUiEventType::ReasoningMessageStart).insert("messageId", "m").insert("role", "reasoning"),
       R"({"type":"REASONING_MESSAGE_START","messageId":"m","role":"reasoning"})"},
      // Empty texts stay empty strings.
      {AgUiEvent::run_started("", ""), R"({"type":"RUN_STARTED","threadId":"","runId":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(c.event), c.text);
}

TEST(AgUiEvent, EscapesControlCharactersAndKeepsUtf8) {
  // written holds the expected JSON string with its surrounding quotation marks, since it is
  // spliced in right after the "delta" name.
  struct Case {
    std::string delta;
    std::string written;
    // False marks input that cannot read back unchanged because bytes were replaced. ED A0 80
    // gives three replacements: ED rejects A0 as its second byte, then A0 and 80 each fail as a
    // start. E8 93 is merely cut short and gives one.
    bool utf8 = true;
  } cases[] = {
      {"line one\nline two", R"("line one\nline two")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\t\r\b\f", R"("\t\r\b\f")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {"蓝图节点 ✓ 😀", "\"蓝图节点 ✓ 😀\""},
      {"</script>", R"("</script>")"},
      // Bytes that are not UTF-8 never reach the page as invalid JSON.
      {"ok\xff", "\"ok\xEF\xBF\xBD\"", false},
      {"\xe8\x93", "\"\xEF\xBF\xBD\"", false},
      {"\xed\xa0\x80x", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx\"", false},
  };
  for (const auto& c : cases) {
    // The chain returns a reference into a temporary, so e has to be a value. Binding a reference
    // here would leave it dangling after this statement.
    const auto e = AgUiEvent(AgUiEventType::TextMessageContent).insert("messageId", "m").insert("delta", c.delta);
    const std::string text = text_of(e);
    EXPECT_EQ(text, R"({"type":"TEXT_MESSAGE_CONTENT","messageId":"m","delta":)" + c.written + "}");
    // A raw newline would end the data line of a server-sent event in the middle of the JSON.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // What is written is valid JSON and reads back as the same text when that was UTF-8.
    auto back = json::parse(text);
    ASSERT_TRUE(back.ok()) << back.error().text();
    if (c.utf8) {
      EXPECT_EQ((*back)["delta"].get<std::string>(), c.delta);
    }
  }
}

// The text with each ill-formed sequence replaced by one U+FFFD, as the support library's
// validator delimits them.
std::string lossy(std::string_view s) {
  // Each round copies the valid front, adds one U+FFFD and drops the bad part from the view, until
  // the validator finds nothing wrong in what is left.
  std::string out;
  for (;;) {
    const auto bad = drovelith::validate_utf8(s);
    if (!bad) return out.append(s);
    out.append(s.substr(0, bad->valid_up_to));
    out += "\xEF\xBF\xBD";
    // Without an error_len the rest of the text is an unfinished sequence and is dropped as one
    // unit. For E8 93 with valid_up_to 0 that removes both bytes, matching the single replacement
    // the writer makes.
    s.remove_prefix(bad->valid_up_to + (bad->error_len ? *bad->error_len : s.size() - bad->valid_up_to));
  }
}

TEST(AgUiEvent, AnyBytesAreWrittenAsValidJson) {
  // Every string of up to three bytes drawn from bytes at the edges of the UTF-8 ranges.
  const unsigned char edges[] = {0x00, 0x22, 0x41, 0x5C, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
                                 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  // Starts with the empty string, which is both a case of its own and the prefix for the first
  // round. With 25 edge bytes the rounds add 25, 625 and 15625 strings, 16276 in all.
  std::vector<std::string> inputs = {""};
  for (int len = 1; len <= 3; ++len) {
    // New strings are gathered apart because growing inputs inside the loop over it would
    // invalidate the iteration.
    std::vector<std::string> longer;
    for (const auto& prefix : inputs) {
      // Extends only the strings made in the previous round; otherwise shorter prefixes would be
      // extended again and produce duplicates.
      if (prefix.size() + 1 != static_cast<std::size_t>(len)) continue;
      for (unsigned char b : edges) longer.push_back(prefix + static_cast<char>(b));
    }
    inputs.insert(inputs.end(), longer.begin(), longer.end());
  }
  // Whole four-byte characters around the tail ends, alone and cut short.
  for (const char* four : {"\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF0\x8F\xBF\xBF"}) {
    // Strings of three bytes can never complete a four-byte sequence, so these cases are what
    // reach that path. F0 90 and F4 8F are the outermost accepted second bytes, while F4 90 and F0
    // 8F lie just beyond them.
    inputs.emplace_back(four);
    inputs.push_back(std::string(four) + "x");
  }
  for (const auto& in : inputs) {
    const auto text = text_of(AgUiEvent(AgUiEventType::TextMessageContent).insert("delta", in));
    auto back = json::parse(text);
    ASSERT_TRUE(back.ok()) << back.error().text();
    // Two separate implementations must agree on where each ill-formed sequence ends, not merely
    // on producing parseable output.
    EXPECT_EQ((*back)["delta"].get<std::string>(), lossy(in)) << drovelith::quote_debug(in);
  }
}

TEST(AgUiEvent, TypeStaysFirstAndRepeatedNamesKeepTheirPlace) {
  // A field called "type" does not displace the event's own type.
  AgUiEvent e(AgUiEventType::ToolCallArgs);
  // The event's kind lives outside the field object, so a field named "type" is written as a
  // second member after the event's own.
  e.insert("type", "x").insert("toolCallId", "c").insert("delta", "{");
  // Setting the name again replaces x with y in place; the field does not move behind "delta".
  e.insert("type", "y");
  EXPECT_EQ(text_of(e), R"({"type":"TOOL_CALL_ARGS","type":"y","toolCallId":"c","delta":"{"})");

  AgUiEvent f(AgUiEventType::RunFinished);
  f.insert("threadId", "t").insert("runId", "r").insert("threadId", "t2");
  EXPECT_EQ(text_of(f), R"({"type":"RUN_FINISHED","threadId":"t2","runId":"r"})");
}

TEST(AgUiEvent, WritesNonTextFieldsCompactly) {
  auto fields = json::parse(R"({"b":{"z":[1,-2,1.5,true,null],"a":"\u00e9"},"a":{}})");
  ASSERT_TRUE(fields.ok());
  const AgUiEvent e(AgUiEventType::StateSnapshot, *fields);
  EXPECT_EQ(text_of(e), "{\"type\":\"STATE_SNAPSHOT\",\"b\":{\"z\":[1,-2,1.5,true,null],\"a\":\"\xC3\xA9\"},\"a\":{}}");
}

TEST(AgUiEvent, FieldsThatAreNotAnObjectFailToWrite) {
  for (const char* fields : {"null", "[]", "\"x\"", "1"}) {
    // The parse result is used without a check because each of these literals is valid JSON. Each
    // has a different kind, none of them an object.
    const AgUiEvent e(AgUiEventType::RunError, *json::parse(fields));
    auto text = e.to_text();
    EXPECT_FALSE(text.ok()) << fields;
    // Text already present shows that the failure is found before even the opening brace is
    // appended.
    std::string out = "kept";
    EXPECT_FALSE(e.serialize(out).ok());
    EXPECT_EQ(out, "kept");
  }
}

TEST(AgUiEvent, SerializeAppends) {
  // The existing prefix must survive, which lets a caller write a stream line and its event into
  // one buffer.
  std::string out = "data: ";
  ASSERT_TRUE(AgUiEvent::text_message_end("m").serialize(out).ok());
  EXPECT_EQ(out, R"(data: {"type":"TEXT_MESSAGE_END","messageId":"m"})");
}

}  // namespace
