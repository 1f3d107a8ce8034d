// The provider protocol library: the event splitter, the request bodies of the three protocols
// (golden texts), and their decoders on recorded streams played by the loopback server through
// the whole streaming call, adapters included.

#include <gtest/gtest.h>

#include <map>
#include <tuple>
#include <string>
#include <vector>

#include "app/llm/llm_factory.hpp"
#include "app/llm/llm_stream.hpp"
#include "app/llm/providers/protocol.hpp"
#include "app/llm/providers/sse.hpp"
#include "messages.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/run_coroutine.hpp"

namespace drovelith::copilot {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using providers::SseEvent;
using providers::SseEventParser;
using testing::BodyEnd;
using testing::LoopbackHttpServer;
using testing::read_fixture;
using testing::msg;
using testing::run_coroutine;

// Drains the parser after each piece, as a network reader would, then asks finish for an event
// that the body ended without a closing blank line.
std::vector<SseEvent> split_events(const std::vector<std::string>& pieces) {
  SseEventParser p;
  std::vector<SseEvent> out;
  for (const auto& piece : pieces) {
    p.append(piece);
    while (auto e = p.next()) out.push_back(*e);
  }
  if (auto last = p.finish()) out.push_back(*last);
  return out;
}

TEST(SseEventParserTest, EventsFieldsAndSplits) {
  // Covers the rules of the format in one body. Comment and id lines add nothing, one blank after
  // the colon is dropped if present, and two data lines join with a line feed, giving
  // "two\nlines". The event "lone" has no data and is not reported, nor does its name pass to the
  // next event. The last event has no blank line after it and comes from finish.
  const std::string body =
      ": comment\r\nevent: a\r\ndata: {\"x\":1}\r\n\r\nid: 7\ndata:two\ndata: lines\n\n\nevent: lone\n\ndata: \xE4\xBD\xA0";
  const std::vector<SseEvent> expected = {{"a", "{\"x\":1}"}, {"", "two\nlines"}, {"", "\xE4\xBD\xA0"}};
  EXPECT_EQ(split_events({body}), expected);
  // Byte by byte, a character split between reads included.
  std::vector<std::string> bytes;
  // One character per piece also parts each carriage return from its line feed. The parser must
  // still take the two as one line end, or the blank line it would see after "event: a" would
  // close the event too early.
  for (char c : body) bytes.emplace_back(1, c);
  EXPECT_EQ(split_events(bytes), expected);
}

// ---------------------------------------------------------------------------------------------
// Clients on the loopback server

ProtocolClient protocol_client(const LoopbackHttpServer& server, std::string key = "sk-test") {
  // The default key is the text the error tests look for, to see it replaced by [REDACTED]. The
  // address has no path, so the targets checked later, such as "/responses", are what the client
  // itself adds.
  return ProtocolClient{server.base_url(), std::move(key), platform::HttpClient()};
}

LlmClient openai_on(const LoopbackHttpServer& server) { return OpenAIClient{protocol_client(server), "gpt-x"}; }

LlmClient anthropic_on(const LoopbackHttpServer& server) {
  AnthropicClient c;
  c.client = protocol_client(server);
  c.model = "claude-x";
  c.provider_label = "anthropic";
  // A float of 0.7 widened to double prints as 0.699999988..., yet the golden bodies expect 0.7.
  // The encoder must therefore write the short form of the float.
  c.temperature = 0.7f;
  return c;
}

LlmClient gemini_on(const LoopbackHttpServer& server, std::string key = "sk-test") {
  GeminiClient c;
  c.client = protocol_client(server, std::move(key));
  c.model = "gemini-x";
  c.provider_label = "gemini";
  c.temperature = 0.7f;
  return c;
}


// The id ties a call to its result message. The item_id is a second identifier, which among the
// three protocols just the Responses request sends.
ToolCall call(std::string id, std::optional<std::string> item_id, std::string name, std::string arguments) {
  ToolCall c;
  c.id = std::move(id);
  c.item_id = std::move(item_id);
  c.type = "function";
  c.function.name = std::move(name);
  c.function.arguments = std::move(arguments);
  return c;
}

std::vector<Message> hello() { return {msg(MessageRole::User, "hi")}; }

// Starts the call and reads the stream to its end; the start's error as the only line otherwise.
asio::awaitable<std::vector<std::string>> run_call(LlmClient client, std::vector<Message> messages,
                                                   std::optional<std::string> effort) {
  // The client and messages are taken by value so that they live in the coroutine's frame across
  // suspensions. A reference to a caller's temporary could dangle by the time the call resumes.
  std::vector<std::string> lines;
  std::optional<std::string> system = "SYS";
  std::vector<ActionDefinition> actions;
  auto started = co_await start_llm_stream(std::move(client), std::move(system), std::move(messages),
                                           std::move(actions), std::move(effort));
  if (!started) {
    // The prefix keeps a failed start apart from an error item inside the stream, which otherwise
    // carry similar text. The tables rely on it to show at which stage a call failed.
    lines.push_back("start failed: " + started.error().display());
    co_return lines;
  }
  // The reference points into the object owned by started, which has to stay in scope until the
  // stream has been read to its end.
  LlmChunkStream& stream = **started;
  auto items = co_await collect(stream);
  for (const auto& item : items) lines.push_back(debug_string(item));
  // An ended stream stays ended.
  if (stream.size_hint() != SizeHint{0, 0}) lines.push_back("size hint not 0..0");
  co_return lines;
}

// Runs one whole call of the given kind against a fresh server. The server is a local that
// outlives the call, because run_coroutine returns after the call has finished. A kind other than
// 0 or 1 is taken as Gemini.
std::vector<std::string> play(int kind, testing::ScriptedResponse response) {
  LoopbackHttpServer server;
  server.respond_always(std::move(response));
  LlmClient client = kind == 0 ? openai_on(server) : kind == 1 ? anthropic_on(server) : gemini_on(server);
  return run_coroutine(run_call(std::move(client), hello(), std::nullopt));
}

// Generated call ids ("call_" + UUID) as "call_#1", "call_#2", ... in order of appearance, so
// that a table can show which chunks share an id.
std::vector<std::string> number_ids(std::vector<std::string> lines) {
  std::map<std::string, int> seen;
  for (auto& line : lines) {
    for (std::size_t at = line.find("\"call_"); at != std::string::npos; at = line.find("\"call_", at + 1)) {
      const std::size_t end = line.find('"', at + 1);
      const std::string id = line.substr(at + 1, end - at - 1);
      // A generated id is 41 characters long: 5 for "call_" and 36 for the UUID. Shorter ids that
      // come from a fixture, such as "call_1", keep their text.
      if (id.size() != 5 + 36) continue;
      // The size is read before the insertion, so the first id gets number 1. An id seen before is
      // not inserted again and keeps its number, which makes a ToolCallStart and its ToolCall show
      // the same "call_#1".
      auto [it, fresh] = seen.emplace(id, static_cast<int>(seen.size()) + 1);
      const std::string name = "call_#" + std::to_string(it->second);
      // The line gets shorter here, but the opening quote stays at its index. The search goes on
      // one character after it and so does not find the same id again.
      line.replace(at + 1, id.size(), name);
    }
  }
  return lines;
}

struct StreamRow {
  int kind;  // 0 Responses, 1 Anthropic, 2 Gemini
  // Names a fixture file in the test of recorded streams. In the usage test it holds the text of
  // the stream itself.
  std::string fixture;
  std::vector<std::string> expected;
};

TEST(ProtocolStreamTest, RecordedStreamsWholeAndInPieces) {
  // Complete answers end with one usage chunk after all content, while failed ones end with the
  // error and have no usage. An open reasoning run is closed before the error. The Responses call
  // keeps both identifiers. Gemini calls have generated ids, which is why the output goes through
  // number_ids; the other kinds pass through it unchanged.
  const std::vector<StreamRow> rows = {
      {0, "responses_text.sse", {R"(Text "Hello, ")", R"(Text "蓝图世界")", "Usage input=5 output=4 cached=none reasoning=none"}},
      {0,
       "responses_reasoning_tool.sse",
       {"ReasoningStart", R"(Reasoning "先查")", R"(Reasoning "天气")", R"(Reasoning "\n\n")",
        R"(Reasoning "再调用")", "ReasoningEnd",
        R"(ToolCallStart id="call_1" name="get_weather")",
        R"(ToolCall id="call_1" name="get_weather" arguments={"city":"北京"} item_id="fc_1")",
        "Usage input=9 output=20 cached=none reasoning=none"}},
      {0,
       "responses_error.sse",
       {"ReasoningStart", R"(Reasoning "thinking")", "ReasoningEnd",
        R"(Error "Streaming error: The server had an error while processing your request.")"}},
      {1, "anthropic_text.sse", {R"(Text "你好，")", R"(Text "Blueprint!")", "Usage input=12 output=6 cached=none reasoning=none"}},
      {1,
       "anthropic_thinking_tool.sse",
       {"ReasoningStart", R"(Reasoning "The user wants ")", R"(Reasoning "a node.")", "ReasoningEnd",
        R"(Text "Adding it.")", R"(ToolCallStart id="toolu_01A" name="add_node")",
        R"(ToolCall id="toolu_01A" name="add_node" arguments={"type":"PrintString","x":1} item_id=none)",
        R"(ToolCallStart id="toolu_01B" name="compile")",
        R"(ToolCall id="toolu_01B" name="compile" arguments={} item_id=none)",
        "Usage input=40 output=89 cached=none reasoning=none"}},
      {1,
       "anthropic_error.sse",
       {"ReasoningStart", R"(Reasoning "hmm")", "ReasoningEnd", R"(Error "Streaming error: Overloaded")"}},
      {2, "gemini_text.sse", {R"(Text "蓝图")", R"(Text "很好用")", "Usage input=4 output=3 cached=none reasoning=none"}},
      {2,
       "gemini_thought_tool.sse",
       {"ReasoningStart", R"(Reasoning "**Planning** the graph")", R"(Reasoning " first.")", "ReasoningEnd",
        R"(Text "OK.")", R"(ToolCallStart id="call_#1" name="add_node")",
        R"(ToolCall id="call_#1" name="add_node" arguments={"type":"Branch"} item_id=none)",
        R"(ToolCallStart id="call_#2" name="compile")",
        R"(ToolCall id="call_#2" name="compile" arguments={} item_id=none)",
        "Usage input=10 output=5 cached=none reasoning=none"}},
      {2,
       "gemini_error.sse",
       {"ReasoningStart", R"(Reasoning "think")", "ReasoningEnd",
        R"(Error "Streaming error: The model is overloaded. Please try again later.")"}},
  };
  for (const StreamRow& row : rows) {
    const std::string body = read_fixture(row.fixture);
    // Stops with the fixture's name if its text is empty, before two comparisons fail for a less
    // obvious reason.
    ASSERT_FALSE(body.empty()) << row.fixture;
    EXPECT_EQ(number_ids(play(row.kind, testing::sse_response(testing::split_lines(body)))), row.expected)
        << row.fixture << " by lines";
    // Pieces of 7 bytes cut events, lines and characters apart.
    EXPECT_EQ(number_ids(play(row.kind, testing::sse_response(testing::split_every(body, 7)))), row.expected)
        << row.fixture << " in 7-byte pieces";
  }
}

// Each protocol's usage in the shape its public documentation gives, cache and reasoning details
// included, read into the one usage chunk at the end of the call.
TEST(ProtocolStreamTest, UsageInEachProtocolsDocumentedShape) {
  // What counts as input or output differs by protocol. Responses totals already include their
  // details, so 328 stays 328 with 256 cached. Anthropic input is the sum 25 + 1000 + 2000 = 3025,
  // and its output is the later 15, not 1 + 15. Gemini output is 40 + 40 = 80 with thoughts
  // included, which agrees with its total of 200 = 120 + 80.
  const std::vector<StreamRow> rows = {
      {0,
       "event: response.output_text.delta\n"
       R"(data: {"type":"response.output_text.delta","item_id":"msg_1","delta":"hi"})" "\n\n"
       "event: response.completed\n"
       R"(data: {"type":"response.completed","response":{"id":"resp_1","status":"completed","usage":{"input_tokens":328,)"
       R"("input_tokens_details":{"cached_tokens":256},"output_tokens":52,"output_tokens_details":{"reasoning_tokens":32},)"
       R"("total_tokens":380}}})" "\n\n",
       {R"(Text "hi")", "Usage input=328 output=52 cached=256 reasoning=32"}},
      // The prompt is what follows the last cache break plus what was written to and read from
      // the cache; message_delta's counts are the running totals.
      {1,
       "event: message_start\n"
       R"(data: {"type":"message_start","message":{"id":"msg_01","usage":{"input_tokens":25,)"
       R"("cache_creation_input_tokens":1000,"cache_read_input_tokens":2000,"output_tokens":1}}})" "\n\n"
       "event: content_block_start\n"
       R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":"hi"}})" "\n\n"
       "event: message_delta\n"
       R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":15}})" "\n\n"
       "event: message_stop\n"
       R"(data: {"type":"message_stop"})" "\n\n",
       {R"(Text "hi")", "Usage input=3025 output=15 cached=2000 reasoning=none"}},
      // Thoughts are counted apart from the candidates; the last usageMetadata counts.
      {2,
       R"(data: {"candidates":[{"content":{"parts":[{"text":"hi"}]}}],"usageMetadata":{"promptTokenCount":120}})" "\n\n"
       R"(data: {"candidates":[{"content":{"parts":[{"text":"!"}]},"finishReason":"STOP"}],"usageMetadata":)"
       R"({"promptTokenCount":120,"candidatesTokenCount":40,"totalTokenCount":200,"cachedContentTokenCount":100,)"
       R"("thoughtsTokenCount":40}})" "\n\n",
       {R"(Text "hi")", R"(Text "!")", "Usage input=120 output=80 cached=100 reasoning=40"}},
      // No counts, no usage chunk.
      {2, R"(data: {"candidates":[{"content":{"parts":[{"text":"hi"}]}}]})" "\n\n", {R"(Text "hi")"}},
  };
  for (const StreamRow& row : rows) {
    EXPECT_EQ(play(row.kind, testing::sse_response(testing::split_lines(row.fixture))), row.expected) << row.kind;
  }
}

TEST(ProtocolStreamTest, CutStreamsEndWithAnError) {
  // The third value is how many lines are sent before the cut. It has to reach past the first
  // reasoning piece of its fixture, so editing a fixture may mean changing this count.
  for (auto [kind, fixture, keep] : std::vector<std::tuple<int, std::string, std::size_t>>{
           {0, "responses_reasoning_tool.sse", 12}, {1, "anthropic_thinking_tool.sse", 9}, {2, "gemini_thought_tool.sse", 2}}) {
    const auto pieces = testing::split_lines(read_fixture(fixture));
    // The first lines (a reasoning piece among them), then the connection closes without the
    // end of the body.
    std::vector<testing::BodyPiece> head(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(keep));
    const auto lines = play(kind, testing::sse_response(std::move(head), BodyEnd::Cut));
    // Start, end and error make at least three lines. The fatal check also keeps the index size()
    // - 2 below in range.
    ASSERT_GE(lines.size(), 3u) << fixture;
    EXPECT_EQ(lines[0], "ReasoningStart") << fixture;
    // A lost connection closes an open run just as a reported error does, so a consumer is not
    // left with reasoning that has no end.
    EXPECT_EQ(lines[lines.size() - 2], "ReasoningEnd") << fixture;
    // The rfind call with position 0 is a starts-with test. The rest of the message is left open
    // because it comes from the transport.
    EXPECT_EQ(lines.back().rfind("Error \"Streaming error: ", 0), 0u) << fixture << ": " << lines.back();
  }
}

TEST(ProtocolStreamTest, BodyEndingBeforeTheClosingEvent) {
  // The HTTP body ends properly here, and that is still not enough: these two protocols must send
  // their own closing event. Gemini is absent because it is held to less. In the usage table its
  // single text event without a finishReason ends as a normal answer, and below it fails when no
  // event came at all.
  for (auto [kind, fixture] : std::vector<std::pair<int, std::string>>{{0, "responses_text.sse"},
                                                                       {1, "anthropic_text.sse"}}) {
    auto pieces = testing::split_lines(read_fixture(fixture));
    // Needs a fixture of at least three pieces, since the size is unsigned. The three removed
    // pieces must be the whole closing event, so a fixture with further lines after it would need
    // another count.
    pieces.resize(pieces.size() - 3);  // without the closing event; the body itself ends properly
    const auto lines = play(kind, testing::sse_response(std::move(pieces)));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), R"(Error "Streaming error: the stream ended before the answer was complete")") << fixture;
  }
  // A 200 answer that holds no event at all, as some gateways send.
  EXPECT_EQ(play(2, testing::json_response(200, "OK", R"({"candidates":[]})")),
            std::vector<std::string>{R"(Error "Streaming error: the stream ended before the answer was complete")"});
}

