/*
 * Sends HTTP requests through libcurl and hands the answers to Asio coroutines. A request is
 * checked and turned into a transfer on the caller's side, then queued for the engine thread,
 * which drives libcurl's multi handle. Callbacks on that thread parse header lines and queue body
 * pieces in the transfer, whose mutex guards what both sides share; a coroutine that finds nothing
 * ready leaves its handler there to be completed later. A bounded queue pauses libcurl when the
 * reader falls behind. A response is handed out only once its head has arrived, and cancelling or
 * dropping it ends the transfer.
 */
#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "drovelith/support/text.hpp"
#include "drovelith/support/utf8.hpp"
#include "platform/system_proxy.hpp"
#ifdef _WIN32
#include "drovelith/support/blocking_work.hpp"
#endif

namespace drovelith::platform {

namespace asio = boost::asio;

namespace detail {

using HeadResult = Result<void, HttpError>;
using ChunkResult = Result<std::optional<std::string>, HttpError>;

// A waiting completion handler, type-erased, with a work guard on its executor so that the
// handler's context keeps running while the wait is pending. complete() posts; it never runs
// the handler inline. (Asio's any_completion_handler is not used: in this Boost it detaches
// the handler from the cancellation slot that the wait has installed its bridge in.)
template <class R>
class PendingWait {
 public:
  template <class Handler>
  explicit PendingWait(Handler&& h) : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(h))) {}

  // Callable on an rvalue only, because it uses the wait up: impl_ is empty afterwards and a
  // second call would dereference null. Callers therefore move the wait out of the transfer under
  // its lock and complete it once.
  void complete(R r) && {
    auto impl = std::move(impl_);
    impl->complete(std::move(r));
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void complete(R r) = 0;
  };
  template <class Handler>
  struct Impl final : Base {
    // Reads the executor from the member `handler`, not from the moved-from `h`. This relies on
    // `handler` being declared before `work`, since members are initialised in declaration order.
    explicit Impl(Handler&& h) : handler(std::move(h)), work(asio::get_associated_executor(handler)) {}
    void complete(R r) override {
      // The guard is released here, after post() has returned: were it released by the handler,
      // the handler's thread could finish and destroy the context while this thread (the
      // engine's) is still inside post().
      auto guard = std::move(work);
      // The handler and its result travel inside the posted function, so nothing in it refers to
      // this Impl, which is destroyed as soon as PendingWait::complete() returns.
      asio::post(guard.get_executor(), [h = std::move(handler), r = std::move(r)]() mutable {
        std::move(h)(std::move(r));
      });
    }
    Handler handler;
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
  };
  std::unique_ptr<Base> impl_;
};

struct EngineCore;

