// The program as a user starts it, headless: in private configuration and runtime folders it opens
// the editor pipe, serves an editor-sim that connects (its page events appear on standard output as
// JSON lines), answers the pages' commands over the browser back end's WebSocket and a chat over
// HTTP, and on SIGTERM or SIGINT stops the session and the bridge, removes the pipe and exits 0.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <mutex>

#include "drovelith/support/json_reader.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/page_socket.hpp"
#include "tests/support/temp_environment.hpp"

namespace fs = std::filesystem;
namespace json = drovelith::json;
using drovelith::testing::ChildProcess;
using drovelith::testing::PageSocket;
using drovelith::testing::SimProcess;
using namespace std::chrono_literals;

namespace {

// The entry text of model m1 in a secrets.enc text.
std::string parse_entry(const std::string& secrets) {
  auto parsed = json::Value::parse(secrets, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("keys") || !parsed["keys"].contains("llm_m1")) return "<none>";
  return parsed["keys"]["llm_m1"].get<std::string>();
}

class ProgramRun : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace("drovelith-run");
    root_ = env_->root();
    fs::create_directories(root_ / "home");
    // editor-sim runs in this process's environment and looks for the pipe here.
    env_->set("XDG_RUNTIME_DIR", root_.string());
  }
  void TearDown() override {
    program_.reset();
    env_.reset();
  }

  // Started in the test's working folder, or in `cwd` when one is given, with `extra_env` added;
  // its standard error goes to stderr_file().
  void start_program(const fs::path& cwd = {}, const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env{"XDG_RUNTIME_DIR=" + root_.string(), "HOME=" + (root_ / "home").string(),
                                 "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                                 "XDG_DATA_HOME=" + (root_ / "data").string(), "PATH=/usr/bin:/bin"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    const fs::path before = fs::current_path();
    if (!cwd.empty()) fs::current_path(cwd);  // the child starts where this process is
    program_.reset();
    program_.emplace(DROVELITH_PROGRAM, std::vector<std::string>{}, std::move(env),
                     ChildProcess::Output::JsonAmongText, stderr_file().string());
    fs::current_path(before);
  }

  // Waits for the next page event named `name`; its payload, or null when none came.
  json::Value next_event(const std::string& name, std::chrono::milliseconds limit = 20s) {
    json::Value payload;
    const bool seen = program_->wait_line(
        [&](const json::Value& line) {
          if (line.value("event", "") != name) return false;
          payload = line.value("payload", json::Value());
          return true;
        },
        limit);
    EXPECT_TRUE(seen) << "no \"" << name << "\" event within " << limit.count() << " ms";
    return payload;
  }

  fs::path stderr_file() const { return root_ / "stderr.txt"; }
  std::string read_text(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The page addresses of the run once it is up.
  json::Value wait_for_pages() {
    json::Value start;
    EXPECT_TRUE(program_->wait_line([&](const json::Value& line) {
      if (line.contains("pages")) start = line;
      return !start.is_null();
    })) << "no page addresses";
    return start;
  }

  std::optional<drovelith::testing::TempEnvironment> env_;
  fs::path root_;
  std::optional<ChildProcess> program_;
};

// Either of the signals a terminal or a service manager sends ends the run the same orderly way.
class ProgramRunStop : public ProgramRun, public ::testing::WithParamInterface<int> {};

TEST_P(ProgramRunStop, ServesAnEditorAndStopsCleanlyOn) {
  const int sig = GetParam();
  start_program();
  EXPECT_EQ(next_event("ipc-server-status"), (json::Value{{"started", true}, {"error", nullptr}}));
  const fs::path socket = root_ / "drovelith_bridge";
  struct stat st {};
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  {
    SimProcess sim({});
    // Marked connected at once, then with the version and project the editor reported.
    EXPECT_EQ(next_event("ue-connection-changed"),
              (json::Value{{"connected", true}, {"version", nullptr}, {"projectName", nullptr}}));
    EXPECT_EQ(next_event("ue-connection-changed"),
              (json::Value{{"connected", true}, {"version", "5.4.4"}, {"projectName", "SimProject"}}));
  }

  ASSERT_TRUE(program_->signal(sig));
  EXPECT_EQ(program_->exit_code(10s), 0) << "the program did not end cleanly within 10 s of SIG" << ::sigabbrev_np(sig);
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket))) << "the pipe is left behind";
}

