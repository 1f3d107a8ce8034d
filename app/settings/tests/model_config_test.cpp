/*
 * Fixes the JSON form of a model's settings record and the failures its reader reports. There are
 * two record types, one holding the API key and one leaving it out; to_stored and with_api_key
 * convert between them. Records are read either from a parsed value with from_value or straight
 * from text with from_text, which can add a line and column to an error. They are then dumped
 * again and compared with exact text, so key order, defaults and number format all count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "app/settings/model_config.hpp"

namespace json = drovelith::json;
using namespace drovelith::copilot;

namespace {

// Returns "<ok>" for a record that reads, and marks text that does not parse with "<parse>", so a
// malformed test text cannot pass for a reader failure. It goes through from_value, so these
// messages carry no line or column.
template <class T>
std::string read_error(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "<parse> " + v.error().text();
  auto r = json::from_value<T>(*v);
  return r.ok() ? std::string("<ok>") : r.error().text();
}

// Holds only members without a default, so the other keys in the first output below show what the
// reader fills in: 0.7, false or null.
constexpr const char* kMinimalFull = R"({"id":"m1","name":"GPT","provider":"openai","model":"gpt-4o","apiKey":"sk-1"})";

TEST(ModelConfig, PagesReceiveTheCompactFormWithEveryKey) {
  auto m = json::from_value<LLMModelConfig>(*json::parse(kMinimalFull));
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->to_json().dump(),
            R"({"id":"m1","name":"GPT","provider":"openai","model":"gpt-4o","apiKey":"sk-1","baseUrl":null,)"
            R"("apiProtocol":null,"temperature":0.7,"maxTokens":null,"validated":false,"lastValidated":null,)"
            R"("isDefault":false,"reasoningEffort":null})");

  LLMModelConfig full = *m;
  full.base_url = "https://x.test";
  full.api_protocol = "anthropic";
  full.temperature = 0.1f;
  full.max_tokens = 4096;
  full.validated = true;
  // An empty string is a set value and must come back as "", not as null.
  full.last_validated = "";
  full.is_default = true;
  full.reasoning_effort = "low";
  const std::string text = full.to_json().dump();
  EXPECT_EQ(text,
            R"({"id":"m1","name":"GPT","provider":"openai","model":"gpt-4o","apiKey":"sk-1",)"
            R"("baseUrl":"https://x.test","apiProtocol":"anthropic","temperature":0.1,"maxTokens":4096,)"
            R"("validated":true,"lastValidated":"","isDefault":true,"reasoningEffort":"low"})");
  auto back = json::from_value<LLMModelConfig>(*json::parse(text));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, full);

  // The stored form is the same record without the key; the key is put back by with_api_key.
  const StoredModelConfig stored = to_stored(full);
  EXPECT_EQ(stored.to_json().dump(),
            R"({"id":"m1","name":"GPT","provider":"openai","model":"gpt-4o",)"
            R"("baseUrl":"https://x.test","apiProtocol":"anthropic","temperature":0.1,"maxTokens":4096,)"
            R"("validated":true,"lastValidated":"","isDefault":true,"reasoningEffort":"low"})");
  auto stored_back = json::from_value<StoredModelConfig>(stored.to_json());
  ASSERT_TRUE(stored_back.ok());
  EXPECT_EQ(*stored_back, stored);
  EXPECT_EQ(with_api_key(stored, "sk-1"), full);
}

// Neighbouring floats near 0.7 are about 6e-8 apart, and 0.70000001 lies closest to the one whose
// shortest text is 0.7, so it is written back shorter than it was given. Whole values keep a
// fraction: 1 becomes 1.0.
TEST(ModelConfig, TemperatureKeepsTheNearestFloatAndWritesItsShortestText) {
  struct Case {
    const char* in;   // the value in the record, or nullptr for absent
    const char* out;  // the value as written back
  } cases[] = {
      {nullptr, "0.7"}, {"1", "1.0"}, {"0.7", "0.7"}, {"0.1", "0.1"},   {"1.5", "1.5"},
      {"2", "2.0"},     {"0", "0.0"}, {"0.3", "0.3"}, {"1e-1", "0.1"}, {"0.70000001", "0.7"},
  };
  for (const auto& c : cases) {
    std::string text = R"({"id":"a","name":"b","provider":"c","model":"d")";
    // Absent means the member is left out altogether; a null temperature would be refused, not
    // replaced by 0.7.
    if (c.in) text += std::string(R"(,"temperature":)") + c.in;
    text += "}";
    auto m = json::from_value<StoredModelConfig>(*json::parse(text));
    ASSERT_TRUE(m.ok()) << text << ": " << m.error().text();
    EXPECT_EQ(temperature_json(m->temperature).dump(), c.out) << text;
  }
  // JSON has no text for infinity or NaN, so null is written.
  EXPECT_EQ(temperature_json(std::numeric_limits<float>::infinity()).dump(), "null");
  EXPECT_EQ(temperature_json(std::nanf("")).dump(), "null");
}

// The message separates a wrong kind from a wrong size. For maxTokens, 1.5 is the wrong type,
// while -1 and 4294967296 (one past the largest u32) are integers out of range. 1e300 is beyond
// the float limit of about 3.4e38 and is refused rather than turned into infinity. Null suits
// optional members such as baseUrl, but temperature and isDefault refuse it.
TEST(ModelConfig, ReaderFailures) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {R"({"id":"a","name":"b","provider":"c"})", "missing field `model`"},
      {R"({"name":"b","provider":"c","model":"d"})", "missing field `id`"},
      {R"({"id":"a","name":"b","provider":"c","model":"d","temperature":"hot"})",
       "invalid type: string \"hot\", expected f32"},
      {R"({"id":"a","name":"b","provider":"c","model":"d","temperature":null})", "invalid type: null, expected f32"},
      {R"({"id":"a","name":"b","provider":"c","model":"d","temperature":true})",
       "invalid type: boolean `true`, expected f32"},
      {R"({"id":"a","name":"b","provider":"c","model":"d","temperature":1e300})",
       "invalid value: floating point `1e300`, expected a finite f32"},
      {R"({"id":"a","name":"b","provider":"c","model":"d","maxTokens":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"id":"a","name":"b","provider":"c","model":"d","maxTokens":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"a","name":"b","provider":"c","model":"d","maxTokens":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"id":"a","name":"b","provider":"c","model":"d","validated":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"id":"a","name":"b","provider":"c","model":"d","isDefault":null})",
       "invalid type: null, expected a boolean"},
      {R"({"id":"a","name":"b","provider":"c","model":"d","baseUrl":5})",
       "invalid type: integer `5`, expected a string"},
      {R"(["a","b","c"])", "invalid length 3, expected struct StoredModelConfig with 12 elements"},
      {"5", "invalid type: integer `5`, expected struct StoredModelConfig"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<StoredModelConfig>(c.text), c.expected) << c.text;

  // A record may also be an array, with its values in the order the keys are written, and trailing
  // optional values may be missing. For the full record four elements stop short of apiKey, while
  // a fifth, even an empty string, completes it.
  struct FullCase {
    const char* text;
    const char* expected;
  } full_cases[] = {
      {R"({"id":"a","name":"b","provider":"c","model":"d"})", "missing field `apiKey`"},
      {R"({"id":"a","name":"b","provider":"c","model":"d","apiKey":null})", "invalid type: null, expected a string"},
      {R"({"id":"a","name":"b","provider":"c","model":"d","apiKey":""})", "<ok>"},
      {R"(["a","b","c","d"])", "invalid length 4, expected struct LLMModelConfig with 13 elements"},
      {R"(["a","b","c","d",""])", "<ok>"},
      {R"("a")", "invalid type: string \"a\", expected struct LLMModelConfig"},
  };
  for (const auto& c : full_cases) EXPECT_EQ(read_error<LLMModelConfig>(c.text), c.expected) << c.text;

  // A key given twice is caught while reading text (a parsed value has already kept only one).
  auto twice = json::from_text<StoredModelConfig>(R"({"id":"a","id":"b","name":"b","provider":"c","model":"d"})");
  ASSERT_FALSE(twice.ok());
  // Column 14, counted from 1, is the closing quote of the second "id".
  EXPECT_EQ(twice.error().text(), "duplicate field `id` at line 1 column 14");
}

// The reported column is that of the number's last character: in the first text 1e300 fills
// columns 18 to 22 of its line. In the array form temperature is the seventh element, after
// baseUrl and apiProtocol, and -4e38 fills columns 5 to 9.
TEST(ModelConfig, TemperatureFailurePointsAtTheValue) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"{\"id\": \"a\", \"name\": \"b\", \"provider\": \"c\", \"model\": \"d\",\n  \"temperature\": 1e300,\n"
       "  \"maxTokens\": 10\n}",
       "invalid value: floating point `1e300`, expected a finite f32 at line 2 column 22"},
      {"[\n  \"a\", \"b\", \"c\", \"d\", null, \"openai\",\n    -4e38\n]",
       "invalid value: floating point `-4e38`, expected a finite f32 at line 3 column 9"},
  };
  for (const auto& c : cases) {
    auto m = json::from_text<StoredModelConfig>(c.text);
    ASSERT_FALSE(m.ok()) << c.text;
    EXPECT_EQ(m.error().text(), c.expected) << c.text;
  }
}

TEST(ModelConfig, StoredRecordSkipsAKeyItDoesNotHave) {
  // An `apiKey` found in settings.json is not part of the stored record: it is skipped on reading
  // and is gone at the next write.
  auto m = json::from_value<StoredModelConfig>(
      *json::parse(R"({"id":"a","name":"b","provider":"c","model":"d","apiKey":"sk-leak","maxTokens":4096})"));
  ASSERT_TRUE(m.ok());
  // In the text maxTokens follows the skipped member, so this also shows that skipping it does not
  // disturb its neighbours.
  EXPECT_EQ(m->max_tokens, 4096u);
  EXPECT_EQ(m->to_json().dump().find("sk-leak"), std::string::npos);
  EXPECT_NE(m->to_json().dump().find(R"("maxTokens":4096)"), std::string::npos);

  auto optional_nulls = json::from_value<StoredModelConfig>(*json::parse(
      R"({"id":"a","name":"b","provider":"c","model":"d","baseUrl":null,"lastValidated":null,"maxTokens":null})"));
  ASSERT_TRUE(optional_nulls.ok());
  EXPECT_FALSE(optional_nulls->base_url.has_value());
  EXPECT_FALSE(optional_nulls->max_tokens.has_value());
}

// The tool-call check's finding is written only once known, last, and read back in both forms.
TEST(ModelConfig, ToolCallsAppearOnlyOnceKnown) {
  StoredModelConfig m;
  m.id = "a";
  m.name = "b";
  m.provider = "ollama";
  m.model = "c";
  EXPECT_EQ(m.to_json().dump().find("toolCalls"), std::string::npos);
  m.tool_calls = false;
  const std::string text = m.to_json().dump();
  // Nineteen is the length of ,"toolCalls":false} with its comma and closing brace, so a match
  // proves that the member comes last.
  EXPECT_EQ(text.substr(text.size() - 19), R"(,"toolCalls":false})");
  auto back = json::from_text<StoredModelConfig>(text);
  ASSERT_TRUE(back.ok());
  // Compared with a filled optional, because a plain check for false would also pass if nothing
  // had been read.
  EXPECT_EQ(back->tool_calls, std::optional<bool>(false));
  // An empty key is enough here: apiKey must be present in the full form but may be "".
  auto full = json::from_text<LLMModelConfig>(with_api_key(m, "").to_json().dump());
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->tool_calls, std::optional<bool>(false));
}

}  // namespace
