// Model validation against the loopback server: the test request of every preset, the answer
// texts for success, refused keys, other statuses, a timeout with a short limit, configuration
// errors, and the outcome recorded on the model and in settings.json.

#include "app/llm/validation.hpp"

#include "app/llm/local_models.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/file_io.hpp"
#include "platform/sim/app_data_dir.hpp"
#include "platform/sim/temp_folder.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/temp_configuration.hpp"
#include "tests/support/run_coroutine.hpp"

namespace drovelith::copilot {
namespace {

using namespace std::chrono_literals;
using testing::BodyEnd;
using testing::LoopbackHttpServer;
using testing::ScriptedResponse;
using testing::run_coroutine;


// The command's answer as text (co_spawn needs a default-constructible result).
boost::asio::awaitable<std::string> validate_text(std::string id, LLMConfigManager& state,
                                                  ValidationOptions options) {
  // An error of the command itself, such as an id that is not stored, comes back with the
  // "rejected: " prefix. A check that ran and failed is still an ok result whose JSON says
  // "valid":false, so the tests can tell the two apart.
  auto r = co_await validate_llm_model(std::move(id), state, std::move(options));
  co_return r.ok() ? r->dump() : "rejected: " + r.error();
}

// Each test gets its own loopback server, configuration and fixed clock. A test stores a model
// with add, runs the check with validate, then rereads the recorded outcome with stored. Tests
// adjust options between calls to change the limit or switch on the tool-call check.
class ValidationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options.timeout = 2s;
    // The path prefixes differ per preset, so the recorded target shows which option was used. The
    // DeepSeek and Anthropic values are requested as they stand, while the OpenAI value is a base
    // that gets "/models" appended.
    options.deepseek_models_url = server.base_url() + "/deepseek/v1/models";
    options.openai_base_url = server.base_url() + "/openai/v1";
    options.anthropic_messages_url = server.base_url() + "/anthropic/v1/messages";
    options.clock = &clock;
    // The first request alone; the tool-call check has cases of its own below.
    options.check_tool_calls = false;
  }

  // The id is not set here, so callers must use the returned copy, whose id is what validate and
  // stored look up. No base URL is set either; tests that need one change the copy and pass it to
  // update_model before validating.
  LLMModelConfig add(std::string provider, std::string key = "sk-test") {
    LLMModelConfig m;
    m.name = "N";
    m.provider = std::move(provider);
    m.model = "some-model";
    m.api_key = std::move(key);
    auto stored = state->add_model(m);
    EXPECT_TRUE(stored.ok());
    return *stored;
  }

  // The coroutine consumes its options, so a copy is handed over and the fixture's own stay usable
  // for the next call. The coroutine has finished when this returns, so the recorded outcome can
  // be read at once.
  std::string validate(const std::string& id) {
    ValidationOptions o = options;
    return run_coroutine(validate_text(id, *state, std::move(o)));
  }

  // Reads the model list afresh, because the copy returned by add does not see what a later
  // validation records. An unknown id gives a default-constructed model.
  LLMModelConfig stored(const std::string& id) {
    for (auto& m : state->get_models()) {
      if (m.id == id) return m;
    }
    return {};
  }

  LoopbackHttpServer server;
  // 1'765'880'000 seconds after the Unix epoch is 2025-12-16T10:13:20 UTC, and the extra 250 ms
  // appear as ".250" in the recorded time. A fixed clock lets the tests compare that text exactly.
  FixedWallClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'765'880'000)) + 250ms};
  testing::TempConfiguration config;
  // Taken from config, so it must be declared after it: members are initialized in declaration
  // order.
  std::shared_ptr<LLMConfigManager> state = config.manager();
  ValidationOptions options;
};

