// The LLM layer's model: error display texts, and the three protocol stream adapters on item
// sequences (reasoning runs, tool calls, errors, the end).

#include "app/llm/llm.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "app/llm/llm_client.hpp"
#include "tests/support/run_coroutine.hpp"

namespace drovelith::copilot {
namespace {

namespace asio = boost::asio;
namespace pi = provider_item;
using testing::run_coroutine;

TEST(LlmError, DisplayTexts) {
  struct Case {
    LlmError error;
    std::string text;
  };
  // The prefix tells where a call failed. Completion errors come from starting a call and stream
  // errors arrive as items of a running one; the protocol tests compare whole lines that contain
  // these prefixes, so rewording one changes them as well.
  const std::vector<Case> cases = {
      {LlmError::unknown_provider("Foo"), "Unknown LLM provider: Foo"},
      {LlmError::missing_api_key("DeepSeek"), "API key is required for provider: DeepSeek"},
      {LlmError::missing_base_url(), "Base URL is required for custom provider"},
      {LlmError::client_init("failed to parse header value"),
       "Failed to initialize LLM client: failed to parse header value"},
      {LlmError::completion("API error 401 Unauthorized: no"), "LLM completion failed: API error 401 Unauthorized: no"},
      {LlmError::stream("connection reset"), "Streaming error: connection reset"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(LlmClient, ProviderLabels) {
  // A default OpenAIClient already reports "openai". The other two kinds tested here report the
  // label stored in them, which is how several providers can share one client type.
  EXPECT_EQ(provider_label(LlmClient(OpenAIClient{})), "openai");
  AnthropicClient a;
  a.provider_label = "minimax";
  EXPECT_EQ(provider_label(LlmClient(a)), "minimax");
  DirectClient d;
  d.config.provider_label = "qwen";
  EXPECT_EQ(provider_label(LlmClient(d)), "qwen");
  // Pins the position of DirectClient in the variant, the number that the factory tests use as its
  // kind.
  EXPECT_EQ(LlmClient(d).index(), 3u);
}

// A protocol client's stream made of a fixed item list; records when it is released.
class ScriptedSource final : public ProviderEventStream {
 public:
  // The flag is borrowed and may be null. When given, it must outlive the source, because the
  // destructor writes to it.
  ScriptedSource(std::vector<ProviderStreamItem> items, bool* released)
      : items_(items.begin(), items.end()), released_(released) {}
  // Setting the flag in the destructor lets a test see that the adapter has let go of the stream
  // it owned.
  ~ScriptedSource() override {
    if (released_) *released_ = true;
  }
  // Completes without waiting for anything. Once the queue is empty, each further call gives
  // nullopt again, so polling past the end is harmless to the script.
  asio::awaitable<std::optional<ProviderStreamItem>> next() override {
    if (items_.empty()) co_return std::nullopt;
    ProviderStreamItem item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }

 private:
  std::deque<ProviderStreamItem> items_;
  bool* released_;
};

using Adapter = std::function<LlmChunkStreamPtr(std::unique_ptr<ProviderEventStream>)>;

// The three adapters share one signature and are held to the same expectations, so a difference in
// behaviour between protocols fails a named row. The list is a function-local static, which keeps
// the returned reference valid.
const std::vector<std::pair<std::string, Adapter>>& adapters() {
  static const std::vector<std::pair<std::string, Adapter>> all = {
      {"responses", adapt_responses_stream},
      {"gemini", adapt_gemini_stream},
      {"anthropic", adapt_anthropic_stream},
  };
  return all;
}

// Drains one adapter over a scripted source and returns its chunks as debug text. When hints is
// given it receives exactly two entries, one before the first poll and one after the end.
std::vector<std::string> run_adapter(const Adapter& adapt, std::vector<ProviderStreamItem> items,
                                     bool* released = nullptr, std::vector<SizeHint>* hints = nullptr) {
  auto stream = adapt(std::make_unique<ScriptedSource>(std::move(items), released));
  // The coroutine uses the lambda's captures by reference, so the closure must live until it
  // finishes. Calling the lambda and running its coroutine within one full expression ensures
  // that.
  return run_coroutine([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    if (hints) hints->push_back(stream->size_hint());
    for (;;) {
      auto item = co_await stream->next();
      if (!item) break;
      out.push_back(debug_string(*item));
    }
    if (hints) hints->push_back(stream->size_hint());
    auto again = co_await stream->next();  // an ended stream stays ended
    // This extra line appears in no expected list, so an item after the end makes the comparison
    // fail.
    if (again) out.push_back("(item after the end)");
    co_return out;
  }());
}

// The text must be valid JSON, since the parse result is dereferenced unchecked.
json::Value args(const char* text) { return *json::parse(text); }

struct AdapterCase {
  std::string name;
  std::vector<ProviderStreamItem> items;
  std::vector<std::string> expected;
};

TEST(StreamAdapters, ItemSequences) {
  // A run opens at the first non-empty reasoning piece and closes before the next chunk of another
  // sort, or at the end. Complete reasoning joins its pieces: "r" and "2" give "r2". Argument
  // deltas yield no chunk, because the complete call carries the arguments. If a call has both
  // identifiers, "call_C" becomes the id and "fc_I" the item_id; with one identifier, that is the
  // id and item_id is none.
  const std::vector<AdapterCase> cases = {
      {"reasoning deltas with an empty one, then text",
       {pi::ReasoningDelta{"a"}, pi::ReasoningDelta{""}, pi::ReasoningDelta{"b"}, pi::TextPiece{"x"}},
       {"ReasoningStart", "Reasoning \"a\"", "Reasoning \"b\"", "ReasoningEnd", "Text \"x\""}},
      {"two runs separated by text",
       {pi::ReasoningDelta{"r1"}, pi::TextPiece{"t"}, pi::CompleteReasoning{{"r", "2"}}},
       {"ReasoningStart", "Reasoning \"r1\"", "ReasoningEnd", "Text \"t\"", "ReasoningStart", "Reasoning \"r2\"",
        "ReasoningEnd"}},
      {"a call announced by name, argument deltas, the complete call",
       {pi::ToolCallNameDelta{"fc_1", "search_nodes"}, pi::ToolCallArgumentsDelta{"fc_1", "{\"q\":"},
        pi::ToolCallArgumentsDelta{"fc_1", "\"x\"}"}, pi::CompleteToolCall{"fc_1", std::nullopt, "search_nodes", args(R"({"q":"x"})")}},
       {"ToolCallStart id=\"fc_1\" name=\"search_nodes\"",
        "ToolCall id=\"fc_1\" name=\"search_nodes\" arguments={\"q\":\"x\"} item_id=none"}},
      {"a call with an item identifier and a call identifier",
       {pi::CompleteToolCall{"fc_I", "call_C", "run", args("{}")}},
       {"ToolCall id=\"call_C\" name=\"run\" arguments={} item_id=\"fc_I\""}},
      {"the stream ends during a run", {pi::TextPiece{"t"}, pi::ReasoningDelta{"r"}},
       {"Text \"t\"", "ReasoningStart", "Reasoning \"r\"", "ReasoningEnd"}},
      {"a failure during a run ends the stream",
       {pi::ReasoningDelta{"r"}, pi::Failure{"HTTP 500"}, pi::TextPiece{"never"}},
       {"ReasoningStart", "Reasoning \"r\"", "ReasoningEnd", "Error \"Streaming error: HTTP 500\""}},
      {"a name delta during a run closes it first", {pi::ReasoningDelta{"r"}, pi::ToolCallNameDelta{"i", "f"}},
       {"ReasoningStart", "Reasoning \"r\"", "ReasoningEnd", "ToolCallStart id=\"i\" name=\"f\""}},
      {"an empty text piece does not close the run",
       {pi::ReasoningDelta{"a"}, pi::TextPiece{""}, pi::ReasoningDelta{"b"}},
       {"ReasoningStart", "Reasoning \"a\"", "Reasoning \"b\"", "ReasoningEnd"}},
      {"only a final response", {pi::FinalResponse{json::Value::object(), json::Value::object()}}, {}},
      {"complete reasoning of empty pieces", {pi::CompleteReasoning{{"", ""}}, pi::TextPiece{"t"}}, {"Text \"t\""}},
      {"a failure outside a run", {pi::TextPiece{"t"}, pi::Failure{"bad event"}},
       {"Text \"t\"", "Error \"Streaming error: bad event\""}},
  };
  for (const auto& [adapter_name, adapt] : adapters()) {
    for (const auto& c : cases) {
      // The items are passed by value, so each adapter starts from a full copy of the script.
      EXPECT_EQ(run_adapter(adapt, c.items), c.expected) << adapter_name << ": " << c.name;
    }
  }
}

TEST(StreamAdapters, ReleaseTheProviderStreamAtTheFirstFailureAndReportTheEnd) {
  for (const auto& [adapter_name, adapt] : adapters()) {
    bool released = false;
    std::vector<SizeHint> hints;
    // The piece after the failure is there to show that nothing follows an error. The flag and the
    // hints are read once the whole run is over.
    run_adapter(adapt, {pi::TextPiece{"t"}, pi::Failure{"x"}, pi::TextPiece{"u"}}, &released, &hints);
    EXPECT_TRUE(released) << adapter_name;
    ASSERT_EQ(hints.size(), 2u);
    // The pair is a lower and an upper bound. Before the first poll the length is unknown, hence
    // no upper bound; after the end both are 0.
    EXPECT_EQ(hints[0], (SizeHint{0, std::nullopt})) << adapter_name;
    EXPECT_EQ(hints[1], (SizeHint{0, 0})) << adapter_name;
  }
}

TEST(StreamAdapters, DestroyingAnAdapterReleasesTheProviderStream) {
  bool released = false;
  {
    auto stream = adapt_anthropic_stream(std::make_unique<ScriptedSource>(
        std::vector<ProviderStreamItem>{pi::TextPiece{"a"}, pi::TextPiece{"b"}}, &released));
    // Takes one of two items, so the stream has not reached its end and the release below can come
    // just from destroying the adapter.
    auto first = run_coroutine(stream->next());
    ASSERT_TRUE(first && first->ok());
    EXPECT_FALSE(released);
  }
  EXPECT_TRUE(released);
}

}  // namespace
}  // namespace drovelith::copilot
