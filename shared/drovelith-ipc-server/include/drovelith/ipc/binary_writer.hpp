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
  // Starts an empty buffer with exactly `size` bytes reserved. May throw std::bad_alloc.
  explicit BinaryWriter(std::size_t size) : reserved_(size) { buf_.reserve(size); }
  BinaryWriter(const BinaryWriter&) = delete;
  BinaryWriter& operator=(const BinaryWriter&) = delete;

  void u32(std::uint32_t v) { put_le(v); }
  void u64(std::uint64_t v) { put_le(v); }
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
  void text(std::string_view s) {
    u64(s.size());
    put(s.data(), s.size());
  }
  void bytes(std::span<const std::uint8_t> b) {
    u64(b.size());
    put(b.data(), b.size());
  }

  std::size_t size() const { return buf_.size(); }

  // The encoded bytes.
  // REQUIRES: exactly the reserved number of bytes was written.
  std::vector<std::uint8_t> finish() && {
    assert(buf_.size() == reserved_ && "encoded size computed wrongly");
    return std::move(buf_);
  }

 private:
  // Appends within the reserved capacity; a size computed wrongly only costs a reallocation.
  void put(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    buf_.insert(buf_.end(), b, b + n);
  }

  template <class T>
  void put_le(T v) {
    if constexpr (std::endian::native == std::endian::little) {
      put(&v, sizeof(T));  // one store
    } else {
      std::uint8_t b[sizeof(T)];
      for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
      put(b, sizeof(T));
    }
  }

  std::vector<std::uint8_t> buf_;
  [[maybe_unused]] std::size_t reserved_;  // read only by the debug check
};

}  // namespace drovelith::ipc
