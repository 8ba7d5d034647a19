#include "foundation/auth_database.h"
#include "foundation/password_hash.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <variant>

namespace {

  constexpr int busy_timeout_ms = 5000;

  constexpr const char *schema_script =
    "CREATE TABLE IF NOT EXISTS users ("
    " user_id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " username TEXT UNIQUE NOT NULL,"
    " password_hash TEXT NOT NULL,"
    " date_created DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,"
    " last_login DATETIME);"
    "CREATE TABLE IF NOT EXISTS pairing_tokens ("
    " device_id TEXT NOT NULL,"
    " user_id INTEGER NOT NULL,"
    " token_hash TEXT NOT NULL,"
    " date_created DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,"
    " expires_at DATETIME,"
    " PRIMARY KEY (device_id, user_id),"
    " FOREIGN KEY (user_id) REFERENCES users(user_id) ON DELETE CASCADE);";

  // A bound parameter: text (the library copies it), integer, or NULL.
  using parameter = std::variant<std::string, std::int64_t, std::nullptr_t>;

  // One prepared statement, finalized however the operation leaves.
  class statement {
  public:
    statement(sqlite3 *db, const char *sql, std::initializer_list<parameter> parameters) {
      if (sqlite3_prepare_v2(db, sql, -1, &handle_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(handle_);
        handle_ = nullptr;
        return;
      }
      int index = 1;
      for (const auto &value : parameters) {
        int bound = SQLITE_OK;
        if (auto *text = std::get_if<std::string>(&value)) {
          bound = sqlite3_bind_text(handle_, index, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
        }
        else if (auto *number = std::get_if<std::int64_t>(&value)) {
          bound = sqlite3_bind_int64(handle_, index, *number);
        }
        else {
          bound = sqlite3_bind_null(handle_, index);
        }
        if (bound != SQLITE_OK) {
          sqlite3_finalize(handle_);
          handle_ = nullptr;
          return;
        }
        ++index;
      }
    }
    ~statement() { sqlite3_finalize(handle_); }
    statement(const statement &) = delete;
    statement &operator=(const statement &) = delete;

    bool prepared() const { return handle_ != nullptr; }
    int step() { return handle_ ? sqlite3_step(handle_) : SQLITE_ERROR; }
    sqlite3_stmt *get() const { return handle_; }

    // Finalizing reports the statement's last error; the handle is gone afterwards.
    bool finalize() {
      int result = sqlite3_finalize(handle_);
      handle_ = nullptr;
      return result == SQLITE_OK;
    }

  private:
    sqlite3_stmt *handle_ = nullptr;
  };

  bool run_write(sqlite3 *db, const char *sql, std::initializer_list<parameter> parameters) {
    if (!db) {
      return false;
    }
    statement query(db, sql, parameters);
    return query.prepared() && query.step() == SQLITE_DONE;
  }

  std::optional<std::string> first_text(sqlite3 *db, const char *sql, std::initializer_list<parameter> parameters) {
    if (!db) {
      return std::nullopt;
    }
    statement query(db, sql, parameters);
    if (query.step() != SQLITE_ROW) {
      return std::nullopt;
    }
    auto *text = sqlite3_column_text(query.get(), 0);
    if (!text) {
      return std::nullopt;
    }
    return std::string(reinterpret_cast<const char *>(text), static_cast<std::size_t>(sqlite3_column_bytes(query.get(), 0)));
  }

  std::vector<std::string> all_texts(sqlite3 *db, const char *sql, std::initializer_list<parameter> parameters) {
    std::vector<std::string> texts;
    if (!db) {
      return texts;
    }
    statement query(db, sql, parameters);
    while (query.step() == SQLITE_ROW) {
      if (auto *text = sqlite3_column_text(query.get(), 0)) {
        texts.emplace_back(reinterpret_cast<const char *>(text), static_cast<std::size_t>(sqlite3_column_bytes(query.get(), 0)));
      }
    }
    return texts;
  }

  std::optional<std::int64_t> first_integer(sqlite3 *db, const char *sql, std::initializer_list<parameter> parameters) {
    if (!db) {
      return std::nullopt;
    }
    statement query(db, sql, parameters);
    if (query.step() != SQLITE_ROW || sqlite3_column_type(query.get(), 0) == SQLITE_NULL) {
      return std::nullopt;
    }
    return sqlite3_column_int64(query.get(), 0);
  }

  // The file holds password hashes: only its owner may read it. It is made
  // before the library opens it (which would use 0644), and one made earlier
  // loses its group and other access. SQLite gives its journal files the
  // database file's mode. Whatever fails here, the library's open decides.
  void keep_private(const std::string &path) {
    if (path.empty() || path == ":memory:") {
      return;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
      return;
    }
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
      [[maybe_unused]] int ignored = ::fchmod(fd, status.st_mode & S_IRWXU);
    }
    ::close(fd);
  }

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
  close();
  keep_private(path);
  sqlite3 *db = nullptr;
  if (const int result = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
      result != SQLITE_OK) {
    failure_ = db ? sqlite3_errmsg(db) : sqlite3_errstr(result);
    // A failed open still hands out a handle that must be released.
    sqlite3_close_v2(db);
    return false;
  }
  db_ = db;
  // Another connection's write lock (the web UI, a pairing or a browser
  // sign-in at the same moment) is waited out rather than failing at once.
  sqlite3_busy_timeout(db_, busy_timeout_ms);
  sqlite3_exec(db_, "PRAGMA foreign_keys=ON;", nullptr, nullptr, nullptr);
  return true;
}

bool AuthDatabase::ensure_schema() {
  if (!db_) {
    return false;
  }
  char *error = nullptr;
  int result = sqlite3_exec(db_, schema_script, nullptr, nullptr, &error);
  if (result != SQLITE_OK) {
    failure_ = error ? error : sqlite3_errstr(result);
  }
  sqlite3_free(error);
  return result == SQLITE_OK;
}

bool AuthDatabase::add_user(const std::string &user_name, const std::string &password, int cost) {
  if (!db_ || user_name.empty()) {
    return false;
  }
  statement insert(db_, "INSERT INTO users (username, password_hash) VALUES (?, ?);", {user_name, bcrypt_hash(password, cost)});
  bool completed = insert.prepared() && insert.step() == SQLITE_DONE;
  return insert.finalize() && completed;
}

bool AuthDatabase::delete_user(const std::string &user_name) {
  return run_write(db_, "DELETE FROM users WHERE username = ?;", {user_name}) && sqlite3_changes(db_) > 0;
}

std::vector<std::string> AuthDatabase::token_devices_of(const std::string &user_name) {
  return all_texts(db_,
                   "SELECT DISTINCT device_id FROM pairing_tokens WHERE user_id IN "
                   "(SELECT user_id FROM users WHERE username = ?);",
                   {user_name});
}

std::vector<std::string> AuthDatabase::list_usernames() {
  return all_texts(db_, "SELECT username FROM users ORDER BY username COLLATE NOCASE;", {});
}

std::optional<std::int64_t> AuthDatabase::find_user_id(const std::string &user_name) {
  return first_integer(db_, "SELECT user_id FROM users WHERE username = ?;", {user_name});
}

std::optional<std::string> AuthDatabase::password_hash_of(const std::string &user_name) {
  return first_text(db_, "SELECT password_hash FROM users WHERE username = ?;", {user_name});
}

bool AuthDatabase::record_login(const std::string &user_name) {
  return run_write(db_, "UPDATE users SET last_login = CURRENT_TIMESTAMP WHERE username = ?;", {user_name});
}

bool AuthDatabase::store_pairing_token(const std::string &device_id, std::int64_t user_id, const std::string &token_hash,
                                       const std::string &expires_at) {
  parameter expiry = expires_at.empty() ? parameter {nullptr} : parameter {expires_at};
  return run_write(db_,
                   "INSERT OR REPLACE INTO pairing_tokens (device_id, user_id, token_hash, expires_at) VALUES (?, ?, ?, ?);",
                   {device_id, user_id, token_hash, expiry});
}

std::optional<std::int64_t> AuthDatabase::find_token_user(const std::string &device_id, const std::string &token_hash) {
  return first_integer(db_,
                       "SELECT user_id FROM pairing_tokens WHERE device_id = ? AND token_hash = ? AND "
                       "(expires_at IS NULL OR expires_at > CURRENT_TIMESTAMP);",
                       {device_id, token_hash});
}
