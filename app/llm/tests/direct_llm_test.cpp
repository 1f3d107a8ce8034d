// The chat-completions client: request bodies as sent, the event parser on recorded provider
// streams (whole, and cut into pieces down to single bytes, inside multi-byte characters too),
// and the client end to end against the loopback server: streams in the forms providers send
// them (empty continuation ids, "data:" without the blank, bodies without a final line feed or
// cut inside their last event, errors that echo the key), error statuses, a cut connection, a
// stalled stream that is cancelled, a key that cannot be a header.

#include "app/llm/direct_llm.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "messages.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/run_coroutine.hpp"

namespace drovelith::copilot {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::BodyEnd;
using testing::LoopbackHttpServer;
using testing::read_fixture;
using testing::msg;
using testing::run_coroutine;

std::string dump(const json::Value& v) { return v.dump(); }


// Builds a tool call of type "function". `arguments` is JSON text kept as a string, so in an
// expected body it appears quoted and escaped, not as a nested object.
ToolCall call(std::string id, std::string name, std::string arguments) {
  ToolCall c;
  c.id = std::move(id);
  c.type = "function";
  c.function.name = std::move(name);
  c.function.arguments = std::move(arguments);
  return c;
}

// The defaults here are part of the expected results: "sk-test" must show up in the Authorization
// header, and model and temperature in the exact bodies. include_usage is left untouched, and the
// bodies built that way carry stream_options, so a test that wants none has to clear it.
DirectClientConfig config_for(std::string base_url, std::string model = "deepseek-chat") {
  DirectClientConfig c;
  c.base_url = std::move(base_url);
  c.api_key = "sk-test";
  c.model = std::move(model);
  c.temperature = 0.7f;
  c.provider_label = "deepseek";
  return c;
}

// ---------------------------------------------------------------------------------------------
// Request bodies

TEST(CompatibleRequest, FullConversationWithToolsAndReasoningEffort) {
  DirectClientConfig config = config_for("http://unused");
  config.reasoning_effort = "high";

  std::vector<Message> messages;
  messages.push_back(msg(MessageRole::User, "找一个打印节点"));
  // Empty assistant text next to tool calls: the expected object has no "content" key at all,
  // unlike the empty user message in MinimalForms, which keeps it.
  Message assistant_call = msg(MessageRole::Assistant, "");
  assistant_call.tool_calls = std::vector<ToolCall>{call("call_1", "search_nodes", R"({"query":"print"})")};
  messages.push_back(assistant_call);
  Message tool = msg(MessageRole::Tool, R"([{"name":"PrintString"}])");
  tool.tool_call_id = "call_1";
  tool.name = "search_nodes";
  messages.push_back(tool);
  // Has no counterpart in `expected`: a reasoning message in the history is skipped when the body
  // is built, and its neighbours stay in order.
  messages.push_back(msg(MessageRole::Reasoning, "not sent"));
  Message function = msg(MessageRole::Function, "ok");
  function.name = "legacy_fn";
  messages.push_back(function);
  messages.push_back(msg(MessageRole::System, "额外说明"));
  messages.push_back(msg(MessageRole::Assistant, "找到了"));
  // An engaged but empty list differs from no list: it is written as "tool_calls":[], while the
  // plain assistant message before it has no such key.
  Message empty_calls = msg(MessageRole::Assistant, "");
  empty_calls.tool_calls = std::vector<ToolCall>{};
  messages.push_back(empty_calls);

  ActionDefinition search;
  search.name = "search_nodes";
  search.description = "Search Blueprint nodes";
  search.parameters = *json::parse(R"({"type":"object","properties":{"query":{"type":"string"}},"required":["query"]})");

  const std::string expected =
      R"({"model":"deepseek-chat","messages":[)"
      R"({"role":"system","content":"你是蓝图助手"},)"
      R"({"role":"user","content":"找一个打印节点"},)"
      R"({"role":"assistant","tool_calls":[{"id":"call_1","type":"function","function":{"name":"search_nodes","arguments":"{\"query\":\"print\"}"}}]},)"
      R"({"role":"tool","content":"[{\"name\":\"PrintString\"}]","tool_call_id":"call_1","name":"search_nodes"},)"
      R"({"role":"function","content":"ok","name":"legacy_fn"},)"
      R"({"role":"system","content":"额外说明"},)"
      R"({"role":"assistant","content":"找到了"},)"
      R"({"role":"assistant","tool_calls":[]}],)"
      R"("tools":[{"type":"function","function":{"name":"search_nodes","description":"Search Blueprint nodes",)"
      R"("parameters":{"type":"object","properties":{"query":{"type":"string"}},"required":["query"]}}}],)"
      R"("temperature":0.7,"stream":true,"stream_options":{"include_usage":true},"reasoning_effort":"high"})";
  // The system prompt argument becomes the first message, ahead of the history; the System message
  // inside the history keeps its own place further down. The whole serialized string is compared,
  // so key order and left-out keys count as much as values.
  EXPECT_EQ(dump(build_compatible_request_body(config, std::string("你是蓝图助手"), messages, {search})), expected);
}

TEST(CompatibleRequest, MinimalForms) {
  DirectClientConfig config = config_for("http://unused", "qwen-max");
  config.temperature = 1.0f;
  const std::vector<Message> one_user = {msg(MessageRole::User, "")};
  // No system prompt, no tools, no reasoning effort, no usage: those keys are left out.
  config.include_usage = false;
  EXPECT_EQ(dump(build_compatible_request_body(config, std::nullopt, one_user, {})),
            R"({"model":"qwen-max","messages":[{"role":"user","content":""}],"temperature":1.0,"stream":true})");
  // An empty system prompt is still sent.
  EXPECT_EQ(dump(build_compatible_request_body(config, std::string(), {}, {})),
            R"({"model":"qwen-max","messages":[{"role":"system","content":""}],"temperature":1.0,"stream":true})");
}

