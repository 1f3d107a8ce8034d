#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "drovelith/ipc/ipc_error.hpp"

using namespace drovelith::ipc;

namespace {
// The system's own number for a broken pipe: a Windows system code there, errno elsewhere.
#if defined(_WIN32)
constexpr int kBrokenPipe = ERROR_BROKEN_PIPE;
#else
constexpr int kBrokenPipe = EPIPE;
#endif
}  // namespace

TEST(IPCError, DisplayAndDebugTexts) {
  const std::string pipe = std::system_category().message(kBrokenPipe);
  const std::string code = std::to_string(kBrokenPipe);
  struct Case {
    IPCError error;
    std::string display;
    std::string debug;
  } cases[] = {
      {IPCError::ConnectionFailed{"Outgoing channel closed"}, "连接失败: Outgoing channel closed",
       "ConnectionFailed(\"Outgoing channel closed\")"},
      {IPCError::ConnectionFailed{"say \"hi\"\\"}, "连接失败: say \"hi\"\\", "ConnectionFailed(\"say \\\"hi\\\"\\\\\")"},
      {IPCError::SendFailed{IoError::from_os(std::error_code(kBrokenPipe, std::system_category()))},
       "发送失败: " + pipe + " (os error " + code + ")",
       "SendFailed(Os { code: " + code + ", kind: BrokenPipe, message: \"" + pipe + "\" })"},
      {IPCError::ReceiveTimeout{}, "接收超时", "ReceiveTimeout"},
      {IPCError::ProtocolError{"bad\nframe\t1"}, "协议错误: bad\nframe\t1", "ProtocolError(\"bad\\nframe\\t1\")"},
      {IPCError::NotConnected{}, "管道未连接", "NotConnected"},
      {IPCError::SerializationError{CodecError::invalid_bool(2)},
       "序列化错误: invalid u8 while decoding bool, expected 0 or 1, found 2",
       "SerializationError(CodecError { kind: InvalidBoolEncoding, message: \"invalid u8 while decoding bool, "
       "expected 0 or 1, found 2\" })"},
      {IPCError::SerializationError{CodecError::unexpected_eof()}, "序列化错误: io error: unexpected end of file",
       "SerializationError(CodecError { kind: Io, message: \"io error: unexpected end of file\" })"},
      {IPCError::MessageTypeMismatch{"A", "B"}, "消息类型不匹配: 期望 A, 收到 B",
       "MessageTypeMismatch { expected: \"A\", received: \"B\" }"},
      {IPCError::MessageTypeMismatch{"Response", "say \"x\""}, "消息类型不匹配: 期望 Response, 收到 say \"x\"",
       "MessageTypeMismatch { expected: \"Response\", received: \"say \\\"x\\\"\" }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}
