// The editor pipe on Linux: a Unix-domain stream socket in the user's runtime folder.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "../asio_pipe_connection.hpp"
#include "drovelith/ipc/pipe_name.hpp"
#include "drovelith/ipc/pipe_platform.hpp"

namespace drovelith::ipc {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

namespace {

constexpr int kListenBacklog = 8;

IoError errno_error(int e) { return IoError::from_os(std::error_code(e, std::system_category())); }
IoError last_errno_error() { return errno_error(errno); }

// A file descriptor closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The access rule on Linux: who may reach the socket is decided by the modes of its folder and
// of the socket file, both limited to the owner, and by the peer check at accept.
class UnixModeSecurity final : public PipeSecurity {
 public:
  mode_t folder_mode = 0700;
  mode_t socket_mode = 0600;
};

class UnixSecuritySource final : public SecurityDescriptorSource {
 public:
  Result<std::unique_ptr<PipeSecurity>, IoError> build() const override {
    return std::unique_ptr<PipeSecurity>(std::make_unique<UnixModeSecurity>());
  }
};

std::string runtime_folder() {
  // A relative XDG_RUNTIME_DIR is to be ignored, like an unset one.
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/') {
    std::string folder(xdg);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
  }
  return "/tmp/drovelith-" + std::to_string(::geteuid());
}

// Creates `folder` (mode 0700) when it is missing, then requires a real directory of the
// effective user that no one else may enter.
Result<void, IoError> ensure_private_folder(const std::string& folder, mode_t mode) {
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return Err{last_errno_error()};
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return Err{last_errno_error()};
  if (S_ISLNK(st.st_mode)) {
    return Err{IoError::custom(IoErrorKind::PermissionDenied, "runtime folder " + folder + " is a symbolic link")};
  }
  if (!S_ISDIR(st.st_mode)) {
    return Err{IoError::custom(IoErrorKind::AlreadyExists, "runtime folder " + folder + " is not a directory")};
  }
  if (st.st_uid != ::geteuid()) {
    return Err{IoError::custom(IoErrorKind::PermissionDenied,
                               fmt::format("runtime folder {} is owned by uid {}, not {}", folder, st.st_uid, ::geteuid()))};
  }
  if ((st.st_mode & 077) != 0) {
    return Err{IoError::custom(IoErrorKind::PermissionDenied,
                               fmt::format("runtime folder {} is open to other users (mode {:04o})", folder,
                                           st.st_mode & 07777))};
  }
  return {};
}

Result<sockaddr_un, IoError> socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    return Err{IoError::custom(IoErrorKind::InvalidInput, fmt::format("socket path longer than {} bytes: {}",
                                                                      sizeof(addr.sun_path) - 1, path))};
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Whether something accepts connections at `addr`: the name has a live owner. A refused
// connection means the file is stale.
Result<bool, IoError> has_live_owner(const sockaddr_un& addr) {
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe.valid()) return Err{last_errno_error()};
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return true;
  const int e = errno;
  // A full backlog (EAGAIN) also means that someone listens.
  if (e == EAGAIN || e == EINPROGRESS) return true;
  if (e == ECONNREFUSED || e == ENOENT) return false;
  return Err{errno_error(e)};
}

// Whether the client on `fd` runs as the effective user of this process.
bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return false;
  return cred.uid == ::geteuid();
}

