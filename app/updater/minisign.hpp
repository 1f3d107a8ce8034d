#pragma once
// Minisign public keys and signatures, and their verification with OpenSSL (Ed25519 and
// BLAKE2b-512).
//
// The configured key is the base64 of a public-key file, whose second line is the base64 of
// "Ed" + key id (8 bytes) + Ed25519 public key (32 bytes). A signature travels as the base64 of a
// .minisig file: an untrusted comment line; the base64 of algorithm ("ED": the Ed25519 signature
// is over the BLAKE2b-512 of the file; "Ed": over the file itself) + key id + signature (64);
// "trusted comment: " + T; the base64 of the global signature over signature + T. A package is
// good only when every check holds: the key ids match, the global signature holds (so T is ours)
// and the signature over the file holds.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "drovelith/support/result.hpp"

namespace drovelith::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The key of the configured text (base64 of the public-key file).
Result<MinisignPublicKey, std::string> parse_public_key(std::string_view config_text);

// The signature of `text` (base64 of a .minisig file).
Result<MinisignSignature, std::string> parse_signature(std::string_view text);

// Whether `signature` was made by `key`: matching key ids and a global signature that holds
// over the signature and the trusted comment. Needs no package, so a feed's announcement can be
// checked before anything is downloaded.
Result<void, std::string> check_signature_header(const MinisignSignature& signature, const MinisignPublicKey& key);

// The whole check of `package`: check_signature_header, then the signature over the package.
Result<void, std::string> verify_package(std::string_view package, const MinisignSignature& signature,
                                         const MinisignPublicKey& key);

// The check of a package that was streamed to a file: `hash` has been given every byte of it. A
// prehashed signature is checked against the hash; a legacy one needs the bytes, which `read`
// gives (from the file).
class PackageHash {
 public:
  PackageHash();
  ~PackageHash();
  PackageHash(const PackageHash&) = delete;
  PackageHash& operator=(const PackageHash&) = delete;
  void update(std::string_view bytes);
  // BLAKE2b-512 of everything given; once.
  Result<std::string, std::string> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
Result<void, std::string> verify_streamed_package(PackageHash& hash,
                                                  const std::function<Result<std::string, std::string>()>& read,
                                                  const MinisignSignature& signature, const MinisignPublicKey& key);

// Whether the trusted comment carries `version:X` for the announced `version` (a leading "v"
// ignored on both sides), and no other `version:` item. Items are separated by blanks or tabs.
bool trusted_comment_names_version(std::string_view trusted_comment, std::string_view version);

}  // namespace drovelith::updater
