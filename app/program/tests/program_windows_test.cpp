// The Windows program as a user starts it, under wine: drovelith.exe runs headless with its
// application-data folders in the prefix (emptied before each case), announces its ports, answers
// the copilot service's info and the pages' commands over the browser back end's WebSocket, carries
// a chat with a tool through editor-sim.exe over the named pipe, and keeps its API keys under the
// key file it made at the first start. The clients run in this (Windows) process, as the local
// services accept only the same user's programs. Each case ends the program as Windows asks a
// program to stop (WM_CLOSE to its window, as taskkill without /F sends it) and expects the exit
// code of an orderly stop.

#include <gtest/gtest.h>

#include <windows.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drovelith/support/json_reader.hpp"
#include "platform/app_data_dir.hpp"
#include "platform/stop_requests.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/page_socket.hpp"
#include "tests/support/temp_environment.hpp"

namespace fs = std::filesystem;
namespace json = drovelith::json;
namespace http = boost::beast::http;
using drovelith::testing::ChildProcess;
using drovelith::testing::PageSocket;
using drovelith::testing::SimProcess;
using namespace std::chrono_literals;

namespace {

constexpr const char* kAppFolder = "cn.drovelith.desktop";

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One HTTP exchange with the copilot service; the whole body (an event stream ends with the run).
struct Answer {
  int status = 0;
  std::string body;
};
Answer exchange(std::uint16_t port, http::verb method, const std::string& target, const std::string& body) {
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  stream.expires_after(60s);
  stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::content_type, "application/json");
  req.keep_alive(false);
  if (method == http::verb::post) {
    req.body() = body;
    req.prepare_payload();
  }
  http::write(stream, req);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(16u << 20);
  http::read(stream, buffer, parser);
  return {static_cast<int>(parser.get().result_int()), parser.get().body()};
}

// The events of an event stream, in order.
std::vector<json::Value> events_of(const std::string& stream) {
  std::vector<json::Value> out;
  std::size_t at = 0;
  while ((at = stream.find("data: ", at)) != std::string::npos) {
    const std::size_t end = stream.find('\n', at);
    auto v = json::Value::parse(stream.substr(at + 6, end - at - 6), nullptr, false);
    if (!v.is_discarded()) out.push_back(std::move(v));
    at = end;
  }
  return out;
}

