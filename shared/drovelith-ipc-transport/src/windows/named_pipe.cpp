// The editor pipe on Windows: a named pipe with a security descriptor for the user's account,
// served with overlapped I/O through Asio's stream handles.
#if defined(_WIN32)

// Asio before windows.h: it needs winsock2.h ahead of the older winsock.h that windows.h brings.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <boost/asio/windows/stream_handle.hpp>

#include <windows.h>
#include <sddl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "../asio_pipe_connection.hpp"
#include "drovelith/ipc/pipe_name.hpp"
#include "drovelith/ipc/pipe_platform.hpp"
#include "drovelith/ipc/windows_pipe.hpp"

namespace drovelith::ipc {

namespace asio = boost::asio;

namespace {

IoError windows_error(DWORD e) { return IoError::from_os(std::error_code(static_cast<int>(e), std::system_category())); }
IoError last_windows_error() { return windows_error(::GetLastError()); }

// A kernel handle closed on destruction.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset() {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

std::wstring to_wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// The pipe handle as the connection's stream. A pipe reports the peer's close as a broken pipe;
// for a read that is the end of the stream, as a socket's orderly close is. A read that our own
// close() ended is an aborted operation, whatever the system reported for it. Used only on the
// connection's strand.
class PipeHandleStream {
 public:
  using executor_type = asio::windows::stream_handle::executor_type;

  explicit PipeHandleStream(asio::windows::stream_handle handle) : handle_(std::move(handle)) {}

  executor_type get_executor() { return handle_.get_executor(); }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    // The handler's executor and cancellation slot carry over to the wrapper.
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler, handle_.get_executor());
    handle_.async_read_some(
        buffers, asio::bind_cancellation_slot(
                     slot, asio::bind_executor(ex, [this, h = std::forward<Handler>(handler)](
                                                       boost::system::error_code ec, std::size_t n) mutable {
                       if (closed_ && ec) {
                         ec = asio::error::operation_aborted;
                       } else if (ec == asio::error::broken_pipe) {
                         ec = asio::error::eof;
                       }
                       std::move(h)(ec, n);
                     })));
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    handle_.async_write_some(buffers, std::forward<Handler>(handler));
  }

  void close(boost::system::error_code& ec) {
    closed_ = true;
    handle_.close(ec);
  }

 private:
  asio::windows::stream_handle handle_;
  bool closed_ = false;
};

// Wraps a connected pipe handle opened for overlapped I/O; the connection owns it afterwards.
Result<std::shared_ptr<PipeConnection>, IoError> wrap_connected(const PipeOptions& options, UniqueHandle pipe) {
  boost::system::error_code ec;
  auto conn = detail::make_asio_pipe_connection<PipeHandleStream>(options.executor, *options.clock, [&](const auto& strand) {
    asio::windows::stream_handle handle(strand);
    handle.assign(pipe.get(), ec);
    if (!ec) pipe.release();
    return PipeHandleStream(std::move(handle));
  });
  if (ec) return Err{IoError::from_os(ec)};
  return conn;
}

class SddlSecuritySource final : public SecurityDescriptorSource {
 public:
  explicit SddlSecuritySource(std::optional<std::wstring> sddl) : sddl_(std::move(sddl)) {}

  Result<std::unique_ptr<PipeSecurity>, IoError> build() const override {
    if (sddl_) return pipe_security_from_sddl(*sddl_);
    auto sid = current_user_sid();
    if (!sid) return Err{std::move(sid).error()};
    return pipe_security_from_sddl(pipe_sddl_for_account(*sid));
  }

 private:
  const std::optional<std::wstring> sddl_;  // empty: the current user's text, made afresh
};

// Creates one instance of the pipe at `path`, with the settings in windows_pipe.hpp.
Result<UniqueHandle, IoError> create_instance(const std::wstring& path, const WindowsPipeSecurity& security,
                                              bool first) {
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = const_cast<void*>(security.descriptor());
  attributes.bInheritHandle = FALSE;
  const DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  const DWORD pipe_mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  HANDLE h = ::CreateNamedPipeW(path.c_str(), open_mode, pipe_mode, PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes,
                                kPipeBufferBytes, 0, &attributes);
  if (h == INVALID_HANDLE_VALUE) return Err{last_windows_error()};
  return UniqueHandle(h);
}

// One overlapped ConnectNamedPipe in flight. The OVERLAPPED must stay where it is until the
// system has finished with it, which the event tells.
struct PendingConnect {
  std::mutex mu;
  UniqueHandle pipe;  // guarded by mu; closed by BoundWindowsPipe::close() to free the name at once
  UniqueHandle event;
  OVERLAPPED overlapped{};
  bool in_flight = false;  // guarded by mu

