#pragma once
// ResponsePayload: the answer to one request, the payload of every Response message. It is tied
// to its request only through request_id (the request message's id); the response message has
// an id of its own. Wire order: request_id, success, data, error, reply_flag.
//
// A plain value.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "drovelith/ipc/binary_writer.hpp"
#include "drovelith/ipc/codec_error.hpp"
#include "drovelith/support/result.hpp"

namespace drovelith::ipc {

struct ResponsePayload {
  std::string request_id;
  bool success = false;
  std::optional<std::vector<std::uint8_t>> data;  // as a rule UTF-8 JSON text
  std::optional<std::string> error;               // the failure text when success is false
  bool reply_flag = true;  // written true by us; read by nothing, carried unchanged to the waiter

  // A successful answer carrying `data` (for example the JSON text {"status":"ok"}).
  static ResponsePayload succeeded(std::string request_id, std::vector<std::uint8_t> data);
  // A failed answer carrying `error` (for example a reason code such as "CONNECTION_LOST").
  static ResponsePayload failed(std::string request_id, std::string error);

  // `data` as text: no text when data is absent; a copy when it is valid UTF-8; otherwise the
  // error text "UTF-8 decode error: " and the first bad position, e.g. "invalid utf-8 sequence
  // of 1 bytes from index 0". Does not look at success.
  Result<std::optional<std::string>, std::string> data_text() const;

  // Exact length of encode().
  std::size_t encoded_size() const;
  std::vector<std::uint8_t> encode() const;
  // Appends the same bytes to `w`, which has room for encoded_size() more.
  void encode_into(BinaryWriter& w) const;
  // Decodes from the start of `bytes`; bytes after it are ignored. Accepts reply_flag 0 and 1.
  static Result<ResponsePayload, CodecError> from_binary(std::span<const std::uint8_t> bytes);

  bool operator==(const ResponsePayload&) const = default;
};

}  // namespace drovelith::ipc
