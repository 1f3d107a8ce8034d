// The owner of a loopback TCP peer on Windows (or under wine): real connections on 127.0.0.1 and
// ::1 between sockets of this process, and from a child process (this program again, running only
// the disabled helper case below), looked up in the TCP table and checked against our token user.
// Every case runs once per address family; IPv6 is skipped, with the reason, where no ::1
// listener can be made.
//
// The connecting end always sends a byte, which the accepting end reads, before anything is
// looked up, as a real client sends its request first. Wine (8.0) needs that: it builds the
// table's owners from the descriptors each process holds open, and a process holds its socket's
// descriptor only once it has done I/O on it (an accepted socket's, never). Its IPv6 table names
// no owners at all; the cases that need one skip there, saying so.
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <windows.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <utility>

#include "platform/loopback_peer.hpp"

namespace drovelith::platform {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Family {
  const char* name;
  const char* loopback;
  const char* other;  // an address of the family that no socket of the test uses
  bool required;      // false: skip when no listener can be made on `loopback`
  bool wine_owners;   // whether wine's table of this family names owning processes
};

void PrintTo(const Family& family, std::ostream* out) { *out << family.name; }

Ipv4Endpoint v4(const tcp::endpoint& e) { return {e.address().to_v4().to_uint(), e.port()}; }

Ipv6Endpoint v6(const tcp::endpoint& e) { return {e.address().to_v6().to_bytes(), e.port()}; }

Result<std::uint32_t, std::string> peer_pid(const tcp::endpoint& local, const tcp::endpoint& peer) {
  return local.address().is_v4() ? loopback_peer_pid(v4(local), v4(peer)) : loopback_peer_pid(v6(local), v6(peer));
}

bool same_user(const tcp::endpoint& local, const tcp::endpoint& peer) {
  return local.address().is_v4() ? loopback_peer_is_same_user(v4(local), v4(peer))
                                 : loopback_peer_is_same_user(v6(local), v6(peer));
}

// The version of wine this runs under; null on Windows.
const char* wine_version() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const FARPROC found = ntdll ? GetProcAddress(ntdll, "wine_get_version") : nullptr;
  if (!found) return nullptr;
  using Version = const char* (*)();
  return reinterpret_cast<Version>(reinterpret_cast<void (*)()>(found))();
}

// Why a lookup of a live connection's peer found its entry but no owner, where wine leaves the
// owners of the family out (see above); empty, and the case goes on to fail, anywhere else.
std::string ownerless_under_wine(const Family& family, const Result<std::uint32_t, std::string>& pid) {
  if (family.wine_owners || pid || pid.error() != "no process owns the peer's socket" || !wine_version()) return {};
  return std::string("wine ") + wine_version() + " names no owning process for this connection in its TCP table";
}

// Where the child connects to: "<address> <port>", read by the helper case.
constexpr const char* kConnectTo = "DROVELITH_PEER_TEST_CONNECT_TO";