INSTANTIATE_TEST_SUITE_P(Signals, ProgramRunStop, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "SIG" + std::string(::sigabbrev_np(info.param));
                         });

// What curl gets from a POST of `body` to `url`.
std::string post_with_curl(const std::string& url, const std::string& body) {
  const std::string cmd = "curl -s -N --max-time 30 -X POST -H 'Content-Type: application/json' --data-binary @- " + url;
  const fs::path input = fs::temp_directory_path() / ("drovelith-post-" + std::to_string(::getpid()));
  { std::FILE* f = std::fopen(input.c_str(), "wb"); std::fwrite(body.data(), 1, body.size(), f); std::fclose(f); }
  std::FILE* pipe = ::popen((cmd + " < " + input.string()).c_str(), "r");
  std::string out;
  char buf[4096];
  for (std::size_t n; pipe && (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  if (pipe) ::pclose(pipe);
  fs::remove(input);
  return out;
}

TEST_F(ProgramRun, StartsToReadyAndAnswersPagesAndAChatWithAToolInTheEditor) {
  // The model: first a search in the editor, then the answer.
  auto chunk = [](const std::string& delta, const std::string& finish = "null") {
    return "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":" + delta +
           ",\"finish_reason\":" + finish + "}]}\n\n";
  };
  const std::string first =
      chunk(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"search_blueprint_nodes","arguments":"{\"query\":\"Print\"}"}}]})") +
      chunk("{}", "\"tool_calls\"") + "data: [DONE]\n\n";
  const std::string second = chunk(R"({"content":"找到了"})") + chunk("{}", "\"stop\"") + "data: [DONE]\n\n";
  std::mutex mu;
  int calls = 0;
  drovelith::testing::LoopbackHttpServer provider([&](const drovelith::testing::RecordedRequest&) {
    std::lock_guard lock(mu);
    return drovelith::testing::sse_response(drovelith::testing::split_lines(calls++ == 0 ? first : second));
  });

  start_program();
  // The port and the pages' addresses, in either order.
  json::Value port, start;
  ASSERT_TRUE(program_->wait_line([&](const json::Value& line) {
    if (line.contains("copilotServerPort")) port = line["copilotServerPort"];
    if (line.contains("pages")) start = line;
    return !port.is_null() && !start.is_null();
  })) << "no copilot port or page addresses";
  ASSERT_TRUE(port.is_number_unsigned()) << port;
  SimProcess sim({});
  EXPECT_EQ(next_event("ue-connection-changed")["connected"], true);

  PageSocket page(start);
  EXPECT_EQ(page.call("get_copilot_server_port", json::Value::object())["value"], port);
  EXPECT_EQ(page.call("Greet", {{"name", "x"}})["error"], "Command Greet not found");
  const json::Value model = {{"id", "m1"}, {"name", "Loopback"}, {"provider", "custom"}, {"model", "m"},
                             {"apiKey", "sk-test"}, {"baseUrl", provider.base_url() + "/v1"}};
  const auto added = page.call("add_llm_model", {{"model", model}});
  ASSERT_TRUE(added.value("ok", false)) << added;

  const std::string stream = post_with_curl("http://127.0.0.1:" + std::to_string(port.get<int>()) + "/copilot",
                                            R"({"messages":[{"role":"user","content":"找一个打印节点"}],"threadId":"t"})");
  EXPECT_NE(stream.find(R"("type":"TOOL_CALL_RESULT")"), std::string::npos) << stream;
  EXPECT_NE(stream.find(R"(\"success\":true)"), std::string::npos) << stream;
  EXPECT_NE(stream.find("找到了"), std::string::npos) << stream;
  EXPECT_NE(stream.find(R"("type":"RUN_FINISHED")"), std::string::npos) << stream;
  EXPECT_TRUE(sim.wait_line([](const json::Value& l) { return l.value("request", "") == "SearchBlueprintNodes"; }, 5s))
      << "editor-sim saw no search";
  EXPECT_EQ(provider.requests().size(), 2u);

  ASSERT_TRUE(program_->signal(SIGTERM));
  EXPECT_EQ(program_->exit_code(10s), 0);
}

