/*
 * Turns the configured key text and a release's signature text into fixed-size structs, then
 * checks a package against them with OpenSSL. Both ways of checking a package go through
 * `check_signature_header`, so a wrong key or an altered trusted comment is refused before the
 * package's own signature is looked at. Bytes held in memory go to `verify_package`; a streamed
 * package is fed to `PackageHash` piece by piece and ends in `verify_streamed_package`. Neither
 * compares versions: that is left to a separate call of `trusted_comment_names_version`.
 */
#include "app/updater/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "app/settings/key_file_cipher.hpp"
#include "app/updater/version.hpp"

namespace drovelith::updater {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// The views point into `text`, so the decoded string must outlive them. A final newline adds no
// empty line, "a\r\nb\n" giving "a" and "b", but blank lines in between are kept and count as
// positions.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

Result<std::string, std::string> decode_text(std::string_view base64, std::string_view what) {
  auto bytes = crypto::base64_decode(base64);
  if (!bytes) return Err{std::string(what) + " is not base64: " + bytes.error()};
  return std::string(bytes->begin(), bytes->end());
}

// False means a wrong signature or an OpenSSL failure alike, so callers refuse in both cases.
// `sig` must point at 64 readable bytes.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* sig, std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // The digest stays null because Ed25519 does its own hashing; OpenSSL takes the message for it
  // in one call only, with no piecewise update.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

Result<std::string, std::string> blake2b_512(std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned char out[64];
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), out, &len) != 1 ||
      len != sizeof out) {
    return Err{std::string("BLAKE2b-512 is not available")};
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

constexpr std::string_view kUntrusted = "untrusted comment:";
// The closing blank belongs to the prefix: `parse_signature` cuts off exactly this length, and
// what remains must equal the signed text byte for byte.
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

Result<MinisignPublicKey, std::string> parse_public_key(std::string_view config_text) {
  auto file = decode_text(config_text, "the update public key");
  if (!file) return Err{file.error()};
  auto lines = text_lines(*file);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) {
    return Err{std::string("the update public key is not a minisign public-key file")};
  }
  auto raw = decode_text(lines[1], "the update public key's key line");
  if (!raw) return Err{raw.error()};
  // 2 letters + 8 bytes of key id + 32 bytes of key = 42. The exact size keeps the copies from
  // offsets 2 and 10 in range.
  if (raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) {
    return Err{std::string("the update public key is not an Ed25519 minisign key")};
  }
  MinisignPublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

Result<MinisignSignature, std::string> parse_signature(std::string_view text) {
  auto file = decode_text(text, "the signature");
  if (!file) return Err{file.error()};
  auto lines = text_lines(*file);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return Err{std::string("the signature is not a minisign signature file")};
  }
  auto raw = decode_text(lines[1], "the signature line");
  if (!raw) return Err{raw.error()};
  auto global = decode_text(lines[3], "the global signature");
  if (!global) return Err{global.error()};
  // 2 + 8 + 64 = 74 for the signature line; the global signature carries no algorithm or key id,
  // hence the bare 64.
  if (raw->size() != 74 || global->size() != 64) return Err{std::string("the signature has the wrong length")};
  MinisignSignature sig;
  const std::string_view algorithm(raw->data(), 2);
  // Only the case of the second letter tells the two algorithms apart, so this comparison must
  // stay case-sensitive.
  if (algorithm == "ED") {
    sig.prehashed = true;
  } else if (algorithm == "Ed") {
    sig.prehashed = false;
  } else {
    return Err{std::string("the signature's algorithm is not supported")};
  }
  std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, sig.signature.begin());
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::copy_n(global->begin(), 64, sig.global_signature.begin());
  return sig;
}

