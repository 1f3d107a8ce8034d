/*
 * Turns events and breadcrumbs into envelopes and posts them over HTTP from one background thread,
 * which also sends the reports an earlier run left on disk. capture filters, counts repeats and
 * queues; run takes live events first and then pending files; post sends one and decides from the
 * answer what happens to its file and the rate limits. Queue, scopes, limits and the pointers to
 * the active post are shared under mu_, which is released while a request runs. The helpers for
 * DSN, JSON, time and header parsing keep no state of their own.
 */
#include "platform/crash_report.hpp"

#include "platform/fatal_report.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "drovelith/support/random.hpp"

namespace drovelith::platform {

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// The constructor deletes the oldest files beyond this number, so a folder that is never emptied
// cannot grow from start to start.
constexpr std::size_t kPendingKept = 10;
constexpr const char* kClientName = "drovelith-crash-report/0.1.0";

// The character is taken as unsigned because std::isdigit is undefined for negative values. An
// empty string is not a number here.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// A variable that is set but empty counts as unset, so the caller goes on to its next name.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Pending files are named so that their names sort by the time they were written.
bool is_pending_name(const fs::path& p) {
  // A name ending in ".json.tmp" fails this test, which lets pending_files tell finished reports
  // from half-written ones.
  const std::string name = p.filename().string();
  return name.starts_with("pending-") && name.ends_with(".json");
}

}  // namespace

// The project id moves behind "/api/": path "/a/b" and id "42" give "/a/b/api/42/envelope/". An
// empty path works too, since each part brings its own slash.
std::string Dsn::envelope_url() const {
  std::string url = scheme + "://" + host;
  if (port) url += ":" + std::to_string(*port);
  return url + path + "/api/" + project_id + "/envelope/";
}

