#include "drovelith/ipc/response_payload.hpp"

#include <string_view>

#include "drovelith/support/utf8.hpp"
#include "wire_codec.hpp"

namespace drovelith::ipc {

WIRE_FIELDS(ResponsePayload, v.request_id, v.success, v.data, v.error, v.reply_flag)

ResponsePayload ResponsePayload::succeeded(std::string request_id, std::vector<std::uint8_t> data) {
  return ResponsePayload{std::move(request_id), true, std::move(data), std::nullopt, true};
}

ResponsePayload ResponsePayload::failed(std::string request_id, std::string error) {
  return ResponsePayload{std::move(request_id), false, std::nullopt, std::move(error), true};
}

Result<std::optional<std::string>, std::string> ResponsePayload::data_text() const {
  if (!data) return std::optional<std::string>();
  const std::string_view bytes(reinterpret_cast<const char*>(data->data()), data->size());
  if (auto bad = validate_utf8(bytes)) return Err{"UTF-8 decode error: " + bad->description()};
  return std::optional<std::string>(std::string(bytes));
}

std::size_t ResponsePayload::encoded_size() const { return wire::size(*this); }

std::vector<std::uint8_t> ResponsePayload::encode() const { return wire::encode(*this); }

void ResponsePayload::encode_into(BinaryWriter& w) const { wire::write(w, *this); }

Result<ResponsePayload, CodecError> ResponsePayload::from_binary(std::span<const std::uint8_t> bytes) {
  return wire::decode<ResponsePayload>(bytes);
}

}  // namespace drovelith::ipc
