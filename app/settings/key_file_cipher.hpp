#pragma once
// The cipher of the key file: each API key is sealed on its own with AES-256-GCM (96-bit nonce,
// 128-bit tag, no associated data) under one 32-byte key of the installation, and stored as the
// padded standard base64 of nonce || ciphertext || tag.
//
// Also here: the strict base64 used by that format, and the parsing of the key setting (64
// hexadecimal digits). Nothing in this module ever puts key bytes, key text or a plaintext into an
// error text.
//
// Thread-safety: `KeyFileCipher` is immutable after construction; `seal` and `open` may run on any
// number of threads at once. The free functions touch only their arguments.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drovelith/support/result.hpp"

namespace drovelith::crypto {

using SecretKey = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 12>;

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// RFC 4648 base64 with the standard alphabet and "=" padding, no line breaks.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Decodes exactly what `base64_encode` writes: length a multiple of four, only alphabet
// characters, "=" only as the closing fill, unused bits of the last character zero. Anything else
// (blanks and line breaks included) fails with a text that says what and where.
Result<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

// Reads a key given as exactly 64 hexadecimal digits (either case). The failure text describes the
// problem without repeating the input.
Result<SecretKey, std::string> parse_secret_key_hex(std::string_view text);

// 64 lower-case hexadecimal digits of `key`.
std::string secret_key_hex(const SecretKey& key);

// A fresh key from the operating system's random source.
SecretKey generate_secret_key();

// Overwrites the bytes of `text` before it is released, for texts that held key material.
void secure_wipe(std::string& text);
void secure_wipe(SecretKey& key);

// Initialises OpenSSL. OpenSSL registers its exit-time clean-up when it is first initialised, and
// that clean-up drops the per-thread state of threads still running; called first thing in the
// process (before the blocking-work pool exists), it puts the clean-up after the pool's end, whose
// threads then free their state as they exit. Idempotent.
void initialize_crypto_library();

class KeyFileCipher {
 public:
  explicit KeyFileCipher(const SecretKey& key) : key_(key) {}
  ~KeyFileCipher();
  KeyFileCipher(const KeyFileCipher&) = delete;
  KeyFileCipher& operator=(const KeyFileCipher&) = delete;

  // The entry text of `plaintext` under a fresh random nonce.
  Result<std::string, std::string> seal(std::string_view plaintext) const;

  // The entry text of `plaintext` under `nonce`. REQUIRES: `nonce` is never reused with this key
  // for another plaintext (tests use fixed nonces to check known vectors).
  Result<std::string, std::string> seal_with_nonce(std::string_view plaintext, const Nonce& nonce) const;

  // The plaintext of an entry text. Failure texts: "Base64 decode failed: " + the decoder's text;
  // "Decryption failed" for a short entry or a tag that does not match; "UTF-8 decode failed: " +
  // the UTF-8 checker's text when the plaintext is not UTF-8.
  Result<std::string, std::string> open(std::string_view entry) const;

 private:
  SecretKey key_;
};

}  // namespace drovelith::crypto
