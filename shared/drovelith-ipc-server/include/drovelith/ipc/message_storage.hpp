#pragma once
// The two owned fields of an IPCMessage, each keeping a small value inside itself so that a
// small message decodes without touching the allocator: the id (a version-4 UUID, 36 bytes,
// always fits) and the payload (a heartbeat, a context request or an acknowledgement fits).
// Longer values live on the heap as before.
//
// Both read like the standard types they replace: a MessageId converts to std::string_view and
// std::string and compares with any text; a PayloadBytes converts to a byte span (what every
// payload decoder takes) and to a std::vector, and compares with any byte range. A PayloadBytes
// made from a std::vector keeps that vector's buffer (no copy, no slack), so a message built
// from an encoded payload holds exactly the encoder's buffer.
//
// Plain values: copyable, movable, not thread-safe beyond that.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace drovelith::ipc {

namespace detail {

// Copies `n` <= 64 bytes from `from` to `to` in at most four fixed-size moves each way (the
// compiler makes them single vector loads and stores), every load before any store, so the two
// ranges may overlap. A call to memmove for a UUID's 36 bytes cost more than the move.
[[gnu::always_inline]] inline void move_short(void* to, const void* from, std::size_t n) {
  auto* d = static_cast<unsigned char*>(to);
  const auto* s = static_cast<const unsigned char*>(from);
  struct Chunk16 {
    unsigned char b[16];
  };
  if (n >= 16) {
    Chunk16 a, b, c, e;
    std::memcpy(&a, s, 16);
    std::memcpy(&e, s + n - 16, 16);
    if (n > 32) {
      std::memcpy(&b, s + 16, 16);
      std::memcpy(&c, s + n - 32, 16);
      std::memcpy(d + 16, &b, 16);
      std::memcpy(d + n - 32, &c, 16);
    }
    std::memcpy(d, &a, 16);
    std::memcpy(d + n - 16, &e, 16);
  } else if (n >= 8) {
    std::uint64_t a, e;
    std::memcpy(&a, s, 8);
    std::memcpy(&e, s + n - 8, 8);
    std::memcpy(d, &a, 8);
    std::memcpy(d + n - 8, &e, 8);
  } else if (n >= 4) {
    std::uint32_t a, e;
    std::memcpy(&a, s, 4);
    std::memcpy(&e, s + n - 4, 4);
    std::memcpy(d, &a, 4);
    std::memcpy(d + n - 4, &e, 4);
  } else if (n != 0) {
    const unsigned char a = s[0], b = s[n / 2], e = s[n - 1];
    d[0] = a;
    d[n / 2] = b;
    d[n - 1] = e;
  }
}

}  // namespace detail

class MessageId {
 public:
  // Texts up to this long are kept inline: a UUID's 36 characters.
  static constexpr std::size_t kInline = 36;
  static_assert(kInline <= 64, "kept inline with detail::move_short");