TEST_F(ValidationTest, TestRequestOfEveryProvider) {
  // The same body answers the Anthropic POST as well, although it is no message reply: the verdict
  // there follows from the status and not from the shape of the body.
  server.respond_always(testing::json_response(200, "OK", R"({"data":[]})"));
  struct Row {
    std::string provider;
    std::optional<std::string> method_target;  // absent: no request
    std::string answer;
  };
  // "OpenAI" must behave like "openai", and "MiniMax" is reported as "minimax": the provider is
  // compared in lower case. The rows without a request still carry a key, so their answer comes
  // from the provider and not from a missing key.
  const Row rows[] = {
      {"deepseek", "GET /deepseek/v1/models", R"({"valid":true})"},
      {"openai", "GET /openai/v1/models", R"({"valid":true})"},
      {"OpenAI", "GET /openai/v1/models", R"({"valid":true})"},
      {"anthropic", "POST /anthropic/v1/messages", R"({"valid":true})"},
      {"qwen", std::nullopt, R"({"valid":false,"error":"Unknown provider: qwen"})"},
      {"kimi", std::nullopt, R"({"valid":false,"error":"Unknown provider: kimi"})"},
      {"zhipu", std::nullopt, R"({"valid":false,"error":"Unknown provider: zhipu"})"},
      {"gemini", std::nullopt, R"({"valid":false,"error":"Unknown provider: gemini"})"},
      {"MiniMax", std::nullopt, R"({"valid":false,"error":"Unknown provider: minimax"})"},
  };
  // The server's log is not cleared between rows, so the expected count accumulates. It reaches 4
  // after the anthropic row and must stay there; a request sent for qwen would make it 5.
  std::size_t expected_requests = 0;
  for (const Row& r : rows) {
    const LLMModelConfig m = add(r.provider);
    EXPECT_EQ(validate(m.id), r.answer) << r.provider;
    if (r.method_target) ++expected_requests;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), expected_requests) << r.provider;
    if (r.method_target) {
      const auto& q = requests.back();
      EXPECT_EQ(q.method + " " + q.target, *r.method_target);
      // Anthropic takes the key in its own header and is tested with a POST. The other presets
      // send a bearer token on a GET with an empty body.
      if (r.provider == "anthropic") {
        EXPECT_EQ(q.header("x-api-key"), "sk-test");
        EXPECT_EQ(q.header("anthropic-version"), "2023-06-01");
        EXPECT_EQ(q.header("content-type"), "application/json");
        // The request names a fixed model and not the configured "some-model", so this check says
        // nothing about whether the configured model exists. One output token keeps the reply
        // minimal.
        EXPECT_EQ(q.body,
                  R"({"model":"claude-3-5-sonnet-20241022","max_tokens":1,"messages":[{"role":"user","content":"Hi"}]})");
      } else {
        EXPECT_EQ(q.header("authorization"), "Bearer sk-test");
        EXPECT_EQ(q.body, "");
      }
    }
    // The time is recorded even where no request was sent, as for qwen; the validated flag alone
    // depends on the answer.
    const LLMModelConfig after = stored(m.id);
    EXPECT_EQ(after.validated, r.answer == R"({"valid":true})") << r.provider;
    EXPECT_EQ(after.last_validated, std::optional<std::string>("2025-12-16T10:13:20.250+00:00")) << r.provider;
  }
}

// A local model server is checked by its model list, without a key unless one is configured.
TEST_F(ValidationTest, LocalServersAreCheckedByTheirModelList) {
  server.respond_always(testing::json_response(200, "OK", R"({"object":"list","data":[]})"));
  // The empty key must lead to no authorization header at all, not to a "Bearer " with nothing
  // behind it.
  for (const auto& [provider, key] : std::vector<std::pair<std::string, std::string>>{{"ollama", ""}, {"lmstudio", "sk-l"}}) {
    LLMModelConfig m = add(provider, key);
    m.base_url = server.base_url() + "/" + provider + "/v1";
    // validate is given just the id and works from the manager's stored model, so the changed base
    // URL has to be saved first.
    ASSERT_TRUE(state->update_model(m).ok());
    EXPECT_EQ(validate(m.id), R"({"valid":true})") << provider;
    const auto q = server.requests().back();
    EXPECT_EQ(q.method + " " + q.target, "GET /" + provider + "/v1/models");
    EXPECT_EQ(q.header("authorization"), key.empty() ? std::nullopt : std::optional<std::string>("Bearer " + key));
  }
}

