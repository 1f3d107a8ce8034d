#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "drovelith/ipc/io_error.hpp"

using namespace drovelith::ipc;

TEST(IoError, TextsNameTheKindAndTheOsCode) {
  const std::string pipe_text = std::generic_category().message(EPIPE);
  struct Case {
    IoError error;
    std::string message;
    std::string debug;
  } cases[] = {
      {IoError::custom(IoErrorKind::InvalidData, "frame size too big"), "frame size too big",
       "Custom { kind: InvalidData, error: \"frame size too big\" }"},
      {IoError::custom(IoErrorKind::Other, "say \"no\""), "say \"no\"", "Custom { kind: Other, error: \"say \\\"no\\\"\" }"},
      {IoError::from_os(std::error_code(EPIPE, std::system_category())), pipe_text + " (os error " + std::to_string(EPIPE) + ")",
       "Os { code: " + std::to_string(EPIPE) + ", kind: BrokenPipe, message: \"" + pipe_text + "\" }"},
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
      {EPIPE, IoErrorKind::BrokenPipe},         {ECONNRESET, IoErrorKind::ConnectionReset},
      {ETIMEDOUT, IoErrorKind::TimedOut},       {ENOENT, IoErrorKind::NotFound},
      {EACCES, IoErrorKind::PermissionDenied},  {EADDRINUSE, IoErrorKind::AddrInUse},
      {EAGAIN, IoErrorKind::WouldBlock},        {EXDEV, IoErrorKind::Other},
  };
  for (const Case& c : cases) {
    const IoError e = IoError::from_os(std::error_code(c.code, std::system_category()));
    EXPECT_TRUE(e.is_os_error());
    EXPECT_EQ(e.kind(), c.kind) << c.code;
    EXPECT_EQ(e.os_code().value(), c.code);
  }
  EXPECT_FALSE(IoError::custom(IoErrorKind::InvalidInput, "x").is_os_error());
}