  MessageId() noexcept = default;
  MessageId(std::string_view text) { assign(text); }                // NOLINT: implicit by design
  MessageId(const char* text) : MessageId(std::string_view(text)) {}  // NOLINT
  MessageId(const std::string& text) : MessageId(std::string_view(text)) {}  // NOLINT
  MessageId(const MessageId& other) : MessageId(other.view()) {}
  MessageId(MessageId&& other) noexcept : heap_(std::move(other.heap_)), size_(other.size_) {
    if (!heap_) detail::move_short(small_, other.small_, size_);
    other.size_ = 0;
  }
  MessageId& operator=(const MessageId& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  MessageId& operator=(MessageId&& other) noexcept {
    heap_ = std::move(other.heap_);
    size_ = other.size_;
    if (!heap_) detail::move_short(small_, other.small_, size_);
    other.size_ = 0;
    return *this;
  }
  ~MessageId() = default;

  // Replaces the text. Kept inline: a decode is mostly this copy.
  [[gnu::always_inline]] void assign(std::string_view text) {
    if (text.size() <= kInline) [[likely]] {
      // Copied before the heap text is let go: `text` may be a part of it.
      detail::move_short(small_, text.data(), text.size());
      if (heap_) [[unlikely]] heap_.reset();
    } else {
      assign_long(text);
    }
    size_ = static_cast<std::uint32_t>(text.size());
  }

  const char* data() const { return heap_ ? heap_.get() : small_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const char* begin() const { return data(); }
  const char* end() const { return data() + size_; }
  std::string_view view() const { return {data(), size_}; }
  std::string str() const { return std::string(view()); }
  operator std::string_view() const { return view(); }  // NOLINT: implicit by design
  operator std::string() const { return str(); }        // NOLINT

  // With one overload taking views, a MessageId compares with another, a std::string, a literal
  // or a view without ambiguity.
  friend bool operator==(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
  }
  friend std::ostream& operator<<(std::ostream& out, const MessageId& id);

 private:
  void assign_long(std::string_view text);

  std::unique_ptr<char[]> heap_;  // the text when longer than kInline
  std::uint32_t size_ = 0;
  // Not zeroed when made: on a decode that was a `rep stos` costing more than the decode.
  char small_[kInline];
};

class PayloadBytes {
 public:
  // Payloads up to this long are kept inline.
  static constexpr std::size_t kInline = 48;
  static_assert(kInline <= 64, "kept inline with detail::move_short");

  PayloadBytes() noexcept = default;
  // Keeps the vector's buffer, whatever its size.
  PayloadBytes(std::vector<std::uint8_t>&& bytes) noexcept  // NOLINT: implicit by design
      : heap_(std::move(bytes)), size_(static_cast<std::uint32_t>(heap_.size())), on_heap_(true) {}
  PayloadBytes(const std::vector<std::uint8_t>& bytes) : PayloadBytes(std::span<const std::uint8_t>(bytes)) {}  // NOLINT
  PayloadBytes(std::initializer_list<std::uint8_t> bytes) : PayloadBytes(std::span(bytes.begin(), bytes.size())) {}
  // A copy of `bytes`: inline when they fit, else in a buffer of their exact size.
  explicit PayloadBytes(std::span<const std::uint8_t> bytes) { assign(bytes); }
  PayloadBytes(const PayloadBytes& other) : PayloadBytes(other.span()) {}
  PayloadBytes(PayloadBytes&& other) noexcept
      : heap_(std::move(other.heap_)), size_(other.size_), on_heap_(other.on_heap_) {
    if (!on_heap_) detail::move_short(small_, other.small_, size_);
    other.size_ = 0;
    other.on_heap_ = false;
  }
  PayloadBytes& operator=(const PayloadBytes& other) {
    if (this != &other) assign(other.span());
    return *this;
  }
  PayloadBytes& operator=(PayloadBytes&& other) noexcept {
    heap_ = std::move(other.heap_);
    size_ = other.size_;
    on_heap_ = other.on_heap_;
    if (!on_heap_) detail::move_short(small_, other.small_, size_);
    other.size_ = 0;
    other.on_heap_ = false;
    return *this;
  }
  ~PayloadBytes() = default;

  // Replaces the bytes with a copy of `bytes`. Kept inline: a decode is mostly this copy.
  [[gnu::always_inline]] void assign(std::span<const std::uint8_t> bytes) {
    if (bytes.size() <= kInline) [[likely]] {
      // Copied before the heap buffer is let go: `bytes` may be a part of it.
      detail::move_short(small_, bytes.data(), bytes.size());
      if (on_heap_) [[unlikely]] drop_heap();
      size_ = static_cast<std::uint32_t>(bytes.size());
    } else {
      assign_long(bytes);
    }
  }

  const std::uint8_t* data() const { return on_heap_ ? heap_.data() : small_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Bytes held without reallocating: kInline inline, the buffer's capacity on the heap.
  std::size_t capacity() const { return on_heap_ ? heap_.capacity() : kInline; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size_; }
  std::uint8_t operator[](std::size_t i) const { return data()[i]; }
  std::span<const std::uint8_t> span() const { return {data(), size_}; }
  std::vector<std::uint8_t> to_vector() const { return {begin(), end()}; }
  operator std::span<const std::uint8_t>() const { return span(); }  // NOLINT: implicit by design
  operator std::vector<std::uint8_t>() const { return to_vector(); }  // NOLINT

  // One overload taking spans, as MessageId's: compares with another PayloadBytes or a vector.
  friend bool operator==(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
  }

 private:
  void drop_heap() noexcept;
  void assign_long(std::span<const std::uint8_t> bytes);

  std::vector<std::uint8_t> heap_;  // the bytes when on_heap_
  std::uint32_t size_ = 0;
  bool on_heap_ = false;
  std::uint8_t small_[kInline];  // not zeroed, as MessageId's
};

}  // namespace drovelith::ipc