asio::awaitable<std::string> first_item_then_drop(LlmClient client) {
  std::optional<std::string> system;
  std::vector<Message> messages = hello();
  std::vector<ActionDefinition> actions;
  std::optional<std::string> effort;
  auto started = co_await start_llm_stream(std::move(client), std::move(system), std::move(messages),
                                           std::move(actions), std::move(effort));
  if (!started) co_return "start failed";
  // Moves the stream out of the result so that this local is its sole owner and the reset below
  // really destroys it.
  LlmChunkStreamPtr stream = std::move(*started);
  auto item = co_await stream->next();
  stream.reset();  // the consumer stops reading
  // The item is read after its stream is gone, which works because it is held here as a value of
  // its own.
  co_return item ? debug_string(*item) : "end";
}

TEST(ProtocolStreamTest, DroppingAStreamClosesTheConnection) {
  for (int kind : {0, 1, 2}) {
    LoopbackHttpServer server;
    const std::string fixture = kind == 0 ? "responses_text.sse" : kind == 1 ? "anthropic_text.sse" : "gemini_text.sse";
    auto pieces = testing::split_lines(read_fixture(fixture));
    pieces.resize(kind == 2 ? 2 : 12);  // up to the first text, then the server stalls
    // The stalled server neither sends more nor ends the body. The close awaited below must
    // therefore come from the client's side.
    server.respond_always(testing::sse_response(std::move(pieces), BodyEnd::Stall));
    LlmClient client = kind == 0 ? openai_on(server) : kind == 1 ? anthropic_on(server) : gemini_on(server);
    const std::string first = run_coroutine(first_item_then_drop(std::move(client)));
    // Shows that the stream was dropped in the middle of an answer, not after a failed start.
    EXPECT_EQ(first.rfind("Text ", 0), 0u) << fixture << ": " << first;
    // Waits for one closed connection, for at most five seconds, because the close reaches the
    // server some time after the client has let go.
    EXPECT_TRUE(server.wait_for_peer_closed(1, 5s)) << fixture;
  }
}