  ~PendingConnect() {
    bool wait = false;
    {
      std::lock_guard lk(mu);
      if (in_flight && pipe.valid()) ::CancelIoEx(pipe.get(), &overlapped);
      wait = in_flight;
    }
    if (wait) ::WaitForSingleObject(event.get(), INFINITE);
  }
};

class BoundWindowsPipe final : public BoundPipe, public std::enable_shared_from_this<BoundWindowsPipe> {
 public:
  BoundWindowsPipe(PipeOptions options, std::wstring path, WindowsPipeSecurity security, UniqueHandle first)
      : options_(std::move(options)), path_(std::move(path)), security_(std::move(security)), waiting_(std::move(first)) {}

  ~BoundWindowsPipe() override { close(); }

  asio::awaitable<Result<std::shared_ptr<PipeConnection>, IoError>> accept() override {
    auto self = shared_from_this();
    for (;;) {
      auto connect = std::make_shared<PendingConnect>();
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return Err{windows_error(ERROR_OPERATION_ABORTED)};
        if (!waiting_.valid()) {
          // The instance made after the last connect could not be created; try again now.
          auto instance = create_instance(path_, security_, false);
          if (!instance) co_return Err{std::move(instance).error()};
          waiting_ = std::move(*instance);
        }
        connect->pipe = std::move(waiting_);
        current_ = connect;
      }
      auto connected = co_await wait_for_client(connect);
      {
        std::lock_guard lk(mu_);
        current_.reset();
        if (connected && !closed_) {
          // The next instance waits before this one is handed over or given up, so the name is
          // never without an owner of ours.
          auto next = create_instance(path_, security_, false);
          if (next) waiting_ = std::move(*next);
        }
      }
      if (!connected) co_return Err{std::move(connected).error()};
      if (!*connected) continue;  // the client left before it was accepted
      UniqueHandle pipe;
      {
        std::lock_guard lk(connect->mu);
        pipe = std::move(connect->pipe);
      }
      if (!pipe.valid()) co_return Err{windows_error(ERROR_OPERATION_ABORTED)};
      co_return wrap_connected(options_, std::move(pipe));
    }
  }

  void close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    waiting_.reset();
    if (current_) {
      std::lock_guard clk(current_->mu);
      if (current_->pipe.valid()) {
        ::CancelIoEx(current_->pipe.get(), &current_->overlapped);
        current_->pipe.reset();
      }
    }
  }

 private:
  // Waits for a client on connect->pipe: true when one is connected, false when one came and
  // went before it could be accepted (the instance is then spent).
  asio::awaitable<Result<bool, IoError>> wait_for_client(std::shared_ptr<PendingConnect> connect) {
    HANDLE event_copy = nullptr;
    {
      std::lock_guard lk(connect->mu);
      if (!connect->pipe.valid()) co_return Err{windows_error(ERROR_OPERATION_ABORTED)};
      connect->event = UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!connect->event.valid()) co_return Err{last_windows_error()};
      if (!::DuplicateHandle(::GetCurrentProcess(), connect->event.get(), ::GetCurrentProcess(), &event_copy, 0,
                             FALSE, DUPLICATE_SAME_ACCESS)) {
        co_return Err{last_windows_error()};
      }
      connect->overlapped.hEvent = connect->event.get();
      // The pipe handle is not yet tied to a completion port, so the result comes only through
      // the event; the handle joins the port once, when the connection takes it.
      if (::ConnectNamedPipe(connect->pipe.get(), &connect->overlapped)) {
        ::CloseHandle(event_copy);
        co_return true;
      }
      const DWORD e = ::GetLastError();
      if (e == ERROR_PIPE_CONNECTED) {
        ::CloseHandle(event_copy);
        co_return true;
      }
      if (e == ERROR_NO_DATA) {
        ::CloseHandle(event_copy);
        co_return false;
      }
      if (e != ERROR_IO_PENDING) {
        ::CloseHandle(event_copy);
        co_return Err{windows_error(e)};
      }
      connect->in_flight = true;
    }

    asio::windows::object_handle waiter(co_await asio::this_coro::executor, event_copy);
    auto [wait_error] = co_await waiter.async_wait(asio::as_tuple(asio::use_awaitable));

    std::lock_guard lk(connect->mu);
    if (wait_error) {
      // The wait itself failed: end the connect before its OVERLAPPED goes away.
      if (connect->pipe.valid()) ::CancelIoEx(connect->pipe.get(), &connect->overlapped);
      ::WaitForSingleObject(connect->event.get(), INFINITE);
      connect->in_flight = false;
      co_return Err{IoError::from_os(wait_error)};
    }
    connect->in_flight = false;
    if (!connect->pipe.valid()) co_return Err{windows_error(ERROR_OPERATION_ABORTED)};  // close() ended it
    DWORD ignored = 0;
    if (::GetOverlappedResult(connect->pipe.get(), &connect->overlapped, &ignored, FALSE)) co_return true;
    const DWORD e = ::GetLastError();
    if (e == ERROR_PIPE_CONNECTED) co_return true;
    if (e == ERROR_NO_DATA) co_return false;
    co_return Err{windows_error(e)};
  }

  const PipeOptions options_;
  const std::wstring path_;
  const WindowsPipeSecurity security_;
  std::mutex mu_;
  bool closed_ = false;                       // guarded by mu_
  UniqueHandle waiting_;                      // guarded by mu_; the instance for the next client
  std::shared_ptr<PendingConnect> current_;   // guarded by mu_; the connect in progress
};