// The float must not be widened on its way into JSON: 0.7f as a double prints as
// 0.699999988079071, and that would reach the provider. Each case pins the short decimal form, and
// 0.0 and 2.0 keep their fraction digit.
TEST(CompatibleRequest, TemperatureGoesOutAsWritten) {
  const std::vector<std::pair<float, std::string>> cases = {
      {0.7f, "0.7"}, {0.1f, "0.1"}, {0.3f, "0.3"}, {1.5f, "1.5"}, {0.0f, "0.0"}, {2.0f, "2.0"}};
  for (const auto& [t, text] : cases) {
    DirectClientConfig config = config_for("http://unused");
    config.temperature = t;
    EXPECT_EQ(dump(build_compatible_request_body(config, std::nullopt, {}, {})["temperature"]), text);
  }
}

// ---------------------------------------------------------------------------------------------
// The event parser on recorded streams

std::vector<std::string> texts(const std::vector<LlmStreamItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(debug_string(i));
  return out;
}

// Feeds `bytes` in pieces of `piece` bytes (0: whole) as a stream would, then ends the body.
std::vector<std::string> decode(std::string_view bytes, std::size_t piece, std::string secret = {}) {
  // The secret is masked in error texts: with kEchoedKey the provider cases expect "[REDACTED]" in
  // its place.
  CompatibleStreamDecoder d({}, std::move(secret));
  std::vector<LlmStreamItem> out;
  if (piece == 0) piece = bytes.size();
  // substr shortens the last piece by itself: 7 bytes in pieces of 3 go in as 3, 3 and 1. Feeding
  // stops once the decoder has ended, as it does on "[DONE]". An empty body leaves the step at 0,
  // but then the loop never starts.
  for (std::size_t i = 0; i < bytes.size() && !d.ended(); i += piece) {
    d.append(bytes.substr(i, piece));
    // One piece may complete several lines or none, so lines are handled until the call answers
    // false; an incomplete line stays in the decoder for the next append.
    while (d.handle_next_line(out)) {
    }
  }
  // Lets the decoder deal with an unterminated last line. It is skipped when the stream has
  // already ended by itself, so nothing is added after the end.
  if (!d.ended()) d.body_ended(out);
  return texts(out);
}

// A recorded body by its file name, with the debug strings of the items it must give, in order.
// The same cases serve the decoder alone and the client over the loopback server, so a change here
// affects both tests.
struct StreamCase {
  std::string fixture;
  std::vector<std::string> expected;
};

const std::vector<StreamCase>& stream_cases() {
  // Three recordings are easy to misread. stream_without_done ends with its tool call still open,
  // so there is a ToolCallStart but no ToolCall. stream_error_object goes on after its errors, so
  // an error item does not end the stream. thought_tool_calls has two reasoning runs, and each is
  // closed with its own ReasoningEnd before what follows.
  static const std::vector<StreamCase> cases = {
      {"openai_text.sse", {"Text \"你好\"", "Text \"，蓝图\"", "Text \" world\""}},
      {"deepseek_reasoning.sse",
       {"ReasoningStart", "Reasoning \"用户想要\"", "Reasoning \"一个打印节点。\"", "ReasoningEnd", "Text \"可以使用\"",
        "Text \" Print String。\"", "Usage input=12 output=30 cached=none reasoning=none"}},
      {"openai_tool_call.sse",
       {"ToolCallStart id=\"call_Qx1\" name=\"search_nodes\"",
        "ToolCall id=\"call_Qx1\" name=\"search_nodes\" arguments={\"query\":\"打印字符串\",\"limit\":5} item_id=none"}},
      {"openai_two_tool_calls.sse",
       {"Text \"我来查一下。\"", "ToolCallStart id=\"call_A\" name=\"search_nodes\"",
        "ToolCallStart id=\"call_B\" name=\"load_skill\"",
        "ToolCall id=\"call_A\" name=\"search_nodes\" arguments={\"query\":\"Delay\"} item_id=none",
        "ToolCall id=\"call_B\" name=\"load_skill\" arguments={\"name\":\"计时器\"} item_id=none"}},
      {"stream_without_done.sse",
       {"Text \"部分\"", "ToolCallStart id=\"call_Z\" name=\"run_python\"", "Text \"回答\""}},
      {"stream_error_object.sse",
       {"Text \"开始\"", "Error \"LLM completion failed: API 错误: quota exceeded\"",
        "Error \"LLM completion failed: API 错误: Unknown API error\"", "Text \"继续\""}},
      {"thought_tool_calls.sse",
       {"ReasoningStart", "Reasoning \"先搜索节点\"", "ReasoningEnd", "ReasoningStart", "Reasoning \"再检查类型\"",
        "ReasoningEnd", "ToolCallStart id=\"call_T\" name=\"search_nodes\"",
        "ToolCall id=\"call_T\" name=\"search_nodes\" arguments={} item_id=none"}},
      {"sse_line_forms.sse", {"Text \"no blank\"", "Text \"bare\"", "Text \"crlf\""}},
      {"tool_call_empty_continuation_id.sse",
       {"ToolCallStart id=\"call_0bdcc155f2534f65a05cb1\" name=\"get_current_weather\"",
        "ToolCall id=\"call_0bdcc155f2534f65a05cb1\" name=\"get_current_weather\" arguments={\"location\":\"杭州市\"} "
        "item_id=none"}},
  };
  return cases;
}