TEST(ProtocolStreamTest, ErrorStatuses) {
  // The body repeats the key to show that it is masked. Quotes are escaped in the first
  // expectation because a stream item is printed with debug_string; a failed start is printed with
  // display, which leaves the body as it is.
  const std::string body = R"({"error":{"message":"Incorrect API key provided: sk-test"}})";
  // The Responses kind sends at the first poll: the status is the stream's error item.
  EXPECT_EQ(play(0, testing::json_response(401, "Unauthorized", body)),
            std::vector<std::string>{
                R"(Error "Streaming error: API error 401 Unauthorized: {\"error\":{\"message\":\"Incorrect API key provided: [REDACTED]\"}}")"});
  // The other kinds send while starting: the status fails the start.
  EXPECT_EQ(play(1, testing::json_response(429, "Too Many Requests", R"({"type":"error"})")),
            std::vector<std::string>{
                R"(start failed: LLM completion failed: API error 429 Too Many Requests: {"type":"error"})"});
  // The key is masked in a plain text body as well, so the masking does not depend on the body
  // being JSON.
  EXPECT_EQ(play(2, testing::json_response(400, "Bad Request", "API key sk-test not valid")),
            std::vector<std::string>{
                "start failed: LLM completion failed: API error 400 Bad Request: API key [REDACTED] not valid"});
}

// The first error of a call: the start's, or the stream's first error item.
asio::awaitable<std::optional<LlmError>> first_error(LlmClient client) {
  // Responses reports a refused request as a stream item and the other two while starting. Looking
  // in both places lets one test cover the three kinds.
  auto started = co_await start_llm_stream(std::move(client), std::nullopt, hello(), {}, std::nullopt);
  if (!started) co_return started.error();
  LlmChunkStreamPtr stream = std::move(*started);
  // Items without an error are passed over. A stream that ends without one gives nullopt, which
  // the caller's assertion reports.
  while (auto item = co_await stream->next()) {
    if (!item->ok()) co_return item->error();
  }
  co_return std::nullopt;
}

TEST(ProtocolStreamTest, ErrorStatusesKeepTheStatusAndTheBodyBesideTheText) {
  for (int kind : {0, 1, 2}) {
    LoopbackHttpServer server;
    server.respond_always(testing::json_response(403, "Forbidden", R"({"error":{"message":"key sk-test refused"}})"));
    LlmClient client = kind == 0 ? openai_on(server) : kind == 1 ? anthropic_on(server) : gemini_on(server);
    const auto error = run_coroutine(first_error(std::move(client)));
    ASSERT_TRUE(error) << kind;
    ASSERT_TRUE(error->http_failure()) << kind;
    // The status and body are kept as separate values, so a caller need not parse the display
    // text. The key is masked in this copy of the body too.
    EXPECT_EQ(*error->http_failure(), (ProviderHttpFailure{403, R"({"error":{"message":"key [REDACTED] refused"}})"}));
    // Searches within the text because its beginning differs by kind: a streaming error for
    // Responses, a failed completion for the other two.
    EXPECT_NE(error->display().find("API error 403 Forbidden: "), std::string::npos) << error->display();
  }
}

TEST(ProtocolStreamTest, UnreachableServer) {
  // The server is destroyed when the lambda returns, while the client keeps its address. The call
  // then goes to a port where that server no longer listens.
  LlmClient client = [] {
    LoopbackHttpServer gone;
    return gemini_on(gone);
  }();
  const auto lines = run_coroutine(run_call(std::move(client), hello(), std::nullopt));
  // Gemini sends its request while starting, so an unreachable server fails the start and no
  // stream exists. The single line is the start's error, compared by its prefix because the rest
  // depends on the network layer.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("start failed: LLM completion failed: ", 0), 0u) << lines[0];
}

// ---------------------------------------------------------------------------------------------
// Requests as sent

// The second model call of a tool-using run: the question, the model's call, its result.
std::vector<Message> second_iteration() {
  Message assistant = msg(MessageRole::Assistant, "");
  // The two identifiers differ on purpose in the test data, so a body that used the wrong one
  // would not match. Responses sends both, Anthropic sends "call_1", and Gemini sends neither.
  assistant.tool_calls = std::vector<ToolCall>{call("call_1", "fc_1", "get_weather", R"({"city":"北京"})")};
  Message result = msg(MessageRole::Tool, "晴");
  // Links the result to the call above. Gemini wants a function name on the result; the message
  // sets none here, so "get_weather" has to be looked up through this id.
  result.tool_call_id = "call_1";
  // The system and reasoning messages must leave no trace in the bodies. The system text that is
  // sent comes from the separate system argument.
  return {msg(MessageRole::System, "ignored"), msg(MessageRole::User, "天气?"), assistant, result,
          msg(MessageRole::Reasoning, "ignored too")};
}

std::vector<ActionDefinition> weather_action() {
  ActionDefinition a;
  a.name = "get_weather";
  a.description = "Weather";
  a.parameters = *json::parse(R"({"type":"object"})");
  return {a};
}

asio::awaitable<bool> start_only(LlmClient client, std::vector<Message> messages, std::optional<std::string> effort) {
  std::optional<std::string> system = "SYS";
  std::vector<ActionDefinition> actions = weather_action();
  auto started = co_await start_llm_stream(std::move(client), std::move(system), std::move(messages),
                                           std::move(actions), std::move(effort));
  if (!started) co_return false;
  LlmChunkStream& stream = **started;
  // Reading the stream is needed even though its items are not looked at. The Responses client
  // sends its request at the first poll, so without this the server would have recorded nothing.
  co_await collect(stream);
  co_return true;
}

testing::RecordedRequest sent(int kind, std::optional<std::string> effort) {
  LoopbackHttpServer server;
  // The answer must be in the format of the client's own protocol, because the call is read to its
  // end after the request.
  server.respond_always(testing::sse_response(testing::split_lines(read_fixture(
      kind == 0 ? "responses_text.sse" : kind == 1 ? "anthropic_text.sse" : "gemini_text.sse"))));
  LlmClient client = kind == 0 ? openai_on(server) : kind == 1 ? anthropic_on(server) : gemini_on(server);
  EXPECT_TRUE(run_coroutine(start_only(std::move(client), second_iteration(), std::move(effort))));
  const auto requests = server.requests();
  EXPECT_EQ(requests.size(), 1u);
  // The count above is checked with a non-fatal assertion, so this guards the index when no
  // request arrived. The caller then compares against an empty request and fails there.
  return requests.empty() ? testing::RecordedRequest{} : requests[0];
}

TEST(ProtocolRequestTest, SecondIterationBodies) {
  // The bodies are compared as exact text, so key order counts as well as content. The effort
  // becomes a reasoning object in this body alone. Arguments stay a JSON string here, while the
  // Anthropic and Gemini bodies hold them as a parsed object.
  const auto responses = sent(0, "high");
  EXPECT_EQ(responses.method + " " + responses.target, "POST /responses");
  EXPECT_EQ(responses.header("authorization"), "Bearer sk-test");
  EXPECT_EQ(
      responses.body,
      R"({"model":"gpt-x","instructions":"SYS","input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"天气?"}]},{"type":"function_call","id":"fc_1","call_id":"call_1","name":"get_weather","arguments":"{\"city\":\"北京\"}"},{"type":"function_call_output","call_id":"call_1","output":"晴"}],"tools":[{"type":"function","name":"get_weather","description":"Weather","parameters":{"type":"object"}}],"stream":true,"reasoning":{"effort":"high","summary":"auto"}})");

  // The same effort is passed but leaves no trace in this body. The tool result travels in a
  // message with the role "user", as a block that names the call it answers.
  const auto anthropic = sent(1, "high");
  EXPECT_EQ(anthropic.method + " " + anthropic.target, "POST /v1/messages");
  EXPECT_EQ(anthropic.header("x-api-key"), "sk-test");
  EXPECT_EQ(anthropic.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(
      anthropic.body,
      R"({"model":"claude-x","max_tokens":8192,"system":"SYS","messages":[{"role":"user","content":[{"type":"text","text":"天气?"}]},{"role":"assistant","content":[{"type":"tool_use","id":"call_1","name":"get_weather","input":{"city":"北京"}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"call_1","content":[{"type":"text","text":"晴"}]}]}],"tools":[{"name":"get_weather","description":"Weather","input_schema":{"type":"object"}}],"temperature":0.7,"stream":true})");

  // The model name and the wish for an event stream stand in the target, not in the body. The
  // assistant's turn has the role "model" here, and a result is matched by function name instead
  // of call id.
  const auto gemini = sent(2, "high");
  EXPECT_EQ(gemini.method + " " + gemini.target, "POST /v1beta/models/gemini-x:streamGenerateContent?alt=sse");
  EXPECT_EQ(gemini.header("x-goog-api-key"), "sk-test");
  EXPECT_EQ(
      gemini.body,
      R"({"contents":[{"role":"user","parts":[{"text":"天气?"}]},{"role":"model","parts":[{"functionCall":{"name":"get_weather","args":{"city":"北京"}}}]},{"role":"user","parts":[{"functionResponse":{"name":"get_weather","response":{"content":"晴"}}}]}],"systemInstruction":{"parts":[{"text":"SYS"}]},"tools":[{"functionDeclarations":[{"name":"get_weather","description":"Weather","parameters":{"type":"object"}}]}],"generationConfig":{"temperature":0.7}})");
}

