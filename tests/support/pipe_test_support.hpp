#pragma once
// Helpers for the pipe suites: a private runtime folder per test (XDG_RUNTIME_DIR), coroutines
// with a visible outcome, running an io_context until a condition holds, and a raw blocking
// client of the editor pipe that sends and receives exact bytes: a Unix-domain socket, or on
// Windows a client handle of the named pipe.

#include <gtest/gtest.h>

#ifdef _WIN32
// Asio first: it needs winsock2.h ahead of the older winsock.h that windows.h brings.
#include <boost/asio/detail/socket_types.hpp>

#include <windows.h>
#else
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_environment.hpp"

namespace drovelith::testing {

// A fresh temporary folder; XDG_RUNTIME_DIR points at `runtime` inside it (not created), and is
// put back as it was afterwards.
class TempRuntimeDir {
 public:
  TempRuntimeDir() : env_("drovelith-pipe"), runtime_(env_.root() / "run") {
    env_.set("XDG_RUNTIME_DIR", runtime_.string());
  }

  const std::filesystem::path& root() const { return env_.root(); }
  const std::filesystem::path& runtime() const { return runtime_; }

  // The bridge pipe's name for the test. Windows has one namespace of pipes for every process, so
  // there each test takes a name of its own (its folder's, unique among those alive) and suites
  // run side by side; on Linux the private runtime folder keeps the usual name apart.
  std::string pipe_name() const {
#ifdef _WIN32
    return env_.root().filename().string();
#else
    return "drovelith_bridge";
#endif
  }

 private:
  TempEnvironment env_;
  std::filesystem::path runtime_;
};

template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
};

// Spawns `a` on `ctx`; the outcome fills in when it returns.
template <class T>
std::shared_ptr<Outcome<T>> spawn(boost::asio::io_context& ctx, boost::asio::awaitable<T> a) {
  auto out = std::make_shared<Outcome<T>>();
  auto body = [](boost::asio::awaitable<T> a, std::shared_ptr<Outcome<T>> out) -> boost::asio::awaitable<void> {
    out->value.emplace(co_await std::move(a));
  };
  boost::asio::co_spawn(ctx, body(std::move(a), out), [out](std::exception_ptr e) {
    out->error = e;
    out->done = true;
  });
  return out;
}

// Runs `ctx` on this thread until `pred()` holds; false after `limit` of real time (the guard
// against a hang, not a timing check).
inline bool run_until(boost::asio::io_context& ctx, const std::function<bool()>& pred,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    ctx.restart();
    ctx.run_one_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs every handler that is ready now, without waiting.
inline void drain(boost::asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}

#ifndef _WIN32
// A blocking Unix-domain client socket. Writes never raise SIGPIPE.
class RawClient {
 public:
  // Connects to `path`; check connected() afterwards.
  explicit RawClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      error_ = errno;
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int connect_error() const { return error_; }
  int fd() const { return fd_; }

  bool send_all(const std::vector<std::uint8_t>& bytes) { return send_all(bytes.data(), bytes.size()); }
  bool send_all(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const ssize_t k = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<std::size_t>(k);
    }
    return true;
  }
  // Exactly `n` bytes, or fewer when the stream ends first.
  std::vector<std::uint8_t> recv_exact(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t k = ::recv(fd_, out.data() + got, n - got, 0);
      if (k <= 0) break;
      got += static_cast<std::size_t>(k);
    }
    out.resize(got);
    return out;
  }
  // True when a read would not block within `limit` (0: look without waiting): data came, or
  // the server ended or reset the stream.
  bool readable_within(std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(limit.count(), 0))) > 0;
  }
  // Up to `n` bytes, blocking until some come: how many, 0 at the end of the stream, -1 when the
  // stream failed (a reset).
  std::ptrdiff_t receive_some(std::uint8_t* p, std::size_t n) {
    const ssize_t k = ::recv(fd_, p, n, 0);
    return k < 0 ? -1 : static_cast<std::ptrdiff_t>(k);
  }
  // Ends the sending direction: the server reads the end of the stream.
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int error_ = 0;
};

#else
// A blocking client handle of a named pipe, with the Unix client's calls. Reads with a time limit
// look with PeekNamedPipe first, since a synchronous pipe handle cannot be waited on.
class RawClient {
 public:
  // Connects to the pipe at `path` (\\.\pipe\NAME), waiting a while for a free instance when
  // every one is taken; check connected() afterwards.
  explicit RawClient(const std::string& path) {
    const std::wstring wide(path.begin(), path.end());  // test pipe names are ASCII
    for (int attempt = 0; attempt < 50; ++attempt) {
      h_ = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (h_ != INVALID_HANDLE_VALUE) return;
      error_ = static_cast<int>(::GetLastError());
      if (error_ != ERROR_PIPE_BUSY) return;
      ::WaitNamedPipeW(wide.c_str(), 100);
    }
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return h_ != INVALID_HANDLE_VALUE; }
  int connect_error() const { return error_; }

  bool send_all(const std::vector<std::uint8_t>& bytes) { return send_all(bytes.data(), bytes.size()); }
  bool send_all(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n, 1 << 20));
      if (!::WriteFile(h_, p, chunk, &written, nullptr) || written == 0) return false;
      p += written;
      n -= written;
    }
    return true;
  }
  std::vector<std::uint8_t> recv_exact(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    std::size_t got = 0;
    while (got < n) {
      const std::ptrdiff_t k = receive_some(out.data() + got, n - got);
      if (k <= 0) break;
      got += static_cast<std::size_t>(k);
    }
    out.resize(got);
    return out;
  }
  bool readable_within(std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      DWORD available = 0;
      if (!::PeekNamedPipe(h_, nullptr, 0, nullptr, &available, nullptr) || available > 0) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      ::Sleep(1);
    }
  }
  std::ptrdiff_t receive_some(std::uint8_t* p, std::size_t n) {
    // What is there already, so that a read of more than has come does not wait for the rest.
    DWORD available = 0;
    if (::PeekNamedPipe(h_, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
      n = std::min<std::size_t>(n, available);
    }
    DWORD got = 0;
    if (!::ReadFile(h_, p, static_cast<DWORD>(std::min<std::size_t>(n, 1 << 20)), &got, nullptr)) {
      return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    }
    return static_cast<std::ptrdiff_t>(got);
  }
  // A pipe has no half close: the client's end goes whole, and the server reads the end of the
  // stream just the same.
  void shutdown_write() { close(); }
  void close() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
  int error_ = 0;
};
#endif

// A frame as bytes: the 4-byte big-endian length, then `payload`.
inline std::vector<std::uint8_t> frame_bytes(const std::vector<std::uint8_t>& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

#ifndef _WIN32
// Forks a child that becomes uid/gid 65534 (needs root), connects to the socket at `path` and
// waits up to 10 s for the server to close the connection. Its exit code: 0 closed by the server,
// 1 could not switch user, 2 could not connect, 3 the server kept the connection (data or no end).
inline pid_t connect_as_other_user(const std::string& path) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(2);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char c = 0;
  const ssize_t n = ::read(fd, &c, 1);
  ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 3);
}
#endif

}  // namespace drovelith::testing