TEST(CompatibleStreamDecoder, RecordedStreamsInAnyCut) {
  for (const auto& c : stream_cases()) {
    const std::string bytes = read_fixture(c.fixture);
    ASSERT_FALSE(bytes.empty()) << c.fixture;
    // The result may not depend on where reads fall: 0 gives the body whole, 1 splits every line
    // and every multi-byte character, and the other sizes shift the cuts against both.
    for (std::size_t piece : {0, 1, 2, 3, 5, 64}) {
      EXPECT_EQ(decode(bytes, piece), c.expected) << c.fixture << " in pieces of " << piece;
    }
  }
}

struct LineCase {
  std::string name;
  std::string body;
  std::vector<std::string> expected;
};

TEST(CompatibleStreamDecoder, EdgeCases) {
  // The rules behind some of these cases: on "[DONE]" an open reasoning run is closed before the
  // finished calls come out; a start is sent once the name is known, with id=none if need be, and
  // an id that comes later appears in the ToolCall; reasoning_content, even empty, hides
  // reasoning_text; a duplicate key voids the payload without an error. In the byte case the
  // literal is split as "\xFF" "b" because a hex escape takes in every hex digit after it, and b
  // is one.
  const std::vector<LineCase> cases = {
      {"[DONE] during a run closes it before the drained calls",
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c\",\"function\":{\"name\":\"f\",\"arguments\":\"{}\"}}]}}]}\n"
       "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"r\"}}]}\n"
       "data: [DONE]\n",
       {"ToolCallStart id=\"c\" name=\"f\"", "ReasoningStart", "Reasoning \"r\"", "ReasoningEnd",
        "ToolCall id=\"c\" name=\"f\" arguments={} item_id=none"}},
      {"reasoning_text when there is no reasoning_content",
       "data: {\"choices\":[{\"delta\":{\"reasoning_text\":\"t\"}}]}\n",
       {"ReasoningStart", "Reasoning \"t\""}},
      {"an empty reasoning_content wins over reasoning_text",
       "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"\",\"reasoning_text\":\"t\"}}]}\n", {}},
      {"a field given twice makes the payload no chunk",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\",\"content\":\"b\"}}]}\n", {}},
      {"an id that arrives after the name",
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"function\":{\"name\":\"f\"}}]}}]}\n"
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":\"late\",\"function\":{\"arguments\":\"[1]\"}}]}}]}\n"
       "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n",
       {"ToolCallStart id=none name=\"f\"", "ToolCall id=\"late\" name=\"f\" arguments=[1] item_id=none"}},
      {"the unterminated rest yields its text",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\ndata: {\"choices\":[{\"delta\":{\"content\":\"tail\"}}]}",
       {"Text \"a\"", "Text \"tail\""}},
      {"an unterminated [DONE] drains the table",
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":\"c\",\"function\":{\"name\":\"f\",\"arguments\":\"{\\\"a\\\":1}\"}}]}}]}\n"
       "data: [DONE]",
       {"ToolCallStart id=\"c\" name=\"f\"", "ToolCall id=\"c\" name=\"f\" arguments={\"a\":1} item_id=none"}},
      {"bytes that are not UTF-8 become U+FFFD, once per bad sequence",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\xFF" "b\"}}]}\n", {"Text \"a\xEF\xBF\xBD" "b\""}},
      {"nothing after [DONE]",
       "data: [DONE]\ndata: {\"choices\":[{\"delta\":{\"content\":\"late\"}}]}\n", {}},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {0, 1}) EXPECT_EQ(decode(c.body, piece), c.expected) << c.name << " / " << piece;
  }
}

// The fault this parser avoids: a character split between two reads. Every cut here falls
// inside a multi-byte character (CJK and an emoji); the text must arrive intact.
std::vector<std::size_t> cuts_inside_characters(std::string_view bytes) {
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx. 你 is E4 BD A0, so its second and third byte
    // match and it gives two cuts; a four-byte emoji gives three, and ASCII gives none.
    if ((static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80) cuts.push_back(i);
  }
  return cuts;
}

// Joins the text items alone, skipping errors and other kinds of chunk, so the result does not
// depend on how the stream was divided into items. ok() is tested before value() because an item
// may hold an error instead of a chunk.
std::string joined_text(const std::vector<LlmStreamItem>& items) {
  std::string all;
  for (const auto& i : items) {
    if (i.ok() && std::holds_alternative<chunk::Text>(i.value())) all += std::get<chunk::Text>(i.value()).text;
  }
  return all;
}