class WindowsPipeBinder final : public PipeBinder {
 public:
  explicit WindowsPipeBinder(PipeOptions options) : options_(std::move(options)) {}

  Result<std::shared_ptr<BoundPipe>, IoError> bind(std::string_view pipe_name, const PipeSecurity& security) override {
    const auto* rule = dynamic_cast<const WindowsPipeSecurity*>(&security);
    if (rule == nullptr) {
      return Err{IoError::custom(IoErrorKind::InvalidInput, "the access rule is not one of this platform")};
    }
    std::wstring path = to_wide(pipe_full_path(pipe_name));
    auto first = create_instance(path, *rule, true);
    if (!first) return Err{std::move(first).error()};
    return std::shared_ptr<BoundPipe>(
        std::make_shared<BoundWindowsPipe>(options_, std::move(path), *rule, std::move(*first)));
  }

 private:
  const PipeOptions options_;
};

}  // namespace

std::wstring pipe_sddl_for_account(std::wstring_view sid) { return L"D:P(A;;GA;;;" + std::wstring(sid) + L")"; }

Result<std::wstring, IoError> current_user_sid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return Err{last_windows_error()};
  UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return Err{last_windows_error()};
  std::vector<std::uint8_t> buffer(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return Err{last_windows_error()};
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text)) return Err{last_windows_error()};
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

Result<std::unique_ptr<PipeSecurity>, IoError> pipe_security_from_sddl(std::wstring_view sddl) {
  const std::wstring text(sddl);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ULONG size = 0;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor, &size)) {
    return Err{last_windows_error()};
  }
  // The result is self-relative, so its bytes can be copied and the system's buffer freed.
  const auto* bytes = static_cast<const std::uint8_t*>(descriptor);
  std::vector<std::uint8_t> copy(bytes, bytes + size);
  ::LocalFree(descriptor);
  return std::unique_ptr<PipeSecurity>(std::make_unique<WindowsPipeSecurity>(std::move(copy)));
}

std::unique_ptr<SecurityDescriptorSource> make_sddl_security_source(std::wstring sddl) {
  return std::make_unique<SddlSecuritySource>(std::move(sddl));
}

std::string pipe_os_address(std::string_view pipe_name) { return pipe_full_path(pipe_name); }

std::unique_ptr<SecurityDescriptorSource> make_platform_security_source() {
  return std::make_unique<SddlSecuritySource>(std::nullopt);
}

std::unique_ptr<PipeBinder> make_platform_pipe_binder(const PipeOptions& options) {
  return std::make_unique<WindowsPipeBinder>(options);
}

std::unique_ptr<PipeListener> make_pipe_listener(const PipeOptions& options) {
  return std::make_unique<SecurePipeListener>(make_platform_pipe_binder(options), make_platform_security_source());
}

Result<std::shared_ptr<PipeConnection>, IoError> connect_pipe(const PipeOptions& options, std::string_view pipe_name) {
  if (auto valid = validate_pipe_name(pipe_name); !valid) {
    return Err{IoError::custom(IoErrorKind::InvalidInput, "Invalid name: " + valid.error())};
  }
  const std::wstring path = to_wide(pipe_full_path(pipe_name));
  // Identification only: the server may learn who the client is, never act as the client.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Err{last_windows_error()};
  return wrap_connected(options, UniqueHandle(h));
}

}  // namespace drovelith::ipc

#endif  // _WIN32
