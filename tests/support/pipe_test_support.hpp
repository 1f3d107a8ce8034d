#pragma once
// Helpers for the pipe suites: a private runtime folder per test (XDG_RUNTIME_DIR), coroutines
// with a visible outcome, running an io_context until a condition holds, and a raw blocking
// client socket that sends and receives exact bytes (not on Windows, whose pipe suites speak to
// the named pipe themselves).

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cerrno>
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