// Cuts the text from left to right: scheme, key up to '@', authority up to the first '/', then the
// path, whose last segment is the project id. Any part that does not fit ends the parse with
// nothing, so callers never see a half-filled Dsn.
std::optional<Dsn> parse_dsn(std::string_view text) {
  Dsn d;
  d.text = std::string(text);
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  d.scheme = std::string(text.substr(0, sep));
  if (d.scheme != "http" && d.scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  const auto at = rest.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view user = rest.substr(0, at);
  // A ':' would mean a password part; a '/' means that the '@' found belongs to the path and there
  // is no key at all.
  if (user.empty() || user.find(':') != std::string_view::npos || user.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  d.public_key = std::string(user);
  rest = rest.substr(at + 1);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = rest.substr(slash);  // "/.../id"
  // A bracketed IPv6 host has colons of its own. "[::1]" ends in ']' and so has no port, while in
  // "[::1]:8443" the last colon starts the port.
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos && authority.back() != ']') {
    const std::string_view port = authority.substr(colon + 1);
    unsigned value = 0;
    // At most five digits keeps the value at 99999 or less, so from_chars cannot overflow and its
    // result needs no check; the range test below does the rest.
    if (!all_digits(port) || port.size() > 5) return std::nullopt;
    std::from_chars(port.data(), port.data() + port.size(), value);
    if (value == 0 || value > 65535) return std::nullopt;
    d.port = static_cast<std::uint16_t>(value);
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return std::nullopt;
  d.host = std::string(authority);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The path still starts with '/', so rfind always finds one. "/a/b/42" splits into path "/a/b"
  // and id "42"; "/42" gives an empty path; a lone "/" leaves no id and is refused.
  const auto last = path.rfind('/');
  d.project_id = std::string(path.substr(last + 1));
  if (d.project_id.empty()) return std::nullopt;
  d.path = std::string(path.substr(0, last));
  return d;
}

// Insertion order is kept by ordered_json, so the order of these assignments is the order in the
// text.
ojson event_json(const ReportEvent& e, std::string_view release, std::string_view environment) {
  ojson j = ojson::object();
  j["event_id"] = e.event_id;
  j["timestamp"] = e.timestamp;
  j["platform"] = "native";
  j["level"] = e.level;
  if (e.message) j["message"] = *e.message;
  j["release"] = std::string(release);
  j["environment"] = std::string(environment);
  j["tags"] = ojson::object();
  for (const auto& [k, v] : e.tags) j["tags"][k] = v;
  if (!e.extra.empty()) j["extra"] = e.extra;
  // Fields set above win over equal keys in rest, so neither a filter nor a pending file can
  // replace the id, release or environment this way.
  for (const auto& [k, v] : e.rest.items()) {
    if (!j.contains(k)) j[k] = v;
  }
  return j;
}

// Reverse of event_json for everything but platform, release and environment, which are left out;
// pending_report reads the last two from the parsed text itself. The is_object test also turns
// away the discarded value of a failed parse.
std::optional<ReportEvent> event_from_json(const ojson& j) {
  if (!j.is_object() || !j.contains("event_id") || !j["event_id"].is_string()) return std::nullopt;
  ReportEvent e;
  for (const auto& [k, v] : j.items()) {
    if (k == "event_id") {
      e.event_id = v.get<std::string>();
    } else if (k == "timestamp" && v.is_string()) {
      e.timestamp = v.get<std::string>();
    } else if (k == "level" && v.is_string()) {
      e.level = v.get<std::string>();
    } else if (k == "message" && v.is_string()) {
      e.message = v.get<std::string>();
    } else if (k == "tags" && v.is_object()) {
      for (const auto& [tk, tv] : v.items()) {
        // Tags hold strings only; a tag of another type is skipped rather than converted.
        if (tv.is_string()) e.tags[tk] = tv.get<std::string>();
      }
    } else if (k == "extra" && v.is_object()) {
      e.extra = v;
    } else if (k != "platform" && k != "release" && k != "environment") {
      // A known key whose value has an unexpected type also lands here, and event_json writes it
      // back only if that field is not already present.
      e.rest[k] = v;
    }
  }
  return e;
}

std::string make_envelope(std::string_view event_id, std::string_view dsn, std::string_view sent_at,
                          std::string_view event_json_text) {
  ojson header = ojson::object();
  header["event_id"] = std::string(event_id);
  header["dsn"] = std::string(dsn);
  header["sent_at"] = std::string(sent_at);
  ojson item = ojson::object();
  item["type"] = "event";
  // Length in bytes of the event text alone, without the line feed after it. It must be taken from
  // the final text, after redaction, or the reader would cut the item at the wrong place.
  item["length"] = event_json_text.size();
  std::string out = header.dump();
  out += '\n';
  out += item.dump();
  out += '\n';
  out += event_json_text;
  out += '\n';
  return out;
}

// Splits the time into days, seconds of the day and milliseconds, then writes digits at fixed
// positions. No terminating zero is written, and the year must lie between 0 and 9999 to fit its
// four places.
void format_rfc3339_ms(std::int64_t unix_ms, char out[24]) {
  std::int64_t secs = unix_ms / 1000;
  int ms = static_cast<int>(unix_ms % 1000);
  // Division truncates toward zero, so times before 1970 need a borrow. For -1 ms this gives ms
  // 999 and secs -1, and the same step on days gives 23:59:59.999 on 1969-12-31.
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm): arithmetic only, so the
  // fatal path may use it.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are counted from March here, which puts the leap day at the end of the year. For
  // 1970-01-01 doy is 306 and mp is 10, so m becomes 1 and d becomes 1.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the previous March-based year, hence the added one: 369 + 4 *
  // 400 + 1 = 1970.
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  // Fills the field from its last digit backwards, which pads with zeros: 7 in width 2 becomes
  // "07".
  auto put = [&](int at, std::int64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
      out[at + i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  put(0, y, 4);
  out[4] = '-';
  put(5, m, 2);
  out[7] = '-';
  put(8, d, 2);
  out[10] = 'T';
  put(11, rem / 3600, 2);
  out[13] = ':';
  put(14, rem / 60 % 60, 2);
  out[16] = ':';
  put(17, rem % 60, 2);
  out[19] = '.';
  put(20, ms, 3);
  out[23] = 'Z';
}

std::string rfc3339_now() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  char buf[24];
  format_rfc3339_ms(ms, buf);
  // The length is given because buf has no terminating zero.
  return std::string(buf, 24);
}

std::string new_event_id() {
  std::array<std::uint8_t, 16> bytes{};
  fill_random_bytes(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (auto b : bytes) {
    // High half first, so each byte gives exactly two digits and 16 bytes give 32; byte 10 becomes
    // "0a".
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

std::optional<std::string> proxy_from_environment(std::string_view scheme) {
  if (scheme == "https") {
    for (const char* name : {"HTTPS_PROXY", "https_proxy"}) {
      if (auto v = env_value(name)) return v;
    }
  }
  for (const char* name : {"HTTP_PROXY", "http_proxy"}) {
    if (auto v = env_value(name)) return v;
  }
  return std::nullopt;
}

// Works through the comma-separated entries. In "60:error;transaction:key, 2700::organization" the
// first limits error and transaction for 60 s; the second has an empty category list and so limits
// everything, under "", for 2700 s.
bool apply_rate_limit_header(std::string_view value, std::chrono::steady_clock::time_point now, RateLimits& limits) {
  bool any = false;
  while (!value.empty()) {
    const auto comma = value.find(',');
    std::string_view entry = value.substr(0, comma);
    // The entry is removed from value before it is examined, so skipping an unreadable one with
    // continue still moves forward.
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    const auto colon = entry.find(':');
    const std::string_view secs = entry.substr(0, colon);
    double seconds = 0;
    const auto [ptr, ec] = std::from_chars(secs.data(), secs.data() + secs.size(), seconds);
    // The number must fill the whole field: "60s" is skipped, and the entries after it are still
    // read.
    if (ec != std::errc{} || ptr != secs.data() + secs.size() || seconds < 0) continue;
    const auto until = now + std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
    std::string_view cats = colon == std::string_view::npos ? std::string_view{} : entry.substr(colon + 1);
    // Whatever follows the categories, such as the scope, is ignored.
    cats = cats.substr(0, cats.find(':'));
    auto put = [&](std::string cat) {
      auto& slot = limits[std::move(cat)];
      // A limit is only ever extended; a shorter one arriving later does not lift the longer one.
      // A new slot starts at the clock's epoch.
      slot = std::max(slot, until);
    };
    if (cats.empty()) {
      put("");
    } else {
      while (!cats.empty()) {
        const auto semi = cats.find(';');
        // An empty name between semicolons is skipped, because "" as a key would limit every
        // category.
        if (semi != 0) put(std::string(cats.substr(0, semi)));
        cats = semi == std::string_view::npos ? std::string_view{} : cats.substr(semi + 1);
      }
    }
    any = true;
  }
  return any;
}

// "2.5" gives 2500 ms. The date form of Retry-After is not a number and so gets the 60 s default.
std::chrono::milliseconds retry_after_delay(std::optional<std::string_view> value) {
  if (value) {
    double seconds = 0;
    const auto [ptr, ec] = std::from_chars(value->data(), value->data() + value->size(), seconds);
    if (ec == std::errc{} && ptr == value->data() + value->size() && seconds >= 0) {
      return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
    }
  }
  return std::chrono::seconds(60);
}

namespace {

// An explicit proxy option, even an empty one, keeps the environment from being read.
HttpClientOptions http_options(const CrashReportOptions& o) {
  HttpClientOptions h;
  h.timeout = o.timeout;
  h.connect_timeout = o.connect_timeout;
  h.ca_file = o.ca_file;
  if (o.proxy) {
    h.proxy = o.proxy;
  } else {
    // Our own reading of the variables (libcurl ignores the upper-case HTTP_PROXY); none set
    // means none at all.
    h.proxy = proxy_from_environment(o.dsn ? o.dsn->scheme : "https").value_or("");
  }
  return h;
}

// The reports in `dir`, oldest first; a half-written one (the process died while writing it)
// is removed.
std::vector<fs::path> pending_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A folder that is missing or cannot be opened sets ec and gives an empty list instead of an
  // exception.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string name = it->path().filename().string();
    if (is_pending_name(it->path())) {
      out.push_back(it->path());
    } else if (name.starts_with("pending-") && name.ends_with(".json.tmp")) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
  // Directory order is unspecified; sorting by name gives oldest first, which the trimming in the
  // constructor relies on.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// http_ is built from options_, so options_ must stay declared before it. The pending list is
// filled without mu_, which works only because the sender thread starts last.
CrashReporter::CrashReporter(CrashReportOptions options)
    : options_(std::move(options)), http_(http_options(options_)), owner_(std::this_thread::get_id()) {
  if (!options_.pending_dir.empty()) {
    pending_ = pending_files(options_.pending_dir);
    while (pending_.size() > kPendingKept) {
      std::error_code ec;
      fs::remove(pending_.front(), ec);
      pending_.erase(pending_.begin());
    }
  }
  sender_ = std::thread([this] { run(); });
}

// Setting stop_ and reading active_io_ under one lock leaves no gap: either the running post is
// seen here, or post sees stop_ before it starts its request.
CrashReporter::~CrashReporter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    // A post under way is cancelled rather than waited for (its time limit may be long).
    if (active_io_ != nullptr) {
      // The signal is emitted on the thread that runs the io_context, since cancellation_signal is
      // not made for use across threads. Holding mu_ keeps both objects alive here, because post
      // must take mu_ before it can finish.
      boost::asio::post(*active_io_, [signal = active_cancel_] { signal->emit(boost::asio::cancellation_type::terminal); });
    }
  }
  wake_.notify_all();
  sender_.join();
}

std::chrono::steady_clock::time_point CrashReporter::now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

// Copies the process-wide scope at a thread's first use; breadcrumbs the owner adds later do not
// reach that copy. The reference is to be used only while mu_ is held.
CrashReporter::Scope& CrashReporter::scope_locked() {
  const auto id = std::this_thread::get_id();
  if (id == owner_) return global_scope_;
  auto it = thread_scopes_.find(id);
  if (it == thread_scopes_.end()) it = thread_scopes_.emplace(id, global_scope_).first;
  return it->second;
}

void CrashReporter::add_breadcrumb(Breadcrumb b) {
  std::lock_guard lock(mu_);
  Scope& scope = scope_locked();
  if (!options_.pending_dir.empty()) {
    // A copy, because b is still needed for the scope below. The trail mixes all threads in the
    // order they took the lock.
    trail_.push_back(b);
    while (trail_.size() > options_.max_breadcrumbs) trail_.pop_front();
    publish_trail_locked();
  }
  scope.push_back(std::move(b));
  while (scope.size() > options_.max_breadcrumbs) scope.pop_front();
}

std::vector<Breadcrumb> CrashReporter::scope_breadcrumbs() const {
  std::lock_guard lock(mu_);
  const auto id = std::this_thread::get_id();
  // Only looks, without creating a scope: a thread that has recorded nothing sees the process-wide
  // breadcrumbs.
  const Scope* scope = &global_scope_;
  if (id != owner_) {
    if (auto it = thread_scopes_.find(id); it != thread_scopes_.end()) scope = &it->second;
  }
  return {scope->begin(), scope->end()};
}

void CrashReporter::capture_event(ErrorEvent e) {
  ReportEvent r;
  r.level = e.level;
  r.message = std::move(e.message);
  r.tags = std::move(e.tags);
  // Id and timestamp are still empty here; capture fills them in.
  capture(std::move(r));
}

namespace {

ojson breadcrumb_json(const Breadcrumb& b) {
  ojson j = ojson::object();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(b.timestamp.time_since_epoch()).count();
  char buf[24];
  format_rfc3339_ms(ms, buf);
  j["timestamp"] = std::string(buf, 24);
  j["type"] = b.type;
  j["category"] = b.category;
  j["level"] = b.level;
  j["message"] = b.message;
  j["data"] = ojson::object();
  for (const auto& [k, v] : b.data) j["data"][k] = v;
  return j;
}

}  // namespace

// A fatal report written by a handler carries the newest breadcrumbs of every thread, as many of
// them as its space takes.
void CrashReporter::publish_trail_locked() {
  // Walks from the newest breadcrumb back until the space is used up, then writes the chosen ones
  // out oldest first. The total starts at 2 for the brackets and adds one per item for its comma.
  // With items of 299 bytes, 99 fit (29702) and the next would make 30002.
  std::vector<std::string> items;
  std::size_t total = 2;
  for (auto it = trail_.rbegin(); it != trail_.rend(); ++it) {
    std::string item = breadcrumb_json(*it).dump();
    if (total + item.size() + 1 > 30000) break;
    total += item.size() + 1;
    items.push_back(std::move(item));
  }
  std::string values = "[";
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (values.size() > 1) values += ',';
    values += *it;
  }
  values += ']';
  set_fatal_breadcrumbs(values);
}

std::optional<std::string> CrashReporter::capture(ReportEvent e) {
  if (!options_.dsn) return std::nullopt;
  if (e.event_id.empty()) e.event_id = new_event_id();
  if (e.timestamp.empty()) e.timestamp = rfc3339_now();
  // Runs before mu_ is taken here, but next_pending_locked runs the same callback with mu_ held,
  // so it must not call members that lock mu_.
  if (options_.before_send) {
    auto kept = options_.before_send(std::move(e));
    if (!kept) return std::nullopt;
    e = std::move(*kept);
  }
  std::unique_lock lock(mu_);
  if (e.message) {
    const auto t = now();
    // Keeps, per message, the time it last passed and the repeats held back since. With a 60 s
    // interval, events at 0, 10, 20 and 70 s send the first and the last, the last with
    // repeats_suppressed 2. Held-back repeats do not move the start of the interval.
    auto [it, fresh] = recent_.try_emplace(*e.message, t, 0);
    if (!fresh) {
      if (t - it->second.first < options_.same_message_interval) {
        ++it->second.second;
        return std::nullopt;
      }
      if (it->second.second > 0) e.extra["repeats_suppressed"] = it->second.second;
      it->second = {t, 0};
    }
    if (recent_.size() > 256) {
      // Entries with a count stay even when old, since that count still has to travel with the
      // next event of the same message.
      std::erase_if(recent_, [&](const auto& entry) {
        return t - entry.second.first >= options_.same_message_interval && entry.second.second == 0;
      });
    }
  }
  // An event that brings its own breadcrumbs keeps them.
  if (!e.rest.contains("breadcrumbs")) {
    ojson values = ojson::array();
    for (const auto& b : scope_locked()) values.push_back(breadcrumb_json(b));
    e.rest["breadcrumbs"] = ojson{{"values", std::move(values)}};
  }
  for (const auto& [k, v] : options_.context.items()) {
    if (!e.rest.contains(k)) e.rest[k] = v;
  }
  if (queue_.size() >= options_.queue_capacity) return std::nullopt;
  Outgoing out{e.event_id, event_json(e, options_.release, options_.environment).dump(), std::nullopt};
  // Called with mu_ held, so redact must not call back into the reporter.
  if (options_.redact) out.json_text = options_.redact(std::move(out.json_text));
  queue_.push_back(std::move(out));
  lock.unlock();
  wake_.notify_all();
  return e.event_id;
}

// The argument is not used; the sender reads the switch again in may_send_locked. Without the
// empty lock, the notification could fall between the sender's check and its wait and be lost.
void CrashReporter::analytics_changed(bool) {
  { std::lock_guard lock(mu_); }  // the sender is either waiting or will see the new value
  wake_.notify_all();
}

bool CrashReporter::may_send_locked() const {
  return analytics_setting_applied() && ANALYTICS_ENABLED.load(std::memory_order_relaxed);
}

bool CrashReporter::limited_locked(std::chrono::steady_clock::time_point t) const {
  for (const char* cat : {"", "error"}) {
    if (auto it = limits_.find(cat); it != limits_.end() && t < it->second) return true;
  }
  return false;
}

// Returns the first file that yields a report and deletes those that yield none, including the
// ones the filter drops. The returned file stays in pending_ until post knows the answer.
std::optional<CrashReporter::Outgoing> CrashReporter::next_pending_locked() {
  while (!pending_.empty()) {
    const fs::path file = pending_.front();
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto report = pending_report(ss.str(), options_);
    if (!report) {
      std::error_code ec;
      fs::remove(file, ec);
      pending_.erase(pending_.begin());
      continue;
    }
    return Outgoing{std::move(report->event_id), std::move(report->body), file};
  }
  return std::nullopt;
}

std::optional<PendingReport> pending_report(std::string_view text, const CrashReportOptions& options) {
  // Parsing without exceptions: broken text gives a discarded value, which event_from_json
  // refuses.
  auto parsed = ojson::parse(text, nullptr, false);
  auto event = event_from_json(parsed);
  // The filter runs here rather than in the signal handler that wrote the file.
  if (event && options.before_send) event = options.before_send(std::move(*event));
  if (!event) return std::nullopt;
  // The report belongs to the run that crashed: its own release and environment, when it names
  // them, not this run's.
  auto text_or = [&](const char* key, const std::string& fallback) {
    return parsed.is_object() && parsed.contains(key) && parsed[key].is_string() ? parsed[key].get<std::string>()
                                                                                 : fallback;
  };
  const std::string release = text_or("release", options.release);
  const std::string environment = text_or("environment", options.environment);
  std::string body = event_json(*event, release, environment).dump();
  if (options.redact) body = options.redact(std::move(body));
  return PendingReport{event->event_id, std::move(body)};
}

// Each round looks at the state afresh under mu_, so a spurious or early wake-up costs only one
// more pass. The lock is given up only while waiting and during post.
void CrashReporter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stop_) return;
    const bool known = analytics_setting_applied();
    const bool allowed = may_send_locked() && options_.dsn;
    if (known && !allowed) queue_.clear();  // the user said no: live events go, pending files stay
    const auto t = now();
    // Live events are dropped during a limit, while pending files are just not picked.
    if (allowed && limited_locked(t)) queue_.clear();
    std::optional<Outgoing> next;
    if (allowed && !limited_locked(t)) {
      if (!queue_.empty()) {
        next = std::move(queue_.front());
        queue_.pop_front();
      } else {
        next = next_pending_locked();
      }
    }
    if (!next) {
      // Reached only with nothing to send right now, which is when flush may find its condition
      // met.
      idle_.notify_all();
      // A rate limit ends by the clock alone; look again now and then while files wait.
      if (allowed && !pending_.empty()) {
        // Waits in real time even if options_.now is set, so the short interval is also how a
        // clock stepped by hand gets noticed.
        wake_.wait_for(lock, std::chrono::milliseconds(200));
      } else {
        wake_.wait(lock);
      }
      continue;
    }
    // The item is now in neither queue_ nor local reach of flush, so busy_ is what keeps flush
    // from returning while it is being sent.
    busy_ = true;
    lock.unlock();
    post(*next);
    lock.lock();
    busy_ = false;
  }
}

