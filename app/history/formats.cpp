/*
 * Turns a loaded conversation into JSON or Markdown, building each form fresh from its arguments
 * and keeping no state between calls. The export JSON starts from the summary object and adds the
 * messages to it, so both share the same summary keys. The chat form filters and repairs the
 * messages, while the two export forms keep errors and show each tool call's status. The Markdown
 * form chooses its code fences from the text they enclose.
 */
#include "app/history/formats.hpp"

#include <ctime>
#include <set>

#include "drovelith/support/clock.hpp"

namespace drovelith::history {

namespace {

// "2026-12-17 18:05 UTC"
std::string utc_minute(std::int64_t ms) {
  // Whole-number division drops the milliseconds: 61999 becomes 61 seconds, shown as minute 00:01.
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  const std::tm tm = utc_calendar(seconds);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%d %H:%M UTC", &tm);
  return out;
}

// A fence longer than any run of backticks in `text`.
std::string fence_for(const std::string& text) {
  // The run restarts at any other character, so only adjacent backticks count. Text without
  // backticks gets the minimum fence of 3; a text holding a run of 3 gets 4, so its content cannot
  // close the block early.
  std::size_t longest = 0;
  std::size_t run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(std::max<std::size_t>(3, longest + 1), '`');
}

// `text` as a Markdown quote block.
std::string quoted(const std::string& text) {
  // Each newline is followed by a new marker, so "a\nb" becomes "> a\n> b" and later lines stay in
  // the quote.
  std::string out = "> ";
  for (char c : text) {
    out += c;
    if (c == '\n') out += "> ";
  }
  return out;
}

}  // namespace

json::Value agui_messages(const Conversation& conversation) {
  json::Value out = json::Value::array();
  std::set<std::string> answered;
  for (const auto& m : conversation.messages) {
    if (m.role == Role::Tool) answered.insert(m.tool_call_id);
  }
  for (const auto& m : conversation.messages) {
    if (m.role == Role::Error) continue;
    json::Value entry = json::Value::object();
    entry["id"] = m.id;
    entry["role"] = std::string(role_name(m.role));
    entry["content"] = m.content;
    if (m.role == Role::Tool) entry["toolCallId"] = m.tool_call_id;
    if (m.role == Role::Assistant && !m.tool_calls.empty()) {
      json::Value calls = json::Value::array();
      for (const auto& call : m.tool_calls) {
        json::Value function = json::Value::object();
        function["name"] = call.name;
        function["arguments"] = call.arguments;
        json::Value c = json::Value::object();
        c["id"] = call.id;
        c["type"] = "function";
        c["function"] = std::move(function);
        calls.push_back(std::move(c));
      }
      entry["toolCalls"] = std::move(calls);
    }
    out.push_back(std::move(entry));
    // Missing results go directly behind the assistant message that made the calls, before the
    // next stored message.
    if (m.role != Role::Assistant) continue;
    for (const auto& call : m.tool_calls) {
      if (answered.count(call.id) != 0) continue;
      json::Value result = json::Value::object();
      // The id is derived from the call, so "c1" gives "c1-result" each time the conversation is
      // opened.
      result["id"] = call.id + "-result";
      result["role"] = "tool";
      result["content"] = std::string(kInterruptedToolResult);
      result["toolCallId"] = call.id;
      out.push_back(std::move(result));
    }
  }
  return out;
}

json::Value summary_json(const ConversationSummary& summary) {
  json::Value out = json::Value::object();
  out["id"] = summary.id;
  out["title"] = summary.title;
  out["model"] = summary.model;
  out["createdAt"] = summary.created_ms;
  out["updatedAt"] = summary.updated_ms;
  out["messageCount"] = summary.message_count;
  // The key is left out when no usage is stored, which keeps unknown usage distinct from a count
  // of zero.
  if (summary.usage) {
    json::Value usage = json::Value::object();
    usage["inputTokens"] = summary.usage->input_tokens;
    usage["outputTokens"] = summary.usage->output_tokens;
    out["usage"] = std::move(usage);
  }
  return out;
}

json::Value conversation_json(const Conversation& conversation) {
  json::Value out = summary_json(conversation.summary);
  json::Value messages = json::Value::array();
  for (const auto& m : conversation.messages) {
    json::Value entry = json::Value::object();
    entry["id"] = m.id;
    entry["role"] = std::string(role_name(m.role));
    entry["content"] = m.content;
    entry["createdAt"] = m.created_ms;
    if (m.role == Role::Tool) entry["toolCallId"] = m.tool_call_id;
    // Unlike the chat form, calls are written for whichever role holds them, flat and with their
    // status, and unanswered ones get no invented result.
    if (!m.tool_calls.empty()) {
      json::Value calls = json::Value::array();
      for (const auto& call : m.tool_calls) {
        json::Value c = json::Value::object();
        c["id"] = call.id;
        c["name"] = call.name;
        c["arguments"] = call.arguments;
        c["status"] = call.status;
        calls.push_back(std::move(c));
      }
      entry["toolCalls"] = std::move(calls);
    }
    messages.push_back(std::move(entry));
  }
  out["messages"] = std::move(messages);
  return out;
}

std::string conversation_markdown(const Conversation& conversation) {
  const auto& s = conversation.summary;
  std::string out = "# " + (s.title.empty() ? std::string("Conversation") : s.title) + "\n\n";
  out += "- Started: " + utc_minute(s.created_ms) + "\n";
  out += "- Last activity: " + utc_minute(s.updated_ms) + "\n";
  if (!s.model.empty()) out += "- Model: " + s.model + "\n";
  if (s.usage) {
    out += "- Tokens: " + std::to_string(s.usage->input_tokens) + " in, " + std::to_string(s.usage->output_tokens) +
           " out\n";
  }
  for (const auto& m : conversation.messages) {
    switch (m.role) {
      case Role::User: out += "\n## User\n\n" + m.content + "\n"; break;
      case Role::Assistant:
        // An assistant message that only calls tools has no text, so its heading is skipped and
        // just the calls appear.
        if (!m.content.empty()) out += "\n## Assistant\n\n" + m.content + "\n";
        for (const auto& call : m.tool_calls) {
          const std::string fence = fence_for(call.arguments);
          out += "\n### Tool call: " + call.name + " (" + call.status + ")\n\n" + fence + "json\n" + call.arguments +
                 "\n" + fence + "\n";
        }
        break;
      // The blank lines around the content let Markdown inside the HTML block be rendered as
      // Markdown.
      case Role::Reasoning: out += "\n<details><summary>Reasoning</summary>\n\n" + m.content + "\n\n</details>\n"; break;
      case Role::Tool: {
        // Tool output may itself hold fenced code, so the fence is sized for each result.
        const std::string fence = fence_for(m.content);
        out += "\n### Tool result\n\n" + fence + "json\n" + m.content + "\n" + fence + "\n";
        break;
      }
      case Role::Error: out += "\n" + quoted("Error: " + m.content) + "\n"; break;
    }
  }
  return out;
}

}  // namespace drovelith::history
