#pragma once
// LoopbackHttpServer: a real HTTP/1.1 server on 127.0.0.1 (port chosen by the system) that plays
// scripted responses, for tests of everything that talks to a provider, a feed or a crash-report
// service. A script gives the status line, the headers and the body as pieces, each written as
// its own HTTP chunk (and its own socket write) after an optional pause, and says how the body
// ends: completely, cut off (the server closes the connection without the final chunk), or
// stalled (the server sends nothing more and waits for the client to give up).
//
// The server records every request it read and counts the connections that the peer closed, so
// a test can see that a cancelled client really dropped its connection.
//
// Thread-safety: the server runs its own thread. The handler runs on that thread, one request
// at a time. Every public member may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drovelith::testing {

struct BodyPiece {
  std::string bytes;
  std::chrono::milliseconds delay{0};  // pause before this piece is written
};

enum class BodyEnd {
  Complete,  // the terminating chunk; the connection stays open for the next request
  Cut,       // the connection is closed without the terminating chunk
  Stall,     // nothing more is written; the server waits until the client closes
};

struct ScriptedResponse {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<BodyPiece> pieces;
  // false: one Content-Length body made of all pieces (their delays are still waited).
  bool chunked = true;
  // With chunked false: the head first, then each piece as its own write after its pause.
  bool separate_writes = false;
  BodyEnd end = BodyEnd::Complete;
  std::chrono::milliseconds head_delay{0};  // pause before the status line
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// A server certificate and its key, as PEM texts.
struct LoopbackCertificate {
  std::string cert_pem;
  std::string key_pem;
};

// A new self-signed certificate for the address 127.0.0.1 (a CA of its own, valid for an hour).
// A client trusts it by taking `cert_pem` as its CA file.
LoopbackCertificate make_loopback_certificate();

class LoopbackHttpServer {
 public:
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

  // Binds 127.0.0.1:0 and starts serving; without a handler every request gets a 404.
  explicit LoopbackHttpServer(Handler handler = {});
  // The same over TLS with `tls` (https addresses) when given.
  LoopbackHttpServer(std::optional<LoopbackCertificate> tls, Handler handler);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT", or https for a TLS server
  std::string base_url() const;

  void set_handler(Handler handler);
  // Every request gets a copy of `response`.
  void respond_always(ScriptedResponse response);

  std::vector<RecordedRequest> requests() const;
  // Drops the requests recorded so far, so that a long run does not keep them all; counts
  // (wait_for_requests) start again from none.
  void forget_requests();
  // Waits until at least `n` requests have been read; false when `limit` passed first.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const;

  // Connections that the client closed (seen as end of stream or reset while the server read).
  std::size_t peer_closed_connections() const;
  // Waits until at least `n` such closes were seen; false when `limit` passed first.
  bool wait_for_peer_closed(std::size_t n, std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Builders for scripts.

// A 200 answer with Content-Type text/event-stream, chunked, made of `pieces`.
ScriptedResponse sse_response(std::vector<BodyPiece> pieces, BodyEnd end = BodyEnd::Complete);
// An answer with a status, a reason, a JSON body in one piece (Content-Length).
ScriptedResponse json_response(int status, std::string reason, std::string body);

// `bytes` as one piece per line (each keeps its line feed).
std::vector<BodyPiece> split_lines(std::string_view bytes, std::chrono::milliseconds delay = {});
// `bytes` in pieces of `n` bytes (the last may be shorter). REQUIRES: n > 0.
std::vector<BodyPiece> split_every(std::string_view bytes, std::size_t n, std::chrono::milliseconds delay = {});
// `bytes` cut before each of the ascending byte `offsets`.
std::vector<BodyPiece> split_at(std::string_view bytes, const std::vector<std::size_t>& offsets);

// The path of a file under tests/support/fixtures, and its bytes (empty when unreadable).
std::string fixture_path(std::string_view name);
std::string read_fixture(std::string_view name);

}  // namespace drovelith::testing