// Wraps a connected socket descriptor; the descriptor is owned by the connection afterwards.
Result<std::shared_ptr<PipeConnection>, IoError> wrap_connected(const PipeOptions& options, UniqueFd fd) {
  boost::system::error_code ec;
  auto conn = detail::make_asio_pipe_connection(options.executor, *options.clock, [&](const auto& strand) {
    using Strand = std::decay_t<decltype(strand)>;
    if constexpr (std::is_same_v<Strand, asio::strand<asio::io_context::executor_type>>) {
      // On the strand itself, as its own executor type: every operation completes there without
      // a handler bound to it, and copies of it for an operation's work allocate nothing.
      asio::basic_stream_socket<asio::local::stream_protocol, Strand> socket(strand);
      socket.assign(asio::local::stream_protocol(), fd.get(), ec);
      if (!ec) fd.release();
      return socket;
    } else {
      // On the executor under the strand: every operation starts on the strand and its handler is
      // bound there, and an executor without a strand inside is copied for each operation's work
      // without an allocation.
      Socket socket(strand.get_inner_executor());
      socket.assign(asio::local::stream_protocol(), fd.get(), ec);
      if (!ec) fd.release();
      return socket;
    }
  });
  if (ec) return Err{IoError::from_os(ec)};
  return conn;
}

class BoundUnixPipe final : public BoundPipe, public std::enable_shared_from_this<BoundUnixPipe> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;

  BoundUnixPipe(PipeOptions options, std::string path, UniqueFd lock, dev_t dev, ino_t ino)
      : options_(std::move(options)),
        strand_(asio::make_strand(options_.executor)),
        acceptor_(strand_),
        path_(std::move(path)),
        lock_(std::move(lock)),
        dev_(dev),
        ino_(ino) {}

  ~BoundUnixPipe() override { release_name(); }

  // REQUIRES: called once, before the pipe is shared.
  Result<void, IoError> adopt(UniqueFd listening) {
    boost::system::error_code ec;
    acceptor_.assign(asio::local::stream_protocol(), listening.get(), ec);
    if (ec) return Err{IoError::from_os(ec)};
    listening.release();
    return {};
  }

  asio::awaitable<Result<std::shared_ptr<PipeConnection>, IoError>> accept() override {
    // The operation is made outside the co_await expression: g++ 12 destroys some temporaries
    // of such an expression twice.
    auto op = start_accept();
    co_return co_await std::move(op);
  }

  void close() override {
    release_name();
    asio::dispatch(strand_, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
    });
  }

 private:
  // Frees the name for the next listener: removes the socket file if it is still ours and drops
  // the lock. The listening descriptor itself is closed on the strand.
  void release_name() {
    std::lock_guard lk(mu_);
    if (!lock_.valid()) return;
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
    lock_.reset();
  }

  using Accepted = Result<std::shared_ptr<PipeConnection>, IoError>;

  asio::awaitable<Accepted> start_accept() {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(Accepted)>(
        [self = shared_from_this()](auto handler) {
          asio::dispatch(self->strand_, [self, handler = std::move(handler)]() mutable {
            self->wait_for_client(std::move(handler));
          });
        },
        asio::use_awaitable);
  }

  // Hands `result` to the awaiting coroutine on its own executor.
  template <class Handler>
  void complete(Handler handler, Accepted result) {
    auto ex = asio::get_associated_executor(handler, strand_);
    asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
    });
  }

  // On the strand: waits until a client is queued, accepts it, and hands it over unless it runs
  // as another user, in which case it is closed and the wait goes on.
  template <class Handler>
  void wait_for_client(Handler handler) {
    if (!acceptor_.is_open()) {
      complete(std::move(handler), Err{errno_error(ECANCELED)});
      return;
    }
    acceptor_.async_wait(
        asio::socket_base::wait_read,
        asio::bind_executor(strand_, [self = shared_from_this(), handler = std::move(handler)](
                                         boost::system::error_code ec) mutable {
          if (ec) {
            self->complete(std::move(handler), Err{IoError::from_os(ec)});
            return;
          }
          UniqueFd fd(::accept4(self->acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
          if (!fd.valid()) {
            const int e = errno;
            // The client may have gone between the wakeup and the accept.
            if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO) {
              self->wait_for_client(std::move(handler));
              return;
            }
            self->complete(std::move(handler), Err{errno_error(e)});
            return;
          }
          if (!peer_is_same_user(fd.get())) {
            fd.reset();
            self->wait_for_client(std::move(handler));
            return;
          }
          self->complete(std::move(handler), wrap_connected(self->options_, std::move(fd)));
        }));
  }

  const PipeOptions options_;
  Strand strand_;
  asio::local::stream_protocol::acceptor acceptor_;  // touched only on strand_
  const std::string path_;
  std::mutex mu_;
  UniqueFd lock_;  // guarded by mu_; valid while the name is held
  const dev_t dev_;
  const ino_t ino_;
};

