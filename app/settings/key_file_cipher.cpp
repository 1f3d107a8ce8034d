/*
 * Seals and opens texts with AES-256-GCM through OpenSSL's EVP interface and carries the result as
 * base64. `seal` draws a nonce and leaves the work to `seal_with_nonce`, which fills one buffer
 * with nonce, ciphertext and tag and encodes it; `open` goes the other way and gives out the text
 * only after the tag and the UTF-8 check have passed. Both directions read the same key, which the
 * destructor wipes. The base64 and hexadecimal helpers keep no state.
 */
#include "app/settings/key_file_cipher.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "drovelith/support/random.hpp"
#include "drovelith/support/utf8.hpp"

namespace drovelith::crypto {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for "=" too, which is why `base64_decode` tests for the fill character separately.
int alphabet_index(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string byte_text(char c) {
  static constexpr char hex[] = "0123456789abcdef";
  // Through unsigned char, since a negative `char` (bytes from 0x80 up, where `char` is signed)
  // would index before the table.
  const auto b = static_cast<unsigned char>(c);
  return std::string("0x") + hex[b >> 4] + hex[b & 0x0F];
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Frees the context on every return path; OpenSSL also clears the key state held in it.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Each started group of three bytes takes four characters: 28 bytes, the size of a sealed empty
  // text, give 10 groups and 40 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The bytes 4D 61 6E form 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // Eight bits fill one character and two bits of the next, whose low four bits stay zero: 4D
    // gives "TQ==". The decoder insists on those zeros.
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

Result<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  // A character outside the alphabet is named first, so that a stray blank or line break is
  // reported as such rather than as a padding or length problem.
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "=" passes here, since the next loop judges it by its position.
    if (text[i] != '=' && alphabet_index(text[i]) < 0) {
      return Err{"invalid byte " + byte_text(text[i]) + " at offset " + std::to_string(i)};
    }
  }
  // "=" only as the closing fill of the last group: one or two, at the very end.
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') continue;
    // "QQ==" passes at offsets 2 and 3, while "QQ=Q" fails at 2 because a letter follows. The test
    // for the last index comes before the look at `i + 1`, so nothing past the end is read. With a
    // length that is no multiple of four, any "=" is reported here, before the length is.
    const bool closing = text.size() % 4 == 0 && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
    if (!closing) return Err{"invalid padding at offset " + std::to_string(i)};
    ++padding;
  }
  if (text.size() % 4 != 0) return Err{"invalid length " + std::to_string(text.size())};
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t pad = last ? padding : 0;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // Fill positions count as six zero bits, so `v` holds 24 bits for every group and the shifts
      // below stay the same.
      const int idx = (k < 4 - pad) ? alphabet_index(text[i + k]) : 0;
      v = (v << 6) | static_cast<std::uint32_t>(idx);
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
    // Only the encoder's own form is accepted: bits beyond the last whole byte must be zero.
    if ((pad == 2 && (v & 0xFFFF) != 0) || (pad == 1 && (v & 0xFF) != 0)) {
      // Names the last character before the fill. "QR==" gives 0x411000, whose low 16 bits are not
      // zero, so it fails at offset 1; "QQ==" stands for the same byte and is accepted.
      return Err{"invalid trailing bits at offset " + std::to_string(i + 3 - pad)};
    }
  }
  return out;
}

Result<SecretKey, std::string> parse_secret_key_hex(std::string_view text) {
  // Checked first, so that `2 * i + 1` stays within the text for all 32 bytes.
  if (text.size() != 64) {
    return Err{"the key must be 64 hexadecimal digits, got " + std::to_string(text.size()) + " characters"};
  }
  SecretKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // The digits before the bad one are already decoded into `key`, so that part is wiped before
      // returning.
      OPENSSL_cleanse(key.data(), key.size());
      return Err{"the key must be 64 hexadecimal digits, found another character at offset " +
                 std::to_string(2 * i + (hi < 0 ? 0 : 1))};
    }
    key[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return key;
}

