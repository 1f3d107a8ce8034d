#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drovelith/support/json_reader.hpp"

namespace json = drovelith::json;
using json::Presence;

namespace {

enum class Colour { Red, Green, Blue };

struct Inner {
  std::string id;
  std::optional<std::string> label;
  static const json::Record<Inner>& json_record() {
    static const auto rec = json::record<Inner>("Inner", {
        json::field({"id"}, &Inner::id),
        json::field({"label"}, &Inner::label, Presence::Optional),
    });
    return rec;
  }
};

struct Outer {
  std::string name;
  std::uint32_t count = 0;
  bool flag = false;
  std::vector<Inner> items;
  std::optional<std::vector<Inner>> maybe;
  json::Value extra;
  Colour colour = Colour::Red;
  double ratio = 0;
  static const json::Record<Outer>& json_record() {
    static const auto rec = json::record<Outer>("Outer", {
        json::field({"name"}, &Outer::name),
        json::field({"count", "total"}, &Outer::count, Presence::Defaulted, 50u),
        json::field({"flag"}, &Outer::flag, Presence::Defaulted, true),
        json::field({"items"}, &Outer::items, Presence::Defaulted),
        json::field({"maybe"}, &Outer::maybe, Presence::Optional),
        json::field({"extra"}, &Outer::extra, Presence::Defaulted),
        json::field({"colour"}, &Outer::colour, Presence::Defaulted),
        json::field({"ratio"}, &Outer::ratio, Presence::Defaulted, 1.5),
    });
    return rec;
  }
};

}  // namespace

template <>
struct drovelith::json::JsonTraits<Colour> {
  static const Enum<Colour>& json_enum() {
    static const Enum<Colour> e{{"red", "green", "blue"}, {Colour::Red, Colour::Green, Colour::Blue}};
    return e;
  }
};

namespace {

std::string text_error(std::string_view text) {
  auto r = json::from_text<Outer>(text);
  return r.ok() ? std::string("<ok>") : r.error().text();
}

std::string value_error(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "<parse> " + v.error().text();
  auto r = json::from_value<Outer>(*v);
  return r.ok() ? std::string("<ok>") : r.error().text();
}

TEST(JsonReader, ReadsObjectAndArrayFormsWithDefaults) {
  auto a = json::from_text<Outer>(R"({"name":"n","zzz":{"deep":[1,2,{"x":null}]},"items":[{"id":"a"},["b",null]]})");
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ(a->name, "n");
  EXPECT_EQ(a->count, 50u);
  EXPECT_TRUE(a->flag);
  ASSERT_EQ(a->items.size(), 2u);
  EXPECT_EQ(a->items[1].id, "b");
  EXPECT_FALSE(a->items[1].label.has_value());
  EXPECT_FALSE(a->maybe.has_value());
  EXPECT_TRUE(a->extra.is_null());
  EXPECT_EQ(a->ratio, 1.5);

  auto alias = json::from_text<Outer>(R"({"total":7,"name":"x","colour":"blue","maybe":[]})");
  ASSERT_TRUE(alias.ok()) << alias.error().text();
  EXPECT_EQ(alias->count, 7u);
  EXPECT_EQ(alias->colour, Colour::Blue);
  ASSERT_TRUE(alias->maybe.has_value());
  EXPECT_TRUE(alias->maybe->empty());

  // Array form: trailing defaulted fields may be left off, an optional one may not.
  EXPECT_EQ(json::from_text<Outer>(R"(["n", 3])").error().text(),
            "invalid length 4, expected struct Outer with 8 elements at line 1 column 8");
  auto arr = json::from_text<Outer>(R"(["n", 3, true, [], null])");
  ASSERT_TRUE(arr.ok()) << arr.error().text();
  EXPECT_EQ(arr->count, 3u);
  EXPECT_TRUE(arr->flag);

  // JSON values keep member order.
  auto ord = json::from_text<Outer>(R"({"name":"n","extra":{"b":1,"a":2}})");
  ASSERT_TRUE(ord.ok());
  EXPECT_EQ(ord->extra.begin().key(), "b");
}

TEST(JsonReader, TextFailuresCarryPositions) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"count":1})", "missing field `name` at line 1 column 11"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a","total":1,"count":2})", "duplicate field `count` at line 1 column 29"},
      {R"({"name":7})", "invalid type: integer `7`, expected a string at line 1 column 9"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":[1]})", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"name":"a","count":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"name":"a","count":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 23"},
      {R"({"name":"a","flag":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 24"},
      {R"({"name":"a","items":null})", "invalid type: null, expected a sequence at line 1 column 24"},
      {R"({"name":"a","colour":"pink"})", "unknown variant `pink`, expected one of `red`, `green`, `blue` at line 1 column 27"},
      {"\"str\"", "invalid type: string \"str\", expected struct Outer at line 1 column 5"},
      {"[]", "invalid length 0, expected struct Outer with 8 elements at line 1 column 2"},
      {R"(["a",1,true,[],null,null,"red",1,9])", "trailing characters at line 1 column 34"},
      {R"({"name":"a"} x)", "trailing characters at line 1 column 14"},
      {R"({"name":"a",})", "trailing comma at line 1 column 13"},
      {R"({"name":"a" "x":1})", "expected `,` or `}` at line 1 column 13"},
      {R"({"name" "a"})", "expected `:` at line 1 column 9"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"name":"a)", "EOF while parsing a string at line 1 column 10"},
      {"{\"name\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"({"name":"\q"})", "invalid escape at line 1 column 11"},
      {R"({"name":"\ud800x"})", "unexpected end of hex escape at line 1 column 16"},
      {R"({"name":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 15"},
      {R"({"zz":01,"name":"a"})", "invalid number at line 1 column 8"},
      {R"({"zz":1e999,"name":"a"})", "number out of range at line 1 column 11"},
      {R"({"zz":nul})", "expected ident at line 1 column 10"},
      {R"({"zz":@})", "expected value at line 1 column 7"},
      {"{\n  \"count\": 1\n}", "missing field `name` at line 3 column 1"},
      {R"({"name":"a","items":[{"label":"x"}]})", "missing field `id` at line 1 column 34"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error(c.text), c.expected) << c.text;
}

TEST(JsonReader, ValueFailuresHaveNoPosition) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {R"({"count":1})", "missing field `name`"},
      {R"({"name":"a","total":1,"count":2})", "duplicate field `count`"},
      {R"({"name":7})", "invalid type: integer `7`, expected a string"},
      {R"({"name":-7})", "invalid type: integer `-7`, expected a string"},
      {R"({"name":1e2})", "invalid type: floating point `100.0`, expected a string"},
      {R"({"name":-0})", "invalid type: integer `0`, expected a string"},
      {R"({"name":-0.0})", "invalid type: floating point `-0.0`, expected a string"},
      {R"({"name":-9223372036854775809})", "invalid type: floating point `-9.223372036854776e18`, expected a string"},
      {R"({"name":false})", "invalid type: boolean `false`, expected a string"},
      {R"({"name":{}})", "invalid type: map, expected a string"},
      {R"({"name":"a","colour":{"red":null}})", "<ok>"},
      {R"({"name":"a","colour":{"red":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"name":"a","colour":{}})", "invalid value: map, expected map with a single key"},
      {R"({"name":"a","colour":5})", "invalid type: integer `5`, expected string or map"},
      {R"(["a",1,true,[],null,null,"red",1,9])", "invalid length 9, expected fewer elements in array"},
      {"\"a\\tb\"", "invalid type: string \"a\\tb\", expected struct Outer"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error(c.text), c.expected) << c.text;
}

