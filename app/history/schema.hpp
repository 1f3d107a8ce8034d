#pragma once
// The history file's schema and its migrations, one step per version.
//
// Version 1 held the conversations, their messages and tool calls. Version 2 added the search
// index (FTS5, trigram tokens) over titles and texts, token usage, and the streamed pieces of a
// text that is not finished yet. Version 3 added the last characters of each indexed text and
// title and the index's lists of pieces, for short search terms. A step runs in one transaction
// with the version update, so a file is always at one version or the next, never between.
//
// Thread-safety: none; called by the store's owner while it opens the file.

#include "app/history/sqlite.hpp"

namespace drovelith::history {

// The file's version: 0 for a new (empty) file. Fails when the file is not a database or has
// tables but no version (a file some other program made).
SqliteResult<int> read_schema_version(Database& db);

// Runs the steps from the file's version up to `target`. A file of a newer version than
// `target` is refused (SQLITE_CANTOPEN with a message naming both versions) and left as it is.
SqliteResult<void> migrate(Database& db, int target);

}  // namespace drovelith::history