// One request and its answer, shared by the engine thread, which fills it, and the consumer, which
// drains it. It is neither copied nor moved, because libcurl is given its address and pointers to
// its buffers. Shared ownership lets cancel() pass itself to the engine.
struct HttpTransfer : std::enable_shared_from_this<HttpTransfer> {
  explicit HttpTransfer(std::size_t cap) : capacity(cap) {}
  ~HttpTransfer() {
    // The handle goes first: libcurl may use the header list until the handle is cleaned up. The
    // handle has left the multi handle by now, since the engine's map holds a reference to each
    // transfer it has added.
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;

  // Moves forward only: Head to Body when the final header block is published, and to Done from
  // either. Done is never left, so whichever of cancel() and finish() comes first decides the
  // outcome.
  enum class Phase { Head, Body, Done };

  // Set before the engine sees the transfer; afterwards used by the engine thread only.
  CURL* easy = nullptr;
  // libcurl keeps the pointer and does not copy the list, so it has to live as long as the handle.
  curl_slist* header_list = nullptr;
  // Sent straight from this buffer, as CURLOPT_POSTFIELDS does not copy. It must not change once
  // prepare() has passed its address on.
  std::string request_body;
  bool follow_redirects = false;
  char errbuf[CURL_ERROR_SIZE] = {};
  // Counted in pieces, not bytes: one piece is whatever libcurl passes to a single write callback.
  const std::size_t capacity;
  // Weak, because the core's queues and map own transfers; a strong reference back would form a
  // cycle. It also lets a cancel after the engine has gone skip the notification.
  std::weak_ptr<EngineCore> core;
  // Header block being parsed (engine thread only).
  int scratch_status = 0;
  std::string scratch_reason;
  std::vector<HttpHeader> scratch_headers;

  std::mutex mu;
  // Guarded by mu. status/reason/headers are final once phase leaves Head.
  Phase phase = Phase::Head;
  int status = 0;
  std::string reason;
  std::vector<HttpHeader> headers;
  // Body pieces not yet read, oldest first. They outlive the end of the transfer: after finish()
  // the reader still gets them before the end or the error. cancel() drops them.
  std::deque<std::string> pieces;
  std::optional<HttpError> error;  // when Done: why, or nothing for a clean end
  bool paused = false;             // the write callback refused a piece
  // Set by the reader and cleared by the engine thread, because curl_easy_pause() must be called
  // on the thread that drives the handle.
  bool unpause_requested = false;
  bool cancel_requested = false;
  bool in_engine = false;  // handed to the engine (it must remove the handle)
  std::optional<PendingWait<HeadResult>> head_wait;
  // Set only while `pieces` is empty and the phase is not Done. on_write() can therefore pass new
  // bytes straight to the waiter without overtaking queued ones.
  std::optional<PendingWait<ChunkResult>> body_wait;

  // Stops the transfer from the consumer's side. Safe from any thread.
  void cancel();
  // Engine thread: the final header block has arrived.
  void publish_head();
  // Engine thread: libcurl finished the transfer with `code`.
  void finish(CURLcode code);
};

// The part of the engine that its thread works on. The thread holds its own reference, so the core
// can outlive the HttpEngine that started it. Other threads only append to the queues or set
// `stopping`, then wake the loop; they leave `active` and the transfers inside `multi` alone.
struct EngineCore {
  EngineCore() : multi(curl_multi_init()) {}
  ~EngineCore() {
    if (multi) curl_multi_cleanup(multi);
  }
  EngineCore(const EngineCore&) = delete;
  EngineCore& operator=(const EngineCore&) = delete;

  CURLM* multi;
  // Never held together with a transfer's mu: each side releases one before taking the other, so
  // the two cannot deadlock.
  std::mutex mu;
  std::vector<std::shared_ptr<HttpTransfer>> incoming;   // guarded by mu
  std::vector<std::shared_ptr<HttpTransfer>> attention;  // guarded by mu
  bool stopping = false;                                 // guarded by mu
  std::unordered_map<CURL*, std::shared_ptr<HttpTransfer>> active;  // engine thread only

  void submit(std::shared_ptr<HttpTransfer> t) {
    {
      std::lock_guard lk(mu);
      incoming.push_back(std::move(t));
    }
    // A wakeup sent while the loop is not polling is remembered by libcurl and ends the next poll
    // at once, so work queued just before the poll does not wait for its timeout.
    curl_multi_wakeup(multi);
  }
  // Asks the engine thread to look at a transfer's cancel_requested and unpause_requested flags.
  // The flags are set before this call. A poke for a transfer that has already left `active` is
  // ignored.
  void poke(std::shared_ptr<HttpTransfer> t) {
    {
      std::lock_guard lk(mu);
      attention.push_back(std::move(t));
    }
    curl_multi_wakeup(multi);
  }
  void stop() {
    {
      std::lock_guard lk(mu);
      stopping = true;
    }
    curl_multi_wakeup(multi);
  }

  // Engine thread only. The map entry may be the last owner, so the caller must hold its own
  // shared_ptr, or `t` would be destroyed inside this call.
  void remove(HttpTransfer& t) {
    curl_multi_remove_handle(multi, t.easy);
    active.erase(t.easy);
  }

  // The engine thread's loop: take over queued work, let libcurl do what it can, report finished
  // transfers, then sleep until there is socket activity, a wakeup or the timeout.
  void run();
};

// Owns the thread and tells it to stop. Clients, responses and running sends share it, so the
// thread lasts until the last of them is gone.
struct HttpEngine {
  explicit HttpEngine(HttpClientOptions o) : options(std::move(o)), core(std::make_shared<EngineCore>()) {}
  ~HttpEngine() {
    // Has to come before the join, which would otherwise wait for a loop that never ends. If no
    // request was ever sent, there is no thread and the next line returns.
    core->stop();
    if (!thread.joinable()) return;
    // The last reference can be dropped on the engine thread itself, and a thread cannot join
    // itself.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // the thread holds its own reference to the core
    } else {
      thread.join();
    }
  }
  // Starts the thread on the first request, so that idle clients cost no thread.
  void submit(std::shared_ptr<HttpTransfer> t) {
    std::call_once(started, [this] { thread = std::thread([c = core] { c->run(); }); });
    core->submit(std::move(t));
  }
  HttpEngine(const HttpEngine&) = delete;
  HttpEngine& operator=(const HttpEngine&) = delete;

