// Event decoders of the three protocols' streams.

#include <map>
#include <set>
#include <utility>

#include "app/llm/providers/protocol.hpp"
#include "app/llm/usage.hpp"
#include "drovelith/support/uuid.hpp"

namespace drovelith::copilot::providers {

namespace {

// Failure text for a body that stops too early, used by the `on_end` of all three decoders.
constexpr char kTruncated[] = "the stream ended before the answer was complete";

// Member `key` of `v` when `v` is an object holding it, else nullptr.
const json::Value* member(const json::Value& v, std::string_view key) {
  // The pointer leads into `v` and is valid only while `v` lives and is not changed.
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// A missing member and one that is not a string give the same empty result, so a caller's
// `value_or` covers both.
std::optional<std::string> text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  if (m && m->is_string()) return m->get<std::string>();
  return std::nullopt;
}

// Gives a shared null value where the member is missing, so lookups can be chained: with "content"
// absent, asking its result for "parts" gives null again. The reference otherwise leads into `v`,
// so `v` must outlive it.
const json::Value& object_member(const json::Value& v, std::string_view key) {
  static const json::Value kNull;
  const json::Value* m = member(v, key);
  return m ? *m : kNull;
}

// Arguments text as JSON; an empty or unreadable text gives an empty object.
json::Value arguments_value(std::string_view text) {
  if (text.empty()) return json::Value::object();
  auto parsed = json::parse(text);
  // Valid JSON that is not an object passes through unchanged.
  return parsed ? std::move(*parsed) : json::Value::object();
}

// The message of an error object ({"message": ...}), or `fallback`.
std::string error_message(const json::Value& error, std::string fallback) {
  if (auto m = text_member(error, "message")) return *m;
  return fallback;
}

// Parses an event's data; an unreadable one becomes a failure.
std::optional<json::Value> read_event(const SseEvent& event, std::vector<ProviderStreamItem>& out) {
  auto parsed = json::parse(event.data);
  if (!parsed) {
    out.push_back(provider_item::Failure{"unreadable stream event: " + parsed.error().text()});
    // The caller drops the event on an empty result. Its state stays as it was, so later events
    // can still be decoded.
    return std::nullopt;
  }
  return std::move(*parsed);
}

// ---- OpenAI Responses

class ResponsesDecoder final : public EventDecoder {
 public:
  // Turns one event into zero or more items. Text and reasoning go out at once, while function
  // calls are also gathered in `calls_` until their done event. Event types not named here are
  // ignored.
  void on_event(const SseEvent& event, std::vector<ProviderStreamItem>& out) override {
    // This marker is not JSON, so it must be caught before read_event, which would report it as a
    // failure.
    if (event.data == "[DONE]") {
      finished_ = true;
      return;
    }
    auto v = read_event(event, out);
    if (!v) return;
    // The type inside the data comes first, and the event name of the stream is used when the data
    // has none.
    const std::string type = text_member(*v, "type").value_or(event.event);
    if (type == "response.output_text.delta") {
      out.push_back(provider_item::TextPiece{text_member(*v, "delta").value_or("")});
    } else if (type == "response.reasoning_summary_text.delta" || type == "response.reasoning_text.delta") {
      on_reasoning_delta(*v, out);
    } else if (type == "response.reasoning_summary_part.added") {
      on_summary_part_added(*v, out);
    } else if (type == "response.output_item.added") {
      on_output_item_added(object_member(*v, "item"), out);
    } else if (type == "response.function_call_arguments.delta") {
      on_arguments_delta(*v, out);
    } else if (type == "response.output_item.done") {
      on_output_item_done(object_member(*v, "item"), out);
    } else if (type == "response.completed" || type == "response.incomplete") {
      // An incomplete response also closes the answer normally, with whatever usage it reports.
      // `response` and `usage` refer into `v`, and without a usage object a null value is passed
      // on.
      const json::Value& response = object_member(*v, "response");
      const json::Value& usage = object_member(response, "usage");
      out.push_back(provider_item::FinalResponse{response, usage, responses_usage(usage)});
      finished_ = true;
    } else if (type == "response.failed") {
      const json::Value& response = object_member(*v, "response");
      out.push_back(provider_item::Failure{error_message(object_member(response, "error"), "response failed")});
    } else if (type == "error") {
      // The error may be nested or be the event itself: {"error": {"message": "x"}} and
      // {"message": "x"} both give "x".
      const json::Value* nested = member(*v, "error");
      out.push_back(provider_item::Failure{error_message(nested ? *nested : *v, "error event")});
    }
  }

  // A body that ends before the closing event holds a truncated answer.
  void on_end(std::vector<ProviderStreamItem>& out) override { out.push_back(provider_item::Failure{kTruncated}); }
  bool finished() const override { return finished_; }

