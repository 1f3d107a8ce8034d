// Crash reporting as the program starts it: the start decision, the privacy filter (as a table,
// and against a capture server: nothing arrives for a dropped row), user names cut from module
// paths, and fatal errors of a child process sent at the next start, never while the user's
// analytics switch is off.

#include "app/reporting/crash_reporting.hpp"

#include <gtest/gtest.h>

#include <cctype>

#ifdef _WIN32
#include <windows.h>

#include <csignal>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/fatal_report.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/temp_environment.hpp"

#ifndef DROVELITH_CRASH_CHILD
#error "DROVELITH_CRASH_CHILD must name the crash_report_child program"
#endif

#ifndef _WIN32
extern char** environ;
#endif

namespace drovelith::reporting {
namespace {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;
using platform::ReportEvent;
namespace fs = std::filesystem;

// The map is moved into the returned function, so the reader stays valid after the caller's
// temporary is gone. A name that is absent gives nullopt, while a name set to "" gives an empty
// string; the rows with empty values below depend on that difference.
EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    if (auto it = vars.find(name); it != vars.end()) return it->second;
    return std::nullopt;
  };
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char holds for bytes above 0x7F on some platforms.
std::string ascii_lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(CrashReportingStart, DecidesFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    bool start;
    const char* dsn;
    const char* environment;
  };
  // Only the word false, in any letter case, turns reporting off: "false " with a trailing blank,
  // "0", "no" and "" all leave it on. An address set to "" replaces the built-in one and so
  // prevents the start. An environment name set to "" is kept as it is, while a missing one
  // becomes "production".
  const Case cases[] = {
      {{}, true, "https://k@built.in/1", "production"},
      {{{"SENTRY_ENABLED", "FALSE"}}, false, "https://k@built.in/1", "production"},
      {{{"SENTRY_ENABLED", "False"}}, false, "https://k@built.in/1", "production"},
      {{{"SENTRY_ENABLED", "false "}}, true, "https://k@built.in/1", "production"},
      {{{"SENTRY_ENABLED", "0"}}, true, "https://k@built.in/1", "production"},
      {{{"SENTRY_ENABLED", "no"}}, true, "https://k@built.in/1", "production"},
      {{{"SENTRY_ENABLED", ""}}, true, "https://k@built.in/1", "production"},
      {{{"SENTRY_DSN", ""}}, false, "", "production"},
      {{{"SENTRY_DSN", "https://x@other/2"}, {"SENTRY_ENVIRONMENT", ""}}, true, "https://x@other/2", ""},
      {{{"SENTRY_ENVIRONMENT", "staging"}}, true, "https://k@built.in/1", "staging"},
  };
  for (const auto& c : cases) {
    // The built-in address is handed in as an argument, so these rows give the same result
    // whatever address the build carries.
    const auto d = decide_crash_reporting(env_of(c.env), "https://k@built.in/1");
    EXPECT_EQ(d.start, c.start) << c.env.size();
    EXPECT_EQ(d.dsn, c.dsn);
    EXPECT_EQ(d.environment, c.environment);
  }
  // No built-in address unless the build names one: no client.
  EXPECT_FALSE(decide_crash_reporting(env_of({}), "").start);
  EXPECT_EQ(built_in_dsn(), "");
  // An address that does not parse leaves options.dsn empty even though the decision passed in
  // says to start.
  const auto options = crash_report_options({true, "not a dsn", "production"});
  EXPECT_FALSE(options.dsn);
  EXPECT_EQ(options.release, "drovelith-backend@0.1.0");
  EXPECT_EQ(options.max_breadcrumbs, 100u);
}