// Crash reporting is decided after the working folder's `.env` is applied: the file names the
// service (a loopback capture) and turns reporting on or off. The fatal report an earlier run left
// shows the outcome: a client that starts sends it at the latest in its flush at exit.
struct CrashReportCase {
  const char* name;
  const char* enabled;
  bool sent;
};
class ProgramRunCrashReports : public ProgramRun, public ::testing::WithParamInterface<CrashReportCase> {};

TEST_P(ProgramRunCrashReports, FollowTheEnvFileOfTheWorkingFolder) {
  drovelith::testing::LoopbackHttpServer service;
  service.respond_always(drovelith::testing::json_response(200, "OK", "{}"));
  const fs::path pending = root_ / "data" / "cn.drovelith.desktop" / "crash-reports" / "pending-1.json";
  fs::create_directories(pending.parent_path());
  std::ofstream(pending) << R"({"event_id":"0123456789abcdef0123456789abcdef","level":"fatal","message":"an earlier run"})";
  const fs::path work = root_ / "work";
  fs::create_directories(work);
  std::ofstream(work / ".env") << "SENTRY_DSN=http://0123456789abcdef0123456789abcdef@127.0.0.1:" << service.port()
                               << "/9\nSENTRY_ENABLED=" << GetParam().enabled << "\n";

  start_program(work);
  json::Value start;
  ASSERT_TRUE(program_->wait_line([&](const json::Value& line) {
    if (line.contains("pages")) start = line;
    return !start.is_null();
  })) << "no page addresses";
  // A page command answered: the program is fully up.
  EXPECT_TRUE(PageSocket(start).call("get_copilot_server_port", json::Value::object())["value"].is_number());
  ASSERT_TRUE(program_->signal(SIGTERM));
  EXPECT_EQ(program_->exit_code(10s), 0);
  // On, the run's own error events go as well; off, nothing at all.
  const auto requests = service.requests();
  std::size_t fatal = 0;
  for (const auto& r : requests) {
    EXPECT_EQ(r.target, "/api/9/envelope/");
    fatal += r.body.find(R"("message":"an earlier run")") != std::string::npos;
  }
  if (GetParam().sent) {
    EXPECT_EQ(fatal, 1u);
    // An orderly stop is no failure: the bridge's accept, cancelled by the stop, is not reported.
    for (const auto& r : requests) EXPECT_EQ(r.body.find("session_error"), std::string::npos) << r.body;
  } else {
    EXPECT_EQ(requests.size(), 0u);
  }
  EXPECT_EQ(fs::exists(pending), !GetParam().sent) << "the report's file is removed only once it was sent";
}

