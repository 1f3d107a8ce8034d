#pragma once
// The forms a stored conversation is handed out in:
// - `agui_messages`: the conversation as the chat kit holds it (AG-UI messages), to show it again
//   and to send it to the model with the next message. Error messages are left out (the chat does
//   not show a run's error); a tool call that never got its result gets one saying so, since a
//   call without a result is refused by providers and would make the kit start a run by itself.
// - `summary_json`: one entry of the history list.
// - `conversation_json`: the export of the stored messages, everything the file holds.
// - `conversation_markdown`: the export people read.
//
// Thread-safety: pure functions.

#include <string>

#include "app/history/store.hpp"
#include "drovelith/support/json_reader.hpp"

namespace drovelith::history {

// The result given to a tool call that has none.
inline constexpr std::string_view kInterruptedToolResult =
    R"({"success":false,"error":"The tool call was interrupted before it finished."})";

json::Value agui_messages(const Conversation& conversation);
// {"id","title","model","createdAt","updatedAt","messageCount"[,"usage":{"inputTokens","outputTokens"}]}
json::Value summary_json(const ConversationSummary& summary);
json::Value conversation_json(const Conversation& conversation);
std::string conversation_markdown(const Conversation& conversation);

}  // namespace drovelith::history