// The breadcrumb functions reach the service through the client that start-up installs.
TEST(CrashReportingStart, StartsTheClientTheBreadcrumbFunctionsUse) {
  testing::TempEnvironment tmp("crash-start");
  testing::LoopbackHttpServer server;
  server.respond_always(testing::json_response(200, "OK", "{}"));
  CrashReportingStart start;
  // The address contains the port the server is listening on, so the server has to exist before
  // this line.
  start.env = env_of({{"SENTRY_DSN", "http://0123456789abcdef0123456789abcdef@127.0.0.1:" +
                                         std::to_string(server.port()) + "/3"}});
  start.pending_dir = tmp.root();
  // With this off, the test process keeps its own handling of fatal errors.
  start.install_fatal_handlers = false;
  // The copy differs from the working start in its environment alone, so the empty guard below can
  // only come from the switch in that environment.
  CrashReportingStart off = start;
  off.env = env_of({{"SENTRY_ENABLED", "false"}});
  EXPECT_FALSE(start_crash_reporting(off));
  auto guard = start_crash_reporting(start);
  ASSERT_TRUE(guard);
  set_analytics_enabled_flag(true);
  // An event and a timing become breadcrumbs and make no request of their own; they travel with
  // the first error tracked after them.
  track_event("app", "launch");
  // A duration of zero is a real value: it must show up as "0ms" and as duration_ms 0, not be left
  // out.
  add_timing_breadcrumb("sse", "stream_duration", 0);
  track_error("sse", "stream_error: empty response (no text, no tool calls)");
  track_error("sse", "read C:/Users/alice/x");  // dropped by the filter
  // A configured key echoed by a provider, in another case, never leaves the machine.
  set_report_secrets({"sk-proj-Abc123Def456Ghi789Jkl0"});
  track_event("llm", "error", "401 Incorrect API key provided: SK-PROJ-ABC123DEF456GHI789JKL0");
  // This text holds just the beginning of the configured key, up to Ghi7, followed by the
  // provider's asterisks. The matching part is replaced and the rest stays, which gives
  // "[redacted]****" in the check below.
  track_error("llm", "401 Incorrect API key provided: sk-proj-Abc123Def456Ghi7****");
  // Delivery runs through a queue, so the server's list is read only after the flush has reported
  // success within five seconds.
  ASSERT_TRUE(guard->flush(5s));
  // The secrets and the installed client belong to the whole process, so both are reset here;
  // otherwise later tests in this program would run with them.
  set_report_secrets({});
  set_crash_report_client(nullptr);
  const auto requests = server.requests();
  // Three errors were tracked and the one with the drive path was dropped, which leaves two
  // requests in the order of the calls.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    // Lowering the body first lets one search find the key fragment in either spelling.
    EXPECT_EQ(ascii_lowered(r.body).find("abc123def456"), std::string::npos) << r.body;
  }
  EXPECT_NE(requests[1].body.find("Incorrect API key provided: [redacted]****"), std::string::npos) << requests[1].body;
  std::istringstream in(requests[0].body);
  std::string line;
  // The body has one JSON text per line: the envelope header, the item header, then the event.
  // After three reads, line holds the event.
  for (int i = 0; i < 3; ++i) std::getline(in, line);
  const auto event = ojson::parse(line);
  EXPECT_EQ(event.at("message"), "stream_error: empty response (no text, no tool calls)");
  EXPECT_EQ(event.at("environment"), "production");
  EXPECT_EQ(event.at("tags"), (ojson{{"category", "sse"}}));
  const auto& crumbs = event.at("breadcrumbs").at("values");
  // Exactly two: the error is the event itself and does not appear among its own breadcrumbs.
  ASSERT_EQ(crumbs.size(), 2u);
  EXPECT_EQ(crumbs[0].at("message"), "app.launch");
  EXPECT_EQ(crumbs[1].at("message"), "sse.stream_duration: 0ms");
  EXPECT_EQ(crumbs[1].at("category"), "timing");
  EXPECT_EQ(crumbs[1].at("data").at("duration_ms"), 0);
  EXPECT_TRUE(event.at("contexts").contains("device"));
}

// One row of the filter table. A message of nullopt stands for an event without text, where the
// tags alone decide.
struct FilterCase {
  std::optional<std::string> message;
  std::map<std::string, std::string> tags;
  bool dropped;
};