// The second request offers one tool and asks for it: a model that calls it is "supported", one
// that answers in text "not supported", and a provider that fails the request or keeps it waiting
// past the limit tells nothing (the first result stands). The outcome is recorded on the model.
TEST_F(ValidationTest, TheToolCallCheck) {
  options.check_tool_calls = true;
  options.timeout = 1s;
  // A streamed tool call in two events: the first carries the call with its complete arguments,
  // the second the finish reason, followed by the end marker.
  const std::string calls =
      R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_p","type":"function",)"
      R"("function":{"name":"ping","arguments":"{}"}}]}}]})" "\n\n"
      R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})" "\n\ndata: [DONE]\n\n";
  const std::string talks = R"(data: {"choices":[{"index":0,"delta":{"content":"pong"}}]})" "\n\ndata: [DONE]\n\n";
  struct Row {
    std::string name;
    std::function<ScriptedResponse()> chat;
    std::string answer;
    // Three states: true and false are findings, while an empty value means the second request
    // proved nothing. In that last case the answer has no "toolCalls" field either.
    std::optional<bool> recorded;
  };
  const std::vector<Row> rows = {
      {"calls", [&] { return testing::sse_response(testing::split_lines(calls)); }, R"({"valid":true,"toolCalls":true})", true},
      {"talks", [&] { return testing::sse_response(testing::split_lines(talks)); }, R"({"valid":true,"toolCalls":false})", false},
      {"refuses", [] { return testing::json_response(400, "Bad Request", R"({"error":{"message":"tools are not supported"}})"); },
       R"({"valid":true})", std::nullopt},
      {"stalls",
       [] {
         // One server-sent-events comment line goes out and the body then stays open. The response
         // has therefore begun, and it is the time limit that has to end the wait.
         ScriptedResponse r = testing::sse_response({{": waiting\n\n", 0ms}}, BodyEnd::Stall);
         return r;
       },
       R"({"valid":true})", std::nullopt},
  };
  for (const Row& r : rows) {
    // The GET is the first request, the model list, and succeeds in all rows; anything else is the
    // chat request and gets the row's reply. The handler refers to r, so it is replaced at the
    // start of each row.
    server.set_handler([&](const testing::RecordedRequest& q) {
      if (q.method == "GET") return testing::json_response(200, "OK", R"({"data":[]})");
      return r.chat();
    });
    // Clearing the log makes the count below apply to this row alone: one model-list request and
    // one chat request.
    server.forget_requests();
    LLMModelConfig m = add("custom");
    m.base_url = server.base_url() + "/v1";
    ASSERT_TRUE(state->update_model(m).ok());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(validate(m.id), r.answer) << r.name;
    // Two requests limited to 1 s each would take about 2 s at worst, so 5 s leaves room for a
    // slow machine and still catches a wait without a limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << r.name;
    // The key stays validated even in the rows where the tool-call request is refused or stalls.
    EXPECT_EQ(stored(m.id).validated, true) << r.name;
    EXPECT_EQ(stored(m.id).tool_calls, r.recorded) << r.name;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u) << r.name;
    EXPECT_EQ(requests[1].method + " " + requests[1].target, "POST /v1/chat/completions");
    auto body = json::parse(requests[1].body);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ((*body)["tools"].size(), 1u);
    EXPECT_EQ((*body)["tools"][0]["function"]["name"], "ping");
  }
  // A failed first request sends no second one.
  server.set_handler([](const testing::RecordedRequest&) { return testing::json_response(401, "Unauthorized", "{}"); });
  server.forget_requests();
  const LLMModelConfig refused = add("openai");
  EXPECT_EQ(validate(refused.id), R"({"valid":false,"error":"API Key 无效或已过期"})");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(stored(refused.id).tool_calls, std::nullopt);
}