// The top-level windows of process `pid`, found as taskkill finds them.
std::vector<HWND> windows_of(DWORD pid) {
  struct Search {
    DWORD pid;
    std::vector<HWND> found;
  } search{pid, {}};
  ::EnumWindows(
      [](HWND window, LPARAM arg) -> BOOL {
        auto* s = reinterpret_cast<Search*>(arg);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(window, &owner);
        if (owner == s->pid) s->found.push_back(window);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

class WindowsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& dirs = drovelith::platform::system_app_data_dirs();
    ASSERT_TRUE(dirs.roaming_dir() && dirs.local_data_dir());
    roaming_ = *dirs.roaming_dir() / kAppFolder;
    local_ = *dirs.local_data_dir() / kAppFolder;
    for (const auto& folder : {roaming_, local_}) fs::remove_all(folder);
  }
  void TearDown() override {
    program_.reset();
    for (const auto& folder : {roaming_, local_}) {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  }

  void start_program() {
    program_.reset();
    ++runs_;
    program_.emplace(DROVELITH_PROGRAM, std::vector<std::string>{}, std::nullopt, ChildProcess::Output::JsonAmongText,
                     stderr_file().string());
  }
  fs::path stderr_file() const { return temp_.root() / ("stderr-" + std::to_string(runs_) + ".txt"); }

  // The copilot port and the pages' addresses, in either order.
  std::pair<std::uint16_t, json::Value> announced() {
    json::Value port, start;
    EXPECT_TRUE(program_->wait_line(
        [&](const json::Value& line) {
          if (line.contains("copilotServerPort")) port = line["copilotServerPort"];
          if (line.contains("pages")) start = line;
          return !port.is_null() && !start.is_null();
        },
        60s))
        << "no copilot port or page addresses: " << read_text(stderr_file());
    return {port.is_number_unsigned() ? port.get<std::uint16_t>() : std::uint16_t{0}, start};
  }

  json::Value next_event(const std::string& name) {
    json::Value payload;
    EXPECT_TRUE(program_->wait_line(
        [&](const json::Value& line) {
          if (line.value("event", "") != name) return false;
          payload = line.value("payload", json::Value());
          return true;
        },
        60s))
        << "no \"" << name << "\" event";
    return payload;
  }

  // The program's window for stop requests: hidden, made before it announces anything. (The
  // system adds windows of its own to a thread with windows, such as the input method's.)
  HWND program_window() {
    std::vector<HWND> ours;
    for (const HWND window : windows_of(program_->id())) {
      wchar_t name[64] = {};
      ::GetClassNameW(window, name, 64);
      if (std::wstring(name) == drovelith::platform::kStopWindowClass) ours.push_back(window);
    }
    EXPECT_EQ(ours.size(), 1u);
    if (ours.size() != 1) return nullptr;
    EXPECT_FALSE(::IsWindowVisible(ours[0]));
    return ours[0];
  }

  // Asks the program to stop as taskkill does and waits for the exit code of an orderly stop.
  void end_program() {
    const HWND window = program_window();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(::PostMessageW(window, WM_CLOSE, 0, 0));
    EXPECT_EQ(program_->exit_code(20s), 0) << "the program did not end in order: " << read_text(stderr_file());
  }

  drovelith::testing::TempEnvironment temp_{"drovelith-winprog"};
  fs::path roaming_, local_;
  std::optional<ChildProcess> program_;
  int runs_ = 0;
};

TEST_F(WindowsProgram, AnnouncesItsPortsAndAnswersInfo) {
  start_program();
  const auto [port, start] = announced();
  ASSERT_NE(port, 0);
  const std::string origin = start["origin"];
  EXPECT_EQ(origin.rfind("http://127.0.0.1:", 0), 0u) << origin;
  for (const char* label : {"sidebar", "floatingball", "updater"}) {
    EXPECT_EQ(start["pages"][label].get<std::string>().rfind(origin + "/", 0), 0u) << label;
  }

  // The agent's description, as a GET of /copilot/info and as the info method of an AG-UI post.
  const Answer get = exchange(port, http::verb::get, "/copilot/info", "");
  const Answer post = exchange(port, http::verb::post, "/copilot", R"({"method":"info"})");
  for (const Answer* a : {&get, &post}) {
    EXPECT_EQ(a->status, 200);
    auto info = json::Value::parse(a->body, nullptr, false);
    ASSERT_TRUE(info.is_object()) << a->body;
    ASSERT_EQ(info.size(), 1u) << a->body;
    ASSERT_EQ(info["agents"].size(), 1u) << a->body;
    EXPECT_TRUE(info["agents"]["default"]["description"].is_string()) << a->body;
  }
  EXPECT_EQ(get.body, post.body);

  PageSocket page(start);
  EXPECT_EQ(page.call("get_copilot_server_port")["value"], port);
  EXPECT_EQ(page.call("Greet", {{"name", "x"}})["error"], "Command Greet not found");
  EXPECT_EQ(page.call("get_ipc_server_status")["value"]["pipe_full_path"], "\\\\.\\pipe\\drovelith_bridge");
  end_program();
}

// Windows asks a program to stop through its windows: taskkill (without /F), an installer or a
// service manager posts WM_CLOSE; the session's end asks first (WM_QUERYENDSESSION, which may yet
// be cancelled: the program agrees and runs on), then ends (WM_ENDSESSION). Either request ends
// the run as Quit does: exit code 0, the models as saved, the history closed with its write-ahead
// log folded back into the file.
TEST_F(WindowsProgram, AStopAskedThroughItsWindowEndsTheRunInOrder) {
  struct Case {
    const char* name;
    std::function<void(DWORD pid, HWND window)> ask;
  } cases[] = {
      {"taskkill without /F",
       [](DWORD pid, HWND) {
         wchar_t system[MAX_PATH] = {};
         ASSERT_NE(::GetSystemDirectoryW(system, MAX_PATH), 0u);
         ChildProcess taskkill((fs::path(system) / "taskkill.exe").string(), {"/PID", std::to_string(pid)},
                               std::nullopt, ChildProcess::Output::JsonAmongText);
         EXPECT_EQ(taskkill.exit_code(30s), 0);
       }},
      {"WM_ENDSESSION, the session ending",
       [](DWORD, HWND window) { ASSERT_TRUE(::PostMessageW(window, WM_ENDSESSION, TRUE, 0)); }},
  };
  const fs::path history = roaming_ / "conversations.db";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& folder : {roaming_, local_}) fs::remove_all(folder);
    start_program();
    const auto [port, start] = announced();
    PageSocket page(start);
    const json::Value model = {{"id", "m1"}, {"name", "Kept"}, {"provider", "openai"}, {"model", "m"}};
    ASSERT_TRUE(page.call("add_llm_model", {{"model", model}}).value("ok", false));
    // The history is open, and its log holds what was written since.
    EXPECT_EQ(page.call("list_conversations", {{"limit", 10}})["value"]["items"].size(), 0u);
    EXPECT_TRUE(fs::exists(history.string() + "-wal"));

    const HWND window = program_window();
    ASSERT_NE(window, nullptr);
    DWORD_PTR agreed = FALSE;
    ASSERT_NE(::SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, 0, SMTO_ABORTIFHUNG, 10000, &agreed), 0);
    EXPECT_EQ(agreed, static_cast<DWORD_PTR>(TRUE));
    EXPECT_EQ(page.call("get_copilot_server_port")["value"], port) << "the program ended when only asked";

    c.ask(program_->id(), window);
    EXPECT_EQ(program_->exit_code(20s), 0) << read_text(stderr_file());
    EXPECT_TRUE(fs::exists(history));
    EXPECT_FALSE(fs::exists(history.string() + "-wal")) << "the history was not closed";
    EXPECT_NE(read_text(roaming_ / "settings.json").find("\"Kept\""), std::string::npos);
  }
}

