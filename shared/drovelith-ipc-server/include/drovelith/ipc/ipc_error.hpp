#pragma once
// IPCError: the error of the bridge library. Sending a request and the other fallible bridge
// operations report one of its seven variants. It has two text forms:
//  - to_string(), the display text (Chinese), shown in the agent's tool errors and in logs;
//  - debug(), which names the variant, for results that must say exactly what failed, e.g.
//    MessageTypeMismatch { expected: "Response", received: "Event" }.
//
// A plain value; safe to copy between threads.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "drovelith/ipc/codec_error.hpp"
#include "drovelith/ipc/io_error.hpp"

namespace drovelith::ipc {

struct IPCError {
  // 0: the pipe could not be set up or used; `message` says why.
  struct ConnectionFailed {
    std::string message;
    bool operator==(const ConnectionFailed&) const = default;
  };
  // 1: the operating system refused a write.
  struct SendFailed {
    IoError error;
    bool operator==(const SendFailed&) const = default;
  };
  // 2: no answer within the time limit.
  struct ReceiveTimeout {
    bool operator==(const ReceiveTimeout&) const = default;
  };
  // 3: the peer broke the protocol.
  struct ProtocolError {
    std::string message;
    bool operator==(const ProtocolError&) const = default;
  };
  // 4: no editor is connected.
  struct NotConnected {
    bool operator==(const NotConnected&) const = default;
  };
  // 5: a message could not be encoded or decoded.
  struct SerializationError {
    CodecError error;
    bool operator==(const SerializationError&) const = default;
  };
  // 6: a message of another type arrived than the one expected.
  struct MessageTypeMismatch {
    std::string expected;
    std::string received;
    bool operator==(const MessageTypeMismatch&) const = default;
  };

  using Variant = std::variant<ConnectionFailed, SendFailed, ReceiveTimeout, ProtocolError, NotConnected,
                               SerializationError, MessageTypeMismatch>;

  Variant value;

  // From any one variant: IPCError e = IPCError::NotConnected{};
  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  IPCError(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

  // The variant if it is a T, else null.
  template <class T>
  const T* get_if() const { return std::get_if<T>(&value); }

  // The display text, e.g. "连接失败: Outgoing channel closed" or "接收超时".
  std::string to_string() const;
  // The variant's name and, in parentheses or braces, what it carries, texts quoted:
  // ConnectionFailed("Listener not started"), ReceiveTimeout, SendFailed(Os { ... }).
  std::string debug() const;

  bool operator==(const IPCError&) const = default;
};

}  // namespace drovelith::ipc
