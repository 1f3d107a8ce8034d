#pragma once
// The tool audit log: one JSON line per tool call carried out or refused, appended to
// `tool-audit.jsonl` in the data folder, so the user can see afterwards what ran in the editor,
// with which arguments, and who let it.
//
// A line: {"time" (UTC, ISO 8601 with milliseconds), "source" ("chat" | "mcp"), "client"?,
// "threadId", "runId", "toolCallId", "tool", "args", "decision" ("allow" for a call that did not
// ask, else the user's "allow_once" | "allow_chat" | "allow_always" | "deny"), "decidedBy"
// ("user" | "rule" | "chat" | "mode"), "reason"?, "outcome" ("success" | "failure" | "denied" |
// "cancelled"), "waitedMs", "durationMs"}.
//
// The file is private to the user (0600). A line that would take it past kAuditFileLimit first
// rolls it to `tool-audit.1.jsonl` (replacing the older one), so the two together stay under
// twice the limit and the current one under the limit.
//
// Appending never blocks its caller: the line is formatted at once and written by the blocking
// pool, one write at a time, in the order appended. A failed write is dropped (the log is a
// record, not a condition of running a tool).
//
// Thread-safety: every member may be called from any thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drovelith/support/json_reader.hpp"

namespace drovelith::copilot {

inline constexpr char kAuditFileName[] = "tool-audit.jsonl";
inline constexpr char kAuditOlderFileName[] = "tool-audit.1.jsonl";
inline constexpr std::uintmax_t kAuditFileLimit = 10u * 1024u * 1024u;
inline constexpr std::size_t kAuditPageEntries = 200;

struct AuditEntry {
  std::string source = "chat";
  std::string client;
  std::string thread_id;
  std::string run_id;
  std::string tool_call_id;
  std::string tool;
  json::Value args = json::Value::object();
  std::string decision = "allow";
  std::string decided_by = "mode";
  std::optional<std::string> reason;
  std::string outcome;
  std::uint64_t waited_ms = 0;
  std::uint64_t duration_ms = 0;
};

// The entry's line, without its line feed, stamped with `unix_ms`.
std::string audit_line(const AuditEntry& entry, std::int64_t unix_ms);

class ToolAuditLog {
 public:
  // Writes under `folder` (made when missing); `limit` is the size that rolls the file.
  explicit ToolAuditLog(std::filesystem::path folder, std::uintmax_t limit = kAuditFileLimit);
  ~ToolAuditLog();
  ToolAuditLog(const ToolAuditLog&) = delete;
  ToolAuditLog& operator=(const ToolAuditLog&) = delete;

  // Queues the entry, stamped now; returns at once.
  void append(const AuditEntry& entry);

  // Blocks until every line appended before the call is written. For tests and an orderly exit;
  // never from a runtime thread.
  void flush();

  const std::filesystem::path& folder() const { return folder_; }

 private:
  struct Writer;
  std::filesystem::path folder_;
  std::shared_ptr<Writer> writer_;
};

// The last `count` entries of the log under `folder` (the older file's too), newest first;
// lines that do not read as JSON objects (a line being written) are skipped. Blocking.
std::vector<json::Value> read_recent_audit(const std::filesystem::path& folder, std::size_t count = kAuditPageEntries);

}  // namespace drovelith::copilot