// The text is the key itself and reads back through `parse_secret_key_hex`; keep it out of logs
// and error texts.
std::string secret_key_hex(const SecretKey& key) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : key) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0x0F]);
  }
  return out;
}

SecretKey generate_secret_key() {
  SecretKey key{};
  fill_random_bytes(key);
  return key;
}

void secure_wipe(std::string& text) {
  // Must run before `clear`, which sets the size to zero. A plain memset could be dropped by the
  // optimiser as a dead write; OPENSSL_cleanse is not.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

// The array keeps its size and must not be used as a key afterwards.
void secure_wipe(SecretKey& key) { OPENSSL_cleanse(key.data(), key.size()); }

void initialize_crypto_library() { OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr); }

// Covers the object's own copy only; the `SecretKey` given to the constructor remains the caller's
// to wipe.
KeyFileCipher::~KeyFileCipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

Result<std::string, std::string> KeyFileCipher::seal(std::string_view plaintext) const {
  // A new nonce for each call makes equal plaintexts give different entries. Under GCM, a nonce
  // repeated with the same key exposes relations between the plaintexts and lets tags be forged.
  Nonce nonce{};
  fill_random_bytes(nonce);
  return seal_with_nonce(plaintext, nonce);
}

Result<std::string, std::string> KeyFileCipher::seal_with_nonce(std::string_view plaintext, const Nonce& nonce) const {
  // EVP takes lengths as int. Subtracting from the constant, not adding to the size, keeps the
  // check itself from overflowing.
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - kTagSize) return Err{std::string("AES-GCM input too long")};
  Ctx ctx(EVP_CIPHER_CTX_new());
  // Nonce at 0, ciphertext at 12, tag right after it: a 5-byte plaintext takes 33 bytes, which
  // become 44 characters.
  std::vector<std::uint8_t> out(kNonceSize + plaintext.size() + kTagSize);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  int len = 0;
  int final_len = 0;
  // The order matters: the cipher is chosen first, then the nonce length, then key and nonce are
  // set, and the tag exists only after the final call. The chain stops at the first step that
  // fails. GCM does not pad, so the ciphertext must be as long as the plaintext.
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nonce.data()) == 1 &&
      EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &len,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + len, &final_len) == 1 &&
      static_cast<std::size_t>(len + final_len) == plaintext.size() &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + kNonceSize + plaintext.size()) == 1;
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return Err{std::string("AES-GCM encryption failed")};
  }
  return base64_encode(out);
}

Result<std::string, std::string> KeyFileCipher::open(std::string_view entry) const {
  auto decoded = base64_decode(entry);
  if (!decoded) return Err{"Base64 decode failed: " + decoded.error()};
  const std::vector<std::uint8_t>& bytes = *decoded;
  // Fewer than 28 bytes would make the subtraction for `n` wrap around; exactly 28 is a sealed
  // empty text, with `n` 0. The upper bound keeps the cast of `n` to int in range.
  if (bytes.size() < kNonceSize + kTagSize || bytes.size() - kNonceSize > static_cast<std::size_t>(INT_MAX)) {
    return Err{std::string("Decryption failed")};
  }
  const std::size_t n = bytes.size() - kNonceSize - kTagSize;
  std::string plain(n, '\0');
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int final_len = 0;
  std::uint8_t tag[kTagSize];
  std::copy(bytes.end() - kTagSize, bytes.end(), tag);
  // `EVP_DecryptUpdate` writes plaintext before anything is verified; the tag is compared only in
  // the final call, so the tag must be set before it and `plain` must not be used until it
  // succeeds.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), bytes.data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, bytes.data() + kNonceSize,
                        static_cast<int>(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &final_len) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return Err{std::string("Decryption failed")};
  }
  // Sealing does not check the encoding, so an entry with a matching tag can still fail here.
  if (auto bad = validate_utf8(plain)) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return Err{"UTF-8 decode failed: " + bad->description()};
  }
  return plain;
}

}  // namespace drovelith::crypto