// Builds and encodes a request without sending it, so the address in the client is not contacted.
// Just the "input" array is returned, which keeps the expected texts down to the conversation.
std::string responses_input(const std::vector<Message>& messages) {
  LlmClient client = OpenAIClient{ProtocolClient{"http://unused", "k", platform::HttpClient()}, "m"};
  const auto request = build_protocol_request(client, std::nullopt, messages, {}, std::nullopt);
  return providers::encode_responses_request(request)["input"].dump();
}

TEST(ProtocolRequestTest, ConversationMapping) {
  // No user message: an empty user text goes last.
  EXPECT_EQ(responses_input({msg(MessageRole::Assistant, "a")}),
            R"([{"type":"message","role":"assistant","content":[{"type":"output_text","text":"a"}]},)"
            R"({"type":"message","role":"user","content":[{"type":"input_text","text":""}]}])");
  // A later user message stays where it stands; an empty assistant turn is one empty text.
  EXPECT_EQ(responses_input({msg(MessageRole::User, "q1"), msg(MessageRole::Assistant, ""), msg(MessageRole::User, "q2"),
                             msg(MessageRole::Assistant, "a2")}),
            R"([{"type":"message","role":"user","content":[{"type":"input_text","text":"q1"}]},)"
            R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":""}]},)"
            R"({"type":"message","role":"user","content":[{"type":"input_text","text":"q2"}]},)"
            R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"a2"}]}])");
  // A tool message without toolCallId is left out; a call without itemId carries its id once
  // (no item identifier); arguments that are not JSON go as {}; text comes before the calls.
  Message assistant = msg(MessageRole::Assistant, "let me see");
  assistant.tool_calls = std::vector<ToolCall>{call("c9", std::nullopt, "f", "")};
  Message orphan = msg(MessageRole::Tool, "x");
  // A message with the Function role is treated like one with the Tool role: given a call id, it
  // becomes a function_call_output.
  Message function = msg(MessageRole::Function, "r");
  function.tool_call_id = "c9";
  EXPECT_EQ(responses_input({msg(MessageRole::User, "q"), assistant, orphan, function}),
            R"([{"type":"message","role":"user","content":[{"type":"input_text","text":"q"}]},)"
            R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"let me see"}]},)"
            R"({"type":"function_call","call_id":"c9","name":"f","arguments":"{}"},)"
            R"({"type":"function_call_output","call_id":"c9","output":"r"}])");

  const auto parts = map_conversation({msg(MessageRole::User, "q"), assistant});
  ASSERT_EQ(parts.size(), 2u);
  // Part 0 of the assistant's message is its text, so the call is part 1. Without an item
  // identifier both id fields hold "c9", and the encoder answers that by leaving "id" out, as the
  // expected text above shows.
  const auto& part = std::get<providers::ToolCallPart>(parts[1].parts[1]);
  EXPECT_EQ(part.id, "c9");
  EXPECT_EQ(part.call_id, "c9");
}

