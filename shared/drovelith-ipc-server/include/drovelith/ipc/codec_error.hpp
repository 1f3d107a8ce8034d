#pragma once
// CodecError: why a value could not be encoded into or decoded from the bridge's binary encoding
// (see binary_reader.hpp). Decoding stops at the first bad field, and the error's message is the
// fixed text that the logs and the peer's tooling expect, for example
//   "io error: unexpected end of file"
//   "invalid u8 while decoding bool, expected 0 or 1, found 2"
// Encoding into memory fails only when the buffer cannot be allocated; a message that is too
// long for a frame is refused with SizeLimit before it is sent.
//
// A plain value; safe to copy between threads.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "drovelith/support/utf8.hpp"

namespace drovelith::ipc {

enum class CodecErrorKind {
  Io,                    // the input ended before the value did
  InvalidBoolEncoding,   // a bool byte other than 0 or 1
  InvalidTagEncoding,    // an optional's tag byte other than 0 or 1
  InvalidUtf8Encoding,   // text bytes that are not UTF-8
  InvalidValue,          // an enumeration index out of range
  OutOfMemory,           // encoding: the output buffer could not be allocated
  SizeLimit,             // encoding: the result is longer than the frame that must carry it
};

// The kind's name, as the debug form shows it ("InvalidBoolEncoding").
std::string_view codec_error_kind_name(CodecErrorKind kind);

class CodecError {
 public:
  // A fixed-width field, a tag, or the bytes of a byte string run past the end of the input.
  static CodecError unexpected_eof();
  // A text's declared length exceeds the bytes left.
  static CodecError text_past_end();
  // A bool byte `byte` that is neither 0 nor 1.
  static CodecError invalid_bool(std::uint8_t byte);
  // An optional's tag byte `tag` that is neither 0 nor 1.
  static CodecError invalid_tag(std::uint8_t tag);
  // Text bytes that fail UTF-8 validation with `error`.
  static CodecError invalid_utf8(const Utf8Error& error);
  // An enumeration index `index` not below the enumeration's `variant_count`.
  static CodecError invalid_variant(std::uint32_t index, std::uint32_t variant_count);
  // The encoder could not allocate its output buffer.
  static CodecError out_of_memory();
  // An encoded message of `size` bytes does not fit a frame of at most `limit` bytes.
  static CodecError too_large(std::size_t size, std::size_t limit);

  CodecErrorKind kind() const { return kind_; }
  // The display text.
  const std::string& message() const { return message_; }
  // CodecError { kind: InvalidBoolEncoding, message: "invalid u8 while decoding bool, ..." }
  std::string debug() const;

  bool operator==(const CodecError&) const = default;

 private:
  CodecError(CodecErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  CodecErrorKind kind_;
  std::string message_;
};

}  // namespace drovelith::ipc