  const HttpClientOptions options;
  std::shared_ptr<EngineCore> core;
  std::once_flag started;
  std::thread thread;
};

namespace {

HttpError cancelled_error() { return HttpError{HttpErrorKind::Cancelled, "request cancelled"}; }

// Groups libcurl's codes by what a caller can act on. Codes not listed, such as
// CURLE_TOO_MANY_REDIRECTS or a connection lost midway, become Transfer.
HttpErrorKind classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return HttpErrorKind::Tls;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpErrorKind::InvalidRequest;
    default:
      return HttpErrorKind::Transfer;
  }
}

// A header line's part: blanks at its start, blanks and the line break at its end.
std::string_view trim(std::string_view s) { return trim_start(trim_end(s, " \t\r\n"), " \t"); }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for the negative values a plain char can have
    // with bytes from 0x80 up.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// A redirect the transfer follows: its head is not the answer, the one it leads to is.
bool is_followed_redirect(int status, const std::vector<HttpHeader>& headers) {
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return false;
  return std::any_of(headers.begin(), headers.end(), [](const HttpHeader& h) {
    return h.name.size() == 8 && std::equal(h.name.begin(), h.name.end(), "location", [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == b;
           });
  });
}

// libcurl calls this once per header line, on the engine thread. A return value other than the
// full length would abort the transfer, so lines that are skipped or make no sense still return
// `len`. The text is not null-terminated, hence the view with an explicit length.
size_t on_header(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<HttpTransfer*>(user);
  const std::size_t len = size * count;
  std::string_view line(buffer, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.substr(0, 5) == "HTTP/") {
    // "HTTP/1.1 200 OK" or "HTTP/2 200": a new header block.
    t->scratch_headers.clear();
    t->scratch_reason.clear();
    t->scratch_status = 0;
    // For "HTTP/1.1 200 OK" the space is at 8, `rest` is "200 OK", the loop stops at i = 3 with
    // code 200, and the reason becomes "OK". For "HTTP/2 200" nothing follows the digits and the
    // reason stays empty.
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      int code = 0;
      std::size_t i = 0;
      while (i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i]))) {
        code = code * 10 + (rest[i] - '0');
        ++i;
      }
      t->scratch_status = code;
      if (i < rest.size()) t->scratch_reason = std::string(trim(rest.substr(i)));
    }
    return len;
  }
  // The blank line ends a header block. Interim answers and redirects being followed are not
  // published; the next status line clears the scratch fields and the caller keeps waiting for the
  // final head.
  if (line.empty()) {
    if (t->scratch_status >= 100 && t->scratch_status < 200) return len;  // interim response
    if (t->follow_redirects && is_followed_redirect(t->scratch_status, t->scratch_headers)) return len;
    t->publish_head();
    return len;
  }
  // A value "a;" followed by the line "  b=1" becomes "a; b=1". The check for an empty line above
  // is what makes front() valid here.
  if ((line.front() == ' ' || line.front() == '\t') && !t->scratch_headers.empty()) {
    auto& v = t->scratch_headers.back().value;  // folded continuation line
    v += ' ';
    v += trim(line);
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->scratch_headers.push_back(
        HttpHeader{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return len;
}

// Takes body bytes on the engine thread, in one of three ways: straight to a waiting reader, into
// the queue, or refused with a pause when the queue is full. With a capacity of 2 and two pieces
// unread, the third is refused; once the reader takes one, the engine unpauses and libcurl offers
// the third again.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<HttpTransfer*>(user);
  const std::size_t len = size * count;
  if (len == 0) return 0;
  std::optional<PendingWait<ChunkResult>> wait;
  {
    std::lock_guard lk(t->mu);
    if (t->cancel_requested || t->phase == HttpTransfer::Phase::Done) return 0;  // aborts the transfer
    if (t->body_wait) {
      wait = std::move(t->body_wait);
      t->body_wait.reset();
    } else if (t->pieces.size() >= t->capacity) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // libcurl delivers the same bytes again once unpaused
    } else {
      t->pieces.emplace_back(data, len);
      return len;
    }
  }
  // Completed after the lock is released, so that no executor code runs while mu is held. A copy
  // is made because libcurl's buffer is valid only during the callback.
  std::move(*wait).complete(ChunkResult(std::optional<std::string>(std::string(data, len))));
  return len;
}

}  // namespace

