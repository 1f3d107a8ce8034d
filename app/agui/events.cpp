/*
 * Builds agent-run events and turns them into compact JSON text. The builders fill an event's
 * field object, mostly through insert, and serialize then writes the type name and walks the
 * fields in stored order. Values go through write_json_value, which calls itself for nested
 * objects and arrays, while names and string values end in write_string, which asks sequence_at
 * about bytes outside ASCII. Everything is appended to a string the caller owns, and the only
 * shared data are constant tables.
 */
#include "app/agui/events.hpp"

#include <array>

namespace drovelith::copilot {

namespace {

// Indexed by the numeric value of AgUiEventType, so the order must match the enum exactly. A new
// enumerator needs its name at the same position and a larger array size.
constexpr std::array<std::string_view, 17> kTypeNames = {
    "RUN_STARTED",
    "RUN_FINISHED",
    "TEXT_MESSAGE_START",
    "TEXT_MESSAGE_CONTENT",
    "TEXT_MESSAGE_END",
    "TOOL_CALL_START",
    "TOOL_CALL_ARGS",
    "TOOL_CALL_END",
    "TOOL_CALL_RESULT",
    "STATE_SNAPSHOT",
    "RUN_ERROR",
    "REASONING_START",
    "REASONING_END",
    "REASONING_MESSAGE_START",
    "REASONING_MESSAGE_CONTENT",
    "REASONING_MESSAGE_END",
    "CUSTOM",
};

constexpr char kHex[] = "0123456789abcdef";

// The width of the well-formed UTF-8 sequence that starts at `i` (a byte of 0x80 or above), or 0
// with `bad` set to the length of the ill-formed part to replace (its longest valid prefix, at
// least one byte). Inline because every non-ASCII character of every delta passes through here.
inline std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t need;
  // lo and hi bound only the second byte, where the lead byte can narrow the range. For E0 80 the
  // limit is A0, so 80 fails at k = 1 and E0 alone is reported as ill-formed.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms. They fall to the last
  // branch together with stray continuation bytes (80 to BF) and F5 to FF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    // The text ends inside the sequence. The k bytes seen so far form one ill-formed part: E8 93
    // at the end gives bad = 2 and so a single replacement.
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) {
      // The offending byte is not counted, so the caller looks at it again as a possible start. In
      // E8 41 only E8 is replaced and the letter A survives.
      bad = k;
      return 0;
    }
    // From the third byte on, the plain continuation range applies again whatever the lead byte
    // was.
    lo = 0x80;
    hi = 0xBF;
  }
  return need;
}

// Writes `s` as a JSON string in one pass: runs that need no escape are copied whole, ASCII
// control characters, quotation marks and backslashes are escaped, and every ill-formed UTF-8
// sequence becomes one U+FFFD.
void write_string(std::string_view s, std::string& out) {
  out.push_back('"');
  // Bytes from run up to i are accepted but not yet copied. Each branch that writes something else
  // must first append that stretch and then move run past the bytes it replaced.
  std::size_t run = 0;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t bad = 0;
      if (const std::size_t w = sequence_at(s, i, bad)) {
        // A well-formed character only moves i on. It stays in the pending run and is copied later
        // with its neighbours.
        i += w;
        continue;
      }
      out.append(s.data() + run, i - run);
      out += "\xEF\xBF\xBD";
      i += bad;
      run = i;
      continue;
    }
    // 0x7F passes unescaped, since JSON requires escapes only below 0x20 and for the quotation
    // mark and the backslash.
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    run = ++i;
  }
  // Copies what follows the last escape or replacement. When the text ends with one, run equals n
  // and nothing is added.
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

}  // namespace

// There is no range check, so type must be a declared enumerator. The view points at a string
// literal and stays valid for the whole program.
std::string_view event_type_name(AgUiEventType type) { return kTypeNames[static_cast<std::size_t>(type)]; }

void write_json_value(const json::Value& value, std::string& out) {
  switch (value.type()) {
    // get_ref borrows the stored string, so long texts are not copied before they are escaped.
    case json::Value::value_t::string: write_string(value.get_ref<const std::string&>(), out); return;
    case json::Value::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        write_string(it.key(), out);
        out.push_back(':');
        write_json_value(it.value(), out);
      }
      out.push_back('}');
      return;
    }
    case json::Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        write_json_value(element, out);
      }
      out.push_back(']');
      return;
    }
    case json::Value::value_t::binary:
      // Never produced by the parser; written as null rather than as something unreadable.
      out += "null";
      return;
    default:
      // null, booleans and numbers hold no text, so the library's compact form is exact.
      out += value.dump();
      return;
  }
}