TEST(CompatibleStreamDecoder, ACutInsideMultiByteCharactersLosesNothing) {
  const std::string bytes = read_fixture("chinese_text.sse");
  const std::string expected = read_fixture("chinese_text.expected.txt");
  const auto cuts = cuts_inside_characters(bytes);
  // Guards the test itself: with a fixture of plain ASCII there would be no cuts, and the loop
  // below would prove nothing.
  ASSERT_GT(cuts.size(), 100u);
  CompatibleStreamDecoder d;
  std::vector<LlmStreamItem> out;
  std::size_t start = 0;
  for (std::size_t cut : cuts) {
    // Pieces run from one cut to the next, so every piece but the first begins with a continuation
    // byte. For cuts 5 and 8 the pieces are bytes 0-4 and 5-7; what follows the last cut is
    // appended after the loop.
    d.append(std::string_view(bytes).substr(start, cut - start));
    while (d.handle_next_line(out)) {
    }
    start = cut;
  }
  d.append(std::string_view(bytes).substr(start));
  while (d.handle_next_line(out)) {
  }
  // body_ended is never called here, so the decoder must have ended on the stream's own content.
  EXPECT_TRUE(d.ended());
  EXPECT_EQ(joined_text(out), expected);
  EXPECT_EQ(joined_text(out).find("\xEF\xBF\xBD"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// End to end against the loopback server

struct Crumbs {
  // Guards `list`: the sink appends under it and all() copies under it, so the calls may come from
  // different threads.
  std::mutex mu;
  std::vector<std::string> list;
  // The returned sink captures `this`, so the Crumbs object has to outlive the call that holds it;
  // the tests declare it before the call. A crumb is kept as "category|message", for example
  // "llm|api_error: ...".
  BreadcrumbSink sink() {
    return [this](std::string_view category, std::string_view message) {
      std::lock_guard lk(mu);
      list.push_back(std::string(category) + "|" + std::string(message));
    };
  }
  std::vector<std::string> all() {
    std::lock_guard lk(mu);
    return list;
  }
};

// What one call gave. With start_error set there was no stream, so items is empty and hint_at_end
// has its default value.
struct CallOutcome {
  std::optional<LlmError> start_error;
  std::vector<LlmStreamItem> items;
  SizeHint hint_at_end;
};

// Takes config and messages by value so that they live in the coroutine frame until the stream is
// done; a reference could outlast a temporary at the call site.
asio::awaitable<CallOutcome> call_and_collect(DirectClientConfig config, std::vector<Message> messages,
                                              BreadcrumbSink crumbs = {}) {
  CallOutcome out;
  auto stream = co_await start_compatible_stream(config, std::string("system"), messages, {}, std::move(crumbs));
  if (!stream) {
    out.start_error = stream.error();
    co_return out;
  }
  // Items come one at a time until the end (errors included: the stream decides when it ends).
  for (;;) {
    auto item = co_await (*stream)->next();
    if (!item) break;
    out.items.push_back(std::move(*item));
  }
  // Read after next() has answered nothing, so a finished stream must report exactly zero items
  // left.
  out.hint_at_end = (*stream)->size_hint();
  co_return out;
}

TEST(CompatibleClient, SendsTheRequestAndStreamsRecordedAnswers) {
  LoopbackHttpServer server;
  for (const auto& c : stream_cases()) {
    // Replaces the answer on the same server for each fixture, so the recorded requests pile up
    // across the loop and their count is checked against the number of cases below.
    server.respond_always(testing::sse_response(testing::split_lines(read_fixture(c.fixture), 1ms)));
    CallOutcome out = run_coroutine(call_and_collect(config_for(server.base_url() + "/v1"), {msg(MessageRole::User, "hi")}));
    // GoogleTest evaluates the streamed message only on failure, so the empty optional is not
    // dereferenced when the call went well.
    ASSERT_FALSE(out.start_error) << out.start_error->display();
    EXPECT_EQ(texts(out.items), c.expected) << c.fixture;
    EXPECT_EQ(out.hint_at_end, (SizeHint{0, 0}));
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), stream_cases().size());
  const auto& r = requests.front();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/chat/completions");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(r.body,
            R"({"model":"deepseek-chat","messages":[{"role":"system","content":"system"},{"role":"user","content":"hi"}],)"
            R"("temperature":0.7,"stream":true,"stream_options":{"include_usage":true}})");
}

// A local server without a key gets no Authorization header at all.
TEST(CompatibleClient, NoKeyNoAuthorizationHeader) {
  LoopbackHttpServer server;
  server.respond_always(testing::sse_response(testing::split_lines("data: [DONE]\n\n")));
  DirectClientConfig config = config_for(server.base_url());
  config.api_key.clear();
  CallOutcome out = run_coroutine(call_and_collect(config, {msg(MessageRole::User, "hi")}));
  ASSERT_FALSE(out.start_error);
  ASSERT_EQ(server.requests().size(), 1u);
  // nullopt means the header is absent; an empty value or a bare "Bearer " would not compare
  // equal.
  EXPECT_EQ(server.requests()[0].header("Authorization"), std::nullopt);
}

// The usage chunk in the shapes providers document: OpenAI's last chunk with no choices and both
// details, DeepSeek's cache counts, usage sent with every chunk (the last counts), none at all,
// and a body that ends without "[DONE]".
TEST(CompatibleClient, ReadsTheUsageChunkInItsDocumentedShapes) {
  // In a raw literal \n stays two characters, so the blank line that ends an event comes from the
  // ordinary literal joined to it.
  const std::string text = R"(data: {"choices":[{"index":0,"delta":{"content":"ok"},"finish_reason":null}]})" "\n\n";
  const std::string stop = R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})" "\n\n";
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> expected;
  };
  // Both spellings of cached tokens end in the same field: prompt_tokens_details.cached_tokens
  // gives 1024, prompt_cache_hit_tokens gives 60. In "every chunk" the counts 5/1 and 5/2 and then
  // a null arrive, and one Usage item with 5/2 follows the text: later counts replace earlier ones
  // and null erases nothing. Without "[DONE]" the end of the body releases the usage.
  const std::vector<Case> cases = {
      {"openai",
       text + stop +
           R"(data: {"id":"c","object":"chat.completion.chunk","choices":[],"usage":{"prompt_tokens":1200,)"
           R"("completion_tokens":310,"total_tokens":1510,"prompt_tokens_details":{"cached_tokens":1024,)"
           R"("audio_tokens":0},"completion_tokens_details":{"reasoning_tokens":256,"audio_tokens":0}}})" "\n\n"
           "data: [DONE]\n\n",
       {"Text \"ok\"", "Usage input=1200 output=310 cached=1024 reasoning=256"}},
      {"deepseek",
       text +
           R"(data: {"choices":[{"index":0,"delta":{"content":""},"finish_reason":"stop"}],"usage":{"prompt_tokens":64,)"
           R"("completion_tokens":9,"total_tokens":73,"prompt_cache_hit_tokens":60,"prompt_cache_miss_tokens":4}})" "\n\n"
           "data: [DONE]\n\n",
       {"Text \"ok\"", "Usage input=64 output=9 cached=60 reasoning=none"}},
      {"every chunk",
       R"(data: {"choices":[{"index":0,"delta":{"content":"o"}}],"usage":{"prompt_tokens":5,"completion_tokens":1}})" "\n\n"
       R"(data: {"choices":[{"index":0,"delta":{"content":"k"}}],"usage":{"prompt_tokens":5,"completion_tokens":2}})" "\n\n"
       R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":null})" "\n\n"
       "data: [DONE]\n\n",
       {"Text \"o\"", "Text \"k\"", "Usage input=5 output=2 cached=none reasoning=none"}},
      {"no choices key", text + R"(data: {"usage":{"prompt_tokens":3,"completion_tokens":4}})" "\n\ndata: [DONE]\n\n",
       {"Text \"ok\"", "Usage input=3 output=4 cached=none reasoning=none"}},
      {"none", text + stop + "data: [DONE]\n\n", {"Text \"ok\""}},
      {"no [DONE]", text + R"(data: {"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":1}})" "\n\n",
       {"Text \"ok\"", "Usage input=7 output=1 cached=none reasoning=none"}},
  };
  LoopbackHttpServer server;
  for (const auto& c : cases) {
    server.respond_always(testing::sse_response(testing::split_lines(c.body)));
    CallOutcome out = run_coroutine(call_and_collect(config_for(server.base_url()), {msg(MessageRole::User, "hi")}));
    ASSERT_FALSE(out.start_error) << c.name;
    EXPECT_EQ(texts(out.items), c.expected) << c.name;
  }
}

