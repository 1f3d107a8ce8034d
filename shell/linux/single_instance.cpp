/*
 * Settles whether this process is the first instance, and carries a later start's arguments to the
 * first. Under a file lock, acquire tries to connect to the socket: if that succeeds it sends its
 * arguments as JSON and reports false, otherwise it binds the socket itself and watches it on the
 * GLib main loop. From then on on_accept reads one message per connection, checks the sender's
 * user and runs the stored callback. The object must stay alive for as long as the instance should
 * keep listening.
 */
#include "shell/linux/single_instance.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib-unix.h>
#include <glib.h>

#include "drovelith/support/json_reader.hpp"

namespace drovelith::shell {

namespace {

// A relative or empty XDG_RUNTIME_DIR is ignored. The fallback carries the effective user id so
// that users do not share a folder: id 1000 gives /tmp/drovelith-1000.
std::string instance_folder() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  return "/tmp/drovelith-" + std::to_string(::geteuid());
}

// An existing folder is no error, so the checks run on new and old folders alike. lstat does not
// follow links, so a link fails the folder test. Mode 0700 passes; 0755 is refused because 0755 &
// 077 leaves 055.
Result<void, std::string> private_folder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Err{"cannot create " + folder};
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Err{folder + " is not a folder"};
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return Err{folder + " is not private to this user"};
  return {};
}

class UnixSingleInstance final : public SingleInstance {
 public:
  explicit UnixSingleInstance(std::string folder) : folder_(std::move(folder)) {}
  // The watch goes first, so the loop does not poll a closed descriptor or call back into a
  // destroyed object. A later start has no `listen_fd_` and so leaves the first instance's socket
  // file alone.
  ~UnixSingleInstance() override {
    if (watch_ != 0) g_source_remove(watch_);
    if (listen_fd_ >= 0) {
      ::close(listen_fd_);
      ::unlink(path().c_str());
    }
  }

  Result<bool, std::string> acquire(SecondStart on_second_start) override {
    if (auto ok = private_folder(folder_); !ok) return Err{ok.error()};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy below includes the terminating zero, so a path exactly as long as the array is
    // already too long.
    if (path().size() >= sizeof(addr.sun_path)) return Err{"socket path too long: " + path()};
    std::memcpy(addr.sun_path, path().c_str(), path().size() + 1);

    // The lock is held from the probe until the socket listens. Without it two starts could both
    // find nobody there, and the second would unlink the socket the first had just bound.
    const int lock = ::open((path() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) return Err{"cannot open the instance lock"};
    ::flock(lock, LOCK_EX);
    // A lambda called on the spot, so that each return inside it still passes through the unlock
    // and close below.
    auto result = [&]() -> Result<bool, std::string> {
      const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (probe < 0) return Err{std::string("cannot create a socket")};
      // The connection succeeds once the other side listens, even before it accepts, so the first
      // instance need not be in its loop yet.
      if (::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
        hand_over(probe);
        ::close(probe);
        return false;
      }
      ::close(probe);
      ::unlink(path().c_str());  // nobody listens: a socket left by a dead instance
      listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
          ::chmod(path().c_str(), 0600) != 0 || ::listen(listen_fd_, 8) != 0) {
        return Err{"cannot listen at " + path()};
      }
      // The callback is stored before the watch exists, since on_accept uses it. The watch holds a
      // plain `this`, which is why the destructor must remove it.
      callback_ = std::move(on_second_start);
      watch_ = g_unix_fd_add(listen_fd_, G_IO_IN, on_accept, this);
      return true;
    }();
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return result;
  }

 private:
  std::string path() const { return folder_ + "/drovelith_instance"; }

  // The two seconds apply to each single send or receive, not to the exchange as a whole.
  static void set_timeout(int fd) {
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  }

  // This start's arguments and folder, then the end of the message; the first answers one byte.
  static void hand_over(int fd) {
    set_timeout(fd);
    json::Value args = json::Value::array();
    for (auto& a : own_arguments()) args.push_back(a);
    char* cwd = g_get_current_dir();
    const std::string text = json::Value{{"args", args}, {"cwd", cwd}}.dump();
    g_free(cwd);
    std::size_t sent = 0;
    // A send may take only part of the text, so the loop continues from `sent`. MSG_NOSIGNAL turns
    // a closed peer into an error return instead of a fatal SIGPIPE. Giving up here does not
    // change the answer of acquire, which is still false.
    while (sent < text.size()) {
      const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    // The half-close above is what ends the reader's loop with a zero receive; the sending
    // direction is finished, but the answer byte can still arrive.
    char ack = 0;
    (void)::recv(fd, &ack, 1, 0);
  }

  // Runs on the main loop and handles one connection per call. Every path returns
  // G_SOURCE_CONTINUE, because anything else would remove the watch and later starts would go
  // unheard.
  static gboolean on_accept(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<UnixSingleInstance*>(data);
    const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return G_SOURCE_CONTINUE;
    ucred cred{};
    socklen_t len = sizeof(cred);
    // The kernel supplies the peer's user id. Another user's connection is closed unread and
    // unanswered, leaving `text` empty.
    const bool same_user = ::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
    std::string text;
    if (same_user) {
      set_timeout(conn);
      char buf[4096];
      constexpr std::size_t kMax = 256 * 1024;
      for (;;) {
        const ssize_t n = ::recv(conn, buf, sizeof(buf), 0);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // Above 262144 bytes the text is emptied rather than cut, so the message is dropped as a
        // whole.
        if (text.size() > kMax) {
          text.clear();
          break;
        }
      }
      (void)::send(conn, "k", 1, MSG_NOSIGNAL);
    }
    ::close(conn);
    // An empty text, from another user or an oversized message, is not an object and ends here
    // without a callback.
    auto parsed = json::Value::parse(text, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("args") || !parsed["args"].is_array()) return G_SOURCE_CONTINUE;
    std::vector<std::string> args;
    for (const auto& a : parsed["args"]) {
      if (a.is_string()) args.push_back(a.get<std::string>());
    }
    const std::string cwd = parsed.value("cwd", "");
    if (self->callback_) self->callback_(std::move(args), cwd);
    return G_SOURCE_CONTINUE;
  }

  const std::string folder_;
  int listen_fd_ = -1;
  guint watch_ = 0;
  SecondStart callback_;
};

}  // namespace

std::shared_ptr<SingleInstance> make_single_instance(std::string folder) {
  return std::make_shared<UnixSingleInstance>(folder.empty() ? instance_folder() : std::move(folder));
}

// The kernel separates the arguments with zero bytes, so app\0--x\0 gives app and --x. The
// program's own name is therefore the first element, and an empty argument is kept as an empty
// string.
std::vector<std::string> own_arguments() {
  std::vector<std::string> args;
  gchar* text = nullptr;
  gsize size = 0;
  if (!g_file_get_contents("/proc/self/cmdline", &text, &size, nullptr)) return args;
  std::string_view rest(text, size);
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    // Without a final zero byte, the rest of the text has just been added as the last argument.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  g_free(text);
  return args;
}

}  // namespace drovelith::shell
