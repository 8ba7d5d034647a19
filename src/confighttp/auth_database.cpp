/*
 * Owns one SQLite connection as a movable handle in which a null db_ stands for "not open". open()
 * must succeed before ensure_schema() and list_usernames() can do their work; on an empty handle
 * they return false and an empty list. Moving hands the connection over and empties the source, so
 * two handles never close the same connection.
 */
#include "confighttp/auth_database.h"

#include <sqlite3.h>

#include <utility>

namespace {
  constexpr const char *schema_script =
    "CREATE TABLE IF NOT EXISTS users ("
    " user_id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " username TEXT UNIQUE NOT NULL,"
    " password_hash TEXT NOT NULL,"
    " date_created DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,"
    " last_login DATETIME);"
    "CREATE TABLE IF NOT EXISTS pairing_tokens ("
    " device_id TEXT NOT NULL,"
    " user_id INTEGER NOT NULL REFERENCES users(user_id) ON DELETE CASCADE,"
    " token_hash TEXT NOT NULL,"
    " date_created DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,"
    " expires_at DATETIME,"
    " PRIMARY KEY (device_id, user_id));";
}  // namespace

AuthDatabase::~AuthDatabase() {
  close();
}

AuthDatabase::AuthDatabase(AuthDatabase &&other) noexcept: db_(std::exchange(other.db_, nullptr)) {}

AuthDatabase &AuthDatabase::operator=(AuthDatabase &&other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

void AuthDatabase::close() noexcept {
  if (db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

bool AuthDatabase::open(const std::string &path) {
  // Reopening drops the previous connection first, so a failure below leaves the handle empty
  // rather than on the old file.
  close();
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    // A failed open still hands out a handle that must be released.
    sqlite3_close_v2(db);
    return false;
  }
  db_ = db;
  // The deletion of an account's tokens with the account depends on it.
  sqlite3_exec(db_, "PRAGMA foreign_keys=ON;", nullptr, nullptr, nullptr);
  return true;
}

bool AuthDatabase::ensure_schema() {
  // One call runs both statements in turn and stops at the first that fails. A table that already
  // exists keeps its columns as they are.
  return db_ && sqlite3_exec(db_, schema_script, nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::vector<std::string> AuthDatabase::list_usernames() {
  std::vector<std::string> names;
  sqlite3_stmt *statement = nullptr;
  if (!db_ ||
      sqlite3_prepare_v2(db_, "SELECT username FROM users ORDER BY username COLLATE NOCASE;", -1, &statement, nullptr) !=
        SQLITE_OK) {
    // The statement is still null when the handle is empty or the prepare failed, and finalizing
    // null does nothing.
    sqlite3_finalize(statement);
    return names;
  }
  while (sqlite3_step(statement) == SQLITE_ROW) {
    if (auto text = sqlite3_column_text(statement, 0)) {
      // Copied at once, since the next step invalidates SQLite's text pointer.
      names.emplace_back(reinterpret_cast<const char *>(text));
    }
  }
  sqlite3_finalize(statement);
  return names;
}