// Settles the consumer's side at once, without waiting for the engine: waiters are completed with
// Cancelled here, and the engine is only told to drop the handle. Calling it again is harmless,
// since the phase is then Done, an error is set and no waiters are left.
void HttpTransfer::cancel() {
  std::optional<PendingWait<HeadResult>> hw;
  std::optional<PendingWait<ChunkResult>> bw;
  bool tell_engine = false;
  {
    std::lock_guard lk(mu);
    // Done even after a clean end, so that no read after a cancel returns leftover data. An error
    // that was already recorded is kept below.
    pieces.clear();
    if (phase != Phase::Done) {
      phase = Phase::Done;
      error = cancelled_error();
      cancel_requested = true;
      // If the engine has not taken the transfer yet there is nothing to remove; run() sees
      // cancel_requested when it reaches it in the queue and skips it.
      tell_engine = in_engine;
    } else if (!error) {
      // Ended cleanly before; what was not read is dropped and reads say so.
      error = cancelled_error();
    }
    if (head_wait) hw = std::move(head_wait);
    if (body_wait) bw = std::move(body_wait);
    // Moving out of an optional leaves it engaged with an emptied value, so it needs the reset;
    // otherwise a later check would find a wait that cannot be completed.
    head_wait.reset();
    body_wait.reset();
  }
  if (hw) std::move(*hw).complete(Err{cancelled_error()});
  if (bw) std::move(*bw).complete(Err{cancelled_error()});
  if (tell_engine) {
    if (auto c = core.lock()) c->poke(shared_from_this());
  }
}

void HttpTransfer::publish_head() {
  std::optional<PendingWait<HeadResult>> hw;
  {
    std::lock_guard lk(mu);
    if (phase != Phase::Head) return;  // trailers, or cancelled
    // Copied out of the scratch fields, which on_header() goes on using for trailer lines.
    // Trailers thus never alter the headers a caller may be reading without a lock.
    status = scratch_status;
    reason = scratch_reason;
    headers = scratch_headers;
    phase = Phase::Body;
    if (head_wait) hw = std::move(head_wait);
    head_wait.reset();
  }
  if (hw) std::move(*hw).complete(HeadResult());
}

void HttpTransfer::finish(CURLcode code) {
  std::optional<HttpError> failure;
  if (code != CURLE_OK) {
    // The error buffer holds the more specific message when libcurl wrote one; otherwise the
    // general text for the code is used.
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    failure = HttpError{classify(code), std::move(text)};
  }
  std::optional<PendingWait<HeadResult>> hw;
  std::optional<PendingWait<ChunkResult>> bw;
  bool head_ok = false;
  {
    std::lock_guard lk(mu);
    if (phase == Phase::Done) return;  // cancelled: the consumer side settled everything
    if (phase == Phase::Head && !failure) {
      // A response without a final header block (should not happen over HTTP); take what
      // libcurl knows.
      long code_seen = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code_seen);
      status = scratch_status != 0 ? scratch_status : static_cast<int>(code_seen);
      reason = scratch_reason;
      headers = scratch_headers;
      head_ok = true;
    }
    // Set under the same lock that takes the waiters, so a reader either registered before and is
    // completed below, or arrives later and sees Done.
    phase = Phase::Done;
    error = failure;
    if (head_wait) hw = std::move(head_wait);
    head_wait.reset();
    if (body_wait) bw = std::move(body_wait);
    body_wait.reset();
  }
  if (hw) {
    if (head_ok) {
      std::move(*hw).complete(HeadResult());
    } else {
      std::move(*hw).complete(Err{failure ? *failure : HttpError{HttpErrorKind::Transfer, "no response"}});
    }
  }
  if (bw) {
    if (failure) {
      std::move(*bw).complete(Err{*failure});
    } else {
      // An empty optional marks the end of the body. No queued piece is skipped, because a reader
      // only waits when the queue is empty.
      std::move(*bw).complete(ChunkResult(std::optional<std::string>()));
    }
  }
}

