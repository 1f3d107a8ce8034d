/*
 * Turns a provider protocol client's items into `LlmChunk` values and gives chunks and errors
 * their text forms. Control starts at the consumer: the adapter's `next()` answers from a queue of
 * held items and, when that is empty, awaits one provider item and passes it to
 * `ReasoningRunTracker`, which appends zero or more items for the queue. The tracker's two flags
 * carry the state between items: whether a reasoning run is open and whether the stream has ended.
 * Once it has ended, the provider stream is released and must not be polled again.
 */
#include "app/llm/llm.hpp"

#include <deque>
#include <utility>

#include "drovelith/support/overloaded.hpp"
#include "drovelith/support/utf8.hpp"

namespace drovelith::copilot {

namespace {

// A present value is quoted and an absent one is not, so an id whose text is "none" still differs
// from a missing id.
std::string optional_text(const std::optional<std::string>& s) { return s ? quote_debug(*s) : "none"; }

}  // namespace

std::string debug_string(const LlmChunk& c) {
  // There is no catch-all handler, so a new alternative in `LlmChunk` fails to compile here until
  // it gets its own text.
  return std::visit(
      Overloaded{
          [](const chunk::Text& t) { return "Text " + quote_debug(t.text); },
          [](const chunk::ToolCallStart& t) {
            return "ToolCallStart id=" + optional_text(t.id) + " name=" + quote_debug(t.name);
          },
          [](const chunk::ToolCall& t) {
            // Indent -1 keeps the JSON on one line. The `replace` handler substitutes U+FFFD for
            // invalid UTF-8, where the default handler would throw out of a logging call.
            return "ToolCall id=" + optional_text(t.id) + " name=" + quote_debug(t.name) +
                   " arguments=" + t.arguments.dump(-1, ' ', false, json::Value::error_handler_t::replace) +
                   " item_id=" + optional_text(t.item_id);
          },
          [](const chunk::ReasoningStart&) { return std::string("ReasoningStart"); },
          [](const chunk::Reasoning& t) { return "Reasoning " + quote_debug(t.text); },
          [](const chunk::ReasoningEnd&) { return std::string("ReasoningEnd"); },
          [](const chunk::Usage& u) {
            // Keeps a reported count of 0 apart from a count the provider did not report.
            auto opt = [](const std::optional<std::uint64_t>& n) { return n ? std::to_string(*n) : std::string("none"); };
            return "Usage input=" + std::to_string(u.input_tokens) + " output=" + std::to_string(u.output_tokens) +
                   " cached=" + opt(u.cached_tokens) + " reasoning=" + opt(u.reasoning_tokens);
          },
      },
      c);
}

std::string debug_string(const LlmStreamItem& item) {
  if (item.ok()) return debug_string(item.value());
  return "Error " + quote_debug(item.error().display());
}

LlmError LlmError::unknown_provider(std::string provider) {
  return LlmError(LlmErrorKind::UnknownProvider, std::move(provider));
}
LlmError LlmError::missing_api_key(std::string provider) {
  return LlmError(LlmErrorKind::MissingApiKey, std::move(provider));
}
LlmError LlmError::missing_base_url() { return LlmError(LlmErrorKind::MissingBaseUrl, {}); }
LlmError LlmError::client_init(std::string text) { return LlmError(LlmErrorKind::ClientInit, std::move(text)); }
LlmError LlmError::completion(std::string text) { return LlmError(LlmErrorKind::Completion, std::move(text)); }
LlmError LlmError::stream(std::string text) { return LlmError(LlmErrorKind::Stream, std::move(text)); }

// Callable only on an rvalue; the error is moved into the return value, so the caller has to keep
// the result.
LlmError LlmError::with_http_failure(ProviderHttpFailure failure) && {
  http_ = std::move(failure);
  return std::move(*this);
}

LlmError LlmError::with_provider_message(std::string message) && {
  provider_message_ = std::move(message);
  return std::move(*this);
}

std::string LlmError::display() const {
  switch (kind_) {
    case LlmErrorKind::UnknownProvider:
      return "Unknown LLM provider: " + payload_;
    case LlmErrorKind::MissingApiKey:
      return "API key is required for provider: " + payload_;
    case LlmErrorKind::MissingBaseUrl:
      return "Base URL is required for custom provider";
    case LlmErrorKind::ClientInit:
      return "Failed to initialize LLM client: " + payload_;
    case LlmErrorKind::Completion:
      return "LLM completion failed: " + payload_;
    case LlmErrorKind::Stream:
      return "Streaming error: " + payload_;
  }
  return payload_;
}

// Stops after the first error item even if the stream could go on, leaving later items unread. The
// stream is held by reference and must outlive the coroutine.
boost::asio::awaitable<std::vector<LlmStreamItem>> collect(LlmChunkStream& stream) {
  std::vector<LlmStreamItem> items;
  for (;;) {
    auto item = co_await stream.next();
    if (!item) break;
    const bool failed = !item->ok();
    items.push_back(std::move(*item));
    if (failed) break;
  }
  co_return items;
}

// ---------------------------------------------------------------------------------------------

void ReasoningRunTracker::deliver(LlmChunk c, std::vector<LlmStreamItem>& out) {
  // Every chunk other than `Reasoning` ends an open run, `Usage` and `ToolCallStart` included. The
  // marker goes out before the chunk: reasoning "a", reasoning "b", text "c" gives ReasoningStart,
  // "a", "b", ReasoningEnd, "c".
  const bool reasoning = std::holds_alternative<chunk::Reasoning>(c);
  if (reasoning && !in_reasoning_) {
    in_reasoning_ = true;
    out.emplace_back(LlmChunk(chunk::ReasoningStart{}));
  } else if (!reasoning && in_reasoning_) {
    in_reasoning_ = false;
    out.emplace_back(LlmChunk(chunk::ReasoningEnd{}));
  }
  out.emplace_back(std::move(c));
}

void ReasoningRunTracker::on_item(ProviderStreamItem item, std::vector<LlmStreamItem>& out) {
  std::visit(Overloaded{
                 [&](provider_item::TextPiece& p) {
                   // Empty pieces are dropped before `deliver`, since an empty text would
                   // otherwise close an open run and split the reasoning around it in two.
                   if (!p.text.empty()) deliver(chunk::Text{std::move(p.text)}, out);
                 },
                 [&](provider_item::CompleteToolCall& p) {
                   chunk::ToolCall call;
                   // With id "x" and call_id "y" the chunk gets id "y" and item_id "x"; without a
                   // call_id it gets id "x" and no item_id.
                   if (p.call_id) {
                     call.id = std::move(p.call_id);
                     call.item_id = std::move(p.id);
                   } else {
                     call.id = std::move(p.id);
                   }
                   call.name = std::move(p.name);
                   call.arguments = std::move(p.arguments);
                   deliver(std::move(call), out);
                 },
                 [&](provider_item::ToolCallNameDelta& p) {
                   deliver(chunk::ToolCallStart{std::move(p.id), std::move(p.name)}, out);
                 },
                 [&](provider_item::ToolCallArgumentsDelta&) {},  // the complete call carries them
                 [&](provider_item::CompleteReasoning& p) {
                   std::string text;
                   // The pieces are joined without a separator into one chunk, so "a" and "b"
                   // arrive as "ab".
                   for (const auto& piece : p.pieces) text += piece;
                   if (!text.empty()) deliver(chunk::Reasoning{std::move(text)}, out);
                 },
                 [&](provider_item::ReasoningDelta& p) {
                   if (!p.text.empty()) deliver(chunk::Reasoning{std::move(p.text)}, out);
                 },
                 [&](provider_item::FinalResponse& p) {
                   // Without token counts nothing is delivered, and an open run stays open until a
                   // later item or `on_end` closes it.
                   if (p.tokens) deliver(*p.tokens, out);
                 },
                 [&](provider_item::Failure& f) {
                   // The error item does not pass through `deliver`, so the run is closed here to
                   // keep each start marker paired with an end.
                   if (in_reasoning_) {
                     in_reasoning_ = false;
                     out.emplace_back(LlmChunk(chunk::ReasoningEnd{}));
                   }
                   LlmError error = LlmError::stream(std::move(f.text));
                   // The call returns a separate object, so assigning it back to the moved-from
                   // `error` is well defined.
                   if (f.http) error = std::move(error).with_http_failure(std::move(*f.http));
                   out.emplace_back(Err{std::move(error)});
                   ended_ = true;
                 },
             },
             item);
}

void ReasoningRunTracker::on_end(std::vector<LlmStreamItem>& out) {
  if (in_reasoning_) {
    in_reasoning_ = false;
    out.emplace_back(LlmChunk(chunk::ReasoningEnd{}));
  }
  ended_ = true;
}

namespace {

// The asynchronous shell around ReasoningRunTracker: pulls one provider item when nothing is
// held back, and releases the provider stream as soon as it has ended or failed.
class ProviderStreamAdapter final : public LlmChunkStream {
 public:
  explicit ProviderStreamAdapter(std::unique_ptr<ProviderEventStream> source) : source_(std::move(source)) {}

