#pragma once
// Crash reporting as the program starts it: the start decision from the environment, the
// client's options, the privacy filter every event passes, and the guard the run step keeps.
//
// Start-up (start_crash_reporting) is meant to run once, on the main thread, right after the
// `.env` file has been applied and before any other thread starts:
//   auto guard = drovelith::reporting::start_crash_reporting();
// It reads SENTRY_ENABLED, SENTRY_DSN and SENTRY_ENVIRONMENT, and when reporting is wanted
// starts the client (its sender thread), installs it as the client of the breadcrumb functions
// (drovelith/support/breadcrumbs.hpp), installs the fatal-error handlers
// (platform/fatal_report.hpp), hands any fatal report of an earlier run to the client, and
// arranges a flush with a deadline for a normal process exit (std::exit, a return from main).
// Nothing leaves the machine before the setup step has set the analytics switch from the
// settings (set_analytics_enabled_flag, also after a failed settings read, with the switch's
// current value), nor while it is off.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crash_report.hpp"

namespace drovelith::reporting {

inline constexpr char kReleaseName[] = "drovelith-backend@0.1.0";

// The service address used when SENTRY_DSN is unset: the build's DROVELITH_CRASH_REPORT_DSN
// setting, empty unless the build names one.
std::string_view built_in_dsn();

// Reads one environment variable; nothing when unset or not valid UTF-8.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> read_process_environment(const char* name);

struct CrashReportingDecision {
  bool start = false;       // the client runs
  std::string dsn;          // the address text, unchanged
  std::string environment;  // attached to every report
};

// SENTRY_DSN (else `default_dsn`), SENTRY_ENABLED (else "true"; off only when it lower-cases to
// exactly "false"), SENTRY_ENVIRONMENT (else "production"); no client for an empty address.
CrashReportingDecision decide_crash_reporting(const EnvReader& env, std::string_view default_dsn);

// The privacy filter: drops (returns nothing) an event tagged source=user_message, or whose
// message mentions "user message:", a drive path (a letter, a colon and a slash of either kind),
// "/home/", "/mnt/", "/Users/" (any case) or an e-mail address; lets every other event through
// unchanged. Pure; any thread.
std::optional<platform::ReportEvent> crash_report_before_send(platform::ReportEvent event);

// `path` with the user-name part of a home folder replaced by "[user]": /home/NAME/...,
// /Users/NAME/..., and X:\Users\NAME\... with either slash.
std::string cut_user_names(std::string path);

// The client options of the program for `decision` (DSN parsed; an unparsable one leaves the
// client without an address, which then sends nothing).
platform::CrashReportOptions crash_report_options(const CrashReportingDecision& decision);

// Where fatal reports wait for the next start: the machine-local data folder of the program.
std::optional<std::filesystem::path> default_pending_dir();

// The running client. Kept by the run step for the rest of the process.
class CrashReportGuard {
 public:
  explicit CrashReportGuard(std::shared_ptr<platform::CrashReporter> client) : client_(std::move(client)) {}
  platform::CrashReporter& client() const { return *client_; }
  // Sends what is queued, waiting at most `limit`.
  bool flush(std::chrono::milliseconds limit) const { return client_->flush(limit); }

 private:
  std::shared_ptr<platform::CrashReporter> client_;
};

struct CrashReportingStart {
  EnvReader env = read_process_environment;
  std::string default_dsn = std::string(built_in_dsn());
  // Absent: default_pending_dir().
  std::optional<std::filesystem::path> pending_dir;
  bool install_fatal_handlers = true;
  // The flush at a normal exit.
  std::chrono::milliseconds exit_flush_limit{2000};
  // Changes the options before the client starts (tests: clock, time limits).
  std::function<void(platform::CrashReportOptions&)> adjust;
};

// The start-up step: decides, and when reporting is wanted starts and installs the client.
// Nothing when reporting is off; never fails towards the caller.
std::optional<CrashReportGuard> start_crash_reporting(const CrashReportingStart& start = {});

}  // namespace drovelith::reporting
