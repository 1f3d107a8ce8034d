#include "drovelith/ipc/io_error.hpp"

#include <utility>

#include "drovelith/support/utf8.hpp"

namespace drovelith::ipc {

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
    case IoErrorKind::ConnectionReset: return "ConnectionReset";
    case IoErrorKind::ConnectionAborted: return "ConnectionAborted";
    case IoErrorKind::NotConnected: return "NotConnected";
    case IoErrorKind::AddrInUse: return "AddrInUse";
    case IoErrorKind::BrokenPipe: return "BrokenPipe";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::Other: return "Other";
  }
  return "Other";
}

IoErrorKind io_error_kind_of(std::error_code code) {
  // The portable condition lets one table serve errno values and the platform codes that the
  // standard library maps onto them.
  const std::error_condition c = code.default_error_condition();
  using E = std::errc;
  struct Entry {
    std::errc errc;
    IoErrorKind kind;
  };
  static constexpr Entry kTable[] = {
      {E::no_such_file_or_directory, IoErrorKind::NotFound},
      {E::permission_denied, IoErrorKind::PermissionDenied},
      {E::operation_not_permitted, IoErrorKind::PermissionDenied},
      {E::connection_refused, IoErrorKind::ConnectionRefused},
      {E::connection_reset, IoErrorKind::ConnectionReset},
      {E::connection_aborted, IoErrorKind::ConnectionAborted},
      {E::not_connected, IoErrorKind::NotConnected},
      {E::address_in_use, IoErrorKind::AddrInUse},
      {E::broken_pipe, IoErrorKind::BrokenPipe},
      {E::file_exists, IoErrorKind::AlreadyExists},
      {E::operation_would_block, IoErrorKind::WouldBlock},
      {E::resource_unavailable_try_again, IoErrorKind::WouldBlock},
      {E::invalid_argument, IoErrorKind::InvalidInput},
      {E::timed_out, IoErrorKind::TimedOut},
      {E::interrupted, IoErrorKind::Interrupted},
      {E::not_enough_memory, IoErrorKind::OutOfMemory},
  };
  for (const Entry& e : kTable) {
    if (c == std::make_error_condition(e.errc)) return e.kind;
  }
  return IoErrorKind::Other;
}

IoError IoError::custom(IoErrorKind kind, std::string text) { return IoError(kind, std::move(text), {}); }

IoError IoError::from_os(std::error_code code) { return IoError(io_error_kind_of(code), {}, code); }

std::string IoError::message() const {
  if (!is_os_error()) return text_;
  return os_code_.message() + " (os error " + std::to_string(os_code_.value()) + ")";
}

std::string IoError::debug() const {
  const std::string kind(io_error_kind_name(kind_));
  if (!is_os_error()) return "Custom { kind: " + kind + ", error: " + quote_debug(text_) + " }";
  return "Os { code: " + std::to_string(os_code_.value()) + ", kind: " + kind +
         ", message: " + quote_debug(os_code_.message()) + " }";
}

}  // namespace drovelith::ipc