// Two tests share this table, one calling the filter directly and one going through a server. The
// second compares arrivals with the rows in order, so a new row needs no change there.
const std::vector<FilterCase>& filter_cases() {
  static const std::vector<FilterCase> cases = {
      {std::nullopt, {{"source", "user_message"}}, true},
      {"plain", {{"source", "user_message"}}, true},
      {"capitalised source 1", {{"source", "User_Message"}}, false},
      {std::nullopt, {{"category", "app"}}, false},
      {"User Message: hello", {}, true},
      {"forwarding user message: x", {}, true},
      {"Failed: C:\\Temp", {}, true},
      {"failed at e:\\x", {}, true},
      {"abc:\\ counts as well", {}, true},
      {"ratio 3:1", {}, false},
      // Forward-slash drive paths, as the editor and Python write them.
      {"C:/Temp", {}, true},
      {"cannot open C:/Users/alice/Documents/Unreal Projects/A.uproject", {}, true},
      {"open failed (d:/work)", {}, true},
      {"file:///C:/x", {}, true},
      {"request to https://api.example.com/v1 failed: 503", {}, false},
      {"status http://127.0.0.1:8080/x", {}, false},
      {"read /HOME/alice/.profile", {}, true},
      {"mount /mnt/data", {}, true},
      {"/homework is fine", {}, false},
      // Texts that went out before: a macOS home and e-mail addresses.
      {"cannot read /Users/alice/Library/Application Support/x.json", {}, true},
      {"open failed: /users/BOB/x", {}, true},
      {"provider said: account alice.smith+work@example.co.uk is suspended", {}, true},
      {"401 for ALICE@EXAMPLE.COM", {}, true},
      {"userscript loaded", {}, false},
      {"ssh git@ failed", {}, false},
      {"@everyone here", {}, false},
      {"version 1.2@3 ok", {}, false},
      {"connection_lost: confirmed after threshold checks", {{"category", "ipc"}}, false},
  };
  return cases;
}

ReportEvent event_of(const FilterCase& c) {
  ReportEvent e;
  e.message = c.message;
  e.tags = c.tags;
  return e;
}

TEST(CrashReportFilter, DropsUserMessagesAndLocalPaths) {
  for (const auto& c : filter_cases()) {
    // The filter answers with an optional event, and an empty one means dropped.
    const auto kept = crash_report_before_send(event_of(c));
    EXPECT_EQ(!kept, c.dropped) << c.message.value_or("(no message)");
    if (kept) {
      // A kept event must come out unchanged: for these rows the filter either drops or passes,
      // and does not rewrite.
      EXPECT_EQ(kept->message, c.message);
      EXPECT_EQ(kept->tags, c.tags);
    }
  }
}

