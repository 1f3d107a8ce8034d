/*
 * Asks a local model server for its model names and merges the answers into one JSON array. The
 * command checks the provider, works out one or two addresses and fetches them one after the other
 * over a single HTTP client. Each answer is parsed by a tolerant reader that skips what it does
 * not know. One readable list is enough for success, and the first failure is reported only when
 * there is none.
 */
#include "app/llm/local_models.hpp"

#include <algorithm>
#include <utility>

#include "app/llm/llm_factory.hpp"
#include "platform/http_client.hpp"

namespace drovelith::copilot {

namespace asio = boost::asio;

namespace {

// The names of one list, or why it could not be read.
asio::awaitable<Result<std::vector<std::string>, std::string>> fetch_names(platform::HttpClient& http, std::string url,
                                                                           std::chrono::milliseconds timeout) {
  platform::HttpRequest request;
  request.url = std::move(url);
  // The limit is set on each request separately, so a listing with two addresses may wait longer
  // than `timeout` in total.
  request.timeout = timeout;
  auto response = co_await http.send(std::move(request));
  if (!response) co_return Err{response.error().message};
  const int status = response->status();
  // The body is read before the status is judged, but the status is reported first: a 404 whose
  // body also fails to arrive gives "HTTP 404".
  auto body = co_await response->read_all();
  if (status < 200 || status > 299) co_return Err{"HTTP " + std::to_string(status)};
  if (!body) co_return Err{body.error().message};
  auto parsed = json::parse(*body);
  if (!parsed) co_return Err{"unreadable answer"};
  // JSON of an unexpected shape still counts as a readable list, with no names in it.
  co_return model_names_in(*parsed);
}

}  // namespace

std::vector<std::string> model_names_in(const json::Value& answer) {
  std::vector<std::string> names;
  if (!answer.is_object()) return names;
  // Both forms are looked for in the same answer, "data" first. Entries without a non-empty text
  // name are skipped, and duplicates are left for the caller to remove.
  for (const auto& [list, key] : {std::pair{"data", "id"}, std::pair{"models", "name"}}) {
    auto it = answer.find(list);
    if (it == answer.end() || !it->is_array()) continue;
    for (const json::Value& entry : *it) {
      if (!entry.is_object()) continue;
      auto name = entry.find(key);
      if (name != entry.end() && name->is_string() && !name->get<std::string>().empty()) names.push_back(*name);
    }
  }
  return names;
}

asio::awaitable<CommandResult> list_local_models(std::string provider, std::optional<std::string> base_url,
                                                 std::chrono::milliseconds timeout) {
  // This check also meets the precondition of local_base_url below.
  if (!is_local_provider(provider)) co_return Err{"Failed to list models: not a local model server: " + provider};
  LLMModelConfig model;
  model.provider = provider;
  model.base_url = std::move(base_url);
  const std::string base = local_base_url(model);
  std::vector<std::string> urls = {base + "/models"};
  if (provider == "ollama") {
    std::string root = base;
    if (root.size() >= 3 && root.compare(root.size() - 3, 3, "/v1") == 0) root.resize(root.size() - 3);
    urls.push_back(root + "/api/tags");
  }
  platform::HttpClient http;
  std::vector<std::string> names;
  std::optional<std::string> failure;
  bool any = false;
  for (std::string& url : urls) {
    auto got = co_await fetch_names(http, std::move(url), timeout);
    if (!got) {
      // Keeps the first reason only, which belongs to the `/models` request.
      if (!failure) failure = got.error();
      continue;
    }
    // Set even for an empty list, so a server without models gives an empty array and not an
    // error.
    any = true;
    for (std::string& name : *got) {
      // Keeps the first place of each name: lists a, b and b, c give a, b, c.
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
  }
  if (!any) co_return Err{"Failed to list models: " + failure.value_or("no answer")};
  json::Value out = json::Value::array();
  for (auto& name : names) out.push_back(std::move(name));
  co_return out;
}

}  // namespace drovelith::copilot