// A server that refuses the usage option (400 or 422 naming it) is asked once more without it,
// and that answer is the call's; other refusals (a bad key) and a second refusal are final.
TEST(CompatibleClient, AServerRefusingTheUsageOptionIsAskedAgainWithoutIt) {
  const std::string answer = R"(data: {"choices":[{"index":0,"delta":{"content":"fine"}}]})" "\n\ndata: [DONE]\n\n";
  struct Case {
    int status;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {400, R"({"error":{"message":"Unrecognized request argument supplied: stream_options"}})"},
           {422, R"({"detail":[{"loc":["body","stream_options"],"msg":"Extra inputs are not permitted"}]})"},
       }) {
    // The handler decides from the request itself, not from a counter: with stream_options in the
    // body it refuses, without it streams. It captures `c` and `answer` by reference, and both
    // outlive the server declared inside the loop.
    LoopbackHttpServer server([&](const testing::RecordedRequest& r) {
      if (r.body.find("stream_options") != std::string::npos) return testing::json_response(c.status, "Refused", c.body);
      return testing::sse_response(testing::split_lines(answer));
    });
    Crumbs crumbs;
    CallOutcome out = run_coroutine(call_and_collect(config_for(server.base_url()), {msg(MessageRole::User, "hi")}, crumbs.sink()));
    ASSERT_FALSE(out.start_error) << c.status << ": " << out.start_error->display();
    EXPECT_EQ(texts(out.items), std::vector<std::string>{"Text \"fine\""}) << c.status;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u) << c.status;
    EXPECT_NE(requests[0].body.find(R"("stream":true,"stream_options":{"include_usage":true})"), std::string::npos);
    EXPECT_EQ(requests[1].body.find("stream_options"), std::string::npos) << requests[1].body;
    const auto said = crumbs.all();
    EXPECT_NE(std::find(said.begin(), said.end(),
                        "llm|usage option refused with status " + std::to_string(c.status) + "; asking without it"),
              said.end());
  }
  // A 400 for something else (a refused key) is final at once, its body read once.
  LoopbackHttpServer keyed;
  // The status matches the retry rule but the body does not name the option, so one request is
  // expected.
  keyed.respond_always(testing::json_response(400, "Bad Request", R"({"error":{"message":"API key not valid"}})"));
  CallOutcome bad_key = run_coroutine(call_and_collect(config_for(keyed.base_url()), {msg(MessageRole::User, "hi")}));
  ASSERT_TRUE(bad_key.start_error);
  EXPECT_EQ(bad_key.start_error->display(),
            R"(LLM completion failed: API error 400 Bad Request: {"error":{"message":"API key not valid"}})");
  EXPECT_EQ(keyed.requests().size(), 1u);
  // Refused again without the option: that refusal is the call's error, after two requests.
  LoopbackHttpServer stubborn;
  // Refuses whatever is asked, so the retry fails too. Two requests and not three show that the
  // retry happens once.
  stubborn.respond_always(testing::json_response(422, "Unprocessable Entity", R"({"detail":"stream_options: no"})"));
  CallOutcome refused = run_coroutine(call_and_collect(config_for(stubborn.base_url()), {msg(MessageRole::User, "hi")}));
  ASSERT_TRUE(refused.start_error);
  EXPECT_EQ(refused.start_error->display(),
            R"(LLM completion failed: API error 422 Unprocessable Entity: {"detail":"stream_options: no"})");
  EXPECT_EQ(stubborn.requests().size(), 2u);
  // Without the option asked for, even a refusal naming it is final at once.
  LoopbackHttpServer plain;
  // The body is just the option's name, and the config below turns the option off: naming it is
  // not enough when it was not sent.
  plain.respond_always(testing::json_response(400, "Bad Request", "stream_options"));
  DirectClientConfig without = config_for(plain.base_url());
  without.include_usage = false;
  CallOutcome once = run_coroutine(call_and_collect(without, {msg(MessageRole::User, "hi")}));
  ASSERT_TRUE(once.start_error);
  EXPECT_EQ(plain.requests().size(), 1u);
}

