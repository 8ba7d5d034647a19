#pragma once
// The users database: one SQLite file with the accounts that may sign in
// with a password and the tokens of clients paired through an account.
// Each user opens its own handle and lets it close the connection.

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

  // Read-write, created when missing; foreign keys on. False leaves the handle empty.
  bool open(const std::string &path);
  // Creates the tables "users" and "pairing_tokens" when missing.
  bool ensure_schema();
  // Every user name, ordered ignoring case.
  std::vector<std::string> list_usernames();

private:
  void close() noexcept;

  sqlite3 *db_ = nullptr;
};