TEST_F(WindowsProgram, AChatWithAToolCarriedOutByTheEditorOverTheNamedPipe) {
  auto chunk = [](const std::string& delta, const std::string& finish = "null") {
    return "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":" + delta +
           ",\"finish_reason\":" + finish + "}]}\n\n";
  };
  const std::string first =
      chunk(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"search_blueprint_nodes","arguments":"{\"query\":\"Print\"}"}}]})") +
      chunk("{}", "\"tool_calls\"") + "data: [DONE]\n\n";
  const std::string second =
      chunk(R"({"content":"找到了"})") + chunk(R"({"content":"：Print String"})") + chunk("{}", "\"stop\"") + "data: [DONE]\n\n";
  std::mutex mu;
  int calls = 0;
  drovelith::testing::LoopbackHttpServer provider([&](const drovelith::testing::RecordedRequest&) {
    std::lock_guard lock(mu);
    return drovelith::testing::sse_response(drovelith::testing::split_lines(calls++ == 0 ? first : second));
  });

  start_program();
  const auto [port, start] = announced();
  ASSERT_NE(port, 0);
  SimProcess sim({"--connect-timeout-ms", "30000"});
  ASSERT_TRUE(sim.wait_line([](const json::Value& l) { return l.contains("connected"); }, 60s)) << "editor-sim";
  EXPECT_EQ(next_event("ue-connection-changed")["connected"], true);

  PageSocket page(start);
  const json::Value model = {{"id", "m1"}, {"name", "Loopback"}, {"provider", "custom"}, {"model", "m"},
                             {"apiKey", "sk-test"}, {"baseUrl", provider.base_url() + "/v1"}};
  const auto added = page.call("add_llm_model", {{"model", model}});
  ASSERT_TRUE(added.value("ok", false)) << added;

  const Answer run = exchange(port, http::verb::post, "/copilot",
                              R"({"messages":[{"role":"user","content":"找一个打印节点"}],"threadId":"t"})");
  EXPECT_EQ(run.status, 200);
  const auto events = events_of(run.body);
  // Event by event: the tool call streamed, carried out in the editor (its result before the
  // call's end), then the answer streamed.
  std::vector<std::string> types;
  for (const auto& e : events) types.push_back(e.value("type", ""));
  const std::vector<std::string> expected = {
      "RUN_STARTED",        "TOOL_CALL_START",      "TOOL_CALL_ARGS",       "TOOL_CALL_RESULT", "TOOL_CALL_END",
      "TEXT_MESSAGE_START", "TEXT_MESSAGE_CONTENT", "TEXT_MESSAGE_CONTENT", "TEXT_MESSAGE_END", "RUN_FINISHED"};
  ASSERT_EQ(types, expected) << run.body;
  EXPECT_EQ(events[0]["threadId"], "t");
  EXPECT_EQ(events[1]["toolCallName"], "search_blueprint_nodes");
  EXPECT_EQ(events[1]["toolCallId"], "call_1");
  EXPECT_EQ(json::Value::parse(events[2]["delta"].get<std::string>()), (json::Value{{"query", "Print"}}));
  EXPECT_EQ(events[3]["toolCallId"], "call_1");
  EXPECT_EQ(json::Value::parse(events[3]["content"].get<std::string>())["success"], true) << events[3];
  EXPECT_EQ(events[4]["toolCallId"], "call_1");
  EXPECT_EQ(events[6]["delta"].get<std::string>() + events[7]["delta"].get<std::string>(), "找到了：Print String");
  EXPECT_EQ(events[6]["messageId"], events[5]["messageId"]);
  EXPECT_EQ(events[9]["threadId"], "t");
  EXPECT_EQ(events[9]["runId"], events[0]["runId"]);

  EXPECT_TRUE(sim.wait_line([](const json::Value& l) { return l.value("request", "") == "SearchBlueprintNodes"; }, 10s))
      << "editor-sim saw no search";
  const auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-test");
  // The second request carries the editor's result back to the model.
  const auto second_body = json::Value::parse(requests[1].body);
  std::vector<std::string> tool_ids;
  for (const auto& m : second_body["messages"]) {
    if (m.value("role", "") == "tool") tool_ids.push_back(m.value("tool_call_id", ""));
  }
  EXPECT_EQ(tool_ids, std::vector<std::string>{"call_1"});
  end_program();
}