TEST(JsonReader, DepthLimitRefusesDeepNesting) {
  std::string ok(json::kMaxDepth, '[');
  ok += std::string(json::kMaxDepth, ']');
  EXPECT_TRUE(json::parse(ok).ok());

  std::string deep(json::kMaxDepth + 1, '[');
  deep += std::string(json::kMaxDepth + 1, ']');
  auto r = json::parse(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "recursion limit exceeded");

  // A million brackets fail quickly instead of exhausting the stack, also inside a skipped member.
  std::string huge = "{\"name\":\"a\",\"skip\":" + std::string(1'000'000, '[');
  EXPECT_EQ(json::from_text<Outer>(huge).error().message, "recursion limit exceeded");
}

TEST(JsonReader, ParseKeepsOrderAndLastValueOfRepeatedName) {
  auto v = json::parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->dump(), R"({"b":3,"a":2})");
  auto u = json::parse(R"(["\u00e9\ud83d\ude00", 18446744073709551615, -9223372036854775808, 18446744073709551616])");
  ASSERT_TRUE(u.ok()) << u.error().text();
  EXPECT_EQ((*u)[0].get<std::string>(), "é😀");
  EXPECT_TRUE((*u)[1].is_number_unsigned());
  EXPECT_TRUE((*u)[2].is_number_integer());
  EXPECT_TRUE((*u)[3].is_number_float());
  EXPECT_FALSE(json::parse("\"\xff\"").ok());
}

TEST(JsonReader, FloatTexts) {
  struct Case {
    double d;
    const char* text;
  } cases[] = {{1.0, "1.0"},       {1.5, "1.5"},           {100.0, "100.0"},  {0.001, "0.001"},
               {1e-7, "1e-7"},     {1.5e-7, "1.5e-7"},     {1e300, "1e300"},  {-2.25, "-2.25"},
               {1e16, "1e16"},     {1e15, "1000000000000000.0"}, {0.1, "0.1"}, {123456.789, "123456.789"}};
  for (const auto& c : cases) EXPECT_EQ(json::format_float(c.d), c.text) << c.d;
}

}  // namespace