// The model lists of local servers, in the shapes they answer: the OpenAI form at /v1/models
// (both servers) and Ollama's own /api/tags; names once each, in order.
TEST(LocalModelLists, OllamaAndLMStudioAnswers) {
  // "qwen2.5-coder:7b" is in both lists and must come out once, at its first position. The
  // /v1/models names come first, then "nomic-embed-text:latest", which /api/tags alone reports.
  LoopbackHttpServer ollama([](const testing::RecordedRequest& r) {
    if (r.target == "/v1/models") {
      return testing::json_response(200, "OK",
                                    R"({"object":"list","data":[{"id":"llama3.2:latest","object":"model","created":1,)"
                                    R"("owned_by":"library"},{"id":"qwen2.5-coder:7b","object":"model"}]})");
    }
    if (r.target == "/api/tags") {
      return testing::json_response(200, "OK",
                                    R"({"models":[{"name":"qwen2.5-coder:7b","model":"qwen2.5-coder:7b","size":4683087332},)"
                                    R"({"name":"nomic-embed-text:latest","model":"nomic-embed-text:latest"}]})");
    }
    return testing::json_response(404, "Not Found", "{}");
  });
  LoopbackHttpServer lmstudio([](const testing::RecordedRequest& r) {
    if (r.target == "/v1/models") {
      return testing::json_response(200, "OK",
                                    R"({"data":[{"id":"qwen2.5-7b-instruct","object":"model","owned_by":"organization_owner"},)"
                                    R"({"id":"text-embedding-nomic-embed-text-v1.5","object":"model"}],"object":"list"})");
    }
    return testing::json_response(404, "Not Found", "{}");
  });
  // Ollama's own list alone (an older server without /v1/models).
  LoopbackHttpServer old_ollama([](const testing::RecordedRequest& r) {
    if (r.target == "/api/tags") return testing::json_response(200, "OK", R"({"models":[{"name":"mistral:7b"}]})");
    return testing::json_response(404, "Not Found", "{}");
  });
  struct Row {
    std::string provider;
    std::optional<std::string> base;
    std::string answer;
  };
  // The bases end in "/v1", yet Ollama's own list is asked for at "/api/tags" on the server root.
  // The trailing slash in the LM Studio row must not change the requested path. In the old Ollama
  // row, a 404 for one list does not spoil the result of the other.
  const Row rows[] = {
      {"ollama", ollama.base_url() + "/v1", R"(["llama3.2:latest","qwen2.5-coder:7b","nomic-embed-text:latest"])"},
      {"lmstudio", lmstudio.base_url() + "/v1/", R"(["qwen2.5-7b-instruct","text-embedding-nomic-embed-text-v1.5"])"},
      {"ollama", old_ollama.base_url() + "/v1", R"(["mistral:7b"])"},
      {"lmstudio", "http://127.0.0.1:1/v1", "rejected"},
      {"custom", std::nullopt, "rejected: Failed to list models: not a local model server: custom"},
  };
  for (const Row& r : rows) {
    // The lambda's captures live in the closure object and not in the coroutine frame, so the
    // closure is kept in a named variable that outlives the run.
    auto run = [&]() -> boost::asio::awaitable<std::string> {
      auto got = co_await list_local_models(r.provider, r.base, 2s);
      co_return got.ok() ? got->dump() : "rejected: " + got.error();
    };
    const std::string answer = run_coroutine(run());
    // The text after the prefix describes a connection failure and can differ between systems, so
    // that row compares the beginning alone.
    if (r.answer == "rejected") {
      EXPECT_EQ(answer.rfind("rejected: Failed to list models: ", 0), 0u) << answer;
    } else {
      EXPECT_EQ(answer, r.answer) << r.provider;
    }
  }
  EXPECT_EQ(lmstudio.requests().size(), 1u) << "LM Studio has only the OpenAI form";
}

