#pragma once
// HttpClient: the one outgoing HTTP layer of the program (model providers, model validation, the
// update feed, crash reports), on libcurl with TLS verification always on.
//
// A client owns one transfer engine: a libcurl multi handle driven by a thread of its own. A
// request is handed to that thread; `send` completes on the caller's executor once the status
// line and the headers have arrived, and the body then arrives piece by piece through
// `HttpResponse::next_chunk`, in the order and the pieces in which the network delivered it.
// The engine buffers a bounded number of pieces per transfer; beyond that it pauses the transfer
// (TCP flow control then holds the sender) until the consumer catches up, so a slow consumer
// never makes the process buffer a whole answer.
//
// Cancellation stops a transfer at once: destroying an HttpResponse, calling cancel(), or
// cancelling (any cancellation type) a pending `send` or `next_chunk` through Asio's
// per-operation cancellation removes the transfer from the engine, which closes its
// connection. The cancelled wait completes with HttpErrorKind::Cancelled; the transfer cannot
// be resumed.
//
// Proxies come from the environment as libcurl reads them (http_proxy, HTTPS_PROXY, ALL_PROXY,
// NO_PROXY) unless the options name one. Only http and https URLs are followed; redirects are
// not followed (a redirect is answered as it is, with its status). Error texts never contain
// the request's URL, because some providers carry the API key in the query.
//
// Thread-safety: HttpClient is a counted handle; copies share one engine, and every member may
// be called from any thread. The engine stops when the last client copy and the last response
// of it are gone. An HttpResponse is used by one task at a time (one pending next_chunk at
// most) and may move between threads between calls. Completions run on the executor associated
// with the waiting handler, never on the engine's thread.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovelith/support/result.hpp"

namespace drovelith::platform {

struct HttpHeader {
  std::string name;
  std::string value;

  bool operator==(const HttpHeader&) const = default;
};

struct HttpRequest {
  std::string method = "GET";  // "GET", "POST", or any other token
  std::string url;             // http:// or https:// only
  std::vector<HttpHeader> headers;
  std::string body;  // sent when not empty, or always for POST
  // Limit for the whole exchange, body included; absent: the client's default.
  std::optional<std::chrono::milliseconds> timeout;
  // Follow redirects (at most five) as long as each leads to an https address; the answer is
  // the last response's. Off: a redirect is the answer.
  bool follow_https_redirects = false;
};

struct HttpClientOptions {
  // Default limit of a whole exchange; absent: none (a stream may run as long as it likes).
  std::optional<std::chrono::milliseconds> timeout;
  // Limit for establishing the connection (TCP and TLS); absent: libcurl's default.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Absent: proxies from the environment. Empty: no proxy at all. Otherwise the proxy URL.
  std::optional<std::string> proxy;
  // A CA bundle used in place of libcurl's default file (tests with their own CA). Verification
  // of the peer and of its name stays on whatever is given here.
  std::optional<std::string> ca_file;
  // Body pieces buffered per transfer before the transfer is paused. REQUIRES: > 0.
  std::size_t body_buffer_pieces = 64;
};

enum class HttpErrorKind {
  InvalidRequest,  // malformed URL, method, header, or a scheme other than http/https
  Connect,         // name resolution, TCP connection, proxy
  Tls,             // handshake or certificate verification
  Timeout,         // a configured time limit passed
  Cancelled,       // the caller stopped the transfer
  Transfer,        // the exchange broke off (connection cut, malformed response, ...)
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Transfer;
  std::string message;  // one line, no URL, no header values

  const std::string& text() const { return message; }
};

namespace detail {
struct HttpTransfer;
struct HttpEngine;
}  // namespace detail

// A response whose status and headers have arrived; the body is read with next_chunk.
// Move-only. Destroying it before the body ended stops the transfer.
class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;
  ~HttpResponse();

  int status() const;
  // The reason phrase as the server sent it; empty for HTTP/2 and for servers that send none.
  const std::string& reason() const;
  // The final response's headers in arrival order (no interim 1xx or proxy headers).
  const std::vector<HttpHeader>& headers() const;
  // The first header of that name (ASCII case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;

  // The next piece of the body (never empty), nothing once the body has ended, or the error
  // that ended it. After the end or an error every further call answers the same.
  // REQUIRES: no other next_chunk of this response is pending.
  boost::asio::awaitable<Result<std::optional<std::string>, HttpError>> next_chunk();

  // Reads the rest of the body into one text of bytes.
  boost::asio::awaitable<Result<std::string, HttpError>> read_all();

  // Stops the transfer now. A pending next_chunk completes with Cancelled. Idempotent.
  void cancel();

 private:
  friend class HttpClient;
  HttpResponse(std::shared_ptr<detail::HttpEngine> engine, std::shared_ptr<detail::HttpTransfer> t);

  std::shared_ptr<detail::HttpEngine> engine_;
  std::shared_ptr<detail::HttpTransfer> transfer_;
};

class HttpClient {
 public:
  // A client with the default options.
  HttpClient();
  // REQUIRES: options.body_buffer_pieces > 0. The engine's thread starts with the first request.
  explicit HttpClient(HttpClientOptions options);

  // Sends `request`; completes once the final status line and headers have arrived (any
  // status: a 404 is a response, not an error), or with the error that prevented it.
  boost::asio::awaitable<Result<HttpResponse, HttpError>> send(HttpRequest request) const;

  const HttpClientOptions& options() const;

 private:
  static boost::asio::awaitable<Result<HttpResponse, HttpError>> send_on(std::shared_ptr<detail::HttpEngine> engine,
                                                                         HttpRequest request);

  std::shared_ptr<detail::HttpEngine> engine_;
};

// Whether `value` can be sent as a header value: no control characters other than tab
// (so no line breaks), no DEL.
bool is_valid_header_value(std::string_view value);
// Whether `name` is a header name token (letters, digits and !#$%&'*+-.^_`|~).
bool is_valid_header_name(std::string_view name);

// The standard reason phrase of a status code ("Unauthorized" for 401), if it has one.
std::optional<std::string_view> standard_reason_phrase(int status);

// A body decoded as text by the charset of its Content-Type (UTF-8 when none is named):
// UTF-8 and US-ASCII with invalid sequences replaced by U+FFFD, ISO-8859-1 mapped byte for byte.
// Other charsets are read as UTF-8 the same way.
std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type);

}  // namespace drovelith::platform