  // Loops because a provider item may yield nothing, such as an arguments delta or an empty text;
  // returning then would look like the end of the stream.
  boost::asio::awaitable<std::optional<LlmStreamItem>> next() override {
    for (;;) {
      if (!held_.empty()) {
        LlmStreamItem item = std::move(held_.front());
        held_.pop_front();
        co_return item;
      }
      // Checked only after the queue is empty, so a final ReasoningEnd or error still reaches the
      // consumer, and before the poll below, because `source_` is null once the tracker has ended.
      if (tracker_.ended()) co_return std::nullopt;
      auto item = co_await source_->next();
      std::vector<LlmStreamItem> out;
      if (item) {
        tracker_.on_item(std::move(*item), out);
      } else {
        tracker_.on_end(out);
      }
      for (auto& x : out) held_.push_back(std::move(x));
      // Releases the provider stream at once, without waiting for the consumer to read the items
      // still held.
      if (tracker_.ended()) source_.reset();
    }
  }

  SizeHint size_hint() const override {
    // After a failure inside a run, ReasoningEnd and the error may still be queued, so the
    // tracker's end alone does not make the upper bound 0.
    if (tracker_.ended() && held_.empty()) return SizeHint{0, 0};
    return SizeHint{0, std::nullopt};
  }

 private:
  std::unique_ptr<ProviderEventStream> source_;
  ReasoningRunTracker tracker_;
  std::deque<LlmStreamItem> held_;  // at most a marker and a chunk
};

}  // namespace

// All three factories build the same adapter, because protocol differences are already settled in
// `ProviderStreamItem`; a change to the adapter affects every one of them.
LlmChunkStreamPtr adapt_responses_stream(std::unique_ptr<ProviderEventStream> source) {
  return std::make_unique<ProviderStreamAdapter>(std::move(source));
}
LlmChunkStreamPtr adapt_gemini_stream(std::unique_ptr<ProviderEventStream> source) {
  return std::make_unique<ProviderStreamAdapter>(std::move(source));
}
LlmChunkStreamPtr adapt_anthropic_stream(std::unique_ptr<ProviderEventStream> source) {
  return std::make_unique<ProviderStreamAdapter>(std::move(source));
}

}  // namespace drovelith::copilot