TEST(CompatibleClient, ACutInsideMultiByteCharactersOverTheNetwork) {
  LoopbackHttpServer server;
  const std::string bytes = read_fixture("chinese_text.sse");
  auto pieces = testing::split_at(bytes, cuts_inside_characters(bytes));
  for (auto& p : pieces) p.delay = 1ms;  // separate reads on the client side, as a slow network gives
  server.respond_always(testing::sse_response(std::move(pieces)));
  CallOutcome out = run_coroutine(call_and_collect(config_for(server.base_url()), {msg(MessageRole::User, "hi")}));
  ASSERT_FALSE(out.start_error);
  EXPECT_EQ(joined_text(out.items), read_fixture("chinese_text.expected.txt"));
}

TEST(CompatibleClient, ErrorStatusesWithTheirBodies) {
  struct Case {
    int status;
    std::string reason;
    std::string body;
    std::string payload;
  };
  // The reason in the payload comes from the status code, not from the status line: the server
  // sends 599 as "Whatever" and the client must still say "<unknown status code>". The bodies,
  // JSON or not, are kept word for word.
  const std::vector<Case> cases = {
      {401, "Unauthorized", R"({"error":{"message":"Invalid API key","type":"invalid_request_error"}})",
       R"(API error 401 Unauthorized: {"error":{"message":"Invalid API key","type":"invalid_request_error"}})"},
      {429, "Too Many Requests", R"({"error":{"message":"请求过于频繁"}})",
       R"(API error 429 Too Many Requests: {"error":{"message":"请求过于频繁"}})"},
      {599, "Whatever", "busy", "API error 599 <unknown status code>: busy"},
  };
  for (const auto& c : cases) {
    LoopbackHttpServer server;
    server.respond_always(testing::json_response(c.status, c.reason, c.body));
    Crumbs crumbs;
    CallOutcome out = run_coroutine(call_and_collect(config_for(server.base_url()), {}, crumbs.sink()));
    ASSERT_TRUE(out.start_error) << c.status;
    EXPECT_EQ(out.start_error->kind(), LlmErrorKind::Completion);
    EXPECT_EQ(out.start_error->payload(), c.payload);
    // Cuts status and phrase out of the payload. For 401, ": " is found at 26, after the 10
    // characters of "API error ", so 16 characters remain: "401 Unauthorized". The breadcrumb
    // joins this to the body with a blank where the payload has a colon and a blank.
    const std::string s = c.payload.substr(std::string("API error ").size(), c.payload.find(": ") - 10);
    EXPECT_EQ(crumbs.all(), std::vector<std::string>{"llm|api_error: " + s + " " + c.body});
  }
}

// Streams in the forms providers really send them, each with all it must give: the items, or
// the error that stops the call before there is a stream ("start: " + its display text), and
// the breadcrumbs. The key is one a server may echo back.
constexpr char kEchoedKey[] = "sk-4f9aE1xQ7b";

// One provider answer and what the client must make of it. `head` comes without body pieces; they
// are made from `body`, so that one case can be sent whole or line by line and also be fed to the
// decoder alone.
struct ProviderCase {
  std::string name;
  testing::ScriptedResponse head;  // status and headers; the body is `body`
  std::string body;
  std::vector<std::string> expected;
  std::vector<std::string> crumbs;
};

