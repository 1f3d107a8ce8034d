#pragma once
// IoError: the failure of reading or writing the editor pipe. It is either an error reported by the
// operating system (carried as a std::error_code, so that the codes of Asio streams pass through
// unchanged) or an error raised by our own stream code, such as the framing, with a fixed text.
// Both kinds name an IoErrorKind, which callers use to tell, say, a timed-out write from a broken
// pipe without looking at platform codes.
//
// A plain value; safe to copy between threads.

#include <string>
#include <string_view>
#include <system_error>

namespace drovelith::ipc {

// Broad classes of I/O failure, independent of the platform's error numbers.
enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  Interrupted,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

// The kind's name in CamelCase ("InvalidData"), as the debug form shows it.
std::string_view io_error_kind_name(IoErrorKind kind);

// The kind of an operating-system error code; Other when no class fits. On Windows the values of
// std::system_category are Windows system codes (GetLastError), elsewhere errno values.
IoErrorKind io_error_kind_of(std::error_code code);

class IoError {
 public:
  // An error of our own stream code: a kind and a fixed text.
  static IoError custom(IoErrorKind kind, std::string text);
  // An error reported by the operating system. REQUIRES: code is an error (non-zero).
  static IoError from_os(std::error_code code);

  IoErrorKind kind() const { return kind_; }
  // True for errors made by from_os().
  bool is_os_error() const { return static_cast<bool>(os_code_); }
  // REQUIRES: is_os_error()
  std::error_code os_code() const { return os_code_; }

  // The display text: the custom text, or the system's message followed by " (os error N)". On
  // Windows the message is the system's text in the user's language, as UTF-8.
  std::string message() const;
  // The debug form, naming the kind and, for an OS error, its numeric code and message:
  //   Custom { kind: InvalidData, error: "frame size too big" }
  //   Os { code: 32, kind: BrokenPipe, message: "Broken pipe" }
  std::string debug() const;

  bool operator==(const IoError&) const = default;

 private:
  IoError(IoErrorKind kind, std::string text, std::error_code code)
      : kind_(kind), text_(std::move(text)), os_code_(code) {}

  IoErrorKind kind_;
  std::string text_;         // empty for OS errors
  std::error_code os_code_;  // empty for custom errors
};

}  // namespace drovelith::ipc
