#include "app/reporting/crash_reporting.hpp"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "drovelith/support/breadcrumbs.hpp"
#include "drovelith/support/utf8.hpp"
#include "platform/app_data_dir.hpp"
#include "platform/fatal_report.hpp"

#ifndef DROVELITH_CRASH_REPORT_DSN
#define DROVELITH_CRASH_REPORT_DSN ""
#endif

namespace drovelith::reporting {

namespace {

// The lower-cased comparisons below only look for ASCII words; no character outside ASCII
// lower-cases to one of their letters (the Kelvin sign and the dotted capital I, the only ones
// that lower-case to ASCII, give "k" and "i"), so ASCII lower-casing decides them alike.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_alnum(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9'); }

// A letter, a colon and a slash. After a backslash any letter counts; before a forward slash the
// letter must start a word, so that URLs ("https://") are not taken for drive paths.
bool mentions_drive_path(std::string_view m) {
  for (std::size_t i = 0; i + 2 < m.size(); ++i) {
    if (!is_ascii_letter(m[i]) || m[i + 1] != ':') continue;
    if (m[i + 2] == '\\') return true;
    if (m[i + 2] == '/' && (i == 0 || !is_ascii_alnum(m[i - 1]))) return true;
  }
  return false;
}

bool is_mail_local_char(char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-'; }
bool is_mail_domain_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '.'; }

// name@host.tld: at least one character before the "@", and a host with a dot between two
// characters of its own after it.
bool mentions_mail_address(std::string_view m) {
  for (std::size_t at = m.find('@'); at != std::string_view::npos; at = m.find('@', at + 1)) {
    if (at == 0 || !is_mail_local_char(m[at - 1])) continue;
    std::size_t end = at + 1;
    while (end < m.size() && is_mail_domain_char(m[end])) ++end;
    const std::string_view host = m.substr(at + 1, end - at - 1);
    const std::size_t dot = host.find('.');
    if (dot != std::string_view::npos && dot > 0 && dot + 1 < host.size() && is_ascii_alnum(host.back())) return true;
  }
  return false;
}

std::once_flag exit_flush_once;
std::atomic<long long> exit_flush_ms{2000};

void flush_at_exit() {
  auto client = std::dynamic_pointer_cast<platform::CrashReporter>(crash_report_client());
  if (client) client->flush(std::chrono::milliseconds(exit_flush_ms.load()));
}

}  // namespace

std::string_view built_in_dsn() { return DROVELITH_CRASH_REPORT_DSN; }

std::optional<std::string> read_process_environment(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

CrashReportingDecision decide_crash_reporting(const EnvReader& env, std::string_view default_dsn) {
  CrashReportingDecision d;
  d.dsn = env("SENTRY_DSN").value_or(std::string(default_dsn));
  const bool wanted = ascii_lower(env("SENTRY_ENABLED").value_or("true")) != "false";
  d.environment = env("SENTRY_ENVIRONMENT").value_or("production");
  d.start = wanted && !d.dsn.empty();
  return d;
}

std::optional<platform::ReportEvent> crash_report_before_send(platform::ReportEvent event) {
  if (auto it = event.tags.find("source"); it != event.tags.end() && it->second == "user_message") {
    return std::nullopt;
  }
  if (!event.message) return event;
  const std::string lower = ascii_lower(*event.message);
  if (lower.find("user message:") != std::string::npos) return std::nullopt;
  if (mentions_drive_path(*event.message)) return std::nullopt;
  if (lower.find("/home/") != std::string::npos || lower.find("/mnt/") != std::string::npos) return std::nullopt;
  // macOS homes and e-mail addresses name the user as plainly as the paths above.
  if (lower.find("/users/") != std::string::npos) return std::nullopt;
  if (mentions_mail_address(*event.message)) return std::nullopt;
  return event;
}

std::string cut_user_names(std::string path) {
  auto cut_after = [&](std::size_t name_start) {
    std::size_t end = path.find_first_of("/\\", name_start);
    if (end == std::string::npos) end = path.size();
    if (end > name_start) path.replace(name_start, end - name_start, "[user]");
  };
  const std::string lower = ascii_lower(path);
  // X:\Users\NAME or X:/Users/NAME
  if (lower.size() > 9 && is_ascii_letter(lower[0]) && lower[1] == ':' && (lower[2] == '\\' || lower[2] == '/') &&
      lower.compare(3, 5, "users") == 0 && (lower[8] == '\\' || lower[8] == '/')) {
    cut_after(9);
    return path;
  }
  for (const char* home : {"/home/", "/users/"}) {
    const std::string_view h = home;
    if (lower.starts_with(h)) {
      cut_after(h.size());
      return path;
    }
  }
  return path;
}

platform::CrashReportOptions crash_report_options(const CrashReportingDecision& decision) {
  platform::CrashReportOptions o;
  o.dsn = platform::parse_dsn(decision.dsn);
  o.release = kReleaseName;
  o.environment = decision.environment;
  o.before_send = crash_report_before_send;
  o.redact = redact_report_secrets;
  o.max_breadcrumbs = 100;
  return o;
}

std::optional<std::filesystem::path> default_pending_dir() {
  auto local = platform::system_app_data_dirs().local_data_dir();
  if (!local) return std::nullopt;
  return *local / "cn.drovelith.desktop" / "crash-reports";
}

std::optional<CrashReportGuard> start_crash_reporting(const CrashReportingStart& start) {
  const CrashReportingDecision decision = decide_crash_reporting(start.env, start.default_dsn);
  if (!decision.start) return std::nullopt;
  platform::CrashReportOptions options = crash_report_options(decision);
  options.context = platform::collect_system_context(cut_user_names);
  if (auto dir = start.pending_dir ? start.pending_dir : default_pending_dir()) options.pending_dir = *dir;
  if (start.adjust) start.adjust(options);
  if (start.install_fatal_handlers && !options.pending_dir.empty()) {
    platform::install_fatal_handlers({options.pending_dir, options.release, options.environment, options.context});
  }
  auto client = std::make_shared<platform::CrashReporter>(std::move(options));
  set_crash_report_client(client);
  exit_flush_ms.store(start.exit_flush_limit.count());
  std::call_once(exit_flush_once, [] { std::atexit(flush_at_exit); });
  return CrashReportGuard(std::move(client));
}

}  // namespace drovelith::reporting
