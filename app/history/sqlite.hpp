#pragma once
// A thin layer over SQLite's C API: one open database connection and its prepared statements.
//
// `Database` owns a connection; `Statement` is a prepared statement that binds by position,
// steps, and resets itself when the next binding starts, so a statement prepared once is reused
// for every call of a store operation. Every failure comes back as a `SqliteError` holding
// SQLite's extended result code and its message; the connection also keeps the first failure
// that found the file damaged, whichever call met it, so that its owner can notice the damage
// after any piece of work however that work reported (or swallowed) its error.
//
// Thread-safety: none. A connection and its statements belong to one thread at a time (the
// history's writer thread); SQLite is built serialized, but nothing here relies on it.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "drovelith/support/result.hpp"

namespace drovelith::history {

struct SqliteError {
  int code = SQLITE_ERROR;  // extended result code
  std::string message;

  // The primary code (SQLITE_FULL, SQLITE_CORRUPT, ...).
  int primary() const { return code & 0xff; }
  // The file is not a database or is damaged: the caller may move it aside.
  bool damaged() const { return primary() == SQLITE_CORRUPT || primary() == SQLITE_NOTADB; }
};

template <class T>
using SqliteResult = Result<T, SqliteError>;

// Where a connection keeps the first failure that found its file damaged.
using DamageNote = std::optional<SqliteError>;

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt, DamageNote* damage) : db_(db), stmt_(stmt), damage_(damage) {}
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Resets the statement and clears its bindings; REQUIRES: prepared.
  Statement& reset();
  // Binds parameter `index` (1-based). Text is bound without a copy: it must outlive the step.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind_null(int index);

  // One step: true with a row to read, false when done.
  SqliteResult<bool> step();
  // Steps to the end, for statements that give no rows.
  SqliteResult<void> run();

  // Column readers for the current row; REQUIRES: the last step gave a row.
  std::int64_t integer(int column) const;
  std::string text(int column) const;
  bool is_null(int column) const;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  DamageNote* damage_ = nullptr;
};

class Database {
 public:
  // Opens (creating when missing) the database file; the file gets mode 0600 when made here.
  static SqliteResult<Database> open(const std::filesystem::path& file);

  Database() = default;
  ~Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs one or more statements that give no rows worth reading.
  SqliteResult<void> exec(const std::string& sql);
  SqliteResult<Statement> prepare(std::string_view sql);
  // The first column of the first row of `sql`, or nothing.
  SqliteResult<std::optional<std::int64_t>> scalar(const std::string& sql);

  std::int64_t changes() const { return sqlite3_changes64(db_); }
  std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  sqlite3* handle() const { return db_; }

  // The error of the connection's last call.
  SqliteError last_error(int code) const;

  // The first failure of this connection or its statements that found the file damaged
  // (SqliteError::damaged), or nothing.
  DamageNote damage() const { return damage_ ? *damage_ : DamageNote{}; }

 private:
  explicit Database(sqlite3* db) : db_(db), damage_(std::make_unique<DamageNote>()) {}
  sqlite3* db_ = nullptr;
  // On the heap, so that the statements' pointer to it survives the connection being moved.
  std::unique_ptr<DamageNote> damage_;
};

}  // namespace drovelith::history