Result<void, std::string> check_signature_header(const MinisignSignature& signature, const MinisignPublicKey& key) {
  if (signature.key_id != key.key_id) {
    return Err{std::string("the signature was made with another key than the configured public key")};
  }
  // The raw signature comes first, then the comment: with "version:0.2.0" the signed message is 64
  // + 13 = 77 bytes. This ties the comment to one signature, so it cannot be moved to another
  // package's.
  std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  signed_comment += signature.trusted_comment;
  if (!ed25519_verify(key.key, signature.global_signature.data(), signed_comment)) {
    return Err{std::string("the signature's trusted comment is not signed by the configured public key")};
  }
  return {};
}

Result<void, std::string> verify_package(std::string_view package, const MinisignSignature& signature,
                                         const MinisignPublicKey& key) {
  if (auto header = check_signature_header(signature, key); !header) return header;
  // Declared outside the branch because `message` is a view into it and must not outlive it.
  std::string digest;
  if (signature.prehashed) {
    auto hashed = blake2b_512(package);
    if (!hashed) return Err{hashed.error()};
    digest = std::move(*hashed);
  }
  const std::string_view message = signature.prehashed ? std::string_view(digest) : package;
  if (!ed25519_verify(key.key, signature.signature.data(), message)) {
    return Err{std::string("the update package does not match its signature")};
  }
  return {};
}

struct PackageHash::State {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx{EVP_MD_CTX_new()};
  // True only while the digest can take bytes: a failed start, a failed update or `finish` leaves
  // it false.
  bool ok = false;
};

PackageHash::PackageHash() : state_(std::make_unique<State>()) {
  state_->ok = state_->ctx && EVP_DigestInit_ex(state_->ctx.get(), EVP_blake2b512(), nullptr) == 1;
}

// Defined here, where `State` is complete, as the `unique_ptr` needs that to delete it.
PackageHash::~PackageHash() = default;

// After one failure later bytes are dropped, and the error comes out in `finish`.
void PackageHash::update(std::string_view bytes) {
  if (state_->ok) state_->ok = EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()) == 1;
}

Result<std::string, std::string> PackageHash::finish() {
  unsigned char out[64];
  unsigned int len = 0;
  if (!state_->ok || EVP_DigestFinal_ex(state_->ctx.get(), out, &len) != 1 || len != sizeof out) {
    state_->ok = false;
    return Err{std::string("BLAKE2b-512 is not available")};
  }
  // The context is used up by now, so a second `finish` gives an error and not a wrong digest.
  state_->ok = false;
  return std::string(reinterpret_cast<const char*>(out), len);
}

Result<void, std::string> verify_streamed_package(PackageHash& hash,
                                                  const std::function<Result<std::string, std::string>()>& read,
                                                  const MinisignSignature& signature, const MinisignPublicKey& key) {
  // A legacy signature covers the bytes themselves, so the hash is of no use and the whole package
  // is read into memory.
  if (!signature.prehashed) {
    auto bytes = read();
    if (!bytes) return Err{bytes.error()};
    return verify_package(*bytes, signature, key);
  }
  if (auto header = check_signature_header(signature, key); !header) return header;
  auto digest = hash.finish();
  if (!digest) return Err{digest.error()};
  if (!ed25519_verify(key.key, signature.signature.data(), *digest)) {
    return Err{std::string("the update package does not match its signature")};
  }
  return {};
}

// "version:v0.2.0" matches "0.2.0", while "version:0.2.0 version:0.3.0" fails at its second item.
// A comment without such an item gives false.
bool trusted_comment_names_version(std::string_view trusted_comment, std::string_view version) {
  constexpr std::string_view kItem = "version:";
  bool named = false;
  std::size_t i = 0;
  while (i < trusted_comment.size()) {
    auto end = trusted_comment.find_first_of(" \t", i);
    if (end == std::string_view::npos) end = trusted_comment.size();
    std::string_view item = trusted_comment.substr(i, end - i);
    if (item.starts_with(kItem)) {
      if (strip_v(item.substr(kItem.size())) != strip_v(version)) return false;
      named = true;
    }
    // At the last item this steps one past the end, which the loop condition allows for. Two
    // blanks in a row give an empty item, which is skipped.
    i = end + 1;
  }
  return named;
}

}  // namespace drovelith::updater
