#pragma once
// The browser back end: the shell's pages and message contract over loopback HTTP and a
// WebSocket, for headless runs and the browser suites. One page per window label, at
// "http://127.0.0.1:<port>/<label>.html?token=<token>"; the windows themselves are the sim back
// end's records, so window operations act on those.
//
// Who gets in: the server listens on 127.0.0.1 only, and every connection must come from a socket
// of the user this process runs as. A document is served only with the run's random token in its
// address, which also sets a cookie for this origin that the page's other requests carry. The
// WebSocket (one per page, path "/__drovelith/ws") must carry the token, the page's own origin in
// Origin, and a known window label; anything else is refused before any page message is read.
// Documents are served with the injected host script (a same-origin file, since the pages allow no
// inline script) and with their own content-security policy as a response header.
//
// Thread-safety: start() and the accessors may be called from any thread; the server runs on the
// executor it is given (a multi-threaded one is fine: each connection runs on a strand).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "drovelith/support/result.hpp"
#include "shell/assets.hpp"
#include "shell/shell.hpp"

namespace drovelith::shell::browser {

class BrowserShell {
 public:
  // Listens on 127.0.0.1 at `port` (0: one the system picks) and serves `shell`'s pages from
  // `assets`. `shell` and `assets` must outlive the server's executor.
  static Result<std::unique_ptr<BrowserShell>, std::string> start(boost::asio::any_io_executor executor, Shell& shell,
                                                                  const AssetTable& assets, std::uint16_t port = 0);
  ~BrowserShell();
  BrowserShell(const BrowserShell&) = delete;
  BrowserShell& operator=(const BrowserShell&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>"
  const std::string& origin() const;
  const std::string& token() const;
  // The address at which the page of window `label` opens (token included).
  std::string page_address(std::string_view label) const;

  // Stops accepting; open connections end when their peers go or the executor stops.
  void stop();

  struct State;

 private:
  explicit BrowserShell(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The script the browser back end serves as "/__drovelith/host.js": it defines the host object and
// carries its messages over the page's WebSocket.
std::string_view browser_host_script();

}  // namespace drovelith::shell::browser
