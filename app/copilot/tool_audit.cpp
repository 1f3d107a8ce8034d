/*
 * Records tool calls as JSON lines in a size-limited pair of files and reads the newest ones back.
 * An appended entry is stamped and turned into text on the caller's thread, then posted to a
 * strand over the blocking pool, where the file is rolled if need be and written. The strand is
 * what keeps the size check, rename and append of one line from interleaving with those of another
 * line from the same log. Reading goes straight to the files without passing through the strand,
 * so lines still queued are not seen unless a flush comes first.
 */
#include "app/copilot/tool_audit.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <ctime>
#include <deque>
#include <fstream>
#include <future>

#include "app/agui/events.hpp"
#include "drovelith/support/blocking_work.hpp"
#include "drovelith/support/clock.hpp"
#include "platform/file_io.hpp"

namespace drovelith::copilot {

namespace {

// Splits the stamp into whole seconds and leftover milliseconds: 1500 gives second 1 and 500, so
// "1970-01-01T00:00:01.500Z".
std::string utc_time_text(std::int64_t unix_ms) {
  const std::time_t secs = static_cast<std::time_t>(unix_ms / 1000);
  const std::tm tm = utc_calendar(secs);
  char out[96];  // room for any int in every field, so the text is never cut
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(unix_ms % 1000));
  return out;
}

// Appends `line` to folder/tool-audit.jsonl, rolling the file first when the line would take it
// past `limit`.
void write_audit_line(const std::filesystem::path& folder, const std::string& line, std::uintmax_t limit) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const auto path = folder / kAuditFileName;
  const auto size = std::filesystem::file_size(path, ec);
  // A missing file sets `ec` and so never rolls. With a limit of 100 and 80 bytes on disk, a
  // 20-byte line still fits and a 21-byte one rolls. An empty file is not rolled, so a line longer
  // than the limit is still written, alone.
  if (!ec && size > 0 && size + line.size() > limit) {
    // If the rename fails, the line still goes to the current file, past the limit, rather than
    // being lost.
    std::filesystem::rename(path, folder / kAuditOlderFileName, ec);
  }
  (void)platform::append_to_private_file(path, line);
}

void read_lines(const std::filesystem::path& file, std::deque<std::string>& lines, std::size_t keep) {
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(std::move(line));
    // Trimming after each push holds memory to `keep` lines plus one, however large the file.
    if (lines.size() > keep) lines.pop_front();
  }
}

}  // namespace

std::string audit_line(const AuditEntry& e, std::int64_t unix_ms) {
  json::Value v = json::Value::object();
  v["time"] = utc_time_text(unix_ms);
  v["source"] = e.source;
  // An empty client leaves its key out, whereas a reason is written whenever it is set, even if
  // empty.
  if (!e.client.empty()) v["client"] = e.client;
  v["threadId"] = e.thread_id;
  v["runId"] = e.run_id;
  v["toolCallId"] = e.tool_call_id;
  v["tool"] = e.tool;
  v["args"] = e.args;
  v["decision"] = e.decision;
  v["decidedBy"] = e.decided_by;
  if (e.reason) v["reason"] = *e.reason;
  v["outcome"] = e.outcome;
  v["waitedMs"] = e.waited_ms;
  v["durationMs"] = e.duration_ms;
  std::string out;
  write_json_value(v, out);
  return out;
}

struct ToolAuditLog::Writer {
  explicit Writer(std::filesystem::path f, std::uintmax_t l)
      : folder(std::move(f)), limit(l), strand(boost::asio::make_strand(blocking_pool())) {}
  const std::filesystem::path folder;
  const std::uintmax_t limit;
  boost::asio::strand<boost::asio::thread_pool::executor_type> strand;
};

// `folder_` is declared before `writer_`, so it copies the path before the move empties it.
ToolAuditLog::ToolAuditLog(std::filesystem::path folder, std::uintmax_t limit)
    : folder_(folder), writer_(std::make_shared<Writer>(std::move(folder), limit)) {}

// Does not wait for queued lines; each holds its own reference to the writer.
ToolAuditLog::~ToolAuditLog() = default;

void ToolAuditLog::append(const AuditEntry& entry) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::string line = audit_line(entry, now);
  line.push_back('\n');
  boost::asio::post(writer_->strand, [w = writer_, line = std::move(line)] { write_audit_line(w->folder, line, w->limit); });
}

void ToolAuditLog::flush() {
  std::promise<void> done;
  auto written = done.get_future();
  // The strand runs tasks in posting order, so this one completes only after the earlier writes.
  boost::asio::post(writer_->strand, [&done] { done.set_value(); });
  written.wait();
}

std::vector<json::Value> read_recent_audit(const std::filesystem::path& folder, std::size_t count) {
  std::deque<std::string> lines;
  // The older file goes first into the shared deque, so trimming from the front drops the oldest
  // lines across both.
  read_lines(folder / kAuditOlderFileName, lines, count);
  read_lines(folder / kAuditFileName, lines, count);
  std::vector<json::Value> out;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto v = json::parse(*it);
    // A skipped line has already used one of the `count` places, so the result can be shorter than
    // `count`.
    if (v.ok() && v->is_object()) out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace drovelith::copilot
