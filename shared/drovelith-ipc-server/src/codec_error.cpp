#include "drovelith/ipc/codec_error.hpp"

namespace drovelith::ipc {

std::string_view codec_error_kind_name(CodecErrorKind kind) {
  switch (kind) {
    case CodecErrorKind::Io: return "Io";
    case CodecErrorKind::InvalidBoolEncoding: return "InvalidBoolEncoding";
    case CodecErrorKind::InvalidTagEncoding: return "InvalidTagEncoding";
    case CodecErrorKind::InvalidUtf8Encoding: return "InvalidUtf8Encoding";
    case CodecErrorKind::InvalidValue: return "InvalidValue";
    case CodecErrorKind::OutOfMemory: return "OutOfMemory";
    case CodecErrorKind::SizeLimit: return "SizeLimit";
  }
  return "Io";
}

CodecError CodecError::unexpected_eof() { return {CodecErrorKind::Io, "io error: unexpected end of file"}; }

CodecError CodecError::text_past_end() { return {CodecErrorKind::Io, "io error: "}; }

CodecError CodecError::invalid_bool(std::uint8_t byte) {
  return {CodecErrorKind::InvalidBoolEncoding,
          "invalid u8 while decoding bool, expected 0 or 1, found " + std::to_string(unsigned{byte})};
}

CodecError CodecError::invalid_tag(std::uint8_t tag) {
  return {CodecErrorKind::InvalidTagEncoding, "tag for enum is not valid, found " + std::to_string(unsigned{tag})};
}

CodecError CodecError::invalid_utf8(const Utf8Error& error) {
  return {CodecErrorKind::InvalidUtf8Encoding, "string is not valid utf8: " + error.description()};
}

CodecError CodecError::invalid_variant(std::uint32_t index, std::uint32_t variant_count) {
  return {CodecErrorKind::InvalidValue, "invalid value: `integer " + std::to_string(index) +
                                            "`, expected variant index 0 <= i < " + std::to_string(variant_count)};
}

CodecError CodecError::out_of_memory() { return {CodecErrorKind::OutOfMemory, "memory allocation failed"}; }

CodecError CodecError::too_large(std::size_t size, std::size_t limit) {
  return {CodecErrorKind::SizeLimit, "the encoded message is " + std::to_string(size) +
                                         " bytes, more than the frame limit of " + std::to_string(limit) + " bytes"};
}

std::string CodecError::debug() const {
  return "CodecError { kind: " + std::string(codec_error_kind_name(kind_)) + ", message: " + quote_debug(message_) +
         " }";
}

}  // namespace drovelith::ipc