void EngineCore::run() {
  for (;;) {
    std::vector<std::shared_ptr<HttpTransfer>> added;
    std::vector<std::shared_ptr<HttpTransfer>> poked;
    {
      std::lock_guard lk(mu);
      // Leaves before the queues are swapped out, so that transfers still in `incoming` can be
      // cancelled after the loop.
      if (stopping) break;
      added.swap(incoming);
      poked.swap(attention);
    }
    for (auto& t : added) {
      bool cancelled;
      {
        std::lock_guard lk(t->mu);
        cancelled = t->cancel_requested;
        // Read and set under one lock, so a cancel cannot slip between: it is either seen here, or
        // it finds in_engine true and pokes the engine.
        t->in_engine = !cancelled;
      }
      if (cancelled) continue;
      active.emplace(t->easy, t);
      curl_multi_add_handle(multi, t->easy);
    }
    for (auto& t : poked) {
      // The transfer may have finished since the poke. Its handle's address cannot have been
      // reused by another transfer, as `poked` keeps this one, and with it the handle, alive.
      if (!active.contains(t->easy)) continue;
      bool cancel;
      bool unpause;
      {
        std::lock_guard lk(t->mu);
        cancel = t->cancel_requested;
        unpause = t->unpause_requested;
        t->unpause_requested = false;
      }
      if (cancel) {
        remove(*t);  // closes the connection of an unfinished transfer
      } else if (unpause) {
        // Called without t->mu, because libcurl may deliver the refused bytes from inside this
        // call, and on_write() locks that mutex.
        curl_easy_pause(t->easy, CURLPAUSE_CONT);
      }
    }

    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = active.find(msg->easy_handle);
      if (it == active.end()) continue;
      // A copy of the pointer, since remove() erases the map entry and finish() still needs the
      // transfer. The result code is also read first: `msg` is not valid once its handle has been
      // removed.
      auto t = it->second;
      const CURLcode code = msg->data.result;
      remove(*t);
      t->finish(code);
    }
    // Sleeps for up to a second; socket activity, libcurl's own timers or curl_multi_wakeup() end
    // the wait sooner.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }

  // Stopping: every transfer still running ends as cancelled.
  auto rest = std::move(active);
  active.clear();
  for (auto& [easy, t] : rest) {
    // Removed here directly, because the poke that cancel() sends is no longer served now that the
    // loop has ended.
    curl_multi_remove_handle(multi, easy);
    t->cancel();
  }
  std::vector<std::shared_ptr<HttpTransfer>> never_started;
  {
    std::lock_guard lk(mu);
    never_started.swap(incoming);
  }
  // These were queued but never handed to libcurl. Without this their callers would wait for a
  // head that never comes.
  for (auto& t : never_started) t->cancel();
}

}  // namespace detail

using detail::ChunkResult;
using detail::HeadResult;
using detail::HttpTransfer;
using detail::PendingWait;

