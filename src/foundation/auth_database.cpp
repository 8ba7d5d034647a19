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

  constexpr const char *users_table =
    "CREATE TABLE IF NOT EXISTS users ("
    " user_id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " username TEXT UNIQUE NOT NULL,"
    " password_hash TEXT NOT NULL,"
    " date_created DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,"
    " last_login DATETIME);";

  // A token row names the paired device it was issued to ("device_uuid"),
  // since many installs of a client send one unique id. Rows of earlier
  // versions have none: their device_uuid is NULL, which SQLite keeps
  // distinct in the key.
  std::string tokens_table(const std::string &name) {
    return "CREATE TABLE IF NOT EXISTS " + name +
           " ("
           " device_id TEXT NOT NULL,"
           " user_id INTEGER NOT NULL,"
           " token_hash TEXT NOT NULL,"
           " date_created DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,"
           " expires_at DATETIME,"
           " device_uuid TEXT,"
           " PRIMARY KEY (device_id, user_id, device_uuid),"
           " FOREIGN KEY (user_id) REFERENCES users(user_id) ON DELETE CASCADE);";
  }

  // A tokens table of an earlier version, keyed on the unique id alone, is
  // rebuilt with the device column, keeping every row.
  const std::string tokens_rebuild = tokens_table("pairing_tokens_rebuilt") +
                                     "INSERT INTO pairing_tokens_rebuilt (device_id, user_id, token_hash, date_created, expires_at)"
                                     " SELECT device_id, user_id, token_hash, date_created, expires_at FROM pairing_tokens;"
                                     "DROP TABLE pairing_tokens;"
                                     "ALTER TABLE pairing_tokens_rebuilt RENAME TO pairing_tokens;";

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

  // The text of a column, or nothing for NULL.
  std::optional<std::string> column_text(sqlite3_stmt *row, int column) {
    auto *text = sqlite3_column_text(row, column);
    if (!text) {
      return std::nullopt;
    }
    return std::string(reinterpret_cast<const char *>(text), static_cast<std::size_t>(sqlite3_column_bytes(row, column)));
  }

  std::optional<std::string> first_text(sqlite3 *db, const char *sql, std::initializer_list<parameter> parameters) {
    if (!db) {
      return std::nullopt;
    }
    statement query(db, sql, parameters);
    if (query.step() != SQLITE_ROW) {
      return std::nullopt;
    }
    return column_text(query.get(), 0);
  }

  std::vector<std::string> all_texts(sqlite3 *db, const char *sql, std::initializer_list<parameter> parameters) {
    std::vector<std::string> texts;
    if (!db) {
      return texts;
    }
    statement query(db, sql, parameters);
    while (query.step() == SQLITE_ROW) {
      if (auto text = column_text(query.get(), 0)) {
        texts.push_back(std::move(*text));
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
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, S_IRUSR | S_IWUSR);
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

bool AuthDatabase::run_script(const std::string &sql) {
  char *error = nullptr;
  const int result = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
  if (result != SQLITE_OK) {
    failure_ = error ? error : sqlite3_errstr(result);
  }
  sqlite3_free(error);
  return result == SQLITE_OK;
}

bool AuthDatabase::tokens_name_their_device() {
  return first_integer(db_, "SELECT 1 FROM pragma_table_info('pairing_tokens') WHERE name = 'device_uuid';", {}).has_value();
}

AuthDatabase::write_transaction::write_transaction(AuthDatabase &database):
    database_(database), open_(database.db_ && database.run_script("BEGIN IMMEDIATE;")) {}

AuthDatabase::write_transaction::~write_transaction() {
  if (open_) {
    sqlite3_exec(database_.db_, "ROLLBACK;", nullptr, nullptr, nullptr);
  }
}

bool AuthDatabase::write_transaction::commit() {
  if (open_ && database_.run_script("COMMIT;")) {
    open_ = false;
    return true;
  }
  return false;
}

bool AuthDatabase::ensure_schema() {
  earlier_tokens_ = {};
  if (!db_ || !run_script(std::string(users_table) + tokens_table("pairing_tokens"))) {
    return false;
  }
  if (!tokens_name_their_device()) {
    rebuild_earlier_tokens_table();
  }
  return true;
}

// Its tokens name no device whether it is rebuilt or not, so a file that
// cannot take the rebuild is still used, and rebuilt where it can be.
void AuthDatabase::rebuild_earlier_tokens_table() {
  earlier_tokens_.tokens = first_integer(db_, "SELECT COUNT(*) FROM pairing_tokens;", {}).value_or(0);
  write_transaction rebuild(*this);
  // Another connection may have rebuilt it: asked again once the write lock is ours.
  if (rebuild.begun() && tokens_name_their_device()) {
    earlier_tokens_ = {};
    return;
  }
  if (rebuild.begun() && run_script(tokens_rebuild) && rebuild.commit()) {
    earlier_tokens_.result = earlier_tokens_table::outcome::rebuilt;
    return;
  }
  earlier_tokens_.result = earlier_tokens_table::outcome::kept_as_it_was;
  earlier_tokens_.reason = failure_;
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
  if (run_write(db_, "DELETE FROM users WHERE username = ?;", {user_name})) {
    return sqlite3_changes(db_) > 0;
  }
  if (db_) {
    failure_ = sqlite3_errmsg(db_);
  }
  return false;
}

std::vector<AuthDatabase::token_device> AuthDatabase::token_devices_of(const std::string &user_name) {
  std::vector<token_device> devices;
  if (!db_) {
    return devices;
  }
  statement query(db_,
                  "SELECT device_id, device_uuid FROM pairing_tokens WHERE user_id IN "
                  "(SELECT user_id FROM users WHERE username = ?);",
                  {user_name});
  while (query.step() == SQLITE_ROW) {
    devices.push_back({column_text(query.get(), 0).value_or(""), column_text(query.get(), 1)});
  }
  return devices;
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

bool AuthDatabase::user_exists(std::int64_t user_id) {
  return first_integer(db_, "SELECT 1 FROM users WHERE user_id = ?;", {user_id}).has_value();
}

bool AuthDatabase::store_pairing_token(const std::string &device_id, std::int64_t user_id, const std::string &token_hash,
                                       const std::string &expires_at, const std::string &device_uuid) {
  parameter expiry = expires_at.empty() ? parameter {nullptr} : parameter {expires_at};
  return run_write(db_,
                   "INSERT OR REPLACE INTO pairing_tokens (device_id, user_id, token_hash, expires_at, device_uuid) "
                   "VALUES (?, ?, ?, ?, ?);",
                   {device_id, user_id, token_hash, expiry, device_uuid});
}

bool AuthDatabase::withdraw_device_tokens(const std::string &device_uuid) {
  return run_write(db_, "DELETE FROM pairing_tokens WHERE device_uuid = ?;", {device_uuid});
}

std::optional<AuthDatabase::token_owner> AuthDatabase::find_token_user(const std::string &device_id,
                                                                        const std::string &token_hash) {
  if (!db_) {
    return std::nullopt;
  }
  statement query(db_,
                  "SELECT user_id, device_uuid FROM pairing_tokens WHERE device_id = ? AND token_hash = ? AND "
                  "(expires_at IS NULL OR expires_at > CURRENT_TIMESTAMP);",
                  {device_id, token_hash});
  if (query.step() != SQLITE_ROW) {
    return std::nullopt;
  }
  return token_owner {sqlite3_column_int64(query.get(), 0), column_text(query.get(), 1)};
}
