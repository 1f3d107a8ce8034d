#pragma once
// The history's page commands. Each runs its work on the history writer's thread (so a command
// never waits for the disk on a runtime thread) and answers the page's JSON:
//   list_conversations {offset?, limit?}  {"items": [summary...], "hasMore"}; newest activity first,
//                                         50 a page unless `limit` says otherwise (at most 200)
//   search_conversations {query, limit?}  [summary + "snippet"...]
//   open_conversation {id}                {"conversation": summary, "messages": the chat kit's
//                                         messages}, or null when there is none with this id
//   rename_conversation {id, title}       true, false when there is none; the title is trimmed,
//                                         may not be empty, and keeps at most 200 characters
//   delete_conversation {id}              true, false when there was none
//   export_conversation {id, format}      {"path", "content"}: "markdown" or "json", written whole
//                                         into the export folder (mode 0600)
// Summaries are those of `summary_json`. Without a usable file every command fails with
// kHistoryUnavailable; SQLite's failures are answered with its text.
//
// Thread-safety: any number may run at once; the writer orders them.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/command_result.hpp"
#include "app/history/writer.hpp"

namespace drovelith::history {

inline constexpr std::string_view kHistoryUnavailable = "Conversation history is not available";
inline constexpr std::string_view kEmptyTitle = "Title cannot be empty";
inline constexpr std::size_t kMaxTitleLength = 200;

// Where exports go: the user's downloads folder (platform::default_download_dir()).
std::filesystem::path default_export_folder();

// The export's file name: the title with the characters file systems refuse replaced, cut to 60
// characters, then the first 8 characters of the id and the format's extension.
std::string export_file_name(const ConversationSummary& summary, std::string_view format);

boost::asio::awaitable<app::CommandResult> list_conversations(std::optional<std::uint32_t> offset,
                                                              std::optional<std::uint32_t> limit, SharedHistory history);
boost::asio::awaitable<app::CommandResult> search_conversations(std::string query, std::optional<std::uint32_t> limit,
                                                                SharedHistory history);
boost::asio::awaitable<app::CommandResult> open_conversation(std::string id, SharedHistory history);
boost::asio::awaitable<app::CommandResult> rename_conversation(std::string id, std::string title, SharedHistory history);
boost::asio::awaitable<app::CommandResult> delete_conversation(std::string id, SharedHistory history);
boost::asio::awaitable<app::CommandResult> export_conversation(std::string id, std::string format,
                                                               std::filesystem::path folder, SharedHistory history);

}  // namespace drovelith::history