TEST_F(ValidationTest, CustomCheckAddresses) {
  server.respond_always(testing::json_response(200, "OK", "{}"));
  struct Row {
    std::optional<std::string> protocol;
    std::string base_path;
    std::string target;
  };
  // For anthropic and gemini a version segment and what follows it are replaced: "/v1/messages"
  // and "/v1beta/" both become "/v1/models", while "/api" has none and gets "/v1/models" added.
  // The other protocols append "/models" to the base as it is, so "/v1/" gives "/v1//models".
  const Row rows[] = {
      {"anthropic", "/v1/messages", "/v1/models"},
      {"gemini", "/v1beta/", "/v1/models"},
      {"anthropic", "/api", "/api/v1/models"},
      {"openai", "/v1/", "/v1//models"},
      {std::nullopt, "/v1", "/v1/models"},
      {"openai-responses", "/v1/", "/v1//models"},
  };
  for (const Row& r : rows) {
    LLMModelConfig m = add("custom");
    m.api_protocol = r.protocol;
    m.base_url = server.base_url() + r.base_path;
    ASSERT_TRUE(state->update_model(m).ok());
    EXPECT_EQ(validate(m.id), R"({"valid":true})") << r.base_path;
    EXPECT_EQ(server.requests().back().target, r.target) << r.protocol.value_or("-") << " " << r.base_path;
  }
}

