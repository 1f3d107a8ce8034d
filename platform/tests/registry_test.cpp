#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry.hpp"
#include "platform/sim/registry_fake.hpp"

namespace {

using drovelith::platform::FakeRegistry;
using drovelith::platform::kRegistryDataBytes;
using drovelith::platform::kRegistryNameUnits;
using drovelith::platform::registry_text;
using drovelith::platform::RegistryError;
using drovelith::platform::RegistryHive;
using drovelith::platform::RegistryValueType;
using drovelith::platform::utf16le_bytes;
using drovelith::platform::utf8_to_utf16;

using Bytes = std::vector<std::uint8_t>;

struct DecodeCase {
  const char* what;
  Bytes data;
  std::string text;
};

TEST(RegistryText, DecodesWholeUnitsReplacesUnpairedSurrogatesAndDropsTrailingNuls) {
  const std::vector<DecodeCase> cases = {
      {"plain with terminator", {'C', 0, ':', 0, '\\', 0, 0, 0}, "C:\\"},
      {"no terminator", {'a', 0, 'b', 0}, "ab"},
      {"several trailing NULs", {'a', 0, 0, 0, 0, 0, 0, 0}, "a"},
      {"inner NUL kept", {'a', 0, 0, 0, 'b', 0, 0, 0}, std::string("a\0b", 3)},
      {"only NULs", {0, 0, 0, 0}, ""},
      {"empty", {}, ""},
      {"odd trailing byte dropped", {'a', 0, 'b'}, "a"},
      {"one byte only", {'a'}, ""},
      {"BMP non-ASCII", {0x16, 0x5F, 0x4E, 0x64}, "\xE5\xBC\x96\xE6\x91\x8E"},  // U+5F16 U+644E
      {"surrogate pair", {0x3D, 0xD8, 0x00, 0xDE}, "\xF0\x9F\x98\x80"},         // U+1F600
      {"lone high surrogate", {'a', 0, 0x3D, 0xD8, 'b', 0}, "a\xEF\xBF\xBD" "b"},
      {"lone low surrogate", {0x00, 0xDE, 'b', 0}, "\xEF\xBF\xBD" "b"},
      {"high surrogate at the end", {'a', 0, 0x3D, 0xD8}, "a\xEF\xBF\xBD"},
      {"high surrogate before NUL", {0x3D, 0xD8, 0, 0}, "\xEF\xBF\xBD"},
      {"two highs then a low", {0x3D, 0xD8, 0x3D, 0xD8, 0x00, 0xDE}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(registry_text(c.data), c.text) << c.what;
  }
}

TEST(RegistryText, Utf8RoundTripAndInvalidUtf8BecomesReplacement) {
  const std::string text = "D:\\\xE5\xBC\x96\\\xF0\x9F\x98\x80";
  EXPECT_EQ(registry_text(utf16le_bytes(utf8_to_utf16(text))), text);
  EXPECT_EQ(utf8_to_utf16("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(utf8_to_utf16("a\xE5\xBC"), u"a\uFFFD");  // cut off at the end
  EXPECT_EQ(utf8_to_utf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // encoded surrogate: three bad bytes
}

constexpr auto HKLM = RegistryHive::LocalMachine;

TEST(FakeRegistry, AppliesTheNameAndDataBufferRules) {
  FakeRegistry reg;
  const std::u16string name255(255, u'n');
  const std::u16string name256(256, u'n');
  reg.add_key(HKLM, u"A\\first");
  reg.add_key(HKLM, u"A\\" + name255);
  reg.add_key(HKLM, u"A\\" + name256);
  reg.set_value(HKLM, u"A", u"fits", RegistryValueType::Binary, Bytes(kRegistryDataBytes, 1));
  reg.set_value(HKLM, u"A", u"too long", RegistryValueType::Binary, Bytes(kRegistryDataBytes + 1, 1));
  reg.set_string(HKLM, u"A", name256, u"x");

  auto key = reg.open(HKLM, u"A");
  ASSERT_TRUE(key.ok());
  auto& k = **key;
  EXPECT_EQ(k.enum_subkey(0, kRegistryNameUnits).value(), u"first");
  EXPECT_EQ(k.enum_subkey(1, kRegistryNameUnits).value(), name255);
  EXPECT_EQ(k.enum_subkey(2, kRegistryNameUnits).error(), RegistryError::MoreData);
  EXPECT_EQ(k.enum_subkey(3, kRegistryNameUnits).error(), RegistryError::NoMoreItems);

  EXPECT_EQ(k.query_value(u"fits", kRegistryDataBytes).value().data.size(), kRegistryDataBytes);
  EXPECT_EQ(k.query_value(u"too long", kRegistryDataBytes).error(), RegistryError::MoreData);
  EXPECT_EQ(k.query_value(u"absent", kRegistryDataBytes).error(), RegistryError::NotFound);
  EXPECT_EQ(k.query_value(u"FITS", kRegistryDataBytes).error(), RegistryError::NotFound);

  EXPECT_EQ(k.enum_value(0, kRegistryNameUnits, kRegistryDataBytes).value().name, u"fits");
  EXPECT_EQ(k.enum_value(1, kRegistryNameUnits, kRegistryDataBytes).error(), RegistryError::MoreData);
  EXPECT_EQ(k.enum_value(2, kRegistryNameUnits, kRegistryDataBytes).error(), RegistryError::MoreData);
  EXPECT_EQ(k.enum_value(3, kRegistryNameUnits, kRegistryDataBytes).error(), RegistryError::NoMoreItems);
}

TEST(FakeRegistry, KeepsTypesAndRawBytesAndSeparatesHives) {
  FakeRegistry reg;
  reg.set_value(HKLM, u"K", u"v", static_cast<RegistryValueType>(0x4242), Bytes{1, 2, 3});
  reg.set_string(HKLM, u"K", u"s", u"ab", /*terminating_nul=*/false);
  reg.deny_open(HKLM, u"K\\locked");

  auto key = reg.open(HKLM, u"K");
  ASSERT_TRUE(key.ok());
  auto v = (*key)->query_value(u"v", kRegistryDataBytes);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(static_cast<std::uint32_t>(v->type), 0x4242u);
  EXPECT_EQ(v->data, (Bytes{1, 2, 3}));
  EXPECT_EQ((*key)->query_value(u"s", kRegistryDataBytes).value().data, (Bytes{'a', 0, 'b', 0}));
  EXPECT_EQ((*key)->enum_subkey(0, kRegistryNameUnits).value(), u"locked");

  EXPECT_EQ(reg.open(HKLM, u"K\\locked").error(), RegistryError::Failed);
  EXPECT_EQ(reg.open(RegistryHive::CurrentUser, u"K").error(), RegistryError::NotFound);
}

}  // namespace
