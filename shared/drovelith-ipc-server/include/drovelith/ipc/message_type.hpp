#pragma once
// MessageType: what the payload of an IPCMessage is. On the wire it is a u32 enumeration index;
// any other value makes the whole message undecodable.
//
//   Request   payload RequestType;     the peer answers with a Response whose ResponsePayload
//                                       carries this message's id as its request_id
//   Response  payload ResponsePayload; no reply
//   Event     payload EventType;       no reply

#include <cstdint>
#include <string_view>

namespace drovelith::ipc {

enum class MessageType : std::uint32_t {
  Request = 0,
  Response = 1,
  Event = 2,
};

// Number of MessageType values; an index at or above it does not decode.
inline constexpr std::uint32_t kMessageTypeCount = 3;

// "Request", "Response" or "Event".
std::string_view message_type_name(MessageType type);

}  // namespace drovelith::ipc
