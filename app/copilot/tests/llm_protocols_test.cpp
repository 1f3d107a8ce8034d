// The provider protocol library: the event splitter, the request bodies of the three protocols
// (golden texts), and their decoders on recorded streams played by the loopback server through
// the whole streaming call, adapters included.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/copilot/llm_factory.hpp"
#include "app/copilot/llm_stream.hpp"
#include "app/copilot/providers/protocol.hpp"
#include "app/copilot/providers/sse.hpp"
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
using testing::run_coroutine;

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
  const std::string body =
      ": comment\r\nevent: a\r\ndata: {\"x\":1}\r\n\r\nid: 7\ndata:two\ndata: lines\n\n\nevent: lone\n\ndata: \xE4\xBD\xA0";
  const std::vector<SseEvent> expected = {{"a", "{\"x\":1}"}, {"", "two\nlines"}, {"", "\xE4\xBD\xA0"}};
  EXPECT_EQ(split_events({body}), expected);
  // Byte by byte, a character split between reads included.
  std::vector<std::string> bytes;
  for (char c : body) bytes.emplace_back(1, c);
  EXPECT_EQ(split_events(bytes), expected);
}

}  // namespace
}  // namespace drovelith::copilot