 private:
  // A function call whose arguments are still arriving. `call_id` may be absent, and then the item
  // identifier is used for the deltas.
  struct Call {
    std::optional<std::string> call_id;
    std::string name;
    std::string arguments;
  };
  std::map<std::string, Call> calls_;  // by output-item identifier
  // Identifiers of reasoning items already sent in pieces. The done event repeats their whole
  // text, and this set keeps it from going out twice.
  std::set<std::string> reasoning_with_deltas_;
  bool finished_ = false;

  void on_reasoning_delta(const json::Value& v, std::vector<ProviderStreamItem>& out) {
    if (auto item = text_member(v, "item_id")) reasoning_with_deltas_.insert(*item);
    out.push_back(provider_item::ReasoningDelta{text_member(v, "delta").value_or("")});
  }

  // Summary parts are paragraphs; their deltas alone would run them together.
  static void on_summary_part_added(const json::Value& v, std::vector<ProviderStreamItem>& out) {
    const json::Value* index = member(v, "summary_index");
    // The first part has index 0 and needs no break. Each later one is preceded by a blank line,
    // so parts "A" and "B" read as "A", an empty line, then "B".
    if (index && index->is_number_integer() && index->get<std::int64_t>() > 0) {
      out.push_back(provider_item::ReasoningDelta{"\n\n"});
    }
  }

  // A function call starts: its name is known, its arguments follow in deltas.
  void on_output_item_added(const json::Value& item, std::vector<ProviderStreamItem>& out) {
    if (text_member(item, "type") != "function_call") return;
    Call call;
    call.call_id = text_member(item, "call_id");
    call.name = text_member(item, "name").value_or("");
    // Arguments already present at the start are kept, and the deltas are appended to them.
    call.arguments = text_member(item, "arguments").value_or("");
    const std::string id = text_member(item, "id").value_or("");
    // Must come before the move below, which empties `call`.
    out.push_back(provider_item::ToolCallNameDelta{call.call_id.value_or(id), call.name});
    calls_[id] = std::move(call);
  }

  void on_arguments_delta(const json::Value& v, std::vector<ProviderStreamItem>& out) {
    const std::string id = text_member(v, "item_id").value_or("");
    const std::string delta = text_member(v, "delta").value_or("");
    auto it = calls_.find(id);
    if (it != calls_.end()) it->second.arguments += delta;
    // Uses the same identifier as the name item sent at the start, so a reader can join the two. A
    // delta for an unknown item is still passed on, under its item identifier, but is not
    // gathered.
    out.push_back(provider_item::ToolCallArgumentsDelta{
        it != calls_.end() && it->second.call_id ? *it->second.call_id : id, delta});
  }

  // Closes a function call or sends reasoning that had no deltas. Other item types add nothing
  // here.
  void on_output_item_done(const json::Value& item, std::vector<ProviderStreamItem>& out) {
    const auto item_type = text_member(item, "type");
    const std::string id = text_member(item, "id").value_or("");
    if (item_type == "function_call") {
      out.push_back(complete_call(item, id));
    } else if (item_type == "reasoning" && !reasoning_with_deltas_.count(id)) {
      out.push_back(whole_reasoning(item));
    }
  }

  // The finished call `id`: what the done item says, else what its deltas gathered.
  provider_item::CompleteToolCall complete_call(const json::Value& item, const std::string& id) {
    // Looked up once and used as the fallback for each field. If the start event was never seen,
    // the done item alone fills the call.
    auto it = calls_.find(id);
    provider_item::CompleteToolCall call;
    call.id = id;
    call.call_id = text_member(item, "call_id");
    if (!call.call_id && it != calls_.end()) call.call_id = it->second.call_id;
    call.name = text_member(item, "name").value_or(it != calls_.end() ? it->second.name : "");
    // If the done item has no arguments member, the gathered text is parsed instead: deltas {"a":
    // and 1} together give {"a":1}.
    call.arguments =
        arguments_value(text_member(item, "arguments").value_or(it != calls_.end() ? it->second.arguments : ""));
    // Erased last, because the fallbacks above read through `it`.
    if (it != calls_.end()) calls_.erase(it);
    return call;
  }