const std::vector<ProviderCase>& provider_cases() {
  const auto sse = testing::sse_response({});
  const std::string cut_crumb = "llm|stream_parse_error: the stream ended inside an event";
  const std::string cut_error = "Error \"Streaming error: the stream ended inside an event\"";
  // Whether a body without a final line feed is an error depends on what its last line holds. If
  // the rest is a whole payload or "[DONE]" it is read like any line; if it breaks off, as in
  // "[DON", the stream gives one error and one breadcrumb. A body that ends after a whole line is
  // fine even without "[DONE]". The bare error object has no "data:" in front and is still
  // recognised as an API error. The list is built on the first call and shared after that.
  static const std::vector<ProviderCase> cases = {
      {"a continuation with an empty id keeps the call's id", sse,
       read_fixture("tool_call_empty_continuation_id.sse"),
       {"ToolCallStart id=\"call_0bdcc155f2534f65a05cb1\" name=\"get_current_weather\"",
        "ToolCall id=\"call_0bdcc155f2534f65a05cb1\" name=\"get_current_weather\" arguments={\"location\":\"杭州市\"} "
        "item_id=none"},
       {}},
      {"an empty id on the first delta is no id", sse,
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"\",\"function\":{\"name\":\"f\",\"arguments\":\"{}\"}}]}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n",
       {"ToolCallStart id=none name=\"f\"", "ToolCall id=none name=\"f\" arguments={} item_id=none"}, {}},
      {"data: with and without the blank", sse,
       "data:{\"choices\":[{\"delta\":{\"content\":\"无空格\"}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"一个空格\"}}]}\n\n"
       "data:{\"choices\":[{\"delta\":{\"reasoning_content\":\"想\"}}]}\n\n"
       "data:[DONE]\n\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"after the end\"}}]}\n\n",
       {"Text \"无空格\"", "Text \"一个空格\"", "ReasoningStart", "Reasoning \"想\"", "ReasoningEnd"}, {}},
      {"a 401 that echoes the key", testing::json_response(401, "Unauthorized", ""),
       std::string(R"({"error":{"message":"Incorrect API key provided: )") + kEchoedKey +
           R"(.","type":"invalid_request_error","code":"invalid_api_key"}})",
       {R"(start: LLM completion failed: API error 401 Unauthorized: {"error":{"message":"Incorrect API key provided: [REDACTED].","type":"invalid_request_error","code":"invalid_api_key"}})"},
       {R"(llm|api_error: 401 Unauthorized {"error":{"message":"Incorrect API key provided: [REDACTED].","type":"invalid_request_error","code":"invalid_api_key"}})"}},
      {"an error in the stream that echoes the key", sse,
       std::string("data: {\"error\":{\"message\":\"key ") + kEchoedKey + " has no quota left\"}}\n\n",
       {"Error \"LLM completion failed: API 错误: key [REDACTED] has no quota left\""},
       {"llm|stream_parse_error: API error in stream: key [REDACTED] has no quota left"}},
      {"a 200 answer that is one error object without a final line feed", testing::json_response(200, "OK", ""),
       R"({"error":{"message":"The model does not exist","type":"invalid_request_error"}})",
       {"Error \"LLM completion failed: API 错误: The model does not exist\""},
       {"llm|stream_parse_error: API error in stream: The model does not exist"}},
      {"a body that ends inside its last data line", sse,
       "data: {\"choices\":[{\"delta\":{\"content\":\"前半\"}}]}\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"后",
       {"Text \"前半\"", cut_error}, {cut_crumb}},
      {"a body that ends inside [DONE]", sse, "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: [DON",
       {"Text \"a\"", cut_error}, {cut_crumb}},
      {"an unterminated last line is read like any line", sse,
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c\",\"function\":{\"name\":\"f\",\"arguments\":\"[1]\"}}]}}]}\n\n"
       "data:{\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}",
       {"ToolCallStart id=\"c\" name=\"f\"", "ToolCall id=\"c\" name=\"f\" arguments=[1] item_id=none"}, {}},
      {"an unterminated [DONE] closes the reasoning run", sse,
       "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"想\"}}]}\n\ndata: [DONE]",
       {"ReasoningStart", "Reasoning \"想\"", "ReasoningEnd"}, {}},
      {"a body that ends after a whole line is no error", sse,
       "data: {\"choices\":[{\"delta\":{\"content\":\"完\"}}]}\n", {"Text \"完\""}, {}},
  };
  return cases;
}

TEST(CompatibleStreamDecoder, ProviderStreamsInAnyCut) {
  for (const auto& c : provider_cases()) {
    // A refused status never becomes a stream: its expected text starts with "start: ", which the
    // decoder alone cannot give.
    if (c.head.status != 200) continue;
    for (std::size_t piece : {0, 1, 3}) {
      EXPECT_EQ(decode(c.body, piece, kEchoedKey), c.expected) << c.name << " in pieces of " << piece;
    }
  }
}

TEST(CompatibleClient, ProviderStreamsAsSent) {
  LoopbackHttpServer server;
  DirectClientConfig config = config_for(server.base_url());
  // The client must mask its own key, so the config carries the one that the cases echo.
  config.api_key = kEchoedKey;
  for (const auto& c : provider_cases()) {
    for (bool by_line : {false, true}) {
      testing::ScriptedResponse response = c.head;
      response.pieces = by_line ? testing::split_lines(c.body, 1ms) : std::vector<testing::BodyPiece>{{c.body, {}}};
      server.respond_always(std::move(response));
      Crumbs crumbs;
      CallOutcome out = run_coroutine(call_and_collect(config, {}, crumbs.sink()));
      // Folds both outcomes into one list, so a call that failed to start compares with the
      // "start: ..." entry and a stream with its items.
      const std::vector<std::string> got =
          out.start_error ? std::vector<std::string>{"start: " + out.start_error->display()} : texts(out.items);
      EXPECT_EQ(got, c.expected) << c.name << (by_line ? " line by line" : " in one piece");
      EXPECT_EQ(crumbs.all(), c.crumbs) << c.name;
    }
  }
}

TEST(CompatibleClient, ACutConnectionYieldsAStreamErrorAfterWhatArrived) {
  struct Case {
    std::string name;
    std::string last_piece;
    std::vector<std::string> after_error;
  };
  // After the error the leftover line is still tried. A fragment of JSON gives nothing, while a
  // complete payload that merely lacks its line feed gives its text, so "尾" comes after the error
  // and not before.
  const std::vector<Case> cases = {
      {"cut inside a line", "data: {\"choices\":[{\"delta\":{\"content\":\"后", {}},
      {"cut after a complete but unterminated line", "data: {\"choices\":[{\"delta\":{\"content\":\"尾\"}}]}",
       {"Text \"尾\""}},
  };
  for (const auto& c : cases) {
    LoopbackHttpServer server;
    // The first event is whole, the second piece follows after 5 ms, and then BodyEnd::Cut breaks
    // the connection instead of ending the body properly.
    server.respond_always(testing::sse_response(
        {{"data: {\"choices\":[{\"delta\":{\"content\":\"前半\"}}]}\n\n", {}}, {c.last_piece, 5ms}}, BodyEnd::Cut));
    Crumbs crumbs;
    CallOutcome out = run_coroutine(call_and_collect(config_for(server.base_url()), {}, crumbs.sink()));
    ASSERT_FALSE(out.start_error);
    ASSERT_GE(out.items.size(), 2u) << c.name;
    EXPECT_EQ(debug_string(out.items[0]), "Text \"前半\"");
    ASSERT_FALSE(out.items[1].ok()) << c.name;
    const LlmError& e = out.items[1].error();
    EXPECT_EQ(e.kind(), LlmErrorKind::Stream);
    // The wording is not pinned; it is enough that there is one and that the breadcrumb repeats it
    // exactly.
    EXPECT_FALSE(e.payload().empty());
    std::vector<std::string> rest;
    for (std::size_t i = 2; i < out.items.size(); ++i) rest.push_back(debug_string(out.items[i]));
    EXPECT_EQ(rest, c.after_error) << c.name;
    EXPECT_EQ(crumbs.all(), std::vector<std::string>{"llm|stream_parse_error: " + e.payload()});
  }
}