// Returns the event itself so that calls can be chained. On a temporary event the reference ends
// with the full expression, so the result must be copied into a value to be kept.
AgUiEvent& AgUiEvent::insert(std::string_view name, std::string value) {
  fields[std::string(name)] = std::move(value);
  return *this;
}

AgUiEvent AgUiEvent::run_started(std::string_view thread_id, std::string_view run_id) {
  AgUiEvent e(AgUiEventType::RunStarted);
  e.insert("threadId", std::string(thread_id)).insert("runId", std::string(run_id));
  return e;
}

AgUiEvent AgUiEvent::run_error(std::string message) {
  AgUiEvent e(AgUiEventType::RunError);
  e.insert("message", std::move(message));
  return e;
}

AgUiEvent AgUiEvent::text_message_start(std::string_view message_id) {
  AgUiEvent e(AgUiEventType::TextMessageStart);
  e.insert("messageId", std::string(message_id)).insert("role", "assistant");
  return e;
}

AgUiEvent AgUiEvent::text_message_end(std::string_view message_id) {
  AgUiEvent e(AgUiEventType::TextMessageEnd);
  e.insert("messageId", std::string(message_id));
  return e;
}

AgUiEvent AgUiEvent::tool_call_start(std::string_view tool_call_id, std::string_view tool_call_name,
                                     std::optional<std::string> parent_message_id) {
  AgUiEvent e(AgUiEventType::ToolCallStart);
  e.insert("toolCallId", std::string(tool_call_id)).insert("toolCallName", std::string(tool_call_name));
  // The member is left out entirely when there is no parent; it is never written as null or as an
  // empty string.
  if (parent_message_id) e.insert("parentMessageId", std::move(*parent_message_id));
  return e;
}

// The content stays one JSON string, so its own quotation marks are escaped and a reader has to
// parse it a second time to get at the result.
AgUiEvent AgUiEvent::tool_call_result(std::string message_id, std::string_view tool_call_id, std::string content) {
  AgUiEvent e(AgUiEventType::ToolCallResult);
  e.insert("messageId", std::move(message_id))
      .insert("toolCallId", std::string(tool_call_id))
      .insert("content", std::move(content))
      .insert("role", "tool");
  return e;
}

AgUiEvent AgUiEvent::reasoning_start(std::string_view message_id) {
  AgUiEvent e(AgUiEventType::ReasoningStart);
  e.insert("messageId", std::string(message_id));
  return e;
}

// Each event is escaped on its own, so a delta should end on a character boundary. If E8 93 9D
// were split after 93, both halves would be written as U+FFFD.
AgUiEvent AgUiEvent::reasoning_message_content(std::string_view message_id, std::string_view delta) {
  AgUiEvent e(AgUiEventType::ReasoningMessageContent);
  e.insert("messageId", std::string(message_id)).insert("delta", std::string(delta));
  return e;
}

AgUiEvent AgUiEvent::reasoning_message_end(std::string_view message_id) {
  AgUiEvent e(AgUiEventType::ReasoningMessageEnd);
  e.insert("messageId", std::string(message_id));
  return e;
}

AgUiEvent AgUiEvent::reasoning_end(std::string_view message_id) {
  AgUiEvent e(AgUiEventType::ReasoningEnd);
  e.insert("messageId", std::string(message_id));
  return e;
}

AgUiEvent AgUiEvent::custom(std::string_view name, json::Value value) {
  AgUiEvent e(AgUiEventType::Custom);
  e.insert("name", std::string(name));
  // Assigned directly because insert takes only strings. An object given here stays a nested
  // object in the output.
  e.fields["value"] = std::move(value);
  return e;
}

Result<void, EventWriteError> AgUiEvent::serialize(std::string& out) const {
  // This check must stay ahead of the first append, because it is what leaves the caller's text
  // untouched on failure.
  if (!fields.is_object()) return Err{EventWriteError{"event fields are not an object"}};
  out += "{\"type\":\"";
  out += event_type_name(type);
  out.push_back('"');
  // The type member is already written, so each field can start with a comma and no first-element
  // flag is needed.
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    out.push_back(',');
    write_string(it.key(), out);
    out.push_back(':');
    write_json_value(it.value(), out);
  }
  out.push_back('}');
  return {};
}

Result<std::string, EventWriteError> AgUiEvent::to_text() const {
  std::string out;
  // 128 is only a starting capacity that saves regrowth for short events; longer ones still grow
  // the string.
  out.reserve(128);
  if (auto s = serialize(out); !s) return Err{std::move(s).error()};
  return out;
}

}  // namespace drovelith::copilot