TEST_F(ValidationTest, RefusedKeysOtherStatusesAndTimeouts) {
  const LLMModelConfig m = add("deepseek", "sk-secret-123");
  // The refusal repeats the key in its body. The expected answer is a fixed text, so nothing the
  // server wrote reaches the user.
  server.respond_always(
      testing::json_response(401, "Unauthorized", R"({"error":{"message":"bad key sk-secret-123"}})"));
  EXPECT_EQ(validate(m.id), R"({"valid":false,"error":"API Key 无效或已过期"})");
  EXPECT_FALSE(stored(m.id).validated);

  // The server's own reason phrase is "Oops", but the answer must show the standard phrase for the
  // code.
  server.respond_always(testing::json_response(500, "Oops", "{}"));
  EXPECT_EQ(validate(m.id), R"({"valid":false,"error":"API 验证失败: HTTP 500 Internal Server Error"})");
  server.respond_always(testing::json_response(404, "Not Found", "{}"));
  EXPECT_EQ(validate(m.id), R"({"valid":false,"error":"API 验证失败: HTTP 404 Not Found"})");

  // A success after failures sets the flag again.
  server.respond_always(testing::json_response(204, "No Content", ""));
  EXPECT_EQ(validate(m.id), R"({"valid":true})");
  EXPECT_TRUE(stored(m.id).validated);

  // No answer within the limit: a failed send.
  ScriptedResponse stall = testing::json_response(200, "OK", "{}");
  // The delay holds back the response head for 3 s against a limit of 200 ms, so no status ever
  // arrives to be judged.
  stall.head_delay = 3s;
  server.respond_always(stall);
  options.timeout = 200ms;
  const std::string answer = validate(m.id);
  // Only the beginning is compared, since the rest comes from the failed send. The next check
  // makes sure that this free text does not contain the key.
  EXPECT_EQ(answer.rfind(R"({"valid":false,"error":"网络请求失败: )", 0), 0u) << answer;
  EXPECT_EQ(answer.find("sk-secret-123"), std::string::npos);
  EXPECT_FALSE(stored(m.id).validated);
}

TEST_F(ValidationTest, RefusedKeyAndTimeoutForEveryTestedProvider) {
  ScriptedResponse stall = testing::json_response(200, "OK", "{}");
  stall.head_delay = 800ms;
  options.timeout = 150ms;
  for (const std::string provider : {"deepseek", "openai", "anthropic", "custom"}) {
    LLMModelConfig m = add(provider);
    // A custom provider has no preset address, so without a base URL it would fail as a
    // configuration error before reaching the server.
    if (provider == "custom") {
      m.base_url = server.base_url() + "/v1";
      ASSERT_TRUE(state->update_model(m).ok());
    }
    server.respond_always(testing::json_response(401, "Unauthorized", R"({"error":{"type":"authentication_error"}})"));
    EXPECT_EQ(validate(m.id), R"({"valid":false,"error":"API Key 无效或已过期"})") << provider;
    server.respond_always(stall);
    const std::string answer = validate(m.id);
    EXPECT_EQ(answer.rfind(R"({"valid":false,"error":"网络请求失败: )", 0), 0u) << provider << ": " << answer;
    EXPECT_FALSE(stored(m.id).validated) << provider;
  }
}

TEST_F(ValidationTest, UnreachableHostAndConfigurationErrors) {
  // A port nobody listens on: the connection is refused.
  LLMModelConfig c = add("custom");
  {
    // This server exists just to obtain a port. It is destroyed at the end of the block, which
    // leaves an address where nothing listens.
    LoopbackHttpServer gone;
    c.base_url = gone.base_url() + "/v1";
  }
  ASSERT_TRUE(state->update_model(c).ok());
  const std::string answer = validate(c.id);
  EXPECT_EQ(answer.rfind(R"({"valid":false,"error":"网络请求失败: )", 0), 0u) << answer;

  // With a key, Kimi is answered as an unknown provider (see the table above), so the missing key
  // must be noticed first. The message keeps the configured spelling, and the attempt is still
  // recorded with a time.
  const LLMModelConfig no_key = add("Kimi", "");
  EXPECT_EQ(validate(no_key.id), R"({"valid":false,"error":"缺少 Kimi 的 API Key"})");
  EXPECT_FALSE(stored(no_key.id).validated);
  EXPECT_TRUE(stored(no_key.id).last_validated.has_value());

  const LLMModelConfig unknown = add("acme");
  EXPECT_EQ(validate(unknown.id), R"({"valid":false,"error":"未知的 Provider: acme"})");
  const LLMModelConfig no_base = add("custom");
  EXPECT_EQ(validate(no_base.id), R"({"valid":false,"error":"自定义 Provider 需要提供 Base URL"})");
  // A line break cannot be part of a header value, so this key has to fail before anything is
  // sent.
  const LLMModelConfig bad_key = add("openai", "sk\nx");
  EXPECT_EQ(validate(bad_key.id),
            R"({"valid":false,"error":"客户端初始化失败: the API key cannot be sent as an HTTP header value"})");
  // None of the configuration errors may reach the network; the refused connection above went to
  // the other server's address.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ValidationTest, UnknownIdChangesNothingAndTheOutcomeIsSaved) {
  server.respond_always(testing::json_response(200, "OK", "{}"));
  const LLMModelConfig m = add("openai");
  // An unknown id is an error of the command and not a validation result, so no request is sent
  // and the stored model keeps its empty time.
  EXPECT_EQ(validate("nope"), "rejected: 模型未找到: nope");
  EXPECT_FALSE(stored(m.id).last_validated.has_value());
  EXPECT_TRUE(server.requests().empty());

  EXPECT_EQ(validate(m.id), R"({"valid":true})");
  auto settings = state->load_settings();
  ASSERT_TRUE(settings.ok());
  // The raw file is searched because the spelling on disk matters too: the field last_validated is
  // saved as "lastValidated".
  auto text = platform::read_whole_file(state->config_dir() / "settings.json");
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find(R"("lastValidated": "2025-12-16T10:13:20.250+00:00")"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("validated": true)"), std::string::npos);
}

TEST(Rfc3339Test, FractionDigits) {
  using std::chrono::system_clock;
  const auto base = system_clock::time_point(std::chrono::seconds(1'765'880'000));
  // The fraction has 0, 3, 6 or 9 digits, whichever is the shortest that loses nothing. 1500 µs is
  // 1 ms and 500 µs, so it needs six digits, ".001500", and the trailing zeros stay.
  EXPECT_EQ(rfc3339_utc(base), "2025-12-16T10:13:20+00:00");
  EXPECT_EQ(rfc3339_utc(base + 5ms), "2025-12-16T10:13:20.005+00:00");
  EXPECT_EQ(rfc3339_utc(base + 1500us), "2025-12-16T10:13:20.001500+00:00");
  EXPECT_EQ(rfc3339_utc(base + 7ns), "2025-12-16T10:13:20.000000007+00:00");
}

}  // namespace
}  // namespace drovelith::copilot
