#pragma once
// BinaryReader decodes the bridge's binary encoding (see binary_writer.hpp) from an in-memory byte
// range. Bytes left after a complete value are ignored, not an error.
//
// The first failing read records its CodecError, and every read after it does nothing and
// returns an empty value, so a decoder reads its fields in order and checks ok() once at the end:
// the error reported is always the first bad field's.
//
// A declared length or count is never trusted for memory: a byte string or text is checked
// against the bytes actually present before it is copied, and a list reserves at most
// kMaxPreallocBytes and kMaxPreallocEntries up front, growing only as elements arrive, so a
// forged huge count ends with the end-of-input error instead of exhausting memory.
//
// Not thread-safe; a reader is a short-lived local of one decode call. The input range must
// outlive the reader.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drovelith/ipc/codec_error.hpp"

namespace drovelith::ipc {

// Upper bounds on what one list may reserve before its elements have arrived.
inline constexpr std::size_t kMaxPreallocBytes = 1024 * 1024;
inline constexpr std::size_t kMaxPreallocEntries = 43'690;

// How many elements of type T a list with `count` declared elements reserves up front.
template <class T>
constexpr std::size_t prealloc_entries(std::uint64_t count) {
  constexpr std::size_t cap = std::min(kMaxPreallocEntries, kMaxPreallocBytes / sizeof(T));
  return count < cap ? static_cast<std::size_t>(count) : cap;
}

// Whether `s` is at most 64 bytes, all ASCII; false says only that the full check is needed.
[[gnu::always_inline]] inline bool is_short_ascii(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  if (n > 64) return false;
  std::uint64_t high = 0;
  if (n >= 8) {
    std::uint64_t w;
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&w, p + i, 8);
      high |= w;
    }
    std::memcpy(&w, p + n - 8, 8);
    high |= w;
  } else {
    for (std::size_t i = 0; i < n; ++i) high |= p[i];
  }
  return (high & 0x8080808080808080ULL) == 0;
}

class BinaryReader {
 public:
  explicit BinaryReader(std::span<const std::uint8_t> input) : in_(input) {}
  BinaryReader(const BinaryReader&) = delete;
  BinaryReader& operator=(const BinaryReader&) = delete;

  // Whether every read so far succeeded.
  bool ok() const { return !error_.has_value(); }
  // REQUIRES: !ok()
  const CodecError& error() const { return *error_; }
  CodecError take_error() && { return std::move(*error_); }
  // Bytes consumed by successful reads.
  std::size_t consumed() const { return pos_; }
  // Input bytes not yet consumed.
  std::size_t remaining() const { return in_.size() - pos_; }

  // Always inline, as their writer's counterparts: a call per field otherwise at -O2.
  [[gnu::always_inline]] std::uint32_t u32() { return get_le<std::uint32_t>(); }
  [[gnu::always_inline]] std::uint64_t u64() { return get_le<std::uint64_t>(); }
  // Fails with the bool error for a byte other than 0 or 1.
  bool boolean() { return flag(&CodecError::invalid_bool); }
  // An optional's tag: true when a value follows. Fails for a tag other than 0 or 1.
  bool tag() { return flag(&CodecError::invalid_tag); }
  // A UTF-8 text. A declared length beyond the input fails with "io error: ".
  std::string text();
  // The same into `out`, reusing its buffer; `out` is left empty on failure.
  void text_into(std::string& out);
  // The same as a view into the input, checked as text_into checks it; empty on failure.
  // Inline, with short ASCII texts (ids, names) checked in place: the call and the general
  // UTF-8 check were a third of a small message's decode.
  [[gnu::always_inline]] std::string_view text_view() {
    const std::uint64_t len = u64();
    if (error_) return {};
    if (len > remaining()) [[unlikely]] {
      fail(CodecError::text_past_end());
      return {};
    }
    const std::string_view s(reinterpret_cast<const char*>(in_.data() + pos_), static_cast<std::size_t>(len));
    if (!is_short_ascii(s)) [[unlikely]] {
      if (!checked_utf8(s)) return {};
    }
    pos_ += s.size();
    return s;
  }
  // A byte string. A declared length beyond the input fails with the end-of-input error.
  std::vector<std::uint8_t> bytes();
  // The same into `out`; `out` is left empty on failure.
  void bytes_into(std::vector<std::uint8_t>& out);
  // A byte string as a view into the input, without copying; empty on failure.
  std::span<const std::uint8_t> bytes_view() {
    const std::uint64_t len = u64();
    if (error_) return {};
    if (len > remaining()) [[unlikely]] {
      fail(CodecError::unexpected_eof());
      return {};
    }
    const auto view = in_.subspan(pos_, static_cast<std::size_t>(len));
    pos_ += view.size();
    return view;
  }
  // A u32 enumeration index; fails unless it is below `variant_count`. Returns 0 on failure.
  std::uint32_t variant_index(std::uint32_t variant_count) {
    const std::uint32_t index = u32();
    if (error_) return 0;
    if (index >= variant_count) [[unlikely]] {
      fail(CodecError::invalid_variant(index, variant_count));
      return 0;
    }
    return index;
  }
  // A list's element count; reserve with prealloc_entries<T>() and read the elements one by one,
  // stopping at the first failure.
  std::uint64_t count() { return u64(); }

  // Records `e` unless an error is already recorded.
  void fail(CodecError e) {
    if (!error_) error_ = std::move(e);
  }

 private:

  template <class T>
  [[gnu::always_inline]] T get_le() {
    if (error_) return 0;
    if (remaining() < sizeof(T)) [[unlikely]] {
      fail(CodecError::unexpected_eof());
      return 0;
    }
    T v = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&v, in_.data() + pos_, sizeof(T));  // one load
    } else {
      for (std::size_t i = 0; i < sizeof(T); ++i) v |= T(in_[pos_ + i]) << (8 * i);
    }
    pos_ += sizeof(T);
    return v;
  }
  // The full UTF-8 check of a text; records the error and returns false when it fails.
  bool checked_utf8(std::string_view s);

  static constexpr int kNoByte = 256;
  // A byte that must be 0 or 1; any other fails with `bad` of it.
  bool flag(CodecError (*bad)(std::uint8_t)) {
    const int b = byte();
    if (b > 1) [[unlikely]] {
      if (b != kNoByte) fail(bad(static_cast<std::uint8_t>(b)));
      return false;
    }
    return b == 1;
  }
  // The next byte, or kNoByte (with the end-of-input error recorded, unless one already was).
  int byte() {
    if (error_) return kNoByte;
    if (remaining() < 1) [[unlikely]] {
      fail(CodecError::unexpected_eof());
      return kNoByte;
    }
    return in_[pos_++];
  }

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::optional<CodecError> error_;
};

}  // namespace drovelith::ipc
