#include "app/history/sqlite.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <utility>

namespace drovelith::history {

namespace {

SqliteError sqlite_error_of(sqlite3* db, int code) {
  return SqliteError{code, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code)};
}

// `error`, kept in `note` first when it is the first to find the file damaged.
SqliteError noted(DamageNote* note, SqliteError error) {
  if (note != nullptr && !*note && error.damaged()) *note = error;
  return error;
}

}  // namespace

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      damage_(std::exchange(other.damage_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    damage_ = std::exchange(other.damage_, nullptr);
  }
  return *this;
}

Statement& Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // An empty view may have no data; SQLite would bind a null pointer as NULL, not as "".
  sqlite3_bind_text64(stmt_, index, text.data() != nullptr ? text.data() : "", text.size(), SQLITE_STATIC, SQLITE_UTF8);
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::bind_null(int index) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

SqliteResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  auto error = noted(damage_, sqlite_error_of(db_, sqlite3_extended_errcode(db_)));
  // A failed step leaves the statement to be reset before its next use; the reset also ends the
  // statement's hold on the read transaction.
  sqlite3_reset(stmt_);
  return Err(std::move(error));
}

SqliteResult<void> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return Err(std::move(more).error());
    if (!*more) break;
  }
  sqlite3_reset(stmt_);
  return {};
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::text(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (p == nullptr) return {};
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

SqliteResult<Database> Database::open(const std::filesystem::path& file) {
#ifndef _WIN32
  // SQLite creates the file with the process's umask; the conversations are the user's alone, so
  // the file exists with mode 0600 before SQLite sees it (its -wal and -shm files take the mode of
  // the database file). On Windows the file takes the access list of the user's own folder.
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  ::chmod(file.c_str(), 0600);
#endif
  sqlite3* db = nullptr;
  // SQLite takes UTF-8 names everywhere; the path's narrow form is UTF-8 with libstdc++.
  const int rc = sqlite3_open_v2(file.string().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    auto error = sqlite_error_of(db, db != nullptr ? sqlite3_extended_errcode(db) : rc);
    sqlite3_close_v2(db);
    return Err(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  return Database(db);
}

Database::~Database() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), damage_(std::exchange(other.damage_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    damage_ = std::exchange(other.damage_, nullptr);
  }
  return *this;
}

SqliteResult<void> Database::exec(const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    SqliteError error{sqlite3_extended_errcode(db_), message != nullptr ? message : sqlite3_errstr(rc)};
    sqlite3_free(message);
    return Err(noted(damage_.get(), std::move(error)));
  }
  return {};
}

SqliteResult<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                    nullptr);
  if (rc != SQLITE_OK) return Err(noted(damage_.get(), sqlite_error_of(db_, sqlite3_extended_errcode(db_))));
  return Statement(db_, stmt, damage_.get());
}

SqliteResult<std::optional<std::int64_t>> Database::scalar(const std::string& sql) {
  auto stmt = prepare(sql);
  if (!stmt) return Err(std::move(stmt).error());
  auto row = stmt->step();
  if (!row) return Err(std::move(row).error());
  if (!*row || stmt->is_null(0)) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>{stmt->integer(0)};
}

SqliteError Database::last_error(int code) const { return sqlite_error_of(db_, code); }

}  // namespace drovelith::history