  // Reasoning that arrived whole, without deltas.
  static provider_item::CompleteReasoning whole_reasoning(const json::Value& item) {
    provider_item::CompleteReasoning reasoning;
    // Summary texts come before content texts. A member that is not a list, or a piece without
    // text, is skipped.
    for (const char* key : {"summary", "content"}) {
      const json::Value& list = object_member(item, key);
      if (!list.is_array()) continue;
      for (const json::Value& piece : list) {
        if (auto t = text_member(piece, "text")) reasoning.pieces.push_back(*t);
      }
    }
    return reasoning;
  }
};

// ---- Anthropic Messages

class AnthropicDecoder final : public EventDecoder {
 public:
  // Follows one message from `message_start` to `message_stop`. Text and thinking are passed on as
  // they come, while a tool-use block is kept open in `blocks_` from its start to its stop event
  // so that its arguments can be put together.
  void on_event(const SseEvent& event, std::vector<ProviderStreamItem>& out) override {
    auto v = read_event(event, out);
    if (!v) return;
    const std::string type = text_member(*v, "type").value_or(event.event);
    const json::Value* index_value = member(*v, "index");
    // The index ties the start, delta and stop events of one block together. A missing or
    // non-integer index counts as 0.
    const std::int64_t index = index_value && index_value->is_number_integer() ? index_value->get<std::int64_t>() : 0;
    if (type == "message_start") {
      // Copied, because the parsed event is gone when this method returns and both values are
      // needed again at `message_stop`.
      message_ = object_member(*v, "message");
      usage_ = object_member(message_, "usage");
    } else if (type == "content_block_start") {
      const json::Value& block = object_member(*v, "content_block");
      const auto block_type = text_member(block, "type");
      if (block_type == "tool_use") {
        Block b;
        b.id = text_member(block, "id").value_or("");
        b.name = text_member(block, "name").value_or("");
        // Kept for a call whose input stands whole in the start event and gets no deltas.
        b.start_input = object_member(block, "input");
        out.push_back(provider_item::ToolCallNameDelta{b.id, b.name});
        blocks_[index] = std::move(b);
      } else if (block_type == "text") {
        // A block may start with some text already in it; it is sent like a delta so that nothing
        // is lost.
        out.push_back(provider_item::TextPiece{text_member(block, "text").value_or("")});
      } else if (block_type == "thinking") {
        out.push_back(provider_item::ReasoningDelta{text_member(block, "thinking").value_or("")});
      }
    } else if (type == "content_block_delta") {
      const json::Value& delta = object_member(*v, "delta");
      const auto delta_type = text_member(delta, "type");
      if (delta_type == "text_delta") {
        out.push_back(provider_item::TextPiece{text_member(delta, "text").value_or("")});
      } else if (delta_type == "thinking_delta") {
        out.push_back(provider_item::ReasoningDelta{text_member(delta, "thinking").value_or("")});
      } else if (delta_type == "input_json_delta") {
        const std::string piece = text_member(delta, "partial_json").value_or("");
        auto it = blocks_.find(index);
        // Input pieces count only for an open tool-use block. Without one there is no identifier
        // to send them under, so they are dropped.
        if (it != blocks_.end()) {
          it->second.arguments += piece;
          out.push_back(provider_item::ToolCallArgumentsDelta{it->second.id, piece});
        }
      }
    } else if (type == "content_block_stop") {
      auto it = blocks_.find(index);
      if (it != blocks_.end()) {
        // Moved out and erased first, so the same index can be opened again later.
        Block b = std::move(it->second);
        blocks_.erase(it);
        // Gathered pieces win over the start input: {} at the start and the pieces {"q": and "x"}
        // give {"q":"x"}. With no pieces at all the start input is used.
        json::Value arguments = b.arguments.empty() && b.start_input.is_object() ? std::move(b.start_input)
                                                                                 : arguments_value(b.arguments);
        // The protocol has one identifier for a call, so the separate call identifier stays empty.
        out.push_back(provider_item::CompleteToolCall{std::move(b.id), std::nullopt, std::move(b.name),
                                                      std::move(arguments)});
      }
    } else if (type == "message_delta") {
      const json::Value& usage = object_member(*v, "usage");
      if (usage.is_object()) {
        if (!usage_.is_object()) usage_ = json::Value::object();
        // Members are replaced, not added up. A start usage of 10 input and 1 output tokens
        // followed by a delta of 50 output tokens ends as 10 and 50, so counts missing from the
        // delta survive.
        for (auto it = usage.begin(); it != usage.end(); ++it) usage_[it.key()] = it.value();
      }
    } else if (type == "message_stop") {
      // `message_` is still what `message_start` gave; the later counts are only in `usage_`,
      // which is why both are sent.
      out.push_back(provider_item::FinalResponse{message_, usage_, anthropic_usage(usage_)});
      finished_ = true;
    } else if (type == "error") {
      out.push_back(provider_item::Failure{error_message(object_member(*v, "error"), "error event")});
    }
  }

  // A body that ends before the closing event holds a truncated answer.
  void on_end(std::vector<ProviderStreamItem>& out) override { out.push_back(provider_item::Failure{kTruncated}); }
  bool finished() const override { return finished_; }

