#pragma once
// BinaryWriter produces the bridge's binary encoding, used for the message envelope and every
// payload. Values are written field by field with no names, separators or padding:
//   u32, u64        little-endian, 4 and 8 bytes
//   bool            one byte, 0 or 1
//   text, bytes     u64 length, then the bytes (text is UTF-8, no terminator)
//   list            u64 element count, then the elements
//   optional        tag byte 0 (absent) or 1 followed by the value
//   enumeration     u32 variant index, then the variant's fields
// Every encoder computes the exact size first and the writer reserves it once, so building a
// message never re-allocates.
//
// Not thread-safe; a writer is a short-lived local of one encode call.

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
  void boolean(bool v) { buf_.push_back(v ? 1 : 0); }
  // The tag byte of an optional value.
  void tag(bool present) { boolean(present); }
  void text(std::string_view s) {
    u64(s.size());
    // As bytes of the vector's own type, so that the copy is a plain memmove.
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    buf_.insert(buf_.end(), p, p + s.size());
  }
  void bytes(std::span<const std::uint8_t> b) {
    u64(b.size());
    buf_.insert(buf_.end(), b.begin(), b.end());
  }

  std::size_t size() const { return buf_.size(); }

  // The encoded bytes.
  // REQUIRES: exactly the reserved number of bytes was written.
  std::vector<std::uint8_t> finish() && {
    assert(buf_.size() == reserved_ && "encoded size computed wrongly");
    return std::move(buf_);
  }

 private:
  template <class T>
  void put_le(T v) {
    std::uint8_t b[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    buf_.insert(buf_.end(), b, b + sizeof(T));
  }

  std::vector<std::uint8_t> buf_;
  [[maybe_unused]] std::size_t reserved_;  // read only by the debug check
};

}  // namespace drovelith::ipc
