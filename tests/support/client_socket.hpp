#pragma once
// A blocking loopback client socket for the suites that talk to a local service byte by byte:
// connecting, whether something can be read (data, or the peer's end) within a limit, and a time
// limit on each blocking read and write. The sockets are Asio's, which starts Winsock on Windows;
// the waits take their native handles, a descriptor on Linux and a SOCKET on Windows, where the
// wait is WSAPoll and a time limit is a DWORD of milliseconds rather than a timeval.

#include <boost/asio/ip/tcp.hpp>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace drovelith::testing {

#ifdef _WIN32
using NativeSocket = SOCKET;
#else
using NativeSocket = int;
#endif

// Connects `s` to 127.0.0.1:`port`.
inline void connect_loopback(boost::asio::ip::tcp::socket& s, std::uint16_t port, boost::system::error_code& ec) {
  s.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port), ec);
}

inline void connect_loopback(boost::asio::ip::tcp::socket& s, std::uint16_t port) {
  boost::system::error_code ec;
  connect_loopback(s, port, ec);
  if (ec) throw boost::system::system_error(ec, "connect to 127.0.0.1");
}

// True when a read on `s` would not block within `limit` (0: look without waiting): data came,
// or the peer ended or reset the connection.
inline bool readable_within(NativeSocket s, std::chrono::milliseconds limit) {
  const int ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(limit.count(), 0));
#ifdef _WIN32
  WSAPOLLFD p{};
  p.fd = s;
  p.events = POLLRDNORM;
  return ::WSAPoll(&p, 1, ms) > 0;
#else
  pollfd p{s, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
#endif
}

// Each blocking receive and send on `s` gives up after `limit` (Asio reports it as would_block,
// try_again or timed_out, by system).
inline void set_io_time_limit(NativeSocket s, std::chrono::milliseconds limit) {
#ifdef _WIN32
  const DWORD ms = static_cast<DWORD>(limit.count());
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
#endif
}

}  // namespace drovelith::testing