namespace {

// Forwards a cancellation of the caller's wait to the transfer. Holds a weak reference: the
// slot may keep it long after the wait ended.
struct CancelBridge {
  std::weak_ptr<HttpTransfer> transfer;
  void operator()(asio::cancellation_type_t type) const {
    if (type == asio::cancellation_type::none) return;
    if (auto t = transfer.lock()) t->cancel();
  }
};

template <class Handler>
void attach_cancellation(Handler& h, const std::shared_ptr<HttpTransfer>& t) {
  auto slot = asio::get_associated_cancellation_slot(h);
  // The slot is connected only if the caller can cancel. This must run before the handler is moved
  // into a PendingWait, as the slot is looked up through the handler.
  if (slot.is_connected()) slot.template emplace<CancelBridge>(CancelBridge{t});
}

#ifdef _WIN32
// Whether the environment names a proxy, which libcurl then uses: it goes before the system's.
bool environment_names_a_proxy() {
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy"}) {
    const char* value = std::getenv(name);  // names are not case-sensitive on Windows
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}
#endif

bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  // strchr also finds the terminating null of its string, so a zero byte has to be excluded
  // separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// `system_proxy`: the proxy the system's settings give this request (Windows), absent: none.
Result<std::shared_ptr<HttpTransfer>, HttpError> prepare(const detail::HttpEngine& engine, HttpRequest& req,
                                                         const std::optional<std::string>& system_proxy) {
  auto invalid = [](std::string m) { return Err{HttpError{HttpErrorKind::InvalidRequest, std::move(m)}}; };
  if (!(detail::istarts_with(req.url, "http://") || detail::istarts_with(req.url, "https://"))) {
    return invalid("only http and https URLs are supported");
  }
  // The length of 4 is given because the set contains a null character, which would otherwise end
  // it before the space. A null in the URL would cut it short at c_str() below.
  if (req.url.find_first_of(std::string_view("\r\n\0 ", 4)) != std::string::npos) {
    return invalid("URL contains white space or control characters");
  }
  if (req.method.empty() || !std::all_of(req.method.begin(), req.method.end(),
                                         [](char c) { return is_token_char(static_cast<unsigned char>(c)); })) {
    return invalid("invalid method");
  }
  for (const auto& h : req.headers) {
    // The names and values are later joined into raw header lines, where a line break in a value
    // would begin a further header.
    if (!is_valid_header_name(h.name)) return invalid("invalid header name");
    if (!is_valid_header_value(h.value)) return invalid("invalid header value");
  }

  const HttpClientOptions& o = engine.options;
  auto t = std::make_shared<HttpTransfer>(o.body_buffer_pieces);
  t->core = engine.core;
  t->easy = curl_easy_init();
  if (!t->easy) return Err{HttpError{HttpErrorKind::Transfer, "cannot create a transfer"}};
  CURL* e = t->easy;
  t->request_body = std::move(req.body);

  // libcurl copies string options such as this one, so `req` may go away after prepare() returns.
  // The body and the header list are the exceptions and live in the transfer.
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  if (req.follow_https_redirects) {
    // Only to https, and not without end; a refused redirect fails the transfer.
    t->follow_redirects = true;
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
  } else {
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  }
  // Keeps libcurl from using signals for its timeouts, which does not work in a program with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &detail::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &detail::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // Without this, a proxy's reply to CONNECT, such as "HTTP/1.1 200 Connection established", would
  // reach on_header() and be published as the answer's head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  if (o.ca_file) {
    curl_easy_setopt(e, CURLOPT_CAINFO, o.ca_file->c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, o.ca_file->c_str());
  }
  if (o.proxy) curl_easy_setopt(e, CURLOPT_PROXY, o.proxy->c_str());  // "" disables proxies
#ifdef _WIN32
  // What Windows users expect: the certificates the system trusts (and the proxy set in the
  // system unless the options or the environment name one, decided by the caller).
  if (!o.ca_file) {
    curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  }
#endif
  // Would override the option set above, but send_on() fills system_proxy only when the options
  // name no proxy.
  if (system_proxy) curl_easy_setopt(e, CURLOPT_PROXY, system_proxy->c_str());
  if (auto limit = req.timeout ? req.timeout : o.timeout) {
    // The request's own limit takes precedence over the client's. At least 1 ms is passed because
    // libcurl reads 0 as no limit, so a timeout of 0 ms becomes the shortest one.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, limit->count())));
  }
  if (o.connect_timeout) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, o.connect_timeout->count())));
  }

  if (req.method == "GET" && t->request_body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // Changes only the method word; the request is still built like a POST. A PUT, or a GET with a
    // body, therefore goes out with its body under its own name.
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
    // The explicit size lets the body contain null bytes. An empty body works too: data() is never
    // null, and a null pointer would make libcurl ask a read callback for data.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
  }

  for (const auto& h : req.headers) {
    std::string line = h.name + ": " + h.value;
    // "Name:" with nothing after it tells libcurl to leave that header out, while "Name;" sends it
    // with an empty value. The "Expect:" entry below relies on the first form.
    if (h.value.empty()) line = h.name + ";";  // libcurl's form for a header with an empty value
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  // No "Expect: 100-continue" round trip before a large body.
  t->header_list = curl_slist_append(t->header_list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  return t;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// HttpResponse

HttpResponse::HttpResponse(std::shared_ptr<detail::HttpEngine> engine, std::shared_ptr<detail::HttpTransfer> t)
    : engine_(std::move(engine)), transfer_(std::move(t)) {}

// Leaves the source without a transfer, so its destructor cancels nothing. A moved-from response
// may only be destroyed, assigned to or cancelled; the other methods dereference the null pointer.
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;

HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
  if (this != &other) {
    // Ends the transfer being replaced, which would otherwise stay in the engine with nobody to
    // read it. The self-assignment check keeps a response from cancelling its own transfer.
    if (transfer_) transfer_->cancel();
    transfer_ = std::move(other.transfer_);
    engine_ = std::move(other.engine_);
  }
  return *this;
}

HttpResponse::~HttpResponse() {
  if (transfer_) transfer_->cancel();
}

// The head fields are final before an HttpResponse exists and never change afterwards.
int HttpResponse::status() const { return transfer_->status; }
const std::string& HttpResponse::reason() const { return transfer_->reason; }
const std::vector<HttpHeader>& HttpResponse::headers() const { return transfer_->headers; }

// Ignores case and returns the first match only; for fields that can repeat, such as Set-Cookie,
// go through headers().
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& h : transfer_->headers) {
    if (detail::iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

void HttpResponse::cancel() {
  if (transfer_) transfer_->cancel();
}

// Yields the next piece, an empty optional at the end of the body, or the error. What is ready is
// returned without suspending; otherwise the handler is parked in body_wait for on_write(),
// finish() or cancel(). Once the end or an error has been reached, further calls return it again.
// Only one call may be waiting at a time.
asio::awaitable<ChunkResult> HttpResponse::next_chunk() {
  // Keeps the transfer alive through the wait even if the response is destroyed meanwhile; that
  // cancels it, and the wait ends with Cancelled.
  std::shared_ptr<HttpTransfer> t = transfer_;
  {
    bool poke = false;
    std::optional<ChunkResult> ready;
    {
      std::lock_guard lk(t->mu);
      // Queued pieces come before the phase check, so data that arrived before a failure is
      // delivered ahead of the error.
      if (!t->pieces.empty()) {
        ready.emplace(std::optional<std::string>(std::move(t->pieces.front())));
        t->pieces.pop_front();
        if (t->paused) {
          t->paused = false;
          t->unpause_requested = true;
          poke = true;
        }
      } else if (t->phase == HttpTransfer::Phase::Done) {
        if (t->error) {
          ready.emplace(Err{*t->error});
        } else {
          ready.emplace(std::optional<std::string>());
        }
      }
    }
    if (poke) {
      // Sent after t->mu is released, because poke() takes the core's mutex.
      if (auto c = t->core.lock()) c->poke(t);
    }
    if (ready) co_return std::move(*ready);
  }
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(ChunkResult)>(
      [](auto handler, std::shared_ptr<HttpTransfer> t) {
        // From here a cancel can arrive on another thread, before the handler is stored. The phase
        // check under the lock below then finds Done and reports the error instead of waiting.
        attach_cancellation(handler, t);
        std::optional<ChunkResult> now;
        {
          std::lock_guard lk(t->mu);
          if (!t->pieces.empty()) {
            now.emplace(std::optional<std::string>(std::move(t->pieces.front())));
            t->pieces.pop_front();
          } else if (t->phase == HttpTransfer::Phase::Done) {
            if (t->error) {
              now.emplace(Err{*t->error});
            } else {
              now.emplace(std::optional<std::string>());
            }
          } else {
            assert(!t->body_wait);
            t->body_wait.emplace(std::move(handler));
            return;
          }
        }
        // Goes through PendingWait so that the handler is posted; it must not run inside the
        // function that starts the wait.
        PendingWait<ChunkResult>(std::move(handler)).complete(std::move(*now));
      },
      asio::use_awaitable, t);
}

// Joins the pieces until the end marker. If the transfer fails midway, the text collected so far
// is dropped and only the error is returned.
asio::awaitable<Result<std::string, HttpError>> HttpResponse::read_all() {
  std::string all;
  for (;;) {
    auto piece = co_await next_chunk();
    if (!piece) co_return Err{std::move(piece).error()};
    if (!piece->has_value()) co_return all;
    all += **piece;
  }
}

// ---------------------------------------------------------------------------------------------
// HttpClient

HttpClient::HttpClient() : HttpClient(HttpClientOptions{}) {}

HttpClient::HttpClient(HttpClientOptions options) {
  // A static local is initialised once even when several threads create clients together, so
  // libcurl's global setup runs a single time and before any handle is made.
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)curl_ready;
  // With room for no pieces, on_write() would pause whenever no reader was waiting, and
  // next_chunk() asks for an unpause only when it takes a piece from the queue, so the body would
  // stall.
  assert(options.body_buffer_pieces > 0);
  engine_ = std::make_shared<detail::HttpEngine>(std::move(options));
}

const HttpClientOptions& HttpClient::options() const { return engine_->options; }

asio::awaitable<Result<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) const {
  // Passes the engine on by shared pointer and is no coroutine itself, so the client may be
  // destroyed while the request is still running.
  return send_on(engine_, std::move(request));
}