// Reads the first item, then lets a timer win against the wait for the second.
asio::awaitable<void> read_one_then_give_up(std::string base_url) {
  using namespace asio::experimental::awaitable_operators;
  auto stream = co_await start_compatible_stream(config_for(base_url), std::nullopt, {}, {});
  // EXPECT with a co_return, since the ASSERT macros use a plain return, which a coroutine cannot
  // contain.
  EXPECT_TRUE(stream);
  if (!stream) co_return;
  LlmChunkStream& s = **stream;
  auto first = co_await s.next();
  EXPECT_TRUE(first && first->ok());
  asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
  // operator|| completes with the first side to succeed and cancels the other. The server has
  // stalled, so the timer wins after 50 ms, index 1 of the variant names it, and the pending
  // next() receives the cancellation.
  auto which = co_await (s.next() || timer.async_wait(asio::use_awaitable));
  EXPECT_EQ(which.index(), 1u);
  // Asked again after the cancellation, the stream must answer nothing instead of going back to
  // the stalled body.
  auto after = co_await s.next();
  EXPECT_FALSE(after);  // a cancelled call has ended
  EXPECT_EQ(s.size_hint(), (SizeHint{0, 0}));
}

TEST(CompatibleClient, CancellingAStalledStreamClosesTheConnectionAtOnce) {
  LoopbackHttpServer server;
  // Sends one whole event and then goes silent with the connection open, so the second next() has
  // something to wait for: neither data nor an end arrives.
  server.respond_always(
      testing::sse_response({{"data: {\"choices\":[{\"delta\":{\"content\":\"等\"}}]}\n\n", {}}}, BodyEnd::Stall));
  run_coroutine(read_one_then_give_up(server.base_url()));
  EXPECT_TRUE(server.wait_for_peer_closed(1, 10s));
}

TEST(CompatibleClient, DestroyingTheStreamClosesTheConnection) {
  LoopbackHttpServer server;
  server.respond_always(
      testing::sse_response({{"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n", {}}}, BodyEnd::Stall));
  // The captures live in the closure and not in the coroutine frame, so the lambda is a named
  // local that outlives run_coroutine.
  auto run = [&]() -> asio::awaitable<void> {
    auto stream = co_await start_compatible_stream(config_for(server.base_url()), std::nullopt, {}, {});
    EXPECT_TRUE(stream);
    if (stream) {
      // While the stream is open no upper bound is known; after the end the same call gives {0,
      // 0}.
      EXPECT_EQ((*stream)->size_hint(), (SizeHint{0, std::nullopt}));
      // One item is read and dropped, then the frame ends and destroys the stream with the body
      // still open. That destruction is what must close the connection; no cancellation is
      // involved here.
      co_await (*stream)->next();
    }
  };
  run_coroutine(run());
  EXPECT_TRUE(server.wait_for_peer_closed(1, 10s));
}

TEST(CompatibleClient, AKeyThatCannotBeAHeaderSendsNothing) {
  LoopbackHttpServer server;
  DirectClientConfig config = config_for(server.base_url());
  // CR LF would end the header line and begin another, so the value cannot be sent as it stands.
  // The call has to fail before any request reaches the server.
  config.api_key = "sk-1\r\nX-Injected: 1";
  Crumbs crumbs;
  CallOutcome out = run_coroutine(call_and_collect(config, {}, crumbs.sink()));
  ASSERT_TRUE(out.start_error);
  EXPECT_EQ(out.start_error->display(), "Failed to initialize LLM client: failed to parse header value");
  EXPECT_EQ(crumbs.all(), std::vector<std::string>{"llm|api_error: header creation failed: failed to parse header value"});
  EXPECT_TRUE(server.requests().empty());
}

TEST(CompatibleClient, ARefusedConnectionIsACompletionError) {
  // A port that is bound but not listening refuses connections, and stays ours meanwhile.
  asio::io_context ioc;
  // Has to stay open until the end of the test: closing it would free the port for another
  // process, which might listen there.
  asio::ip::tcp::socket reserved(ioc);
  reserved.open(asio::ip::tcp::v4());
  // Port 0 lets the system choose a free port; local_endpoint() then tells which.
  reserved.bind({asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = reserved.local_endpoint().port();
  Crumbs crumbs;
  CallOutcome out =
      run_coroutine(call_and_collect(config_for("http://127.0.0.1:" + std::to_string(port)), {}, crumbs.sink()));
  ASSERT_TRUE(out.start_error);
  EXPECT_EQ(out.start_error->kind(), LlmErrorKind::Completion);
  auto all = crumbs.all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], "llm|api_error: request failed: " + out.start_error->payload());
  EXPECT_EQ(out.start_error->payload().find("sk-test"), std::string::npos);
}

}  // namespace
}  // namespace drovelith::copilot
