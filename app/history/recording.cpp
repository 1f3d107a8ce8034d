/*
 * Writes one run into the store, first the messages it starts from and then each streamed event,
 * with every write going through one transaction helper. Events refer to messages and calls by id,
 * and the recording remembers which texts are still open and which assistant message came last. A
 * failed write stops all later ones, and a finishing event or the explicit end closes what is open
 * once. Beginning must come first, because it creates the conversation that the events write to.
 */
#include "app/history/recording.hpp"

#include <algorithm>
#include <utility>

#include "drovelith/support/json_reader.hpp"
#include "drovelith/support/uuid.hpp"

namespace drovelith::history {

namespace {

// A missing field and one of another type both read as empty, which callers use as the sign that a
// field was not given.
std::string string_field(const json::Value& event, const char* name) {
  auto it = event.find(name);
  if (it == event.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

template <class F>
SqliteResult<void> RunRecording::step(ConversationStore& store, std::int64_t now_ms, F&& body) {
  // After a failure this reports success without touching the store, so the caller sees the error
  // once, from the step that failed.
  if (failed_) return {};
  auto done = store.transaction();
  if (done) done = body();
  // The activity time moves in the same transaction as the change, so neither is stored without
  // the other.
  if (done) done = store.touch(start_.conversation_id, now_ms);
  if (done) done = store.commit();
  if (!done) {
    store.rollback();
    // The body may already have changed the in-memory ids that the rollback does not restore; that
    // is harmless because no later step runs.
    failed_ = true;
  }
  return done;
}

SqliteResult<void> RunRecording::begin(ConversationStore& store, std::int64_t now_ms) {
  return step(store, now_ms, [&]() -> SqliteResult<void> {
    const auto& id = start_.conversation_id;
    std::string title;
    for (const auto& m : start_.messages) {
      // User messages with empty content are passed over, so the title comes from the first one
      // with text, or stays empty if there is none.
      if (m.role == Role::User && !m.content.empty()) {
        title = title_from_text(m.content);
        break;
      }
    }
    auto made = store.ensure_conversation(id, title, now_ms);
    if (!made) return Err(std::move(made).error());
    for (std::size_t i = 0; i < start_.messages.size(); ++i) {
      Message m = start_.messages[i];
      // The position counts the whole list, including messages already held, so a resent message
      // gets the same id and is recognised below.
      if (m.id.empty()) m.id = "message-" + std::to_string(i);
      auto held = store.has_message(id, m.id);
      if (!held) return Err(std::move(held).error());
      if (*held) continue;
      m.created_ms = now_ms;
      if (auto added = store.append_message(id, m); !added) return added;
      // A tool result can arrive with the page's messages instead of as an event, so its call is
      // completed here too.
      if (m.role == Role::Tool && !m.tool_call_id.empty()) {
        if (auto set = store.set_tool_status(id, m.tool_call_id, "complete"); !set) return set;
      }
    }
    return store.touch(id, now_ms, start_.model);
  });
}

// Runs inside a step's body, so that finishing the texts and interrupting the calls succeed or
// roll back together.
SqliteResult<void> RunRecording::close_open(ConversationStore& store) {
  for (const auto& id : open_texts_) {
    if (auto done = store.finish_message(start_.conversation_id, id); !done) return done;
  }
  open_texts_.clear();
  return store.interrupt_open_tool_calls(start_.conversation_id);
}

SqliteResult<void> RunRecording::apply(ConversationStore& store, std::string_view text, std::int64_t now_ms) {
  if (failed_ || ended_) return {};
  // Text that is not a JSON object is skipped as a success and does not end the recording.
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return {};
  const json::Value& event = *parsed;
  const std::string type = string_field(event, "type");
  const std::string& c = start_.conversation_id;

  auto open_text = [&](Role role) {
    return step(store, now_ms, [&]() -> SqliteResult<void> {
      const std::string id = string_field(event, "messageId");
      auto held = store.has_message(c, id);
      if (!held) return Err(std::move(held).error());
      // Set even when the message is already stored, since later tool calls may still belong to
      // it.
      if (role == Role::Assistant) last_assistant_ = id;
      if (*held) return {};
      // Remembered so that the text can be finished if the run stops before its end event.
      open_texts_.push_back(id);
      return store.append_message(c, Message{id, role, {}, {}, {}, now_ms}, false);
    });
  };
  auto grow_text = [&] {
    return step(store, now_ms, [&]() -> SqliteResult<void> {
      auto grown = store.append_text(c, string_field(event, "messageId"), string_field(event, "delta"));
      if (!grown) return Err(std::move(grown).error());
      return {};
    });
  };
  auto finish_text = [&] {
    return step(store, now_ms, [&]() -> SqliteResult<void> {
      const std::string id = string_field(event, "messageId");
      std::erase(open_texts_, id);
      return store.finish_message(c, id);
    });
  };

  if (type == "TEXT_MESSAGE_START") return open_text(Role::Assistant);
  if (type == "REASONING_MESSAGE_START") return open_text(Role::Reasoning);
  if (type == "TEXT_MESSAGE_CONTENT" || type == "REASONING_MESSAGE_CONTENT") return grow_text();
  if (type == "TEXT_MESSAGE_END" || type == "REASONING_MESSAGE_END") return finish_text();
  if (type == "TOOL_CALL_START") {
    return step(store, now_ms, [&]() -> SqliteResult<void> {
      std::string parent = string_field(event, "parentMessageId");
      const std::string call = string_field(event, "toolCallId");
      // Without a parent, a call joins the last assistant message. If there was none, call "c1"
      // gets the parent "c1-message", and a following "c2" without a parent joins that same
      // message.
      if (parent.empty()) parent = last_assistant_.empty() ? call + "-message" : last_assistant_;
      last_assistant_ = parent;
      return store.add_tool_call(c, parent, call, string_field(event, "toolCallName"), now_ms);
    });
  }
  if (type == "TOOL_CALL_ARGS") {
    return step(store, now_ms, [&]() -> SqliteResult<void> {
      auto grown = store.append_tool_arguments(c, string_field(event, "toolCallId"), string_field(event, "delta"));
      if (!grown) return Err(std::move(grown).error());
      return {};
    });
  }
  if (type == "TOOL_CALL_RESULT") {
    return step(store, now_ms, [&]() -> SqliteResult<void> {
      const std::string call = string_field(event, "toolCallId");
      Message m{string_field(event, "messageId"), Role::Tool, string_field(event, "content"), {}, call, now_ms};
      auto held = store.has_message(c, m.id);
      if (!held) return Err(std::move(held).error());
      // A repeated result adds no second message, but the call is still marked complete.
      if (!*held) {
        if (auto added = store.append_message(c, m); !added) return added;
      }
      return store.set_tool_status(c, call, "complete");
    });
  }
  if (type == "RUN_ERROR") {
    // Set before the write, so a later call to end does nothing even if this step fails.
    ended_ = true;
    return step(store, now_ms, [&]() -> SqliteResult<void> {
      // Open texts and calls are closed first, so the error message is appended after them.
      if (auto closed = close_open(store); !closed) return closed;
      return store.append_message(c, Message{"error-" + new_uuid_v4(), Role::Error, string_field(event, "message"), {},
                                             {}, now_ms});
    });
  }
  if (type == "CUSTOM" && string_field(event, "name") == "usage") {
    const auto value = event.find("value");
    if (value == event.end() || !value->is_object()) return {};
    auto count = [&](const char* name) -> std::int64_t {
      const auto it = value->find(name);
      // A missing, negative or fractional count adds zero instead of rejecting the event.
      return it != value->end() && it->is_number_unsigned() ? it->get<std::int64_t>() : 0;
    };
    return step(store, now_ms, [&] { return store.add_usage(c, Usage{count("inputTokens"), count("outputTokens")}); });
  }
  if (type == "RUN_FINISHED") {
    ended_ = true;
    return step(store, now_ms, [&] { return close_open(store); });
  }
  return {};
}

SqliteResult<void> RunRecording::end(ConversationStore& store, std::int64_t now_ms) {
  // A run that already finished or reported an error was closed by that event, so this acts only
  // when the stream stopped without one.
  if (ended_) return {};
  ended_ = true;
  return step(store, now_ms, [&] { return close_open(store); });
}

}  // namespace drovelith::history