asio::awaitable<Result<HttpResponse, HttpError>> HttpClient::send_on(std::shared_ptr<detail::HttpEngine> engine,
                                                                    HttpRequest request) {
  std::optional<std::string> system_proxy;
#ifdef _WIN32
  // The proxy of the system's settings, unless the options or the environment name one. An
  // automatic configuration may take seconds to answer (discovery, the script's download), so a
  // request that asks it waits on the blocking pool, not on the caller's (runtime) thread.
  if (!engine->options.proxy && !environment_names_a_proxy()) {
    if (auto settings = read_system_proxy_settings()) {
      AutoProxyCache& cache = system_auto_proxy_cache();
      // Captures this frame's variables by reference. That holds on the blocking pool as well,
      // since the frame stays suspended until the work is done.
      auto decide = [&] {
        return system_proxy_for(*settings, request.url, cache, AutoProxyCache::Clock::now(),
                                [&](std::string_view url) { return automatic_system_proxy(*settings, url); });
      };
      if (asks_automatic_configuration(*settings, request.url, cache, AutoProxyCache::Clock::now())) {
        system_proxy = co_await run_blocking(decide);
      } else {
        system_proxy = decide();
      }
    }
  }
#endif
  auto prepared = prepare(*engine, request, system_proxy);
  if (!prepared) co_return Err{std::move(prepared).error()};
  std::shared_ptr<HttpTransfer> t = std::move(*prepared);
  HttpResponse response(engine, t);  // from here on, leaving this frame stops the transfer

  HeadResult head = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(HeadResult)>(
      [](auto handler, std::shared_ptr<HttpTransfer> t, std::shared_ptr<detail::HttpEngine> engine) {
        attach_cancellation(handler, t);
        bool waiting = false;
        {
          std::lock_guard lk(t->mu);
          if (t->phase == HttpTransfer::Phase::Head) {
            // The wait is stored before the transfer is submitted; the other way round, the head
            // could arrive with no waiter registered and nobody would be told.
            t->head_wait.emplace(std::move(handler));
            waiting = true;
          }
        }
        if (!waiting) {  // cancelled before it was sent
          PendingWait<HeadResult>(std::move(handler)).complete(Err{detail::cancelled_error()});
          return;
        }
        // Uses the engine passed as an argument. As soon as the handler is stored, a cancel
        // elsewhere can resume and end the coroutine, so its frame must not be relied on here.
        engine->submit(t);
      },
      asio::use_awaitable, t, engine);
  if (!head) co_return Err{std::move(head).error()};
  co_return std::move(response);
}

