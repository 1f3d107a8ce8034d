// Answers of the model providers: the event streams of the four protocols (chat completions,
// Responses, Messages, Gemini) and the bodies of error answers. The first byte picks which; the
// rest is the body. A stream must decode to the same items however the body is cut into reads;
// nothing may follow a failure; no failure text may hold the API key, no text invalid UTF-8, and
// every JSON value must write out. Aborts otherwise.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/copilot/run_failure.hpp"
#include "app/llm/direct_llm.hpp"
#include "app/llm/providers/protocol.hpp"
#include "drovelith/support/overloaded.hpp"
#include "drovelith/support/utf8.hpp"
#include "fuzz_support.hpp"
#include "platform/http_client.hpp"

using namespace drovelith;
using namespace drovelith::copilot;
using drovelith::fuzz::check;

namespace {

constexpr std::string_view kSecret = "sk-fuzz-0123456789abcdef";

void check_shown(std::string_view text) {
  check(is_valid_utf8(text));
  check(text.find(kSecret) == std::string_view::npos);
}

// One item as a line of text, its JSON values written out (which fails on invalid UTF-8).
std::string describe(const ProviderStreamItem& item) {
  namespace pi = provider_item;
  return std::visit(
      Overloaded{
          [](const pi::TextPiece& t) { check(is_valid_utf8(t.text)); return "text " + t.text; },
          [](const pi::CompleteToolCall& c) {
            check(is_valid_utf8(c.id) && is_valid_utf8(c.name));
            return "call " + c.id + " " + c.call_id.value_or("-") + " " + c.name + " " + c.arguments.dump();
          },
          [](const pi::ToolCallNameDelta& d) { return "name " + d.id + " " + d.name; },
          [](const pi::ToolCallArgumentsDelta& d) { check(is_valid_utf8(d.text)); return "args " + d.id + " " + d.text; },
          [](const pi::CompleteReasoning& r) {
            std::string out = "reasoning";
            for (const auto& p : r.pieces) out += " " + p;
            return out;
          },
          [](const pi::ReasoningDelta& d) { check(is_valid_utf8(d.text)); return "thinking " + d.text; },
          [](const pi::FinalResponse& f) { return "final " + f.response.dump() + " " + f.usage.dump(); },
          [](const pi::Failure& f) { check_shown(f.text); return "failure " + f.text; },
      },
      item);
}

std::unique_ptr<providers::EventDecoder> make_decoder(int protocol) {
  switch (protocol) {
    case 1: return providers::make_responses_decoder();
    case 2: return providers::make_anthropic_decoder();
    default: {
      // Call identifiers counted from 1, so that two passes over one body agree.
      auto n = std::make_shared<int>(0);
      return providers::make_gemini_decoder([n] { return "call-" + std::to_string(++*n); });
    }
  }
}

// The items of `body` read by the protocol's reader in pieces whose sizes `next` gives.
std::vector<std::string> read_protocol(int protocol, std::string_view body, const std::function<std::size_t()>& next) {
  providers::ProtocolBodyReader reader(make_decoder(protocol), std::string(kSecret));
  std::vector<ProviderStreamItem> items;
  for (std::size_t at = 0; at < body.size() && !reader.done();) {
    const std::size_t n = std::min(body.size() - at, next());
    reader.append(body.substr(at, n), items);
    at += n;
  }
  reader.end(items);
  check(reader.done());
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // A failure is the last item.
    if (std::holds_alternative<provider_item::Failure>(items[i])) check(i + 1 == items.size());
    lines.push_back(describe(items[i]));
  }
  return lines;
}

std::vector<std::string> read_compatible(std::string_view body, const std::function<std::size_t()>& next) {
  CompatibleStreamDecoder decoder({}, std::string(kSecret));
  std::vector<LlmStreamItem> items;
  for (std::size_t at = 0; at < body.size() && !decoder.ended();) {
    const std::size_t n = std::min(body.size() - at, next());
    decoder.append(body.substr(at, n));
    at += n;
    while (decoder.handle_next_line(items)) {
    }
  }
  if (!decoder.ended()) decoder.body_ended(items);
  check(decoder.ended());
  std::vector<std::string> lines;
  for (const auto& item : items) {
    std::string line = debug_string(item);
    // The model's own text may quote anything; the errors the program words may not hold the key.
    if (item.ok()) {
      check(is_valid_utf8(line));
    } else {
      check_shown(line);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

void error_body(std::string_view input) {
  if (input.size() < 2) return;
  const int status = 400 + static_cast<unsigned char>(input[0]) % 200;
  const std::size_t cut = input.find('\n', 1);
  const std::string_view content_type = input.substr(1, cut == std::string_view::npos ? 0 : cut - 1);
  const std::string_view raw = cut == std::string_view::npos ? input.substr(1) : input.substr(cut + 1);
  const std::string body = providers::redact(platform::decode_body_text(raw, content_type), kSecret);
  check_shown(body);
  check_shown(providers::status_failure_text(status, body));
  if (auto message = provider_error_message(body)) check(is_valid_utf8(*message));
  for (UiLanguage language : {UiLanguage::English, UiLanguage::SimplifiedChinese, UiLanguage::TraditionalChinese}) {
    check_shown(readable_http_failure(ProviderHttpFailure{status, body}, language));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const int kind = data[0] % 5;
  const std::string_view body = input.substr(1);
  if (kind == 4) {
    error_body(body);
    return 0;
  }
  const auto whole = [] { return std::size_t{1} << 30; };
  drovelith::fuzz::ChunkSizes sizes(input);
  const auto pieces = [&sizes] { return sizes.next(); };
  if (kind == 0) {
    check(read_compatible(body, whole) == read_compatible(body, pieces));
  } else {
    check(read_protocol(kind, body, whole) == read_protocol(kind, body, pieces));
  }
  return 0;
}
