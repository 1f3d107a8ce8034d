#include "platform/loopback_peer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "drovelith/support/blocking_work.hpp"

namespace drovelith::platform {

namespace {

// /proc/net/tcp prints an address as the 32 bits of its network-order bytes read as a native
// integer, and the port in host order, both in hex: "0100007F:1F90" on this machine for
// 127.0.0.1:8080.
bool parse_endpoint(const char* text, std::uint32_t& address, std::uint16_t& port) {
  unsigned a = 0, p = 0;
  if (std::sscanf(text, "%8X:%4X", &a, &p) != 2) return false;
  address = ntohl(a);
  port = static_cast<std::uint16_t>(p);
  return true;
}

// The whole table, for a kernel without the socket-diagnostics interface.
Result<std::uint32_t, std::string> uid_from_proc_table(Ipv4Endpoint local, Ipv4Endpoint peer) {
  std::ifstream table("/proc/net/tcp");
  if (!table) return Err{std::string("cannot read /proc/net/tcp")};
  std::string line;
  std::getline(table, line);  // the column titles
  while (std::getline(table, line)) {
    char local_text[64] = {}, remote_text[64] = {};
    unsigned state = 0;
    unsigned long uid = 0;
    // sl local rem st tx:rx tr:when retrnsmt uid
    if (std::sscanf(line.c_str(), " %*d: %63s %63s %X %*s %*s %*s %lu", local_text, remote_text, &state, &uid) != 4) {
      continue;
    }
    Ipv4Endpoint l, r;
    if (!parse_endpoint(local_text, l.address, l.port) || !parse_endpoint(remote_text, r.address, r.port)) continue;
    // The peer's own socket: its local end is the peer, its remote end is us.
    if (l.address == peer.address && l.port == peer.port && r.address == local.address && r.port == local.port) {
      return static_cast<std::uint32_t>(uid);
    }
  }
  return Err{std::string("no socket of the peer was found")};
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The kernel's socket diagnostics, asked for exactly the peer's socket (source: the peer,
// destination: us), answered by the kernel while the request is sent: a few microseconds
// whatever the number of connections. The socket does not block.
Fd send_sock_diag_query(Ipv4Endpoint local, Ipv4Endpoint peer) {
  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return fd;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof(query);
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.header.nlmsg_seq = 1;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0u;
  query.request.id.idiag_sport = htons(peer.port);
  query.request.id.idiag_dport = htons(local.port);
  query.request.id.idiag_src[0] = htonl(peer.address);
  query.request.id.idiag_dst[0] = htonl(local.address);
  query.request.id.idiag_if = 0;
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &query, sizeof(query), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    return Fd(-1);
  }
  return fd;
}

// What a read of the answer gives: the peer's user id, that no such socket exists, nothing when
// the interface is refused (the caller falls back to the table), or `again` when the answer is
// not there yet.
struct DiagAnswer {
  bool again = false;
  std::optional<Result<std::uint32_t, std::string>> found;
};

DiagAnswer read_sock_diag_answer(int fd, Ipv4Endpoint local, Ipv4Endpoint peer) {
  alignas(nlmsghdr) char reply[8192];
  const ssize_t n = ::recv(fd, reply, sizeof(reply), MSG_DONTWAIT);
  if (n < 0) return {errno == EAGAIN || errno == EWOULDBLOCK, std::nullopt};
  auto* h = reinterpret_cast<nlmsghdr*>(reply);
  for (int left = static_cast<int>(n); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      if (e->error == -ENOENT) return {false, Result<std::uint32_t, std::string>(Err{std::string("no socket of the peer was found")})};
      return {};  // refused (an old kernel, a sandbox): the table answers instead
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (m->id.idiag_sport == htons(peer.port) && m->id.idiag_dport == htons(local.port) &&
        m->id.idiag_src[0] == htonl(peer.address) && m->id.idiag_dst[0] == htonl(local.address)) {
      return {false, Result<std::uint32_t, std::string>(static_cast<std::uint32_t>(m->idiag_uid))};
    }
  }
  return {};
}

// The answer normally waits queued once sendto returns; it is never waited for long.
constexpr int kSockDiagWaitMs = 100;

std::optional<Result<std::uint32_t, std::string>> uid_from_sock_diag(Ipv4Endpoint local, Ipv4Endpoint peer) {
  Fd fd = send_sock_diag_query(local, peer);
  if (fd.get() < 0) return std::nullopt;
  DiagAnswer answer = read_sock_diag_answer(fd.get(), local, peer);
  if (answer.again) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, kSockDiagWaitMs) > 0) answer = read_sock_diag_answer(fd.get(), local, peer);
  }
  return std::move(answer.found);
}

boost::asio::awaitable<std::optional<Result<std::uint32_t, std::string>>> async_uid_from_sock_diag(Ipv4Endpoint local,
                                                                                                    Ipv4Endpoint peer) {
  using namespace boost::asio::experimental::awaitable_operators;
  Fd fd = send_sock_diag_query(local, peer);
  if (fd.get() < 0) co_return std::nullopt;
  DiagAnswer answer = read_sock_diag_answer(fd.get(), local, peer);
  if (answer.again) {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::posix::stream_descriptor readable(executor, fd.get());
    boost::asio::steady_timer limit(executor, std::chrono::milliseconds(kSockDiagWaitMs));
    constexpr auto kAsTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    auto waited = co_await (readable.async_wait(boost::asio::posix::stream_descriptor::wait_read, kAsTuple) ||
                            limit.async_wait(kAsTuple));
    (void)readable.release();  // the descriptor stays Fd's to close
    if (waited.index() == 0) answer = read_sock_diag_answer(fd.get(), local, peer);
  }
  co_return std::move(answer.found);
}

}  // namespace

Result<std::uint32_t, std::string> loopback_peer_uid(Ipv4Endpoint local, Ipv4Endpoint peer) {
  if (auto found = uid_from_sock_diag(local, peer)) return std::move(*found);
  return uid_from_proc_table(local, peer);
}

bool loopback_peer_is_same_user(Ipv4Endpoint local, Ipv4Endpoint peer) {
  auto uid = loopback_peer_uid(local, peer);
  return uid && *uid == static_cast<std::uint32_t>(::getuid());
}

boost::asio::awaitable<bool> async_loopback_peer_is_same_user(Ipv4Endpoint local, Ipv4Endpoint peer) {
  auto found = co_await async_uid_from_sock_diag(local, peer);
  if (!found) found = co_await run_blocking([=] { return uid_from_proc_table(local, peer); });
  co_return *found && **found == static_cast<std::uint32_t>(::getuid());
}

}  // namespace drovelith::platform
