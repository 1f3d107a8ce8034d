#pragma once
// BinaryWriter produces the bridge's binary encoding, used for the message envelope and every
// payload. Values are written field by field with no names, separators or padding:
//   u32, u64        little-endian, 4 and 8 bytes
//   bool            one byte, 0 or 1
//   text, bytes     u64 length, then the bytes (text is UTF-8, no terminator)
//   list            u64 element count, then the elements
//   optional        tag byte 0 (absent) or 1 followed by the value
//   enumeration     u32 variant index, then the variant's fields
// Every encoder computes the exact size first and the writer allocates it once, so building a
// message never re-allocates; a wrong size is caught by the debug checks.
//
// Not thread-safe; a writer is a short-lived local of one encode call.

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace drovelith::ipc {

// Encoded sizes of the basic kinds.
inline constexpr std::size_t kU32Size = 4;
inline constexpr std::size_t kU64Size = 8;
inline constexpr std::size_t kBoolSize = 1;
inline constexpr std::size_t kTagSize = 1;
inline constexpr std::size_t kVariantIndexSize = 4;
inline constexpr std::size_t text_size(std::string_view text) { return kU64Size + text.size(); }
inline constexpr std::size_t bytes_size(std::size_t length) { return kU64Size + length; }

class BinaryWriter {
 public:
  // Starts a buffer of exactly `size` bytes, written from the front. May throw std::bad_alloc.
  // A small buffer is sized up front so that each field is one copy to a known place rather
  // than a vector insert (which the compiler leaves out of line): on a heartbeat that was most of
  // the encode's time. A large one is only reserved and appended to, since sizing it would
  // first fill it with zeros: on a 1 MiB answer that pass cost as much as the copy itself.
  // Always inline: out of line, the constructor's call and the sizing it no longer saw cost a
  // heartbeat's encode a third more.
  [[gnu::always_inline]] explicit BinaryWriter(std::size_t size)
      : buf_(unbounded(size <= kSizedUpTo ? size : 0)), reserved_(size) {
    if (size > kSizedUpTo) [[unlikely]] reserve_large(size);
  }
  BinaryWriter(const BinaryWriter&) = delete;
  BinaryWriter& operator=(const BinaryWriter&) = delete;

  // Always inline, as every fixed-size field: at -O2 the compiler kept them out of line, a call
  // per field.
  [[gnu::always_inline]] void u32(std::uint32_t v) { put_le(v); }
  [[gnu::always_inline]] void u64(std::uint64_t v) { put_le(v); }
  // Big-endian, for the frame's length field in front of an envelope.
  void u32_be(std::uint32_t v) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    put(b, 4);
  }
  void boolean(bool v) {
    const std::uint8_t b = v ? 1 : 0;
    put(&b, 1);
  }
  // The tag byte of an optional value.
  void tag(bool present) { boolean(present); }
  [[gnu::always_inline]] void text(std::string_view s) {
    u64(s.size());
    put(s.data(), s.size());
  }
  [[gnu::always_inline]] void bytes(std::span<const std::uint8_t> b) {
    u64(b.size());
    put(b.data(), b.size());
  }

  // Bytes written so far.
  std::size_t size() const { return pos_; }

  // The encoded bytes.
  // REQUIRES: exactly the reserved number of bytes was written.
  std::vector<std::uint8_t> finish() && {
    assert(pos_ == reserved_ && "encoded size computed wrongly");
    if (pos_ != buf_.size()) [[unlikely]] buf_.resize(pos_);
    return std::move(buf_);
  }

 private:
  // Largest buffer sized (and so zero-filled) up front rather than appended to.
  static constexpr std::size_t kSizedUpTo = 2048;

  // Copies within the sized buffer, else appends; a size computed wrongly only costs a
  // reallocation. Kept inline so that a fixed-size field's copy is a single store.
  [[gnu::always_inline]] void put(const void* p, std::size_t n) {
    if (n > buf_.size() - pos_) [[unlikely]] {
      append(p, n);
      return;
    }
    if (n != 0) std::memcpy(buf_.data() + pos_, p, n);
    pos_ += n;
  }

  [[gnu::noinline]] void reserve_large(std::size_t size) { buf_.reserve(size); }

  // Hides the bound on `n` from the optimiser: knowing the zero-fill is at most kSizedUpTo bytes,
  // it inlines it as `rep stos`, which on a message of a hundred bytes took longer than the whole
  // encode otherwise.
  [[gnu::always_inline]] static std::size_t unbounded(std::size_t n) {
    asm("" : "+r"(n));
    return n;
  }

  // Past the sized part: every field of a large buffer, or one a wrong size did not count.
  [[gnu::noinline]] void append(const void* p, std::size_t n) {
    buf_.resize(pos_);  // drops the unwritten tail of a sized buffer; nothing for a reserved one
    const auto* b = static_cast<const std::uint8_t*>(p);
    buf_.insert(buf_.end(), b, b + n);
    pos_ += n;
  }

  template <class T>
  [[gnu::always_inline]] void put_le(T v) {
    if constexpr (std::endian::native == std::endian::little) {
      put(&v, sizeof(T));  // one store
    } else {
      std::uint8_t b[sizeof(T)];
      for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
      put(b, sizeof(T));
    }
  }

  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  [[maybe_unused]] std::size_t reserved_;  // read only by the debug check
};

}  // namespace drovelith::ipc
