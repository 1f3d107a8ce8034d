#include "drovelith/ipc/ipc_error.hpp"

#include "drovelith/support/overloaded.hpp"
#include "drovelith/support/utf8.hpp"

namespace drovelith::ipc {

std::string IPCError::to_string() const {
  return std::visit(Overloaded{
                        [](const ConnectionFailed& e) { return "连接失败: " + e.message; },
                        [](const SendFailed& e) { return "发送失败: " + e.error.message(); },
                        [](const ReceiveTimeout&) { return std::string("接收超时"); },
                        [](const ProtocolError& e) { return "协议错误: " + e.message; },
                        [](const NotConnected&) { return std::string("管道未连接"); },
                        [](const SerializationError& e) { return "序列化错误: " + e.error.message(); },
                        [](const MessageTypeMismatch& e) {
                          return "消息类型不匹配: 期望 " + e.expected + ", 收到 " + e.received;
                        },
                    },
                    value);
}

std::string IPCError::debug() const {
  return std::visit(Overloaded{
                        [](const ConnectionFailed& e) { return "ConnectionFailed(" + quote_debug(e.message) + ")"; },
                        [](const SendFailed& e) { return "SendFailed(" + e.error.debug() + ")"; },
                        [](const ReceiveTimeout&) { return std::string("ReceiveTimeout"); },
                        [](const ProtocolError& e) { return "ProtocolError(" + quote_debug(e.message) + ")"; },
                        [](const NotConnected&) { return std::string("NotConnected"); },
                        [](const SerializationError& e) { return "SerializationError(" + e.error.debug() + ")"; },
                        [](const MessageTypeMismatch& e) {
                          return "MessageTypeMismatch { expected: " + quote_debug(e.expected) +
                                 ", received: " + quote_debug(e.received) + " }";
                        },
                    },
                    value);
}

}  // namespace drovelith::ipc
