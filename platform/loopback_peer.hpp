#pragma once
// Whether the other end of a loopback TCP connection belongs to the user this process runs as.
// The local HTTP services (the browser shell, the copilot service) accept connections only from
// 127.0.0.1; any account on the machine can reach that address, so each accepted connection is
// checked against the owner of the connecting socket.
//
// Linux finds the owner in the kernel's table of TCP sockets (/proc/net/tcp): the socket whose
// local end is the peer's address and whose remote end is ours. Thread-safe; blocking (it reads a
// small kernel file).

#include <cstdint>
#include <string>

#include "drovelith/support/result.hpp"

namespace drovelith::platform {

// An IPv4 endpoint; the address in host byte order (127.0.0.1 is 0x7f000001).
struct Ipv4Endpoint {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
};

// The user id owning the socket at `peer` that is connected to `local`; fails when no such
// socket is found (the peer has gone, or the connection is not loopback TCP over IPv4).
Result<std::uint32_t, std::string> loopback_peer_uid(Ipv4Endpoint local, Ipv4Endpoint peer);

// True when the peer's owner is the user this process runs as; false when it is another user or
// cannot be found (a connection that cannot be attributed is treated as foreign).
bool loopback_peer_is_same_user(Ipv4Endpoint local, Ipv4Endpoint peer);

}  // namespace drovelith::platform