// The key that protects the API keys is another installation's, or cannot be used at all: the
// program starts all the same, says so on standard error and to the pages, and leaves secrets.enc
// and the key file as they were, so that a start with the right key brings every key back.
TEST_F(ProgramRun, AKeyThatDoesNotFitStartsWithoutKeysAndLosesNothing) {
  const fs::path key_file = root_ / "data" / "cn.drovelith.desktop" / "secrets.key";
  const fs::path secrets = root_ / "config" / "cn.drovelith.desktop" / "secrets.enc";
  const json::Value model = {{"id", "m1"}, {"name", "Kept"}, {"provider", "openai"}, {"model", "m"},
                             {"apiKey", "sk-kept-0123456789-LAST"}};
  auto run = [&](const std::vector<std::string>& extra_env, const std::function<void(PageSocket&)>& pages) {
    start_program({}, extra_env);
    const json::Value start = wait_for_pages();
    if (start.is_null()) return;
    PageSocket page(start);
    pages(page);
    ASSERT_TRUE(program_->signal(SIGTERM));
    EXPECT_EQ(program_->exit_code(10s), 0) << read_text(stderr_file());
  };
  auto key_status = [](PageSocket& page) { return page.call("get_key_status", json::Value::object())["value"]; };
  auto first_model = [](PageSocket& page) { return page.call("get_llm_models", json::Value::object())["value"][0]; };

  // The first run, with crash reporting on (it starts before anything else makes a folder).
  run({"SENTRY_DSN=http://0123456789abcdef0123456789abcdef@127.0.0.1:9/1", "SENTRY_ENABLED=true"},
      [&](PageSocket& page) { ASSERT_TRUE(page.call("add_llm_model", {{"model", model}}).value("ok", false)); });
  // Every folder the program made for itself is this user's alone.
  for (const fs::path& folder : {root_ / "config", root_ / "config" / "cn.drovelith.desktop", root_ / "data",
                                 root_ / "data" / "cn.drovelith.desktop",
                                 root_ / "data" / "cn.drovelith.desktop" / "crash-reports"}) {
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  const std::string written = read_text(secrets);
  const std::string key = read_text(key_file);
  ASSERT_FALSE(written.empty());

  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::optional<std::string> key_file;  // what the key file holds during the run
    const char* state;
    const char* said;  // on standard error
  } cases[] = {
      {"another installation's key", {"DROVELITH_SECRETS_KEY=" + std::string(63, '0') + "1"}, std::nullopt,
       "wrongKey", "cannot be read with this installation's key"},
      {"an invalid key setting", {"DROVELITH_SECRETS_KEY=xyz"}, std::nullopt, "keyUnusable",
       "DROVELITH_SECRETS_KEY is malformed"},
      {"a key file of garbage", {}, std::string("garbage\n"), "keyUnusable", "is malformed"},
      {"an empty key file", {}, std::string(), "keyUnusable", "is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.key_file) std::ofstream(key_file, std::ios::trunc) << *c.key_file;
    run(c.env, [&](PageSocket& page) {
      EXPECT_EQ(key_status(page)["state"], c.state);
      const json::Value listed = first_model(page);
      EXPECT_EQ(listed["name"], "Kept");
      EXPECT_EQ(listed["hasApiKey"], true);
      EXPECT_FALSE(listed.contains("apiKey"));
      // A rename keeps the model's stored entry.
      json::Value renamed = model;
      renamed.erase("apiKey");
      renamed["name"] = "Kept";
      EXPECT_TRUE(page.call("update_llm_model", {{"model", renamed}}).value("ok", false));
    });
    EXPECT_NE(read_text(stderr_file()).find(c.said), std::string::npos) << read_text(stderr_file());
    EXPECT_EQ(read_text(key_file), c.key_file ? *c.key_file : key);
    if (c.key_file) std::ofstream(key_file, std::ios::trunc) << key;
    EXPECT_EQ(parse_entry(read_text(secrets)), parse_entry(written)) << "the stored key changed";
  }

  // The right key again: the key typed at first is back.
  run({}, [&](PageSocket& page) {
    EXPECT_EQ(key_status(page)["state"], "ok");
    EXPECT_EQ(first_model(page)["apiKeyLastFour"], "LAST");
  });
}

// A runtime folder others may enter: the bridge does not listen there, and the pages are told why.
TEST_F(ProgramRun, ARuntimeFolderOpenToOthersIsReportedToThePages) {
  fs::permissions(root_, fs::perms(0755));
  start_program();
  const json::Value status = next_event("ipc-server-status");
  fs::permissions(root_, fs::perms(0700));
  EXPECT_EQ(status["started"], false) << status;
  ASSERT_TRUE(status["error"].is_string()) << status;
  EXPECT_NE(status["error"].get<std::string>().find("is open to other users (mode 0755)"), std::string::npos) << status;
  ASSERT_TRUE(program_->signal(SIGTERM));
  EXPECT_EQ(program_->exit_code(10s), 0);
}

// A stop asked as soon as the port is announced, while the start goes on, ends the program in
// order rather than by the signal's default action.
TEST_F(ProgramRun, AStopAsSoonAsThePortIsAnnouncedEndsInOrder) {
  start_program();
  ASSERT_TRUE(program_->wait_line([](const json::Value& line) { return line.contains("copilotServerPort"); }));
  ASSERT_TRUE(program_->signal(SIGTERM));
  EXPECT_EQ(program_->exit_code(10s), 0);
}

INSTANTIATE_TEST_SUITE_P(EnvFile, ProgramRunCrashReports,
                         ::testing::Values(CrashReportCase{"On", "true", true}, CrashReportCase{"Off", "false", false}),
                         [](const ::testing::TestParamInfo<CrashReportCase>& info) { return info.param.name; });

}  // namespace
