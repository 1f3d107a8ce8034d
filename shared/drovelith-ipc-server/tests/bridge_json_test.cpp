#include <gtest/gtest.h>

#include <string>

#include "drovelith/ipc/bridge_json.hpp"

using namespace drovelith;
using drovelith::ipc::BridgeResponse;
using drovelith::ipc::UEContextResponse;

namespace {

TEST(BridgeResponse, ReadsWrapperAndRefusesIncompleteOnes) {
  auto null_data = BridgeResponse::deserialize(R"({"status":"ok","data":null})");
  ASSERT_TRUE(null_data.ok()) << null_data.error().text();
  EXPECT_EQ(null_data->status, "ok");
  EXPECT_TRUE(null_data->data.is_null());

  auto arr = BridgeResponse::deserialize(R"(["ok", {"ueVersion":"5.4"}])");
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(arr->data["ueVersion"], "5.4");

  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {R"({"status":"ok"})", "missing field `data` at line 1 column 15"},
      {R"({"data":{}})", "missing field `status` at line 1 column 11"},
      {R"({"status":"ok","data":1,"status":"x"})", "duplicate field `status` at line 1 column 32"},
      {R"({"status":1,"data":null})", "invalid type: integer `1`, expected a string at line 1 column 11"},
      {R"(["ok"])", "invalid length 1, expected struct BridgeResponse with 2 elements at line 1 column 6"},
      {R"(["ok",null,3])", "trailing characters at line 1 column 12"},
      {"42", "invalid type: integer `42`, expected struct BridgeResponse at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = BridgeResponse::deserialize(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.expected) << c.text;
  }
}

TEST(BridgeResponse, StringDataStaysAStringAndIsNotAContext) {
  auto r = BridgeResponse::deserialize(R"({"status":"ok","data":"{\"ueVersion\":\"5.4\"}"})");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->data.is_string());
  EXPECT_EQ(r->data.get<std::string>(), R"({"ueVersion":"5.4"})");
  auto ctx = UEContextResponse::from_json_value(r->data);
  ASSERT_FALSE(ctx.ok());
  EXPECT_EQ(ctx.error().text(),
            "invalid type: string \"{\\\"ueVersion\\\":\\\"5.4\\\"}\", expected struct UEContextResponse");
}

TEST(UEContextResponse, ReadsVersionAndProjectFromAnyContext) {
  std::string wide = "{";
  for (int i = 0; i < 30; ++i) wide += "\"m" + std::to_string(i) + "\":[" + std::to_string(i) + ",{\"x\":null}],";
  wide += "\"ueVersion\":\"5.4.1\"}";

  struct Case {
    std::string text;
    std::optional<std::string> version;
    std::optional<std::string> project;
  } ok_cases[] = {
      {R"({"ueVersion":"5.3"})", "5.3", std::nullopt},
      {R"({})", std::nullopt, std::nullopt},
      {R"({"ueVersion":null,"projectName":"Lyra"})", std::nullopt, "Lyra"},
      {R"([null,"Lyra"])", std::nullopt, "Lyra"},
      {wide, "5.4.1", std::nullopt},
      {" \t\r\n{\"projectName\":\"P\"}\n", std::nullopt, "P"},
  };
  for (const auto& c : ok_cases) {
    auto r = UEContextResponse::from_json_text(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
    EXPECT_EQ(r->ueVersion, c.version) << c.text;
    EXPECT_EQ(r->projectName, c.project) << c.text;
  }

  struct Bad {
    const char* text;
    const char* expected;
  } bad_cases[] = {
      {R"({"projectName":5})", "invalid type: integer `5`, expected a string at line 1 column 16"},
      {R"({"ueVersion":"5.3","ueVersion":"5.4"})", "duplicate field `ueVersion` at line 1 column 30"},
      {R"({"ueVersion":"5.3"} {})", "trailing characters at line 1 column 21"},
      {R"(["5.3"])", "invalid length 1, expected struct UEContextResponse with 2 elements at line 1 column 7"},
      {R"("5.3")", "invalid type: string \"5.3\", expected struct UEContextResponse at line 1 column 5"},
      {R"({"UeVersion":1, "ueVersion":true})", "invalid type: boolean `true`, expected a string at line 1 column 32"},
  };
  for (const auto& c : bad_cases) {
    auto r = UEContextResponse::from_json_text(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.expected) << c.text;
  }
}

TEST(UEContextResponse, FieldOfMapsKeysExactly) {
  EXPECT_EQ(UEContextResponse::field_of("ueVersion"), 0u);
  EXPECT_EQ(UEContextResponse::field_of("projectName"), 1u);
  EXPECT_EQ(UEContextResponse::field_of("UEVersion"), std::nullopt);
  EXPECT_EQ(UEContextResponse::field_of("editorMode"), std::nullopt);
}

}  // namespace
