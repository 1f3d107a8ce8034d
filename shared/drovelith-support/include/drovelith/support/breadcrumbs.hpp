#pragma once
// Usage breadcrumbs and error events for the crash-report service, gated by one process-wide
// switch that follows the user's analytics setting.
//
// `track_event` and `add_timing_breadcrumb` record breadcrumbs that travel with the next report;
// `track_error` sends an error event at once. While `ANALYTICS_ENABLED` is off, each costs one
// relaxed atomic load and returns before allocating. They copy what they keep, never fail towards
// the caller, and may be called from any thread at any time, also before a crash-report client is
// installed (they then record nothing).
//
// The crash-report client sits behind `CrashReportClient` so that the real client can be added at
// start-up and a recording one used in tests.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace drovelith {

// The analytics switch: on at process start; set from the settings at start-up and by the
// analytics command. Read and written with relaxed ordering; nothing else is published through it.
inline std::atomic<bool> ANALYTICS_ENABLED{true};

struct Breadcrumb {
  std::chrono::system_clock::time_point timestamp;
  std::string type = "default";
  std::string category;
  std::string level = "info";
  std::string message;
  std::map<std::string, nlohmann::ordered_json> data;  // keys in sorted order
};

struct ErrorEvent {
  std::string level = "error";
  std::string message;
  std::map<std::string, std::string> tags;  // exactly one: "category"
};

// The crash-report client's two operations that the breadcrumb functions use.
class CrashReportClient {
 public:
  virtual ~CrashReportClient() = default;
  // Adds a breadcrumb to the current scope.
  virtual void add_breadcrumb(Breadcrumb b) = 0;
  // Captures an event: the client filters it and sends it with the scope's breadcrumbs.
  virtual void capture_event(ErrorEvent e) = 0;
  // The analytics switch was set (by the settings or the analytics command). A client that holds
  // reports back until the user's choice is known hears it here. Called on the setting thread.
  virtual void analytics_changed(bool /*on*/) {}
};

// Installs (or, with null, removes) the client the functions report to. Thread-safe.
void set_crash_report_client(std::shared_ptr<CrashReportClient> client);
std::shared_ptr<CrashReportClient> crash_report_client();

// Sets the switch and tells the installed client. From the first call on, the switch holds the
// user's choice rather than the start value.
void set_analytics_enabled_flag(bool on);
// Whether set_analytics_enabled_flag has been called in this process.
bool analytics_setting_applied();

// Breadcrumb "category.action[: label]" with data category, action[, label].
void track_event(std::string_view category, std::string_view action, std::optional<std::string_view> label = {});
// Breadcrumb of category "timing": "category.variable: Nms" with data category, variable, duration_ms.
void add_timing_breadcrumb(std::string_view category, std::string_view variable, std::uint64_t duration_ms);
// Error event with the message and one tag `category`, sent at once.
void track_error(std::string_view category, std::string_view message);

// A client that keeps everything it is given; for tests. Thread-safe.
class RecordingCrashReportClient final : public CrashReportClient {
 public:
  void add_breadcrumb(Breadcrumb b) override;
  void capture_event(ErrorEvent e) override;
  std::vector<Breadcrumb> breadcrumbs() const;
  std::vector<ErrorEvent> events() const;

 private:
  mutable std::mutex mu_;
  std::vector<Breadcrumb> breadcrumbs_;
  std::vector<ErrorEvent> events_;
};

// ---- secrets that no report may carry

// The configured API keys, replaced whole on every change of the model list. Any thread.
void set_report_secrets(const std::vector<std::string>& secrets);

// `text` with every known secret replaced by "[redacted]": a whole secret of 8 characters or more
// in any case, and any run of 12 or more characters that a secret holds in any case (a key cut
// short or echoed changed). Runs holding a quote or a backslash are left, and an escape a run
// begins in goes whole, so that a JSON text stays JSON. Any thread.
std::string redact_report_secrets(std::string text);

}  // namespace drovelith