 private:
  // A tool-use block between its start and stop events. `arguments` is raw JSON text that can be
  // parsed only once the block is complete.
  struct Block {
    std::string id;
    std::string name;
    json::Value start_input;
    std::string arguments;
  };
  std::map<std::int64_t, Block> blocks_;  // open tool-use blocks by index
  json::Value message_;
  json::Value usage_;
  bool finished_ = false;
};

// ---- Gemini

class GeminiDecoder final : public EventDecoder {
 public:
  // Takes the source of identifiers for calls that arrive without one, so a caller can supply
  // predictable ones. An empty function is replaced by "call_" and a new UUID, so `make_id_` can
  // always be called.
  explicit GeminiDecoder(std::function<std::string()> make_id) : make_id_(std::move(make_id)) {
    if (!make_id_) make_id_ = [] { return "call_" + new_uuid_v4(); };
  }

  // Each event is a whole response object holding the next parts of the answer. Calls arrive
  // complete, so no state is kept for open calls, unlike in the other two decoders.
  void on_event(const SseEvent& event, std::vector<ProviderStreamItem>& out) override {
    auto v = read_event(event, out);
    if (!v) return;
    if (const json::Value* error = member(*v, "error")) {
      out.push_back(provider_item::Failure{error_message(*error, "error event")});
      return;
    }
    // Remembers the latest response for `on_end`, and by being non-null also records that one
    // arrived. An error event returns before this and does not count.
    last_ = *v;
    // Replaced as a whole by each newer report and kept when an event has none, so the last one
    // seen is used at the end.
    if (const json::Value* usage = member(*v, "usageMetadata")) usage_ = *usage;
    const json::Value& candidates = object_member(*v, "candidates");
    if (!candidates.is_array() || candidates.empty()) {
      // No candidates may mean that the prompt was refused, which is reported with its reason.
      // Without a reason the event only updates the usage and the last response.
      if (auto reason = text_member(object_member(*v, "promptFeedback"), "blockReason")) {
        out.push_back(provider_item::Failure{"prompt blocked: " + *reason});
      }
      return;
    }
    // Only the first candidate is read; the test above makes sure that it exists.
    const json::Value& parts = object_member(object_member(candidates[0], "content"), "parts");
    if (!parts.is_array()) return;
    for (const json::Value& part : parts) {
      const json::Value* call = member(part, "functionCall");
      if (call) {
        std::string id = text_member(*call, "id").value_or("");
        // Made once and used for both items below, so the name and the finished call carry the
        // same identifier.
        if (id.empty()) id = make_id_();
        const std::string name = text_member(*call, "name").value_or("");
        const json::Value& args = object_member(*call, "args");
        out.push_back(provider_item::ToolCallNameDelta{id, name});
        // Follows its name item at once, with no argument deltas between them. Arguments that are
        // missing or not an object become {}.
        out.push_back(provider_item::CompleteToolCall{id, std::nullopt, name,
                                                      args.is_object() ? args : json::Value::object()});
        continue;
      }
      auto text = text_member(part, "text");
      // Parts with neither a call nor text are passed over.
      if (!text) continue;
      const json::Value* thought = member(part, "thought");
      // Text counts as reasoning only when the flag is the boolean true; a missing or different
      // value leaves it answer text.
      if (thought && thought->is_boolean() && thought->get<bool>()) {
        out.push_back(provider_item::ReasoningDelta{std::move(*text)});
      } else {
        out.push_back(provider_item::TextPiece{std::move(*text)});
      }
    }
  }

  // Gemini has no closing event: the end of the body is the end of the answer, which holds at
  // least one response.
  void on_end(std::vector<ProviderStreamItem>& out) override {
    if (last_.is_null()) {
      out.push_back(provider_item::Failure{kTruncated});
      return;
    }
    out.push_back(provider_item::FinalResponse{last_, usage_, gemini_usage(usage_)});
  }
  // Stays false even after a complete answer, so the final item depends on the reader going on to
  // the end of the body and calling `on_end`.
  bool finished() const override { return false; }

 private:
  std::function<std::string()> make_id_;
  json::Value last_;
  json::Value usage_;
};

}  // namespace

std::unique_ptr<EventDecoder> make_responses_decoder() { return std::make_unique<ResponsesDecoder>(); }
std::unique_ptr<EventDecoder> make_anthropic_decoder() { return std::make_unique<AnthropicDecoder>(); }
// An empty `make_id` is allowed; the constructor then puts its own in place.
std::unique_ptr<EventDecoder> make_gemini_decoder(std::function<std::string()> make_id) {
  return std::make_unique<GeminiDecoder>(std::move(make_id));
}

}  // namespace drovelith::copilot::providers
