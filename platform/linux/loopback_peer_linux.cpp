#include "platform/loopback_peer.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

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
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// One query of the kernel's socket diagnostics for exactly the peer's socket (source: the peer,
// destination: us), answered by the kernel while the request is sent: a few microseconds
// whatever the number of connections. Nothing when the interface is missing (the caller falls
// back to the table).
std::optional<Result<std::uint32_t, std::string>> uid_from_sock_diag(Ipv4Endpoint local, Ipv4Endpoint peer) {
  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return std::nullopt;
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
    return std::nullopt;
  }
  alignas(nlmsghdr) char reply[8192];
  ssize_t n = ::recv(fd.get(), reply, sizeof(reply), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    // The answer is normally queued before sendto returns; never wait long for it.
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) n = ::recv(fd.get(), reply, sizeof(reply), MSG_DONTWAIT);
  }
  if (n < 0) return std::nullopt;
  auto* h = reinterpret_cast<nlmsghdr*>(reply);
  for (int left = static_cast<int>(n); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      if (e->error == -ENOENT) return Result<std::uint32_t, std::string>(Err{std::string("no socket of the peer was found")});
      return std::nullopt;  // refused (an old kernel, a sandbox): the table answers instead
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (m->id.idiag_sport == htons(peer.port) && m->id.idiag_dport == htons(local.port) &&
        m->id.idiag_src[0] == htonl(peer.address) && m->id.idiag_dst[0] == htonl(local.address)) {
      return Result<std::uint32_t, std::string>(static_cast<std::uint32_t>(m->idiag_uid));
    }
  }
  return std::nullopt;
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

}  // namespace drovelith::platform
