#include "drovelith/ipc/io_error.hpp"

#include <string>
#include <string_view>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "drovelith/support/utf8.hpp"

namespace drovelith::ipc {

namespace {

#if defined(_WIN32)
// Windows system codes (GetLastError, WSAGetLastError). The C++ library of the mingw toolchain
// reads std::system_category values as errno numbers, so these are classified here first.
bool windows_error_kind(int code, IoErrorKind* kind) {
  struct Entry {
    int code;
    IoErrorKind kind;
  };
  static constexpr Entry kTable[] = {
      {ERROR_FILE_NOT_FOUND, IoErrorKind::NotFound},
      {ERROR_PATH_NOT_FOUND, IoErrorKind::NotFound},
      {ERROR_ACCESS_DENIED, IoErrorKind::PermissionDenied},
      {ERROR_NOT_ENOUGH_MEMORY, IoErrorKind::OutOfMemory},
      {ERROR_OUTOFMEMORY, IoErrorKind::OutOfMemory},
      {ERROR_HANDLE_EOF, IoErrorKind::UnexpectedEof},
      {ERROR_FILE_EXISTS, IoErrorKind::AlreadyExists},
      {ERROR_ALREADY_EXISTS, IoErrorKind::AlreadyExists},
      {ERROR_INVALID_PARAMETER, IoErrorKind::InvalidInput},
      {ERROR_INVALID_NAME, IoErrorKind::InvalidInput},
      {ERROR_BROKEN_PIPE, IoErrorKind::BrokenPipe},
      {ERROR_NO_DATA, IoErrorKind::BrokenPipe},  // the reading end of the pipe is being closed
      {ERROR_PIPE_NOT_CONNECTED, IoErrorKind::NotConnected},
      {ERROR_SEM_TIMEOUT, IoErrorKind::TimedOut},
      {WAIT_TIMEOUT, IoErrorKind::TimedOut},
      {ERROR_TIMEOUT, IoErrorKind::TimedOut},
      {WSAEINTR, IoErrorKind::Interrupted},
      {WSAEACCES, IoErrorKind::PermissionDenied},
      {WSAEINVAL, IoErrorKind::InvalidInput},
      {WSAEWOULDBLOCK, IoErrorKind::WouldBlock},
      {WSAEADDRINUSE, IoErrorKind::AddrInUse},
      {WSAECONNABORTED, IoErrorKind::ConnectionAborted},
      {WSAECONNRESET, IoErrorKind::ConnectionReset},
      {WSAENOTCONN, IoErrorKind::NotConnected},
      {WSAETIMEDOUT, IoErrorKind::TimedOut},
      {WSAECONNREFUSED, IoErrorKind::ConnectionRefused},
  };
  for (const Entry& e : kTable) {
    if (e.code == code) {
      *kind = e.kind;
      return true;
    }
  }
  return false;
}

// Windows system codes come in the standard library's system category or, from Asio, in Boost's;
// both are called "system".
bool is_windows_system_code(std::error_code code) { return std::string_view(code.category().name()) == "system"; }

// The system's text for a Windows system code, in the user's language, as UTF-8 (the libraries'
// own texts use the ANSI code page, which is not UTF-8 on, say, a Chinese system).
std::string windows_message(int code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n > 0 && text != nullptr) {
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    if (bytes > 0) {
      out.resize(static_cast<std::size_t>(bytes));
      ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), bytes, nullptr, nullptr);
    }
  }
  if (text != nullptr) ::LocalFree(text);
  // Shaped as the standard library shapes these texts: without the line end and the full stop.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  if (!out.empty() && out.back() == '.') out.pop_back();
  if (out.empty()) out = "Unknown error " + std::to_string(code);
  return out;
}
#endif

std::string os_message(std::error_code code) {
#if defined(_WIN32)
  if (is_windows_system_code(code)) return windows_message(code.value());
#endif
  return code.message();
}

}  // namespace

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
#if defined(_WIN32)
  if (is_windows_system_code(code)) {
    IoErrorKind kind = IoErrorKind::Other;
    if (windows_error_kind(code.value(), &kind)) return kind;
    // The library's own reading of system codes is errno-based; Boost's (the codes of Asio
    // streams arrive in Boost's category) is right and is asked below.
    if (code.category() == std::system_category()) return IoErrorKind::Other;
  }
#endif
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
  return os_message(os_code_) + " (os error " + std::to_string(os_code_.value()) + ")";
}

std::string IoError::debug() const {
  const std::string kind(io_error_kind_name(kind_));
  if (!is_os_error()) return "Custom { kind: " + kind + ", error: " + quote_debug(text_) + " }";
  return "Os { code: " + std::to_string(os_code_.value()) + ", kind: " + kind +
         ", message: " + quote_debug(os_message(os_code_)) + " }";
}

}  // namespace drovelith::ipc