// ---------------------------------------------------------------------------------------------
// Helpers

bool is_valid_header_value(std::string_view value) {
  // Rejects control characters except the tab, and DEL. Bytes from 0x80 up pass, and so does an
  // empty value.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// The returned views point to string literals and stay valid. A code that is not listed, such as
// 306, gives nothing, so the caller needs its own fallback.
std::optional<std::string_view> standard_reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

// Returns the body as UTF-8. The charset comes from the content type's parameters; the Latin-1
// names are converted here, and anything else, including a missing charset, goes to
// decode_utf8_lossy().
std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type) {
  std::string charset;
  if (content_type) {
    std::string_view ct = *content_type;
    std::size_t pos = 0;
    // Starts at the first semicolon, so the media type itself is skipped. From `text/html;
    // charset="ISO-8859-1"` the parameter is trimmed, loses its 8-character prefix and its quotes,
    // and ends as iso-8859-1. If charset appears twice, the last one counts.
    while ((pos = ct.find(';', pos)) != std::string_view::npos) {
      ++pos;
      std::string_view param = detail::trim(ct.substr(pos, ct.find(';', pos) - pos));
      if (detail::istarts_with(param, "charset=")) {
        std::string_view v = param.substr(8);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        charset.assign(v.begin(), v.end());
        std::transform(charset.begin(), charset.end(), charset.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      }
    }
  }
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "iso_8859-1" || charset == "l1") {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else {
        // Latin-1 bytes equal their code points, so those from 0x80 up need two bytes in UTF-8.
        // For 0xE9 this gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
    return out;
  }
  return decode_utf8_lossy(bytes);
}

}  // namespace drovelith::platform
