/*
 * Checks how short secrets become text entries and come back: a Base64 coder, a reader and writer
 * for 32-byte keys in hexadecimal, and an AES-256-GCM cipher that takes such a key. An entry is
 * the Base64 form of nonce, ciphertext and tag, joined in that order. Opening one runs Base64
 * decoding, then decryption, then a UTF-8 check, and each stage has its own error text. Messages
 * and fixed entries are compared exactly, so a change of wording or layout fails here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/settings/key_file_cipher.hpp"

using namespace drovelith::crypto;

namespace {

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

// Dereferences the result unchecked, so the text must be 64 valid hexadecimal digits.
SecretKey key_from(const char* hex_text) { return *parse_secret_key_hex(hex_text); }

// From 100 the bytes are the ASCII codes of "defghijklmno", which is why the fixed entries below
// begin with ZGVmZ2hpamtsbW5v. Twelve bytes fill sixteen Base64 characters without padding, so the
// nonce ends on a group boundary.
Nonce nonce_from_range(std::uint8_t first) {
  Nonce n{};
  for (std::size_t i = 0; i < n.size(); ++i) n[i] = static_cast<std::uint8_t>(first + i);
  return n;
}

// Key bytes 0..31, nonce bytes 100..111: entries computed independently of this code.
SecretKey counting_key() {
  SecretKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  struct Case {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="}};
  // The last pair covers both symbols of the alphabet: fb ff splits into the six-bit values 62, 63
  // and 60, hence +, / and 8.
  for (const auto& c : cases) {
    const std::string plain(c.plain);
    const std::vector<std::uint8_t> bytes(plain.begin(), plain.end());
    EXPECT_EQ(base64_encode(bytes), c.encoded);
    auto decoded = base64_decode(c.encoded);
    ASSERT_TRUE(decoded.ok()) << c.encoded << ": " << decoded.error();
    EXPECT_EQ(*decoded, bytes) << c.encoded;
  }
}

// Where a text has two faults, the expected message fixes which is reported: a bad byte wins over
// a bad length (nine characters ending in a newline), and so does bad padding ("Zg=", three
// characters). Unused bits must be zero: in "Zg==" the g is 32, binary 100000, with its low four
// bits unused, while h is 33 and sets one of them.
TEST(Base64, DecoderAcceptsOnlyTheEncodersOwnForm) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"Zm9v YmFy", "invalid byte 0x20 at offset 4"},
      {"Zm9vYmFy\n", "invalid byte 0x0a at offset 8"},
      {"Zm9-", "invalid byte 0x2d at offset 3"},
      {"Zm9_", "invalid byte 0x5f at offset 3"},
      {"Zg", "invalid length 2"},
      {"Zm9vY", "invalid length 5"},
      {"Zg=", "invalid padding at offset 2"},
      {"Z===", "invalid padding at offset 1"},
      {"Zg=A", "invalid padding at offset 2"},
      {"Zg==Zg==", "invalid padding at offset 2"},
      {"====", "invalid padding at offset 0"},
      {"Zh==", "invalid trailing bits at offset 1"},
      {"Zm9=", "invalid trailing bits at offset 2"},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.expected) << c.text;
  }
}

TEST(SecretKeyHex, ReadsExactly64DigitsAndNeverRepeatsTheInput) {
  const std::string lower = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  std::string upper = lower;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(*parse_secret_key_hex(lower), counting_key());
  EXPECT_EQ(*parse_secret_key_hex(upper), counting_key());
  EXPECT_EQ(secret_key_hex(counting_key()), lower);

  // The error gives a length or an offset, not the characters themselves. The "g" and
  // leading-space texts are still 64 characters long, so they pass the length check and show that
  // nothing is trimmed.
  struct Case {
    std::string text;
    const char* expected;
  } cases[] = {
      {"", "the key must be 64 hexadecimal digits, got 0 characters"},
      {lower.substr(1), "the key must be 64 hexadecimal digits, got 63 characters"},
      {lower + "0", "the key must be 64 hexadecimal digits, got 65 characters"},
      {lower.substr(0, 10) + "g" + lower.substr(11),
       "the key must be 64 hexadecimal digits, found another character at offset 10"},
      {" " + lower.substr(1), "the key must be 64 hexadecimal digits, found another character at offset 0"},
  };
  for (const auto& c : cases) {
    auto r = parse_secret_key_hex(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.expected);
  }
  EXPECT_NE(generate_secret_key(), generate_secret_key());
}

TEST(KeyFileCipher, KnownVectors) {
  // AES-256-GCM test cases 13 to 15 of the GCM submission (no associated data), as entries.
  struct Case {
    const char* key;
    const char* nonce;
    // A std::string with an explicit length, because a C string would end at the first of the
    // sixteen zero bytes. The third plaintext is not valid UTF-8 and must still seal; the encoding
    // is checked in open.
    std::string plain;
    const char* ciphertext_and_tag;
  } cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       std::string(16, '\0'), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       std::string("\xd9\x31\x32\x25\xf8\x84\x06\xe5\xa5\x59\x09\xc5\xaf\xf5\x26\x9a\x86\xa7\xa9\x53\x15\x34\xf7"
                   "\xda\x2e\x4c\x30\x3d\x8a\x31\x8a\x72\x1c\x3c\x0c\x95\x95\x68\x09\x53\x2f\xcf\x0e\x24\x49\xa6"
                   "\xb5\x25\xb1\x6a\xed\xf5\xaa\x0d\xe6\x57\xba\x63\x7b\x39\x1a\xaf\xd2\x55",
                   64),
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
       "c5f61e6393ba7a0abcc9f662898015adb094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const auto& c : cases) {
    KeyFileCipher cipher(key_from(c.key));
    Nonce nonce{};
    for (std::size_t i = 0; i < 12; ++i) {
      nonce[i] = static_cast<std::uint8_t>(std::stoi(std::string(c.nonce + 2 * i, 2), nullptr, 16));
    }
    auto entry = cipher.seal_with_nonce(c.plain, nonce);
    ASSERT_TRUE(entry.ok()) << entry.error();
    auto decoded = base64_decode(*entry);
    ASSERT_TRUE(decoded.ok());
    // The nonce leads the entry unencrypted, so open needs only the key and the entry. The empty
    // plaintext gives 12 + 0 + 16 = 28 bytes, the shortest length a valid entry can have.
    EXPECT_EQ(hex(*decoded), std::string(c.nonce) + c.ciphertext_and_tag);
  }

  // Entries of UTF-8 key texts, as they stand in secrets.enc.
  KeyFileCipher cipher(counting_key());
  EXPECT_EQ(*cipher.seal_with_nonce("sk-test-0123456789abcdef", nonce_from_range(100)),
            "ZGVmZ2hpamtsbW5vO3DzEhyaIrMOU23b7lBcynr7Z2joCJYUxLNnduXJF4nW4jDN/YkL5Q==");
  // The length follows UTF-8 bytes, not letters: 6 + 1 + 8 = 15 here, so the entry is 12 + 15 + 16
  // = 43 bytes, or 60 characters.
  EXPECT_EQ(*cipher.seal_with_nonce("密钥-ключ", nonce_from_range(100)),
            "ZGVmZ2hpamtsbW5vrbRYj+tMe06EsuQ5VLTtu8YwIQ8gzSL2QoohvBNWKA==");
  EXPECT_EQ(*cipher.open("ZGVmZ2hpamtsbW5vO3DzEhyaIrMOU23b7lBcynr7Z2joCJYUxLNnduXJF4nW4jDN/YkL5Q=="),
            "sk-test-0123456789abcdef");
  EXPECT_EQ(*cipher.open("ZGVmZ2hpamtsbW5vrbRYj+tMe06EsuQ5VLTtu8YwIQ8gzSL2QoohvBNWKA=="), "密钥-ключ");
}

TEST(KeyFileCipher, FreshNonceEverySealAndTheEntryLength) {
  KeyFileCipher cipher(generate_secret_key());
  const std::string key(51, 'k');
  auto a = cipher.seal(key);
  auto b = cipher.seal(key);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  // 79 is 26 groups of three and one byte over, so there are 27 groups of four characters, the
  // last ending in two padding signs.
  EXPECT_EQ(a->size(), 108u);  // 12 + 51 + 16 = 79 bytes
  EXPECT_EQ(a->substr(a->size() - 2), "==");
  EXPECT_EQ(base64_decode(*a)->size(), 79u);
  EXPECT_EQ(*cipher.open(*a), key);
  EXPECT_EQ(*cipher.open(*b), key);
}

TEST(KeyFileCipher, TamperedEntriesFail) {
  KeyFileCipher cipher(counting_key());
  const std::string good = "ZGVmZ2hpamtsbW5vO3DzEhyaIrMOU23b7lBcynr7Z2joCJYUxLNnduXJF4nW4jDN/YkL5Q==";
  // Swapping one alphabet character for another keeps the Base64 valid here, so the failure has to
  // come from the tag check. The 72 characters hold the nonce at 0 to 15, the ciphertext at 16 to
  // 47 and the tag from 48. Index 68 is changed rather than 69, whose low bits must stay zero.
  auto replaced = [&](std::size_t at, char c) {
    std::string s = good;
    s[at] = c;
    return s;
  };
  struct Case {
    std::string entry;
    std::string expected;
  } cases[] = {
      {replaced(good.size() / 2, good[good.size() / 2] == 'A' ? 'B' : 'A'), "Decryption failed"},  // ciphertext
      {replaced(3, good[3] == 'A' ? 'B' : 'A'), "Decryption failed"},                                // nonce
      {replaced(good.size() - 4, good[good.size() - 4] == 'A' ? 'B' : 'A'), "Decryption failed"},    // tag
      {good.substr(0, 16), "Decryption failed"},  // a bare nonce
      {"ZGVmZ2hpamtsbW5vAAAAAAAAAAAAAAAAAAAA", "Decryption failed"},  // nonce and 15 bytes
      {"", "Decryption failed"},
      {good.substr(0, good.size() - 2), "Base64 decode failed: invalid length 70"},
      {good.substr(0, 10) + " " + good.substr(10), "Base64 decode failed: invalid byte 0x20 at offset 10"},
      {good + "\n", "Base64 decode failed: invalid byte 0x0a at offset 72"},
      {good.substr(0, 60) + "\r\n" + good.substr(60), "Base64 decode failed: invalid byte 0x0d at offset 60"},
      // A plaintext that decrypts but is not UTF-8.
      {"ZGVmZ2hpamtsbW5vKXkhBR2yUZ3ajA14xuJB1bT+SuI7",
       "UTF-8 decode failed: invalid utf-8 sequence of 1 bytes from index 2"},
  };
  for (const auto& c : cases) {
    auto r = cipher.open(c.entry);
    ASSERT_FALSE(r.ok()) << c.entry;
    EXPECT_EQ(r.error(), c.expected) << c.entry;
  }
  // The right entry under another key.
  KeyFileCipher other(generate_secret_key());
  // A wrong key gives the same message as a changed entry, since the tag check cannot tell the two
  // apart.
  EXPECT_EQ(other.open(good).error(), "Decryption failed");
}

}  // namespace