TEST(CrashReportFilter, NothingArrivesForADroppedRow) {
  set_analytics_enabled_flag(true);
  testing::LoopbackHttpServer server;
  server.respond_always(testing::json_response(200, "OK", "{}"));
  // The options come from the same function the program's own settings come from, so this checks
  // that the filter is wired into them and not just that it works when called by hand.
  auto options = crash_report_options(
      {true, "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(server.port()) + "/5", "test"});
  platform::CrashReporter reporter(std::move(options));
  std::vector<std::string> expected;
  for (const auto& c : filter_cases()) {
    // An event without text is recorded as "(none)" here and when the arrivals are read, so the
    // row that has only a category tag is counted as well.
    if (!c.dropped) expected.push_back(c.message.value_or("(none)"));
    reporter.capture(event_of(c));
  }
  ASSERT_TRUE(reporter.flush(5s));
  std::vector<std::string> arrived;
  for (const auto& r : server.requests()) {
    std::istringstream in(r.body);
    std::string line;
    for (int i = 0; i < 3; ++i) std::getline(in, line);
    const auto event = ojson::parse(line);
    arrived.push_back(event.value("message", std::string("(none)")));
  }
  // Comparing the vectors checks order as well as content: events must arrive in the order they
  // were captured.
  EXPECT_EQ(arrived, expected);
}

TEST(CrashReportFilter, CutsUserNamesOutOfModulePaths) {
  // The path part right after the home or Users folder is replaced, whichever slash is used and
  // with the rest kept as written. "/home/" has no name to cut and "/homework/x.so" only resembles
  // a home folder, so both stay as they are.
  const std::pair<const char*, const char*> cases[] = {
      {"/home/alice/bin/drovelith", "/home/[user]/bin/drovelith"},
      {"/Users/bob/lib/x.dylib", "/Users/[user]/lib/x.dylib"},
      {"C:\\Users\\carol\\AppData\\Local\\Drovelith\\drovelith.exe", "C:\\Users\\[user]\\AppData\\Local\\Drovelith\\drovelith.exe"},
      {"c:/users/dave/x.dll", "c:/users/[user]/x.dll"},
      {"/usr/lib/x86_64-linux-gnu/libc.so.6", "/usr/lib/x86_64-linux-gnu/libc.so.6"},
      {"/homework/x.so", "/homework/x.so"},
      {"/home/", "/home/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cut_user_names(in), out) << in;

  // Every module path passes the filter on its way into the context.
  std::vector<std::string> seen;
  // The callback notes each raw path before cutting it. Equal counts of notes and images then show
  // that no image was added without passing through it.
  const auto context = platform::collect_system_context([&](std::string p) {
    seen.push_back(p);
    return cut_user_names(std::move(p));
  });
  const auto& images = context.at("debug_meta").at("images");
  ASSERT_FALSE(images.empty());
  EXPECT_EQ(images.size(), seen.size());
  EXPECT_TRUE(context.at("contexts").contains("os"));
  EXPECT_TRUE(context.at("contexts").contains("device"));
  for (const auto& image : images) {
    const std::string file = image.at("code_file");
    // Cutting is repeatable: a path that already reads "/home/[user]/bin" comes back the same. A
    // difference here would mean a name was still in the file path.
    EXPECT_EQ(file, cut_user_names(file));
  }
}

#ifdef _WIN32
// Converts in two calls: the first has no buffer and returns the length needed, the second fills
// it. The length of the input is given, so no terminator is counted in n, and an empty text gives
// an empty result.
std::wstring wide(const std::string& text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// Runs the child with our environment and `env` over it; returns its exit status (negated, as the
// Linux form gives a normal exit) and what it wrote to standard error. A process that ended
// through the fatal path exits with the exception's code, or abort()'s 3.
std::pair<long long, std::string> run_child(const std::vector<std::string>& env, const fs::path& pending,
                                            const std::string& mode, const fs::path& err) {
  // Keyed by name, so an entry from env replaces the inherited one of the same spelling instead of
  // standing beside it.
  std::map<std::wstring, std::wstring> vars;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    // The block is a run of zero-terminated entries closed by an empty one, so each step skips the
    // entry's length plus its terminator.
    for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
      const std::wstring entry = p;
      // The search starts at index 1 because Windows keeps per-drive folders in entries such as
      // "=C:=C:\work", whose names begin with an equals sign. From index 0 the name would come out
      // empty.
      const auto eq = entry.find(L'=', 1);
      if (eq != std::wstring::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& e : env) {
    const auto eq = e.find('=');
    vars[wide(e.substr(0, eq))] = wide(e.substr(eq + 1));
  }
  std::wstring block;
  for (const auto& [k, v] : vars) block += k + L"=" + v + L'\0';
  // Each entry already ends in a zero; this further one marks the end of the block.
  block += L'\0';
  // The program and the folder are quoted because their paths may contain blanks. The text is
  // built in a string of its own because CreateProcessW may write to the command line it is given.
  std::wstring line = L"\"" + wide(DROVELITH_CRASH_CHILD) + L"\" \"" + pending.wstring() + L"\" " + wide(mode);
  // The third member makes the handle inheritable; without it the child could not use the file as
  // its standard error.
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE err_file = CreateFileW(err.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  EXPECT_NE(err_file, INVALID_HANDLE_VALUE);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = err_file;
  si.hStdError = err_file;
  PROCESS_INFORMATION pi{};
  // The TRUE lets the child inherit the file handle, and the flag says that the environment block
  // is wide text; without the flag it would be read as narrow characters.
  const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                      block.data(), nullptr, &si, &pi);
  CloseHandle(err_file);
  EXPECT_TRUE(started) << GetLastError();
  DWORD code = 0;
  if (started) {
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60'000), WAIT_OBJECT_0);
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  std::ifstream in(err);
  std::stringstream text;
  text << in.rdbuf();
  // The code is widened before it is negated. An access violation, 0xc0000005, becomes
  // -3221225477, whereas negating the unsigned 32-bit value would wrap round to a positive number.
  return {-static_cast<long long>(code), text.str()};
}
#else
// Runs the child; returns its signal (0 when it exited) and what it wrote to standard error.
std::pair<long long, std::string> run_child(const std::vector<std::string>& env, const fs::path& pending,
                                      const std::string& mode, const fs::path& err) {
  // The strings own the text that argv points into, so this vector must stay unchanged until the
  // child has been spawned. Both pointer lists end with a null, as posix_spawn requires.
  std::vector<std::string> all = {DROVELITH_CRASH_CHILD, pending.string(), mode};
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child gets these variables and no others, since nothing is inherited from the test
  // process. The copy is there because envp needs pointers to writable text.
  std::vector<std::string> env_copy = env;
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Opens the file as the child's descriptor 2. Truncating it keeps the text of an earlier run out
  // of this result when several runs use the same path.
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, all[0].c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::ifstream in(err);
  std::stringstream text;
  text << in.rdbuf();
  // Signals are positive and exit statuses negative, so the child's own "return 3" shows as -3 and
  // cannot be taken for signal 3. A normal exit with status 0 gives 0.
  return {WIFSIGNALED(status) ? WTERMSIG(status) : -WEXITSTATUS(status), text.str()};
}

#endif

// Lists the folder in no particular order, so callers use the count alone. The iterator throws
// when the folder does not exist.
std::vector<fs::path> pending_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

// A normal exit gives the queue its deadline: the event reported just before it arrives.
TEST(CrashReportFatal, ANormalExitFlushesTheQueue) {
  testing::TempEnvironment tmp("crash-exit");
  testing::LoopbackHttpServer server;
  server.respond_always(testing::json_response(200, "OK", "{}"));
  const std::string dsn = "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(server.port()) + "/9";
  // Leak detection is turned off because a leak report at exit would change the child's status
  // from 0.
  const auto [code, err] = run_child({"SENTRY_DSN=" + dsn, "ASAN_OPTIONS=detect_leaks=0"}, tmp.root() / "pending",
                                     "exit", tmp.root() / "stderr.txt");
  EXPECT_EQ(code, 0) << err;
  // No flush is needed on this side: the child has ended, so whatever it was going to send has
  // been sent.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("reported just before a normal exit"), std::string::npos);
}

TEST(CrashReportFatal, AChildsFatalErrorIsSentAtTheNextStartAndNotWhileOff) {
  testing::TempEnvironment tmp("crash-fatal");
  testing::LoopbackHttpServer server;
  server.respond_always(testing::json_response(200, "OK", "{}"));
  const std::string dsn = "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(server.port()) + "/9";
  const fs::path pending = tmp.root() / "pending";
  // The sanitizer settings stop its runtime from taking over SIGSEGV and SIGABRT, which would keep
  // the program's own handlers from seeing them. HOME points into the temporary folder.
  std::vector<std::string> env = {"SENTRY_DSN=" + dsn, "SENTRY_ENVIRONMENT=ci", "HOME=" + tmp.root().string(),
                                  "ASAN_OPTIONS=handle_segv=0:handle_abort=0:detect_leaks=0"};

  struct Case {
    const char* mode;
    long long signal;  // on Windows the negated exit status
    const char* message;
  };
#ifdef _WIN32
  // The Windows fatal path: the unhandled-exception filter for a fault, abort()'s status otherwise.
  const Case cases[] = {
      {"fault", -static_cast<long long>(EXCEPTION_ACCESS_VIOLATION), "fatal exception EXCEPTION_ACCESS_VIOLATION"},
      {"expect", -3, "expected a model list at startup"},
      {"terminate", -3, "terminate called after an exception: the layout went wrong"},
  };
  // The event's text adds the code in brackets, while the search in standard error uses the
  // shorter text, which is its beginning.
  const std::string fault_message = "fatal exception EXCEPTION_ACCESS_VIOLATION (0xc0000005)";
  const std::string fault_type = "EXCEPTION_ACCESS_VIOLATION";
#else
  const Case cases[] = {
      {"signal", SIGSEGV, "fatal signal SIGSEGV"},
      {"expect", SIGABRT, "expected a model list at startup"},
      {"terminate", SIGABRT, "terminate called after an exception: the layout went wrong"},
  };
  const std::string fault_message = "fatal signal SIGSEGV";
  const std::string fault_type = "SIGSEGV";
#endif
  // The runs share one pending folder, so their files add up; standard error is overwritten by
  // each run and has to be checked inside the loop.
  for (const auto& c : cases) {
    const auto [sig, err] = run_child(env, pending, c.mode, tmp.root() / "stderr.txt");
    EXPECT_EQ(sig, c.signal) << c.mode << ": " << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
  // One file for each run: a later crash must not replace the report of an earlier one.
  ASSERT_EQ(pending_in(pending).size(), 3u);
  EXPECT_TRUE(server.requests().empty());  // the child's own client sent nothing

  // The next start, with the user's switch off: nothing goes, the files stay. It runs in another
  // environment; the reports keep the one of the run that crashed.
  CrashReportingStart start;
  start.env = env_of({{"SENTRY_DSN", dsn}, {"SENTRY_ENVIRONMENT", "next-run"}});
  start.pending_dir = pending;
  start.install_fatal_handlers = false;
  // Off before the start: an earlier case of this program may already have applied the switch,
  // and then a start acts on its value at once.
  set_analytics_enabled_flag(false);
  {
    auto guard = start_crash_reporting(start);
    ASSERT_TRUE(guard);
    EXPECT_TRUE(guard->flush(2s));
    // That nothing arrives cannot be waited for, so a short pause gives a wrongly sent report time
    // to reach the server before the check.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(pending_in(pending).size(), 3u);
    // The client is uninstalled while the guard still exists, so the breadcrumb functions are
    // detached from it before the scope ends.
    set_crash_report_client(nullptr);
  }

  // A later start with the switch on sends all three and removes their files.
  set_analytics_enabled_flag(true);
  {
    // The same start settings are used again, so the switch is the only thing that differs from
    // the run that sent nothing.
    auto guard = start_crash_reporting(start);
    ASSERT_TRUE(guard);
    // The flush also covers the reports picked up from the folder at start, which is why the
    // requests can be counted straight after this block.
    EXPECT_TRUE(guard->flush(5s));
    set_crash_report_client(nullptr);
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(pending_in(pending).empty());
  std::vector<std::string> messages;
  for (const auto& r : requests) {
    // The 9 in the target is the last path part of the address in dsn.
    EXPECT_EQ(r.target, "/api/9/envelope/");
    std::istringstream in(r.body);
    std::string line;
    for (int i = 0; i < 3; ++i) std::getline(in, line);
    const auto event = ojson::parse(line);
    EXPECT_EQ(event.at("level"), "fatal");
    EXPECT_EQ(event.at("release"), "drovelith-backend@0.1.0");
    EXPECT_EQ(event.at("environment"), "ci");
    EXPECT_TRUE(event.at("contexts").contains("os"));
    EXPECT_FALSE(event.at("debug_meta").at("images").empty());
    // The breadcrumbs the crashed run recorded before it died.
    ASSERT_TRUE(event.contains("breadcrumbs")) << line;
    ASSERT_EQ(event.at("breadcrumbs").at("values").size(), 1u) << line;
    EXPECT_EQ(event.at("breadcrumbs").at("values").at(0).at("message"), "app.launch");
    messages.push_back(event.at("message"));
    // Only the fault is checked for an exception entry with stack frames; for the other two
    // endings the message is what identifies them.
    if (event.at("message") == fault_message) {
      const auto& ex = event.at("exception").at("values").at(0);
      EXPECT_EQ(ex.at("type"), fault_type);
      EXPECT_FALSE(ex.at("stacktrace").at("frames").empty());
    }
  }
  // The order in which the files were read and sent is not part of the rule, so both lists are
  // sorted before they are compared.
  std::sort(messages.begin(), messages.end());
  std::vector<std::string> expected = {"expected a model list at startup", fault_message,
                                       "terminate called after an exception: the layout went wrong"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(messages, expected);
}

}  // namespace
}  // namespace drovelith::reporting