// Runs on the sender thread without mu_ and blocks until the request ends. run calls it only when
// a DSN is set, which the dereference below needs.
void CrashReporter::post(const Outgoing& out) {
  HttpRequest req;
  req.method = "POST";
  req.url = options_.dsn->envelope_url();
  req.headers = {
      {"Content-Type", "application/x-sentry-envelope"},
      {"X-Sentry-Auth", std::string("Sentry sentry_version=7, sentry_client=") + kClientName +
                            ", sentry_key=" + options_.dsn->public_key},
  };
  req.body = make_envelope(out.event_id, options_.dsn->text, rfc3339_now(), out.json_text);

  std::optional<int> status;
  std::optional<std::string> rate_header;
  std::optional<std::string> retry_after;
  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  {
    std::lock_guard lock(mu_);
    // stop_ may have been set since run released the lock. Returning here leaves a pending file on
    // disk for the next start.
    if (stop_) return;
    active_io_ = &io;
    active_cancel_ = &cancel;
  }
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto response = co_await http_.send(std::move(req));
        if (!response) co_return;
        // Stored before the body is read, so an answer whose body breaks off still counts as an
        // answer.
        status = response->status();
        rate_header = response->header("X-Sentry-Rate-Limits");
        retry_after = response->header("Retry-After");
        (void)co_await response->read_all();
      },
      boost::asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr) {}));
  // The coroutine refers to locals of this function; run returns only after it has ended, so they
  // outlive it. An exception in it is swallowed by the completion handler, and without a status it
  // counts as no answer.
  io.run();

  std::lock_guard lock(mu_);
  active_io_ = nullptr;
  active_cancel_ = nullptr;
  const auto t = now();
  bool limited = false;
  // Read for any status, so a successful answer can set limits too. Retry-After is used only for a
  // 429 whose header gave no readable entry.
  if (rate_header) limited = apply_rate_limit_header(*rate_header, t, limits_);
  if (status == 429 && !limited) {
    auto& slot = limits_[""];
    slot = std::max(slot, t + retry_after_delay(retry_after));
  }
  // A pending file goes once the service has taken it, or refused it for good; it stays for a
  // rate limit, a server failure or no answer at all.
  if (out.pending_file && status && *status != 429 && *status < 500) {
    std::error_code ec;
    fs::remove(*out.pending_file, ec);
    std::erase(pending_, *out.pending_file);
  } else if (out.pending_file) {
    // Try it again after the others (or at the next start).
    std::erase(pending_, *out.pending_file);
    // Only a rate-limited file goes back in line during this run. After a server failure or no
    // answer it stays on disk but leaves pending_, so the sender does not retry it in a loop and
    // flush does not wait for it.
    if (status == 429) pending_.push_back(*out.pending_file);
  }
}

bool CrashReporter::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Before the user's choice is known nothing can go, so there is nothing to wait for.
  if (!analytics_setting_applied()) return queue_.empty();
  wake_.notify_all();
  return idle_.wait_for(lock, limit, [&] {
    // Files held back by the switch or by a rate limit are not waited for, as they could not go
    // before the deadline by any work of the sender. The limit is checked anew at each wake-up.
    const bool sendable_pending = may_send_locked() && !limited_locked(now()) && !pending_.empty();
    return queue_.empty() && !busy_ && !sendable_pending;
  });
}

}  // namespace drovelith::platform
