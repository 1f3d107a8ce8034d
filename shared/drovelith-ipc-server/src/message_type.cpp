#include "drovelith/ipc/message_type.hpp"

namespace drovelith::ipc {

std::string_view message_type_name(MessageType type) {
  switch (type) {
    case MessageType::Request: return "Request";
    case MessageType::Response: return "Response";
    case MessageType::Event: return "Event";
  }
  return "Request";
}

}  // namespace drovelith::ipc