TEST_F(WindowsProgram, TheKeyFileMadeAtTheFirstStartReadsTheKeysAtTheSecond) {
  const fs::path key_file = local_ / "secrets.key";
  const fs::path secrets = roaming_ / "secrets.enc";
  const json::Value model = {{"id", "m1"}, {"name", "Kept"}, {"provider", "openai"}, {"model", "m"},
                             {"apiKey", "sk-kept-0123456789-LAST"}};

  start_program();
  {
    const auto [port, start] = announced();
    PageSocket page(start);
    EXPECT_EQ(page.call("get_key_status")["value"]["state"], "ok");
    ASSERT_TRUE(page.call("add_llm_model", {{"model", model}}).value("ok", false));
  }
  end_program();
  const std::string key = read_text(key_file);
  const std::string written = read_text(secrets);
  ASSERT_FALSE(key.empty()) << key_file;
  ASSERT_FALSE(written.empty()) << secrets;
  // The key file is sealed for this user (DPAPI), the keys file encrypted with it.
  EXPECT_EQ(key.find("sk-kept"), std::string::npos);
  EXPECT_EQ(written.find("sk-kept"), std::string::npos);

  start_program();
  {
    const auto [port, start] = announced();
    PageSocket page(start);
    EXPECT_EQ(page.call("get_key_status")["value"]["state"], "ok");
    const json::Value listed = page.call("get_llm_models")["value"][0];
    EXPECT_EQ(listed["name"], "Kept");
    EXPECT_EQ(listed["hasApiKey"], true);
    EXPECT_EQ(listed["apiKeyLastFour"], "LAST");
    EXPECT_FALSE(listed.contains("apiKey"));
  }
  end_program();
  EXPECT_EQ(read_text(key_file), key) << "the second start replaced the key file";
}

}  // namespace
