#include "platform/loopback_peer.hpp"

#include "drovelith/support/blocking_work.hpp"

// winsock2.h before windows.h, and both before the IP helper's headers that use their types.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

namespace drovelith::platform {

namespace {

// Closes a kernel handle when it goes out of scope.
class PeerHandle {
 public:
  PeerHandle() = default;
  explicit PeerHandle(HANDLE h) : h_(h) {}
  PeerHandle(const PeerHandle&) = delete;
  PeerHandle& operator=(const PeerHandle&) = delete;
  ~PeerHandle() {
    if (h_) CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }

 private:
  HANDLE h_ = nullptr;
};

// The tables and the token user hold pointers and DWORDs; 8-byte words keep them aligned.
using AlignedBuffer = std::vector<std::uint64_t>;

void resize_bytes(AlignedBuffer& buffer, DWORD bytes) {
  buffer.resize((static_cast<std::size_t>(bytes) + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
}

// The table of connected TCP endpoints with their owning processes for one address family. The
// size can grow between the query for it and the read, so a short buffer is grown and asked again.
Result<AlignedBuffer, std::string> connection_table(ULONG family) {
  AlignedBuffer buffer;
  DWORD bytes = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const DWORD status = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &bytes, FALSE, family,
                                             TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (status == NO_ERROR) return buffer;
    if (status != ERROR_INSUFFICIENT_BUFFER) {
      return Err{"cannot read the TCP table (error " + std::to_string(status) + ")"};
    }
    resize_bytes(buffer, bytes + 16 * sizeof(MIB_TCP6ROW_OWNER_PID));  // room for a few new rows
    bytes = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
  }
  return Err{std::string("cannot read the TCP table (it kept growing)")};
}

// The table keeps a port in network byte order in the low 16 bits of a DWORD.
std::uint16_t row_port(DWORD port) { return ntohs(static_cast<u_short>(port & 0xffff)); }

Result<std::uint32_t, std::string> owner(DWORD pid) {
  // The system's idle process: the table names it for connections no process holds any more
  // (closed, waiting out their time).
  if (pid == 0) return Err{std::string("no process owns the peer's socket")};
  return static_cast<std::uint32_t>(pid);
}

// The user SID in the primary token of `process`, inside the TOKEN_USER the buffer holds.
Result<AlignedBuffer, std::string> token_user(HANDLE process) {
  PeerHandle token;
  if (!OpenProcessToken(process, TOKEN_QUERY, token.out())) {
    return Err{"cannot open the process token (error " + std::to_string(GetLastError()) + ")"};
  }
  DWORD bytes = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &bytes);  // asks for the size
  if (const DWORD error = GetLastError(); error != ERROR_INSUFFICIENT_BUFFER || bytes == 0) {
    return Err{"cannot read the token user (error " + std::to_string(error) + ")"};
  }
  AlignedBuffer buffer;
  resize_bytes(buffer, bytes);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), bytes, &bytes)) {
    return Err{"cannot read the token user (error " + std::to_string(GetLastError()) + ")"};
  }
  return buffer;
}

PSID sid_of(const AlignedBuffer& user) {
  return reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
}

// This process's user, read once: a process's primary token keeps its user for its lifetime.
const Result<AlignedBuffer, std::string>& our_user() {
  static const Result<AlignedBuffer, std::string> user = token_user(GetCurrentProcess());
  return user;
}

bool runs_as_this_user(std::uint32_t pid) {
  const auto& ours = our_user();
  if (!ours) return false;
  PeerHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.get()) return false;  // gone, or not ours to look at
  auto theirs = token_user(process.get());
  return theirs && EqualSid(sid_of(*theirs), sid_of(*ours));
}

}  // namespace

Result<std::uint32_t, std::string> loopback_peer_pid(Ipv4Endpoint local, Ipv4Endpoint peer) {
  auto buffer = connection_table(AF_INET);
  if (!buffer) return Err{std::move(buffer).error()};
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer->data());
  const DWORD peer_address = htonl(peer.address), local_address = htonl(local.address);
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    // The peer's own socket: its local end is the peer, its remote end is us.
    if (row.dwLocalAddr == peer_address && row_port(row.dwLocalPort) == peer.port &&
        row.dwRemoteAddr == local_address && row_port(row.dwRemotePort) == local.port) {
      return owner(row.dwOwningPid);
    }
  }
  return Err{std::string("no socket of the peer was found")};
}

Result<std::uint32_t, std::string> loopback_peer_pid(const Ipv6Endpoint& local, const Ipv6Endpoint& peer) {
  auto buffer = connection_table(AF_INET6);
  if (!buffer) return Err{std::move(buffer).error()};
  const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer->data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
    if (std::memcmp(row.ucLocalAddr, peer.address.data(), 16) == 0 && row_port(row.dwLocalPort) == peer.port &&
        std::memcmp(row.ucRemoteAddr, local.address.data(), 16) == 0 && row_port(row.dwRemotePort) == local.port) {
      return owner(row.dwOwningPid);
    }
  }
  return Err{std::string("no socket of the peer was found")};
}

bool loopback_peer_is_same_user(Ipv4Endpoint local, Ipv4Endpoint peer) {
  auto pid = loopback_peer_pid(local, peer);
  return pid && runs_as_this_user(*pid);
}

boost::asio::awaitable<bool> async_loopback_peer_is_same_user(Ipv4Endpoint local, Ipv4Endpoint peer) {
  co_return co_await run_blocking([=] { return loopback_peer_is_same_user(local, peer); });
}

bool loopback_peer_is_same_user(const Ipv6Endpoint& local, const Ipv6Endpoint& peer) {
  auto pid = loopback_peer_pid(local, peer);
  return pid && runs_as_this_user(*pid);
}

}  // namespace drovelith::platform
