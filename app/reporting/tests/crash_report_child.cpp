// Starts crash reporting from the environment, as the program does, with the pending folder
// given as the first argument, then dies the way the second argument says: "signal" (SIGSEGV),
// "fault" (a write through a null pointer: an access violation on Windows), "expect" (a failed
// expectation) or "terminate" (an exception leaving a noexcept function); or, with "exit",
// reports one error with the analytics switch on and returns from main at once.
#include <signal.h>

#include <cstdio>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "app/reporting/crash_reporting.hpp"
#include "drovelith/support/breadcrumbs.hpp"
#include "platform/fatal_report.hpp"

namespace {

void throw_layout_error() { throw std::runtime_error("the layout went wrong"); }
// Called through a pointer so that the compiler does not see the throw inside noexcept.
void (*volatile thrower)() = throw_layout_error;
int* volatile nowhere = nullptr;
void throws_through_noexcept() noexcept { thrower(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  drovelith::reporting::CrashReportingStart start;
  start.pending_dir = argv[1];
  auto guard = drovelith::reporting::start_crash_reporting(start);
  if (!guard) return 3;
  if (std::strcmp(argv[2], "exit") == 0) {
    drovelith::set_analytics_enabled_flag(true);
    drovelith::track_error("app", "reported just before a normal exit");
    return 0;
  }
  // What the run did before it died, for the report to carry.
  drovelith::Breadcrumb step;
  step.timestamp = std::chrono::system_clock::now();
  step.category = "app";
  step.message = "app.launch";
  guard->client().add_breadcrumb(step);
  if (std::strcmp(argv[2], "signal") == 0) ::raise(SIGSEGV);
  if (std::strcmp(argv[2], "fault") == 0) *nowhere = 1;
  if (std::strcmp(argv[2], "expect") == 0) drovelith::platform::fatal_error("expected a model list at startup");
  if (std::strcmp(argv[2], "terminate") == 0) throws_through_noexcept();
  return 4;
}
