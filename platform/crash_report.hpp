#pragma once
// CrashReporter: the crash-report client. It turns breadcrumbs and error events into envelopes
// of the service's public protocol and posts them, from a sender thread of its own, to
// `{path}/api/{project_id}/envelope/` of the DSN's host, through the program's HTTP layer.
//
// What it keeps and sends:
// - breadcrumbs per scope: the thread that made the client shares the process-wide scope; any
//   other thread gets its own, copied from the process-wide one the first time it records or
//   reports; each keeps the newest `max_breadcrumbs`;
// - events run through the before-send callback on the capturing thread; an event whose message
//   was sent less than `same_message_interval` ago is counted, not sent, and the count travels in
//   the `extra` data ("repeats_suppressed") of the next event with that message that is sent;
// - a bounded queue: when it is full the newest event is dropped;
// - rate limits: a 429 answer, or any answer with X-Sentry-Rate-Limits, stops events of the
//   limited categories (ours are all "error") until the time given has passed; they are dropped,
//   not kept (a fatal report waiting in its file stays there);
// - the user's choice: nothing leaves the machine until the analytics switch has been set from
//   the settings, and nothing while it is off; events captured meanwhile are held (queued) until
//   the choice is known and dropped once it is "off". Fatal reports are kept in their files, the
//   newest ten, until the switch is on.
//
// Fatal errors (fatal_report.hpp) are written, by async-signal-safe code, to a file in
// `pending_dir`; a client made later over the same folder sends them and removes each file the
// service answered.
//
// Thread-safety: every member may be called from any thread. Destroying the client cancels a post
// under way and stops its thread without sending the queue; call flush first to give the queue a
// deadline.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include "drovelith/support/breadcrumbs.hpp"
#include "platform/http_client.hpp"

namespace drovelith::platform {

// `{scheme}://{public_key}@{host}[:{port}][/path]/{project_id}`.
struct Dsn {
  std::string text;  // as given
  std::string scheme;  // "http" or "https"
  std::string public_key;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;  // "" or "/a/b", without the project id
  std::string project_id;