// This program started again to run only the helper case, which connects to `address`:`port`,
// sends a byte and holds the connection until the other end closes it. Ended by force if it is
// still running when the case ends.
class ChildPeer {
 public:
  ChildPeer(const std::string& address, std::uint16_t port) {
    wchar_t self[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (length == 0 || length == MAX_PATH) return;
    std::wstring command = L"\"" + std::wstring(self, length) +
                           L"\" --gtest_filter=LoopbackPeerChild.DISABLED_HoldsAConnection"
                           L" --gtest_also_run_disabled_tests";
    const std::string target = address + " " + std::to_string(port);
    SetEnvironmentVariableA(kConnectTo, target.c_str());
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    // Detached, with no standard handles: the child's report stays out of this program's log.
    started_ = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                              nullptr, &startup, &info_) != 0;
    SetEnvironmentVariableA(kConnectTo, nullptr);
  }
  ChildPeer(const ChildPeer&) = delete;
  ChildPeer& operator=(const ChildPeer&) = delete;
  ~ChildPeer() {
    if (!started_) return;
    if (WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(info_.hProcess, 1);
    CloseHandle(info_.hThread);
    CloseHandle(info_.hProcess);
  }

  bool started() const { return started_; }
  std::uint32_t pid() const { return info_.dwProcessId; }
  // The exit status once it has ended within `limit`; -1 when it is still running.
  long wait(std::chrono::milliseconds limit) const {
    if (WaitForSingleObject(info_.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return -1;
    DWORD status = 0;
    GetExitCodeProcess(info_.hProcess, &status);
    return static_cast<long>(status);
  }

 private:
  bool started_ = false;
  PROCESS_INFORMATION info_{};
};

class LoopbackPeer : public ::testing::TestWithParam<Family> {
 protected:
  void SetUp() override {
    boost::system::error_code ec;
    const tcp::endpoint at(asio::ip::make_address(GetParam().loopback), 0);
    acceptor_.open(at.protocol(), ec);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec && !GetParam().required) {
      GTEST_SKIP() << "no TCP listener on " << GetParam().loopback << " here: " << ec.message();
    }
    ASSERT_FALSE(ec) << "cannot listen on " << GetParam().loopback << ": " << ec.message();
  }

  tcp::endpoint listening() const { return acceptor_.local_endpoint(); }

  // A connection between two sockets of this process, its first byte sent and read:
  // {accepted end, connecting end}.
  std::pair<tcp::socket, tcp::socket> connect_here() {
    tcp::socket client(io_);
    client.connect(listening());
    tcp::socket server = acceptor_.accept();
    char byte = 'x';
    asio::write(client, asio::buffer(&byte, 1));
    asio::read(server, asio::buffer(&byte, 1));
    return {std::move(server), std::move(client)};
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
};

TEST_P(LoopbackPeer, PeerInThisProcessIsThisProcessAndUser) {
  auto [server, client] = connect_here();
  const auto s = server.local_endpoint(), c = server.remote_endpoint();
  ASSERT_EQ(c, client.local_endpoint());
  auto pid = peer_pid(s, c);
  if (const auto why = ownerless_under_wine(GetParam(), pid); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_EQ(*pid, GetCurrentProcessId());
  EXPECT_TRUE(same_user(s, c));
}

TEST_P(LoopbackPeer, EndpointsNotConnectedToUsAreNobodys) {
  auto [server, client] = connect_here();
  const auto s = server.local_endpoint(), c = server.remote_endpoint();
  const auto other = asio::ip::make_address(GetParam().other);
  const struct {
    const char* what;
    tcp::endpoint local, peer;
  } cases[] = {
      {"a port nobody connects from", s, tcp::endpoint(s.address(), 1)},
      {"a port of ours nobody connected to", tcp::endpoint(s.address(), 1), c},
      {"the peer's port at another address", s, tcp::endpoint(other, c.port())},
      {"our port at another address", tcp::endpoint(other, s.port()), c},
      {"the accepted end as its own peer", s, s},
      {"the connecting end as its own peer", c, c},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto pid = peer_pid(k.local, k.peer);
    ASSERT_FALSE(pid) << "owned by " << *pid;
    EXPECT_EQ(pid.error(), "no socket of the peer was found");
    EXPECT_FALSE(same_user(k.local, k.peer));
  }
}

TEST_P(LoopbackPeer, ClosedConnectionIsNobodys) {
  tcp::endpoint s, c;
  {
    auto [server, client] = connect_here();
    s = server.local_endpoint();
    c = server.remote_endpoint();
    client.close();
    server.close();
  }
  // The end that closed first waits out its time in the table, owned by no process; the kernel
  // settles the loopback closing handshake quickly but not within the close calls, so a bounded wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((same_user(s, c) || same_user(c, s)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(same_user(s, c));
  EXPECT_FALSE(same_user(c, s));
  EXPECT_FALSE(peer_pid(s, c));
  EXPECT_FALSE(peer_pid(c, s));
}

// The case that real use has: the peer is another process. Its socket's entry names that process,
// not ours, which holds the other entry of the same connection; once it has gone, nobody.
TEST_P(LoopbackPeer, PeerInAnotherProcessIsThatProcess) {
  ChildPeer child(GetParam().loopback, listening().port());
  ASSERT_TRUE(child.started()) << "cannot start the child (error " << GetLastError() << ")";
  tcp::socket server(io_);
  boost::system::error_code accepted = asio::error::timed_out;
  acceptor_.async_accept(server, [&](boost::system::error_code ec) { accepted = ec; });
  io_.run_for(std::chrono::seconds(30));
  ASSERT_FALSE(accepted) << "the child did not connect: " << accepted.message();
  char byte = 0;
  asio::read(server, asio::buffer(&byte, 1));
  const auto s = server.local_endpoint(), c = server.remote_endpoint();

  auto pid = peer_pid(s, c);
  if (const auto why = ownerless_under_wine(GetParam(), pid); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_EQ(*pid, child.pid());
  EXPECT_NE(*pid, GetCurrentProcessId());
  EXPECT_TRUE(same_user(s, c));

  server.close();  // the child reads the end of the stream and exits
  ASSERT_EQ(child.wait(std::chrono::seconds(30)), 0);
  EXPECT_FALSE(same_user(s, c));
}

INSTANTIATE_TEST_SUITE_P(Families, LoopbackPeer,
                         ::testing::Values(Family{"Ipv4", "127.0.0.1", "127.0.0.2", true, true},
                                           Family{"Ipv6", "::1", "::2", false, false}),
                         [](const ::testing::TestParamInfo<Family>& info) { return std::string(info.param.name); });

// The child's side of PeerInAnotherProcessIsThatProcess; run only by it.
TEST(LoopbackPeerChild, DISABLED_HoldsAConnection) {
  char target[128] = {};
  const DWORD length = GetEnvironmentVariableA(kConnectTo, target, sizeof(target));
  if (length == 0 || length >= sizeof(target)) GTEST_SKIP() << "started by PeerInAnotherProcessIsThatProcess only";
  const std::string text(target, length);
  const auto space = text.find(' ');
  ASSERT_NE(space, std::string::npos) << text;
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address(text.substr(0, space)),
                               static_cast<std::uint16_t>(std::stoul(text.substr(space + 1)))));
  char byte = 'x';
  asio::write(socket, asio::buffer(&byte, 1));
  boost::system::error_code ec;
  socket.read_some(asio::buffer(&byte, 1), ec);  // until the parent closes its end
}

}  // namespace
}  // namespace drovelith::platform
