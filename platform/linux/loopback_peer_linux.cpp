#include "platform/loopback_peer.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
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

}  // namespace

Result<std::uint32_t, std::string> loopback_peer_uid(Ipv4Endpoint local, Ipv4Endpoint peer) {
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

bool loopback_peer_is_same_user(Ipv4Endpoint local, Ipv4Endpoint peer) {
  auto uid = loopback_peer_uid(local, peer);
  return uid && *uid == static_cast<std::uint32_t>(::getuid());
}

}  // namespace drovelith::platform
