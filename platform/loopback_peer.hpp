#pragma once
// Whether the other end of a loopback TCP connection belongs to the user this process runs as.
// The local HTTP services (the browser shell, the copilot service) accept connections only from
// 127.0.0.1; any account on the machine can reach that address, so each accepted connection is
// checked against the owner of the connecting socket.
//
// Both systems find the peer's socket among the system's TCP connections: the one whose local
// end is the peer's address and whose remote end is ours. Linux asks the kernel's socket
// diagnostics (netlink) for exactly that socket and reads its owner's user id (the whole table,
// /proc/net/tcp, only where that interface is refused). Windows reads the owning process from
// the TCP table of the IP helper and compares that process's token user with ours. Thread-safe;
// a short synchronous kernel query (one netlink request, or one table query and a few handle
// calls), which never waits for another process.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <string>

#include "drovelith/support/result.hpp"

namespace drovelith::platform {

// An IPv4 endpoint; the address in host byte order (127.0.0.1 is 0x7f000001).
struct Ipv4Endpoint {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
};

// True when the peer's owner is the user this process runs as; false when it is another user or
// cannot be found (a connection that cannot be attributed is treated as foreign).
bool loopback_peer_is_same_user(Ipv4Endpoint local, Ipv4Endpoint peer);

// The same check for a coroutine on the runtime, which holds up none of its threads: on Linux the
// netlink query goes out on a non-blocking socket and its answer is awaited (a few microseconds,
// at most 100 ms), the table fallback (a file read) runs on the blocking pool; on Windows the
// whole query runs there.
boost::asio::awaitable<bool> async_loopback_peer_is_same_user(Ipv4Endpoint local, Ipv4Endpoint peer);

#ifdef _WIN32

// An IPv6 endpoint; the address in network byte order (::1 is fifteen zero bytes and a 1). Built
// by its constructor, not as an aggregate, so that an IPv4 `{address, port}` never converts to it
// (brace elision would put the address into the array) and the IPv4 calls stay unambiguous.
struct Ipv6Endpoint {
  Ipv6Endpoint() = default;
  Ipv6Endpoint(const std::array<std::uint8_t, 16>& a, std::uint16_t p) : address(a), port(p) {}
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
};

// The id of the process owning the socket at `peer` that is connected to `local`; fails when no
// such socket is found or no process owns it any more (a closed connection waiting out its time).
Result<std::uint32_t, std::string> loopback_peer_pid(Ipv4Endpoint local, Ipv4Endpoint peer);
Result<std::uint32_t, std::string> loopback_peer_pid(const Ipv6Endpoint& local, const Ipv6Endpoint& peer);

// As for IPv4; a process that cannot be opened or whose token cannot be read counts as another
// user's.
bool loopback_peer_is_same_user(const Ipv6Endpoint& local, const Ipv6Endpoint& peer);

#else

// The user id owning the socket at `peer` that is connected to `local`; fails when no such
// socket is found (the peer has gone, or the connection is not loopback TCP over IPv4).
Result<std::uint32_t, std::string> loopback_peer_uid(Ipv4Endpoint local, Ipv4Endpoint peer);

#endif

}  // namespace drovelith::platform
