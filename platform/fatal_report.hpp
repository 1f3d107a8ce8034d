#pragma once
// The fatal path: a failed expectation (fatal_error), std::terminate and the fatal signals
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) write their message to standard error, leave an
// event of level "fatal" in a pending file for the crash-report client of the next start
// (crash_report.hpp), and end the process at once, without unwinding or clean-up.
//
// Everything an event needs besides its id, time and message (release, environment, system
// context, module list) is prepared by install_fatal_handlers; the handlers themselves only
// format and write, with async-signal-safe calls (open, write, rename, clock_gettime,
// getrandom), so a crash in an allocator or under a lock is still reported. The file is written
// whatever the analytics switch says: whether it is ever sent is the next start's decision.
//
// POSIX only (the Windows build leaves this file out).

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace drovelith::platform {

// "contexts" (os, runtime, device) and "debug_meta" (the loaded modules) for every event. Each
// module path passes through `path_filter`, which cuts what must not leave the machine. No host
// or user name is collected.
nlohmann::ordered_json collect_system_context(const std::function<std::string(std::string)>& path_filter);

struct FatalReportSetup {
  std::filesystem::path pending_dir;  // created if missing
  std::string release;
  std::string environment;
  nlohmann::ordered_json context = nlohmann::ordered_json::object();  // as collect_system_context
};

// Installs (or replaces the setup of) the handlers. Call from the thread that starts reporting;
// that thread also gets an alternate signal stack, so a stack overflow there is reported too.
void install_fatal_handlers(const FatalReportSetup& setup);

// The breadcrumbs the next fatal report carries: `values` is their JSON array as the service reads
// it. A text longer than 32 KiB is not taken (the caller keeps fewer). Any thread; not from a
// handler.
void set_fatal_breadcrumbs(std::string_view values);

// A failed expectation: reports `message` as above and ends the process.
[[noreturn]] void fatal_error(std::string_view message);

}  // namespace drovelith::platform