class UnixPipeBinder final : public PipeBinder {
 public:
  explicit UnixPipeBinder(PipeOptions options) : options_(std::move(options)) {}

  Result<std::shared_ptr<BoundPipe>, IoError> bind(std::string_view pipe_name, const PipeSecurity& security) override {
    const auto* rule = dynamic_cast<const UnixModeSecurity*>(&security);
    if (rule == nullptr) {
      return Err{IoError::custom(IoErrorKind::InvalidInput, "the access rule is not one of this platform")};
    }
    const std::string folder = runtime_folder();
    if (auto ok = ensure_private_folder(folder, rule->folder_mode); !ok) return Err{std::move(ok).error()};
    const std::string path = folder + "/" + std::string(pipe_name);
    auto addr = socket_address(path);
    if (!addr) return Err{std::move(addr).error()};

    // The lock serialises listeners of the same name, so that two starting at once cannot both
    // take a stale socket file for their own.
    const std::string lock_path = path + ".lock";
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.valid()) return Err{last_errno_error()};
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      return Err{errno_error(e == EWOULDBLOCK ? EADDRINUSE : e)};
    }

    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) {
        return Err{IoError::custom(IoErrorKind::AlreadyExists, path + " exists and is not a socket")};
      }
      auto live = has_live_owner(*addr);
      if (!live) return Err{std::move(live).error()};
      if (*live) return Err{errno_error(EADDRINUSE)};
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err{last_errno_error()};
    } else if (errno != ENOENT) {
      return Err{last_errno_error()};
    }

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return Err{last_errno_error()};
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) return Err{last_errno_error()};
    // The folder keeps others out while the socket still has the umask's mode.
    if (::chmod(path.c_str(), rule->socket_mode) != 0 || ::listen(fd.get(), kListenBacklog) != 0 ||
        ::lstat(path.c_str(), &st) != 0) {
      const int e = errno;
      ::unlink(path.c_str());
      return Err{errno_error(e)};
    }
    auto bound = std::make_shared<BoundUnixPipe>(options_, path, std::move(lock), st.st_dev, st.st_ino);
    if (auto ok = bound->adopt(std::move(fd)); !ok) return Err{std::move(ok).error()};
    return std::shared_ptr<BoundPipe>(std::move(bound));
  }

 private:
  const PipeOptions options_;
};

}  // namespace

std::string pipe_os_address(std::string_view pipe_name) { return runtime_folder() + "/" + std::string(pipe_name); }

std::unique_ptr<SecurityDescriptorSource> make_platform_security_source() {
  return std::make_unique<UnixSecuritySource>();
}

std::unique_ptr<PipeBinder> make_platform_pipe_binder(const PipeOptions& options) {
  return std::make_unique<UnixPipeBinder>(options);
}

std::unique_ptr<PipeListener> make_pipe_listener(const PipeOptions& options) {
  return std::make_unique<SecurePipeListener>(make_platform_pipe_binder(options), make_platform_security_source());
}

Result<std::shared_ptr<PipeConnection>, IoError> connect_pipe(const PipeOptions& options, std::string_view pipe_name) {
  if (auto valid = validate_pipe_name(pipe_name); !valid) {
    return Err{IoError::custom(IoErrorKind::InvalidInput, "Invalid name: " + valid.error())};
  }
  auto addr = socket_address(pipe_os_address(pipe_name));
  if (!addr) return Err{std::move(addr).error()};
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Err{last_errno_error()};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) return Err{last_errno_error()};
  return wrap_connected(options, std::move(fd));
}

}  // namespace drovelith::ipc
