#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "drovelith/ipc/io_error.hpp"

using namespace drovelith::ipc;

namespace {
// The system's own number for a broken pipe: a Windows system code there, errno elsewhere.
#if defined(_WIN32)
constexpr int kBrokenPipe = ERROR_BROKEN_PIPE;
#else
constexpr int kBrokenPipe = EPIPE;
#endif
}  // namespace

TEST(IoError, TextsNameTheKindAndTheOsCode) {
  const std::string pipe_text = std::system_category().message(kBrokenPipe);
  struct Case {
    IoError error;
    std::string message;
    std::string debug;
  } cases[] = {
      {IoError::custom(IoErrorKind::InvalidData, "frame size too big"), "frame size too big",
       "Custom { kind: InvalidData, error: \"frame size too big\" }"},
      {IoError::custom(IoErrorKind::Other, "say \"no\""), "say \"no\"", "Custom { kind: Other, error: \"say \\\"no\\\"\" }"},
      {IoError::from_os(std::error_code(kBrokenPipe, std::system_category())),
       pipe_text + " (os error " + std::to_string(kBrokenPipe) + ")",
       "Os { code: " + std::to_string(kBrokenPipe) + ", kind: BrokenPipe, message: \"" + pipe_text + "\" }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(IoError, OsCodesMapToKinds) {
  struct Case {
    int code;
    IoErrorKind kind;
  } cases[] = {
#if defined(_WIN32)
      {ERROR_BROKEN_PIPE, IoErrorKind::BrokenPipe},        {ERROR_NO_DATA, IoErrorKind::BrokenPipe},
      {ERROR_PIPE_NOT_CONNECTED, IoErrorKind::NotConnected}, {WSAECONNRESET, IoErrorKind::ConnectionReset},
      {ERROR_SEM_TIMEOUT, IoErrorKind::TimedOut},          {ERROR_FILE_NOT_FOUND, IoErrorKind::NotFound},
      {ERROR_ACCESS_DENIED, IoErrorKind::PermissionDenied}, {WSAEADDRINUSE, IoErrorKind::AddrInUse},
      {WSAEWOULDBLOCK, IoErrorKind::WouldBlock},           {ERROR_NOT_SAME_DEVICE, IoErrorKind::Other},
      // 13 and 17 are EACCES and EEXIST as errno numbers, but not here.
      {ERROR_INVALID_DATA, IoErrorKind::Other},
#else
      {EPIPE, IoErrorKind::BrokenPipe},         {ECONNRESET, IoErrorKind::ConnectionReset},
      {ETIMEDOUT, IoErrorKind::TimedOut},       {ENOENT, IoErrorKind::NotFound},
      {EACCES, IoErrorKind::PermissionDenied},  {EADDRINUSE, IoErrorKind::AddrInUse},
      {EAGAIN, IoErrorKind::WouldBlock},        {EXDEV, IoErrorKind::Other},
#endif
  };
  for (const Case& c : cases) {
    const IoError e = IoError::from_os(std::error_code(c.code, std::system_category()));
    EXPECT_TRUE(e.is_os_error());
    EXPECT_EQ(e.kind(), c.kind) << c.code;
    EXPECT_EQ(e.os_code().value(), c.code);
  }
  EXPECT_FALSE(IoError::custom(IoErrorKind::InvalidInput, "x").is_os_error());
}
