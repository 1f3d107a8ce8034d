/*
 * Carries out the history commands: listing, searching, opening, renaming, deleting and exporting
 * conversations, with results as JSON. Each command passes a lambda to the shared history's call,
 * which supplies the store or null; null becomes the unavailable error and a store error becomes
 * its message text. The lambdas capture by reference, which holds because the coroutine parameters
 * are taken by value and live in the coroutine's frame until the awaited call finishes.
 */
#include "app/history/commands.hpp"

#include <system_error>

#include "app/history/formats.hpp"
#include "drovelith/support/text.hpp"
#include "platform/app_data_dir.hpp"
#include "platform/file_io.hpp"

namespace drovelith::history {

namespace {

constexpr std::uint32_t kDefaultPage = 50;

app::CommandResult unavailable() { return Err(std::string(kHistoryUnavailable)); }
app::CommandResult failed(const SqliteError& e) { return Err(e.message); }

// Cuts by code points rather than bytes, so valid UTF-8 is never split. Each round takes one lead
// byte plus the continuation bytes (10xxxxxx) after it: "aé€" cut to 2 keeps 3 bytes, one for "a"
// and two for "é".
std::string cut_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  while (i < text.size() && count > 0) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    --count;
  }
  return std::string(text.substr(0, i));
}

// Writes `content` to `file` whole: a private temporary file in the same folder, renamed over.
Result<void, std::string> write_private_file(const std::filesystem::path& file, std::string_view content) {
  std::error_code ec;
  // The error code is not examined: if the folder could not be made, the write below fails and
  // reports it.
  std::filesystem::create_directories(file.parent_path(), ec);  // a download folder is the user's to share
  platform::AtomicWriteOptions options;
  options.mode = 0600;
  auto written = platform::write_file_atomically(file, content, options);
  if (!written) return Err("Cannot write " + file.string() + ": " + written.error().message());
  return {};
}

}  // namespace

std::filesystem::path default_export_folder() { return platform::default_download_dir(); }

std::string export_file_name(const ConversationSummary& summary, std::string_view format) {
  std::string name;
  for (char c : cut_chars(summary.title, 60)) {
    // The cast matters where char is signed: bytes of multi-byte characters would be negative
    // there, fall below 0x20 and turn into underscores.
    const bool refused = static_cast<unsigned char>(c) < 0x20 || std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos;
    name += refused ? '_' : c;
  }
  // Trimming comes before the dots so that "Notes. " loses both its space and its dot. The title
  // "Plan: v2." with id "1234567890" gives "Plan_ v2-12345678.md", and a title of dots alone falls
  // back to "conversation".
  name = std::string(trim_white_space(name));
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) name = "conversation";
  return name + "-" + cut_chars(summary.id, 8) + (format == "json" ? ".json" : ".md");
}

boost::asio::awaitable<app::CommandResult> list_conversations(std::optional<std::uint32_t> offset,
                                                              std::optional<std::uint32_t> limit, SharedHistory history) {
  co_return co_await history->call([&](ConversationStore* store) -> app::CommandResult {
    if (store == nullptr) return unavailable();
    // Defaults replace only absent arguments; an explicit limit of 0 reaches the store as it is.
    auto page = store->list(offset.value_or(0), limit.value_or(kDefaultPage));
    if (!page) return failed(page.error());
    json::Value items = json::Value::array();
    for (const auto& s : page->items) items.push_back(summary_json(s));
    json::Value out = json::Value::object();
    out["items"] = std::move(items);
    out["hasMore"] = page->has_more;
    return out;
  });
}

boost::asio::awaitable<app::CommandResult> search_conversations(std::string query, std::optional<std::uint32_t> limit,
                                                                SharedHistory history) {
  co_return co_await history->call([&](ConversationStore* store) -> app::CommandResult {
    if (store == nullptr) return unavailable();
    auto hits = store->search(query, limit.value_or(kDefaultPage));
    if (!hits) return failed(hits.error());
    json::Value out = json::Value::array();
    for (const auto& hit : *hits) {
      json::Value entry = summary_json(hit.conversation);
      entry["snippet"] = hit.snippet;
      out.push_back(std::move(entry));
    }
    return out;
  });
}

boost::asio::awaitable<app::CommandResult> open_conversation(std::string id, SharedHistory history) {
  co_return co_await history->call([&](ConversationStore* store) -> app::CommandResult {
    if (store == nullptr) return unavailable();
    auto conv = store->load(id);
    if (!conv) return failed(conv.error());
    // An unknown id is a successful null here, whereas export_conversation reports it as an error.
    if (!*conv) return json::Value(nullptr);
    json::Value out = json::Value::object();
    out["conversation"] = summary_json((*conv)->summary);
    out["messages"] = agui_messages(**conv);
    return out;
  });
}

boost::asio::awaitable<app::CommandResult> rename_conversation(std::string id, std::string title, SharedHistory history) {
  // Trimmed before the cut, so leading white space does not use up the permitted length.
  const std::string trimmed = cut_chars(trim_white_space(title), kMaxTitleLength);
  // Checked before the store is asked for, so a blank title gives this error even when history is
  // unavailable.
  if (trimmed.empty()) co_return Err(std::string(kEmptyTitle));
  co_return co_await history->call([&](ConversationStore* store) -> app::CommandResult {
    if (store == nullptr) return unavailable();
    auto renamed = store->rename(id, trimmed);
    if (!renamed) return failed(renamed.error());
    return json::Value(*renamed);
  });
}

boost::asio::awaitable<app::CommandResult> delete_conversation(std::string id, SharedHistory history) {
  co_return co_await history->call([&](ConversationStore* store) -> app::CommandResult {
    if (store == nullptr) return unavailable();
    auto removed = store->remove(id);
    if (!removed) return failed(removed.error());
    return json::Value(*removed);
  });
}

boost::asio::awaitable<app::CommandResult> export_conversation(std::string id, std::string format,
                                                               std::filesystem::path folder, SharedHistory history) {
  // Only two formats pass this test, which lets the code below treat everything other than "json"
  // as Markdown.
  if (format != "markdown" && format != "json") co_return Err("Unknown export format: " + format);
  co_return co_await history->call([&](ConversationStore* store) -> app::CommandResult {
    if (store == nullptr) return unavailable();
    auto conv = store->load(id);
    if (!conv) return failed(conv.error());
    if (!*conv) return Err("No conversation " + id);
    const std::string content =
        format == "json" ? conversation_json(**conv).dump(2) + "\n" : conversation_markdown(**conv);
    // The name depends only on title, id and format, so exporting an unchanged conversation again
    // to the same folder replaces the earlier file.
    const auto file = folder / export_file_name((*conv)->summary, format);
    if (auto written = write_private_file(file, content); !written) return Err(std::move(written).error());
    json::Value out = json::Value::object();
    out["path"] = file.string();
    out["content"] = content;
    return out;
  });
}

}  // namespace drovelith::history