  // "{scheme}://{host}[:{port}]{path}/api/{project_id}/envelope/"
  std::string envelope_url() const;
};

// The DSN, or nothing when `text` is not one (no key, no host, no project id, other scheme,
// a port that is not a number below 65536, a password part, a query or fragment).
std::optional<Dsn> parse_dsn(std::string_view text);

// One event as the client sends it. The before-send callback sees and may change it.
struct ReportEvent {
  std::string event_id;   // 32 lower-case hexadecimal digits
  std::string timestamp;  // RFC 3339, UTC, milliseconds
  std::string level = "error";
  std::optional<std::string> message;
  std::map<std::string, std::string> tags;
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();
  // Everything else the event carries (exception, contexts, debug_meta, breadcrumbs, ...), kept
  // as it was read or made.
  nlohmann::ordered_json rest = nlohmann::ordered_json::object();
};

// The event as the service reads it: event_id, timestamp, platform, level, message, release and
// environment first, then tags, extra and the rest.
nlohmann::ordered_json event_json(const ReportEvent& e, std::string_view release, std::string_view environment);
// Back from that form (pending files); nothing when it is not an object with an event_id.
std::optional<ReportEvent> event_from_json(const nlohmann::ordered_json& j);

struct CrashReportOptions;

// What a pending file's text sends: the event's id and the event as the service reads it, under
// the release and environment of the run that wrote it when it names them (else those of
// `options`), run through options.before_send and options.redact. Nothing when the text holds
// no event or the filter drops it. Pure; any thread.
struct PendingReport {
  std::string event_id;
  std::string body;
};
std::optional<PendingReport> pending_report(std::string_view text, const CrashReportOptions& options);

// The envelope of one event: header line {event_id, dsn, sent_at}, item header line
// {type "event", length}, the event's JSON, each ended by a line feed.
std::string make_envelope(std::string_view event_id, std::string_view dsn, std::string_view sent_at,
                          std::string_view event_json_text);

// `t` as "YYYY-MM-DDTHH:MM:SS.mmmZ". Writes 24 characters into `out` without allocating (the
// fatal path uses it).
void format_rfc3339_ms(std::int64_t unix_ms, char out[24]);
std::string rfc3339_now();
std::string new_event_id();

// The proxy for a request to `scheme`: https takes HTTPS_PROXY, https_proxy, then the http
// ones; http takes HTTP_PROXY, then http_proxy. Nothing when none is set (or set empty).
std::optional<std::string> proxy_from_environment(std::string_view scheme);

// Time limits of rate-limit answers, by category ("" stands for every category).
using RateLimits = std::map<std::string, std::chrono::steady_clock::time_point>;
// Reads X-Sentry-Rate-Limits ("60:error;transaction:key, 2700::organization") into `limits`,
// each entry later than what is there. Returns false when it held no readable entry.
bool apply_rate_limit_header(std::string_view value, std::chrono::steady_clock::time_point now, RateLimits& limits);
// Retry-After in seconds ("30", "2.5"); 60 s when it is absent or not a number.
std::chrono::milliseconds retry_after_delay(std::optional<std::string_view> value);

struct CrashReportOptions {
  std::optional<Dsn> dsn;  // absent: nothing is sent, everything is dropped
  std::string release;
  std::string environment = "production";
  // Returns the event to send, or nothing to drop it. Absent: everything goes.
  std::function<std::optional<ReportEvent>(ReportEvent)> before_send;
  // Applied to the whole text of each event as it is sent (breadcrumbs and fatal reports too);
  // none: the text as it is.
  std::function<std::string(std::string)> redact;
  std::size_t max_breadcrumbs = 100;
  std::size_t queue_capacity = 64;
  std::chrono::milliseconds same_message_interval{60'000};
  // Limits of one post, and of the connection within it.
  std::chrono::milliseconds timeout{15'000};
  std::chrono::milliseconds connect_timeout{5'000};
  // Absent: proxy_from_environment for the DSN's scheme.
  std::optional<std::string> proxy;
  std::optional<std::string> ca_file;  // tests with their own CA
  // Where fatal reports wait for the next start; empty: none are read or sent.
  std::filesystem::path pending_dir;
  // Context added to every event ("contexts" and "debug_meta" of ReportEvent::rest); see
  // collect_system_context in fatal_report.hpp.
  nlohmann::ordered_json context = nlohmann::ordered_json::object();
  // The clock of rate limits and repeat counting (tests step it by hand).
  std::function<std::chrono::steady_clock::time_point()> now;
};

class CrashReporter final : public CrashReportClient {
 public:
  // Starts the sender thread and, with a pending_dir, looks for fatal reports to send (only
  // the newest ten are kept). The calling thread owns the process-wide scope.
  explicit CrashReporter(CrashReportOptions options);
  ~CrashReporter() override;
  CrashReporter(const CrashReporter&) = delete;
  CrashReporter& operator=(const CrashReporter&) = delete;

  void add_breadcrumb(Breadcrumb b) override;
  void capture_event(ErrorEvent e) override;
  void analytics_changed(bool on) override;

  // Captures `e` as it is (level, message, tags), with the current scope's breadcrumbs and the
  // context, through the filter. Returns the event id, or nothing when it was not queued.
  std::optional<std::string> capture(ReportEvent e);

  // Waits until the queue is empty and no post is under way, or `limit` has passed. Pending
  // fatal reports count while they can be sent. True when everything went. Before the analytics
  // switch has been set nothing can go: answers at once whether the queue is empty.
  bool flush(std::chrono::milliseconds limit);

  // The breadcrumbs of the calling thread's scope, oldest first.
  std::vector<Breadcrumb> scope_breadcrumbs() const;

  const CrashReportOptions& options() const { return options_; }

 private:
  struct Outgoing {
    std::string event_id;
    std::string json_text;
    std::optional<std::filesystem::path> pending_file;
  };
  using Scope = std::deque<Breadcrumb>;

  Scope& scope_locked();
  // Hands trail_ to the fatal handlers. REQUIRES: mu_ held.
  void publish_trail_locked();
  void run();
  bool may_send_locked() const;
  bool limited_locked(std::chrono::steady_clock::time_point now) const;
  std::optional<Outgoing> next_pending_locked();
  void post(const Outgoing& out);
  std::chrono::steady_clock::time_point now() const;

  CrashReportOptions options_;
  HttpClient http_;
  const std::thread::id owner_;

  mutable std::mutex mu_;
  std::condition_variable wake_;   // the sender: work, a changed switch, stop
  std::condition_variable idle_;   // flush
  Scope global_scope_;
  Scope trail_;  // the newest breadcrumbs of all threads, for a fatal report; with a pending_dir
  std::map<std::thread::id, Scope> thread_scopes_;
  std::deque<Outgoing> queue_;
  std::vector<std::filesystem::path> pending_;   // oldest first
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> recent_;
  RateLimits limits_;
  boost::asio::io_context* active_io_ = nullptr;            // the post under way
  boost::asio::cancellation_signal* active_cancel_ = nullptr;
  bool busy_ = false;
  bool stop_ = false;
  std::thread sender_;
};

}  // namespace drovelith::platform
