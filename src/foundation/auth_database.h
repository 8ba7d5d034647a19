#pragma once
// The users database: one SQLite file with the accounts that may sign in
// with a password and the tokens of clients paired through an account.
// No connection stays open: each user opens its own handle, runs a short
// sequence of operations and lets the handle close the connection.
//
// Every operation reports failure (false, an empty optional or an empty
// list) without touching anything when the handle holds no connection.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

class AuthDatabase {
public:
  AuthDatabase() = default;
  ~AuthDatabase();
  AuthDatabase(AuthDatabase &&other) noexcept;
  AuthDatabase &operator=(AuthDatabase &&other) noexcept;
  AuthDatabase(const AuthDatabase &) = delete;
  AuthDatabase &operator=(const AuthDatabase &) = delete;

  // Read-write, created when missing (its directory must exist); foreign keys
  // on, so deleting a user deletes its tokens; a statement meeting another
  // connection's lock waits up to 5 s for it. False leaves the handle empty.
  bool open(const std::string &path);

  // Creates the tables "users" and "pairing_tokens" when missing. A tokens
  // table of an earlier version, which named no device, is rebuilt with its
  // rows kept; a rebuild that cannot be written (a read-only file) leaves
  // the table as it is, and the tables are still usable. earlier_tokens()
  // tells which it was.
  bool ensure_schema();

  // What the last ensure_schema did with a tokens table of an earlier version.
  struct earlier_tokens_table {
    enum class outcome {
      none,  // the table names its devices already
      rebuilt,
      kept_as_it_was,  // `reason` tells why it could not be rebuilt
    } result = outcome::none;
    std::int64_t tokens = 0;  // its rows, none of which names a device
    std::string reason;
  };
  const earlier_tokens_table &earlier_tokens() const { return earlier_tokens_; }

  // SQLite's message for the last failed open, ensure_schema, write
  // transaction or deletion ("file is not a database"), for the log line
  // and the reply that name the file.
  const std::string &failure() const { return failure_; }

  // A write transaction with the write lock taken at once (waiting out
  // another connection's, as every statement does); rolled back when it
  // ends uncommitted. begun() and commit() are false after a failure that
  // failure() tells.
  class write_transaction {
  public:
    explicit write_transaction(AuthDatabase &database);
    ~write_transaction();
    write_transaction(const write_transaction &) = delete;
    write_transaction &operator=(const write_transaction &) = delete;

    bool begun() const { return open_; }
    bool commit();

  private:
    AuthDatabase &database_;
    bool open_;
  };

  // Stores the bcrypt hash of the password; false for an empty or taken name.
  // Throws as bcrypt_hash does (a password holding NUL, a failed hash).
  bool add_user(const std::string &user_name, const std::string &password, int cost);
  // False when no user has that name, or after a failure that failure() tells.
  bool delete_user(const std::string &user_name);
  // A token's client unique id and the paired device it was issued to;
  // no device for a token of an earlier version, which recorded none.
  struct token_device {
    std::string device_id;
    std::optional<std::string> device_uuid;
  };
  // The devices of the user's pairing tokens: the clients paired through the account.
  std::vector<token_device> token_devices_of(const std::string &user_name);
  // Every user name, ordered ignoring case.
  std::vector<std::string> list_usernames();
  std::optional<std::int64_t> find_user_id(const std::string &user_name);
  std::optional<std::string> password_hash_of(const std::string &user_name);
  bool record_login(const std::string &user_name);

  bool user_exists(std::int64_t user_id);

  // The token of the paired device `device_uuid`, for the client unique id
  // and the account; it replaces that device's earlier one. A token of an
  // earlier version for that unique id stays: which device it went to
  // cannot be told. An empty expiry stores NULL: the token never expires.
  // Otherwise UTC "%Y-%m-%d %H:%M:%S". False, with nothing changed, when it fails (an
  // account that no longer exists among the reasons).
  bool store_pairing_token(const std::string &device_id, std::int64_t user_id, const std::string &token_hash,
                           const std::string &expires_at, const std::string &device_uuid);
  // Removes the tokens issued to a paired device.
  bool withdraw_device_tokens(const std::string &device_uuid);

  struct token_owner {
    std::int64_t user_id;
    std::optional<std::string> device_uuid;  // as token_device
  };
  // The account and device of an unexpired token of this client unique id
  // (expiry strictly later than now).
  std::optional<token_owner> find_token_user(const std::string &device_id, const std::string &token_hash);

private:
  void close() noexcept;
  bool run_script(const std::string &sql);  // failure() tells why it failed
  bool tokens_name_their_device();
  void rebuild_earlier_tokens_table();

  sqlite3 *db_ = nullptr;
  std::string failure_;
  earlier_tokens_table earlier_tokens_;
};