TEST(ProtocolRequestTest, EmptyTextsLeftOutWhereRefused) {
  // The Responses mapping keeps empty turns as empty texts. These two encoders drop the whole
  // message, not just its text, so no message with an empty list of parts is sent.
  const std::vector<Message> m = {msg(MessageRole::User, "q"), msg(MessageRole::Assistant, ""),
                                  msg(MessageRole::User, "")};
  // The connection is left at its default because encoding needs just the model and options.
  AnthropicClient a;
  a.model = "c";
  EXPECT_EQ(providers::encode_anthropic_request(build_protocol_request(a, std::nullopt, m, {}, std::nullopt))["messages"]
                .dump(),
            R"([{"role":"user","content":[{"type":"text","text":"q"}]}])");
  GeminiClient g;
  g.model = "g";
  EXPECT_EQ(providers::encode_gemini_request(build_protocol_request(g, std::nullopt, m, {}, std::nullopt))["contents"]
                .dump(),
            R"([{"role":"user","parts":[{"text":"q"}]}])");
}

TEST(ProtocolRequestTest, OptionsByKind) {
  const std::vector<Message> m = hello();
  LlmClient openai = OpenAIClient{ProtocolClient{"http://unused", "k", platform::HttpClient()}, "m"};
  // Without an effort the whole reasoning object is left out, not sent with an empty value. The
  // same goes for tools when there are no actions.
  auto o = providers::encode_responses_request(build_protocol_request(openai, std::nullopt, m, {}, std::nullopt));
  EXPECT_FALSE(o.contains("reasoning"));
  EXPECT_FALSE(o.contains("temperature"));
  EXPECT_FALSE(o.contains("tools"));
  auto empty_effort = providers::encode_responses_request(build_protocol_request(openai, std::nullopt, m, {}, ""));
  EXPECT_EQ(empty_effort["reasoning"].dump(), R"({"effort":"","summary":"auto"})");

  AnthropicClient a;
  a.model = "c";
  a.temperature = 1.0f;
  // An effort is passed on purpose here and in the Gemini call below. Both kinds ignore it, so
  // callers can hand it over without first checking the kind.
  auto ab = providers::encode_anthropic_request(build_protocol_request(a, std::nullopt, m, {}, "high"));
  EXPECT_EQ(ab["max_tokens"], 8192);
  EXPECT_FALSE(ab.contains("reasoning"));
  EXPECT_FALSE(ab.contains("system"));
  GeminiClient g;
  g.model = "g";
  auto gb = providers::encode_gemini_request(build_protocol_request(g, std::nullopt, m, {}, "high"));
  EXPECT_FALSE(gb.contains("reasoning"));
  EXPECT_FALSE(gb.contains("systemInstruction"));
}

TEST(ProtocolRequestTest, DirectKindGoesToTheChatCompletionsClient) {
  LoopbackHttpServer server;
  // A Direct client reads the chat completions format, so this test plays a different fixture from
  // the three protocols above.
  server.respond_always(testing::sse_response(testing::split_lines(read_fixture("openai_text.sse"))));
  LLMModelConfig model;
  model.provider = "custom";
  model.model = "m";
  model.api_key = "sk-test";
  // The slash at the end is deliberate. The factory removes it, so the recorded target is
  // "/v1/chat/completions" without a doubled slash.
  model.base_url = server.base_url() + "/v1/";
  auto client = create_llm_client(model);
  ASSERT_TRUE(client.ok());
  // The effort goes in as an argument of the call, while the config has none set. A Direct client
  // takes its effort from its config, so the body must not mention reasoning.
  const auto lines = run_coroutine(run_call(std::move(*client), hello(), "high"));
  EXPECT_FALSE(lines.empty());
  // A fatal check, because the lines below index the first request. It also shows that the call
  // was sent once and not repeated.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/v1/chat/completions");
  EXPECT_EQ(server.requests()[0].body.find("reasoning"), std::string::npos);  // the call's effort is not used
}

}  // namespace
}  // namespace drovelith::copilot
