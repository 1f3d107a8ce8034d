#include "drovelith/support/breadcrumbs.hpp"

#include <algorithm>

namespace drovelith {

namespace {
std::mutex client_mu;
std::atomic<bool> analytics_applied{false};
std::shared_ptr<CrashReportClient>& client_slot() {
  static std::shared_ptr<CrashReportClient> slot;
  return slot;
}
}  // namespace

void set_crash_report_client(std::shared_ptr<CrashReportClient> client) {
  std::lock_guard lock(client_mu);
  client_slot() = std::move(client);
}

std::shared_ptr<CrashReportClient> crash_report_client() {
  std::lock_guard lock(client_mu);
  return client_slot();
}

void set_analytics_enabled_flag(bool on) {
  ANALYTICS_ENABLED.store(on, std::memory_order_relaxed);
  analytics_applied.store(true, std::memory_order_release);
  if (auto client = crash_report_client()) client->analytics_changed(on);
}

bool analytics_setting_applied() { return analytics_applied.load(std::memory_order_acquire); }

void track_event(std::string_view category, std::string_view action, std::optional<std::string_view> label) {
  if (!ANALYTICS_ENABLED.load(std::memory_order_relaxed)) return;
  auto client = crash_report_client();
  if (!client) return;
  Breadcrumb b;
  b.timestamp = std::chrono::system_clock::now();
  b.category = std::string(category);
  b.message = std::string(category) + "." + std::string(action);
  b.data["category"] = std::string(category);
  b.data["action"] = std::string(action);
  if (label) {
    b.message += ": " + std::string(*label);
    b.data["label"] = std::string(*label);
  }
  client->add_breadcrumb(std::move(b));
}

void add_timing_breadcrumb(std::string_view category, std::string_view variable, std::uint64_t duration_ms) {
  if (!ANALYTICS_ENABLED.load(std::memory_order_relaxed)) return;
  auto client = crash_report_client();
  if (!client) return;
  Breadcrumb b;
  b.timestamp = std::chrono::system_clock::now();
  b.category = "timing";
  b.message = std::string(category) + "." + std::string(variable) + ": " + std::to_string(duration_ms) + "ms";
  b.data["category"] = std::string(category);
  b.data["variable"] = std::string(variable);
  b.data["duration_ms"] = duration_ms;
  client->add_breadcrumb(std::move(b));
}

void track_error(std::string_view category, std::string_view message) {
  if (!ANALYTICS_ENABLED.load(std::memory_order_relaxed)) return;
  auto client = crash_report_client();
  if (!client) return;
  ErrorEvent e;
  e.message = std::string(message);
  e.tags["category"] = std::string(category);
  client->capture_event(std::move(e));
}

void RecordingCrashReportClient::add_breadcrumb(Breadcrumb b) {
  std::lock_guard lock(mu_);
  breadcrumbs_.push_back(std::move(b));
}

void RecordingCrashReportClient::capture_event(ErrorEvent e) {
  std::lock_guard lock(mu_);
  events_.push_back(std::move(e));
}

std::vector<Breadcrumb> RecordingCrashReportClient::breadcrumbs() const {
  std::lock_guard lock(mu_);
  return breadcrumbs_;
}

std::vector<ErrorEvent> RecordingCrashReportClient::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

namespace {

std::mutex secrets_mu;
std::vector<std::string> report_secrets;  // lower-cased; guarded by secrets_mu

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

void set_report_secrets(const std::vector<std::string>& secrets) {
  std::vector<std::string> kept;
  for (const auto& s : secrets) {
    if (s.size() < 8) continue;
    std::string lower = s;
    for (char& c : lower) c = lower_ascii(c);
    kept.push_back(std::move(lower));
  }
  std::lock_guard lock(secrets_mu);
  report_secrets = std::move(kept);
}

std::string redact_report_secrets(std::string text) {
  std::vector<std::string> secrets;
  {
    std::lock_guard lock(secrets_mu);
    if (report_secrets.empty()) return text;
    secrets = report_secrets;
  }
  std::string lower = text;
  for (char& c : lower) c = lower_ascii(c);
  // Marks every byte inside a match: the longest common runs of the text and each secret.
  std::vector<bool> hit(text.size(), false);
  std::vector<std::size_t> run, prev;
  for (const auto& secret : secrets) {
    const std::size_t least = secret.size() < 12 ? secret.size() : 12;
    prev.assign(secret.size() + 1, 0);
    for (std::size_t i = 0; i < lower.size(); ++i) {
      run.assign(secret.size() + 1, 0);
      for (std::size_t j = 0; j < secret.size(); ++j) {
        if (lower[i] != secret[j] || lower[i] == '"' || lower[i] == '\\') continue;
        run[j + 1] = prev[j] + 1;
        if (run[j + 1] >= least) {
          for (std::size_t k = i + 1 - run[j + 1]; k <= i; ++k) hit[k] = true;
        }
      }
      std::swap(run, prev);
    }
  }
  // A match may begin on the letter or hex digits of an escape ("\b", "\u00e9"): the whole escape
  // goes with it, or a lone backslash would be left before the replacement.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') continue;
    const std::size_t end = std::min(text.size(), i + (i + 1 < text.size() && text[i + 1] == 'u' ? 6 : 2));
    bool touched = false;
    for (std::size_t k = i + 1; k < end; ++k) touched = touched || hit[k];
    if (touched) {
      for (std::size_t k = i; k < end; ++k) hit[k] = true;
    }
    i = end - 1;
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (!hit[i]) {
      out += text[i++];
      continue;
    }
    out += "[redacted]";
    while (i < text.size() && hit[i]) ++i;
  }
  return out;
}

}  // namespace drovelith
