#include "app/llm/validation.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ctime>
#include <utility>

#include "app/settings/config_error.hpp"
#include "app/llm/llm_factory.hpp"
#include "app/llm/llm_stream.hpp"
#include "app/llm/providers/protocol.hpp"
#include "drovelith/support/blocking_work.hpp"
#include "platform/http_client.hpp"

namespace drovelith::copilot {

namespace asio = boost::asio;

namespace {

constexpr char kAnthropicTestBody[] =
    R"({"model":"claude-3-5-sonnet-20241022","max_tokens":1,"messages":[{"role":"user","content":"Hi"}]})";

ModelValidationResult invalid(std::string text) { return {false, std::move(text), std::nullopt}; }

std::string client_error_text(const LlmError& e) {
  switch (e.kind()) {
    case LlmErrorKind::UnknownProvider:
      return "未知的 Provider: " + e.payload();
    case LlmErrorKind::MissingApiKey:
      return "缺少 " + e.payload() + " 的 API Key";
    case LlmErrorKind::MissingBaseUrl:
      return "自定义 Provider 需要提供 Base URL";
    case LlmErrorKind::ClientInit:
      return "客户端初始化失败: " + e.payload();
    case LlmErrorKind::Completion:
    case LlmErrorKind::Stream:
      break;
  }
  return e.display();
}

std::string trim_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && std::string_view(s).substr(s.size() - suffix.size()) == suffix;
}

// The base under which an OpenAI-style or custom model's "/models" is checked.
std::string check_base(const LLMModelConfig& model, const ValidationOptions& options) {
  if (model.provider == "custom") {
    const std::string protocol = model.api_protocol.value_or("openai");
    const std::string base = model.base_url.value_or("");
    if (protocol == "anthropic" || protocol == "gemini") {
      std::string stripped =
          strip_endpoint_suffix(base, protocol == "anthropic" ? ANTHROPIC_ENDPOINT_SUFFIXES : GEMINI_ENDPOINT_SUFFIXES);
      if (!ends_with(stripped, "/v1")) stripped = trim_trailing_slashes(std::move(stripped)) + "/v1";
      return stripped;
    }
    return base;
  }
  return model.base_url.value_or(options.openai_base_url);
}

// Reads the check's stream until it shows a tool call (true), ends without one (false) or fails
// (nothing).
asio::awaitable<std::optional<bool>> calls_the_tool(LlmClient client) {
  Message ask;
  ask.role = MessageRole::User;
  ask.content = "Call the tool `ping` now, with no arguments. Do not answer in text.";
  ActionDefinition ping;
  ping.name = "ping";
  ping.description = "Answers pong. Call it when asked to.";
  ping.parameters = json::Value{{"type", "object"}, {"properties", json::Value::object()}};
  std::vector<Message> messages;
  messages.push_back(std::move(ask));
  std::vector<ActionDefinition> actions;
  actions.push_back(std::move(ping));
  std::optional<std::string> system = "You are checking that tools can be called.";
  auto started = co_await start_llm_stream(std::move(client), std::move(system), std::move(messages),
                                           std::move(actions), std::nullopt);
  if (!started) co_return std::nullopt;
  LlmChunkStream& stream = **started;
  for (;;) {
    auto item = co_await stream.next();
    if (!item) co_return false;
    if (!item->ok()) co_return std::nullopt;
    if (std::holds_alternative<chunk::ToolCall>(item->value()) ||
        std::holds_alternative<chunk::ToolCallStart>(item->value())) {
      co_return true;
    }
  }
}

// The tool-call check under `limit`: nothing when it runs out.
asio::awaitable<std::optional<bool>> tool_call_check(LlmClient client, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (calls_the_tool(std::move(client)) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 0) co_return std::get<0>(first);
  co_return std::nullopt;
}

}  // namespace

json::Value ModelValidationResult::to_json() const {
  json::Value v = json::Value::object();
  v["valid"] = valid;
  if (!valid) v["error"] = error.value_or("");
  if (valid && tool_calls) v["toolCalls"] = *tool_calls;
  return v;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(t);
  const auto nanos = duration_cast<nanoseconds>(t - seconds).count();
  // The civil calendar of <chrono>: the same on every system, unlike gmtime_r.
  const auto day = floor<days>(seconds);
  const year_month_day ymd{day};
  const hh_mm_ss hms{seconds - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  return out + "+00:00";
}

asio::awaitable<ModelValidationResult> check_llm_model(LLMModelConfig model, ValidationOptions options) {
  auto client = create_llm_client(model);
  if (!client) co_return invalid(client_error_text(client.error()));
  const std::string label = provider_label(*client);

  platform::HttpRequest request;
  request.timeout = options.timeout;
  if (label == "deepseek") {
    request.url = options.deepseek_models_url;
    request.headers = {{"Authorization", "Bearer " + model.api_key}};
  } else if (label == "openai" || label == "custom") {
    request.url = check_base(model, options) + "/models";
    request.headers = {{"Authorization", "Bearer " + model.api_key}};
  } else if (label == "ollama" || label == "lmstudio") {
    // A local server answers its model list without a key; one configured is sent.
    request.url = local_base_url(model) + "/models";
    if (!model.api_key.empty()) request.headers = {{"Authorization", "Bearer " + model.api_key}};
  } else if (label == "anthropic") {
    request.method = "POST";
    request.url = options.anthropic_messages_url;
    request.headers = {{"x-api-key", model.api_key},
                       {"anthropic-version", "2023-06-01"},
                       {"content-type", "application/json"}};
    request.body = kAnthropicTestBody;
  } else {
    co_return invalid("Unknown provider: " + label);
  }

  platform::HttpClient http;
  auto response = co_await http.send(std::move(request));
  if (!response) co_return invalid("网络请求失败: " + providers::redact(response.error().message, model.api_key));
  const int status = response->status();
  response->cancel();  // the body is not read
  if (status >= 200 && status <= 299) {
    ModelValidationResult ok{true, std::nullopt, std::nullopt};
    if (options.check_tool_calls) ok.tool_calls = co_await tool_call_check(std::move(*client), options.timeout);
    co_return ok;
  }
  if (status == 401) co_return invalid("API Key 无效或已过期");
  std::string text = "API 验证失败: HTTP " + std::to_string(status);
  if (auto reason = platform::standard_reason_phrase(status)) text += " " + std::string(*reason);
  co_return invalid(std::move(text));
}

asio::awaitable<CommandResult> validate_llm_model(std::string id, LLMConfigManager& state,
                                                  ValidationOptions options) {
  std::optional<LLMModelConfig> model;
  for (LLMModelConfig& m : state.get_models()) {
    if (m.id == id) {
      model = std::move(m);
      break;
    }
  }
  if (!model) co_return Err{ConfigError::model_not_found(id).display_text()};

  const WallClock& clock = options.clock ? *options.clock : system_wall_clock();
  LLMModelConfig checked = std::move(*model);
  ValidationOptions check_options = std::move(options);
  ModelValidationResult result = co_await check_llm_model(std::move(checked), std::move(check_options));

  // Record on the model as it stands now, touching only the outcome: the model may have been
  // edited during the check. A failed save does not change the answer.
  // The save writes settings.json and secrets.enc: off the runtime.
  const std::string when = rfc3339_utc(clock.now());
  (void)co_await run_blocking([&] { return state.record_validation(id, result.valid, when, result.tool_calls); });
  co_return result.to_json();
}

}  // namespace drovelith::copilot
